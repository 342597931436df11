// The relay's own "no data" answer to AAAA questions while IPv6 is blocked, byte for byte.
#include "dnsproxy/dns_no_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/byte_strings.h"

namespace {

// The question section: the name's labels, the root, type and class.
Bytes question(const std::vector<std::string>& labels, uint16_t type, uint16_t klass = 1) {
  Bytes q;
  for (const std::string& l : labels) {
    q.push_back(static_cast<uint8_t>(l.size()));
    q.insert(q.end(), l.begin(), l.end());
  }
  q.push_back(0);
  q.insert(q.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(klass >> 8),
                     static_cast<uint8_t>(klass)});
  return q;
}

// An EDNS OPT record as resolvers add it (4096-byte payload, no options).
const Bytes kOpt = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};

Bytes aaaa(const std::vector<std::string>& labels, uint16_t flags = 0x0100) {
  return concat({{0xbe, 0xef, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags), 0, 1, 0, 0, 0, 0, 0, 1},
                 question(labels, 28), kOpt});
}

TEST(DnsNoData, AaaaGetsNoErrorWithTheQuestionAndNoRecords) {
  Bytes query = aaaa({"www", "Example", "com"});
  // Id kept; QR, RD (from the query) and RA set, NOERROR; one question, no other records (the
  // query's OPT record is not echoed); the question's bytes as received, case included.
  Bytes expected = concat({{0xbe, 0xef, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0}, question({"www", "Example", "com"}, 28)});
  EXPECT_EQ(aaaaNoDataAnswer(query.data(), query.size()), expected);

  // Without RD, with CD: RD stays clear, CD is kept.
  query = aaaa({"a", "b"}, 0x0010);
  Bytes answer = aaaaNoDataAnswer(query.data(), query.size());
  ASSERT_GE(answer.size(), 4u);
  EXPECT_EQ(answer[2], 0x80);
  EXPECT_EQ(answer[3], 0x90);

  // The root name alone is a name like any other.
  query = aaaa({});
  EXPECT_EQ(aaaaNoDataAnswer(query.data(), query.size()),
            concat({{0xbe, 0xef, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0}, question({}, 28)}));
}

TEST(DnsNoData, EverythingElseIsRelayed) {
  std::string longLabel(63, 'a');
  std::vector<std::string> tooLong(4, longLabel);  // 4 * 64 + 1 = 257 bytes of name
  std::vector<std::string> longest = {longLabel, longLabel, longLabel, std::string(61, 'b')};  // 255 bytes
  Bytes compressed = concat({{0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}, {0xc0, 0x0c, 0, 28, 0, 1}});
  Bytes twoQuestions = aaaa({"a"});
  twoQuestions[5] = 2;
  Bytes response = aaaa({"a"}, 0x8180);
  Bytes notify = aaaa({"a"}, 0x2000);  // opcode 4
  Bytes withAnswer = aaaa({"a"});
  withAnswer[7] = 1;
  Bytes withAuthority = aaaa({"a"});
  withAuthority[9] = 1;
  Bytes cut = aaaa({"example", "com"});
  cut.resize(20);
  Bytes noTypeClass = aaaa({"example"});
  noTypeClass.resize(12 + 9 + 2);
  struct Case {
    const char* name;
    Bytes query;
  };
  const std::vector<Case> cases = {
      {"ipv4only.arpa (NAT64 discovery)", aaaa({"ipv4only", "arpa"})},
      {"IPv4ONLY.Arpa", aaaa({"IPv4ONLY", "Arpa"})},
      {"an A question", concat({{0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}, question({"a"}, 1)})},
      {"AAAA of class CH", concat({{0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}, question({"a"}, 28, 3)})},
      {"a response", response},
      {"another opcode", notify},
      {"two questions", twoQuestions},
      {"answer records in a query", withAnswer},
      {"authority records in a query", withAuthority},
      {"a compressed name", compressed},
      {"a name over 255 bytes", aaaa(tooLong)},
      {"a name that ends early", cut},
      {"no type and class", noTypeClass},
      {"a short header", Bytes(11, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(aaaaNoDataAnswer(c.query.data(), c.query.size()).empty()) << c.name;
  }
  // Names that only look like the exception are answered.
  for (const auto& labels : std::vector<std::vector<std::string>>{{"ipv4only", "arpa", "x"}, {"x", "ipv4only", "arpa"},
                                                                  {"ipv4only"}, {"arpa"}, longest}) {
    Bytes q = aaaa(labels);
    EXPECT_FALSE(aaaaNoDataAnswer(q.data(), q.size()).empty()) << labels.size();
  }
}

}  // namespace
