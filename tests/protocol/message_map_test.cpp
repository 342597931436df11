#include "protocol/message_map.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/protocol_test_util.h"

namespace {

// The padding a fresh generator with this seed would give for a given room, drawn the same way.
std::string expectedPadding(uint32_t seed, uint32_t room) {
  Mt19937 g(seed);
  std::string pad = "_=";
  uint32_t count = g.next() % (room - 2);
  for (uint32_t i = 0; i < count; ++i) pad.push_back(static_cast<char>('a' + g.next() % 26));
  return pad;
}

bool allLetters(const std::string& s) {
  for (char c : s) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

TEST(EncodeMessageMapTest, EntriesInByteOrderWithLineFeedsReplacedInValuesOnly) {
  MessageMap map = {{"b", "two\nlines"}, {"a", "1"}, {"\xc3\xa9", "x"}, {"ab", ""}, {"k\ney", "v"}};
  Mt19937 g(7);
  std::string text = encodeMessageMap(map, g, 0);  // target 0: no padding
  EXPECT_EQ(text, "a=1\nab=\nb=two lines\nk\ney=v\n\xc3\xa9=x\n");
}

TEST(EncodeMessageMapTest, PaddingDrawCountAndLetters) {
  // "c=ping\n" is 7 bytes: room 1353, count = r mod 1351.
  Mt19937 g(11);
  std::string text = encodeMessageMap({{"c", "ping"}}, g);
  EXPECT_EQ(text, "c=ping\n" + expectedPadding(11, 1353));
  // The generator advanced by exactly 1 + count draws.
  Mt19937 reference(11);
  uint32_t count = reference.next() % 1351;
  for (uint32_t i = 0; i < count; ++i) reference.next();
  EXPECT_EQ(g.next(), reference.next());

  // An empty map is padded too: "_=" plus r mod 1358 letters.
  Mt19937 e(12);
  std::string empty = encodeMessageMap({}, e);
  EXPECT_EQ(empty, expectedPadding(12, 1360));
  EXPECT_GE(empty.size(), 2u);
  EXPECT_LE(empty.size(), 1359u);
}

TEST(EncodeMessageMapTest, PaddingBoundaryNearTheTarget) {
  // Unpadded lengths around target - 2 with the default target 1360.
  struct Case {
    size_t unpadded;
    std::string expectedTail;  // what follows the entries
    bool drawsFromGenerator;
  } cases[] = {
      {1357, "_=", true},  // room 3: count = r mod 1 = 0
      {1358, "", false},   // room 2: nothing, no draw
      {1359, "", false},
      {1400, "", false},  // longer than the target
  };
  for (const auto& c : cases) {
    std::string value(c.unpadded - 3, 'v');  // "k=" + value + "\n"
    Mt19937 g(5);
    Mt19937 untouched(5);
    std::string text = encodeMessageMap({{"k", value}}, g);
    EXPECT_EQ(text, "k=" + value + "\n" + c.expectedTail) << c.unpadded;
    EXPECT_EQ(g.next() == untouched.next(), !c.drawsFromGenerator) << c.unpadded;
  }
  // A small explicit target below the text adds nothing.
  Mt19937 g(5);
  EXPECT_EQ(encodeMessageMap({{"c", "ping"}}, g, 4), "c=ping\n");
}

TEST(EncodeMessageMapTest, PaddedTextStaysBelowTarget) {
  for (uint32_t seed = 1; seed < 200; ++seed) {
    Mt19937 g(seed);
    std::string text = encodeMessageMap({{"c", "obs"}, {"pv", "2"}}, g, 493);
    ASSERT_GE(text.size(), 13u);
    ASSERT_LE(text.size(), 492u);
    ASSERT_TRUE(allLetters(text.substr(15)));
  }
}

TEST(EncodeMessageMapTest, OversizeTextIsLoggedButSentWhole) {
  LogCapture capture;
  Mt19937 g(3);
  std::string v1201(1201 - 3, 'x');
  std::string text = encodeMessageMap({{"k", v1201}}, g);
  EXPECT_EQ(text.compare(0, 1201, "k=" + v1201 + "\n"), 0);
  EXPECT_LE(text.size(), 1359u);
  auto lines = capture.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LOG_E);
  EXPECT_EQ(lines[0].text, "request response map is too large: size=1201, may break udp protocol");

  std::string v1200(1200 - 3, 'x');
  encodeMessageMap({{"k", v1200}}, g);
  EXPECT_TRUE(capture.take().empty());

  // Far beyond any target: nothing is cut.
  std::string huge(5000, 'y');
  EXPECT_EQ(encodeMessageMap({{"k", huge}}, g), "k=" + huge + "\n");
}

TEST(DecodeMessageMapTest, Cases) {
  struct Case {
    std::string text;
    MessageMap expected;
  } cases[] = {
      {"c=ping\n_=abc", {{"c", "ping"}, {"_", "abc"}}},
      {"k=1\nk=2\n", {{"k", "2"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"noequals\n\n=empty key\nx=1", {{"", "empty key"}, {"x", "1"}}},
      {std::string("a=1\nb=2\0\nc=3", 13), {{"a", "1"}, {"b", "2"}}},
      {"r=v\r\n", {{"r", "v\r"}}},
      {" s = t \n", {{" s ", " t "}}},
      {"", {}},
      {std::string("\0a=1", 4), {}},
      {"k=", {{"k", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeMessageMap(c.text), c.expected) << "text: " << c.text;
  }
}

TEST(MessageMapRoundTripTest, EncodeThenDecodeAddsOnlyThePadding) {
  MessageMap map = {{"c", "aur"}, {"dns", "10.0.0.1,10.0.0.2"}, {"fm", "multi\nline"}, {"", "empty key"},
                    {"u", "\xe6\x97\xa5\xe6\x9c\xac"}, {"eq", "a=b"}};
  Mt19937 g(2024);
  MessageMap decoded = decodeMessageMap(encodeMessageMap(map, g));
  ASSERT_EQ(decoded.count("_"), 1u);
  EXPECT_TRUE(allLetters(decoded["_"]));
  decoded.erase("_");
  map["fm"] = "multi line";
  EXPECT_EQ(decoded, map);
}

}  // namespace
