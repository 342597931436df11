// Arbitrary bytes as a DNS message for the relay's question key: never read outside the message,
// and a key is either empty or a well-formed name (labels of at most 63 bytes, at most 255 bytes
// with the closing zero, no upper-case letter) followed by type and class.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dnsproxy/dns_question.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string key = dnsQuestionKey(data, size);
  if (key.empty()) {
    return 0;
  }
  size_t at = 0;
  for (;;) {
    if (at >= key.size()) abort();
    uint8_t label = static_cast<uint8_t>(key[at]);
    if (label > 63) abort();
    for (size_t i = at + 1; i < at + 1 + label && i < key.size(); ++i) {
      if (key[i] >= 'A' && key[i] <= 'Z') abort();
    }
    at += 1 + label;
    if (label == 0) break;
  }
  if (at > 255 || key.size() != at + 4) abort();
  return 0;
}
