#include "dnsproxy/dns_no_data.h"

#include <cstring>

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxNameSize = 255;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

bool sameLabel(const uint8_t* label, size_t size, const char* expected) {
  if (size != strlen(expected)) {
    return false;
  }
  for (size_t i = 0; i < size; ++i) {
    uint8_t c = label[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<uint8_t>(c - 'A' + 'a');
    }
    if (c != static_cast<uint8_t>(expected[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<uint8_t> aaaaNoDataAnswer(const uint8_t* query, size_t length) {
  if (length < kHeaderSize) {
    return {};
  }
  uint16_t flags = get16(query + 2);
  bool isQuery = (flags & 0x8000) == 0;
  bool standard = ((flags >> 11) & 0xf) == 0;
  if (!isQuery || !standard || get16(query + 4) != 1 || get16(query + 6) != 0 || get16(query + 8) != 0) {
    return {};
  }
  // The name: uncompressed labels up to the root, 255 bytes at most.
  size_t at = kHeaderSize;
  int labels = 0;
  bool ipv4only = true;
  for (;;) {
    if (at >= length) {
      return {};
    }
    uint8_t size = query[at];
    if (size == 0) {
      ++at;
      break;
    }
    if (size > 63 || at + 1 + size > length || at + 1 + size - kHeaderSize >= kMaxNameSize) {
      return {};  // a compression pointer, a reserved label type, or too long
    }
    const char* expected = labels == 0 ? "ipv4only" : "arpa";
    ipv4only = ipv4only && labels < 2 && sameLabel(query + at + 1, size, expected);
    ++labels;
    at += 1 + size;
  }
  if (labels == 2 && ipv4only) {
    return {};
  }
  if (length - at < 4 || get16(query + at) != kTypeAaaa || get16(query + at + 2) != kClassIn) {
    return {};
  }
  size_t end = at + 4;
  std::vector<uint8_t> answer(query, query + end);
  // QR, the query's opcode (0), AA clear, TC clear, the query's RD, RA, AD clear, the query's CD,
  // RCODE 0 (NOERROR).
  uint16_t answerFlags = static_cast<uint16_t>(0x8000 | (flags & 0x0100) | 0x0080 | (flags & 0x0010));
  answer[2] = static_cast<uint8_t>(answerFlags >> 8);
  answer[3] = static_cast<uint8_t>(answerFlags & 0xff);
  // One question, no answer, authority or additional records.
  answer[4] = 0;
  answer[5] = 1;
  memset(&answer[6], 0, 6);
  return answer;
}
