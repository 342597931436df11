#include "dnsproxy/dns_question.h"

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxNameSize = 255;  // closing zero included
constexpr uint8_t kMaxLabelSize = 63;

}  // namespace

std::string dnsQuestionKey(const uint8_t* message, size_t length) {
  if (length < kHeaderSize || (message[4] == 0 && message[5] == 0)) {
    return std::string();
  }
  std::string key;
  size_t at = kHeaderSize;
  for (;;) {
    if (at >= length) {
      return std::string();
    }
    uint8_t label = message[at];
    // The name so far with this label, and the closing zero still to come unless this is it.
    size_t nameSize = key.size() + 1 + label + (label != 0 ? 1 : 0);
    if (label > kMaxLabelSize || at + 1 + label > length || nameSize > kMaxNameSize) {
      return std::string();  // a compression pointer or reserved label type, cut off, or too long
    }
    key.push_back(static_cast<char>(label));
    for (size_t i = at + 1; i < at + 1 + label; ++i) {
      uint8_t c = message[i];
      key.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    at += 1 + label;
    if (label == 0) {
      break;
    }
  }
  if (at + 4 > length) {
    return std::string();
  }
  key.append(reinterpret_cast<const char*>(message + at), 4);
  return key;
}
