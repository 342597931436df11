// Shared helpers of the protocol tests: a capturing log sink and hex conversion.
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
};

// Installs itself as the root sink for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    setLogSink(rootLogger, &LogCapture::sink);
  }
  ~LogCapture() { setLogSink(rootLogger, nullptr); }

  std::vector<CapturedLine> take() {
    std::lock_guard<std::mutex> guard(mutex());
    std::vector<CapturedLine> out;
    out.swap(lines());
    return out;
  }

  // Lines whose text contains needle.
  size_t count(const std::string& needle) {
    std::lock_guard<std::mutex> guard(mutex());
    size_t n = 0;
    for (const auto& l : lines()) {
      if (l.text.find(needle) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  static std::vector<CapturedLine>& lines() {
    static std::vector<CapturedLine> v;
    return v;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static int sink(int level, const char* tag, const char* format, va_list args) {
    char buffer[4096];
    vsnprintf(buffer, sizeof(buffer), format, args);
    std::lock_guard<std::mutex> guard(mutex());
    lines().push_back({level, tag ? tag : "", buffer});
    return 0;
  }
};

inline std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string toHex(const uint8_t* data, size_t length) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}
inline std::string toHex(const std::vector<uint8_t>& v) { return toHex(v.data(), v.size()); }
