#include "dnsproxy/dns_no_data.h"

#include <cstring>
#include <string>

#include "dnsproxy/dns_question.h"

namespace {

constexpr size_t kHeaderSize = 12;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;
// ipv4only.arpa as the question key spells it: labels folded to lower case, the closing zero.
const std::string kIpv4OnlyName("\x08" "ipv4only" "\x04" "arpa" "\x00", 15);

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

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
  // The name (uncompressed, 255 bytes at most), then type and class.
  std::string question = dnsQuestionKey(query, length);
  if (question.empty()) {
    return {};
  }
  const uint8_t* typeAndClass = reinterpret_cast<const uint8_t*>(question.data()) + question.size() - 4;
  if (get16(typeAndClass) != kTypeAaaa || get16(typeAndClass + 2) != kClassIn ||
      question.compare(0, question.size() - 4, kIpv4OnlyName) == 0) {
    return {};
  }
  size_t end = kHeaderSize + question.size();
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
