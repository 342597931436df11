// Collects the formatted messages of the named loggers while a test runs.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "support/logger.h"

// Takes over the root logger's sink for as long as it lives. The sink is a plain function without
// a context argument, so it finds the object through a static pointer, and only one capture can be
// active at a time.
class LogCapture {
 public:
  LogCapture() {
    active() = this;
    setLogSink(rootLogger, &LogCapture::sink);
  }
  ~LogCapture() {
    // The sink is removed before the pointer is cleared.
    setLogSink(rootLogger, nullptr);
    active() = nullptr;
  }

  // Number of messages containing text.
  int count(const std::string& text) const {
    // A message counts once, however often it contains the text.
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  bool contains(const std::string& text) const { return count(text) > 0; }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
  }

 private:
  static LogCapture*& active() {
    static LogCapture* instance = nullptr;
    return instance;
  }
  static int sink(int level, const char* tag, const char* format, va_list args) {
    char text[4096];
    // Formatted before locking; text beyond 4095 characters is cut off.
    vsnprintf(text, sizeof(text), format, args);
    LogCapture* self = active();
    if (self != nullptr) {
      std::lock_guard<std::mutex> guard(self->lock_);
      self->lines_.push_back(std::string(1, static_cast<char>(level)) + " " + (tag ? tag : "") + ": " + text);
    }
    return 0;
  }

  // Mutable, so that the const readers can lock it.
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};
