// Shared helpers of the protocol tests: hex conversion, and the common log capture.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "support/logger.h"
#include "support/strings.h"

inline std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string toHex(const uint8_t* data, size_t length) { return hexEncode(data, length); }
inline std::string toHex(const std::vector<uint8_t>& v) { return toHex(v.data(), v.size()); }
