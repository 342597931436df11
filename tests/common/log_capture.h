// Collects the messages of every logger while a test runs (installs itself as the root sink).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "support/logger.h"

struct CapturedLine {
  int level;
  std::string tag;
  std::string text;
  // "L tag: text"
  std::string formatted() const { return std::string(1, static_cast<char>(level)) + " " + tag + ": " + text; }
};

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> guard(lock());
    captured().clear();
    active() = true;
    setLogSink(rootLogger, &LogCapture::sink);
  }
  ~LogCapture() {
    setLogSink(rootLogger, nullptr);
    std::lock_guard<std::mutex> guard(lock());
    active() = false;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Number of messages whose "L tag: text" form contains needle.
  int count(const std::string& needle) const {
    std::lock_guard<std::mutex> guard(lock());
    int n = 0;
    for (const CapturedLine& line : captured()) {
      if (line.formatted().find(needle) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  bool contains(const std::string& needle) const { return count(needle) > 0; }
  // Every message so far in "L tag: text" form.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(lock());
    std::vector<std::string> out;
    for (const CapturedLine& line : captured()) {
      out.push_back(line.formatted());
    }
    return out;
  }
  // The messages so far, which are then forgotten.
  std::vector<CapturedLine> take() {
    std::lock_guard<std::mutex> guard(lock());
    std::vector<CapturedLine> out;
    out.swap(captured());
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock());
    captured().clear();
  }

 private:
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static bool& active() {
    static bool value = false;
    return value;
  }
  static std::vector<CapturedLine>& captured() {
    static std::vector<CapturedLine> lines;
    return lines;
  }
  static int sink(int level, const char* tag, const char* format, va_list args) {
    char text[4096];
    vsnprintf(text, sizeof(text), format, args);
    std::lock_guard<std::mutex> guard(lock());
    if (active()) {
      captured().push_back({level, tag ? tag : "", text});
    }
    return 0;
  }
};
