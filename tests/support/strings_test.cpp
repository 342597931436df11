/*
 * Checks the string helpers on literal input, edges included: zero length, empty text, an empty
 * search string, bytes above 0x7f. The tests share no state; the last one sends a quoted string
 * through a real shell and compares what comes back.
 */
#include "support/strings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

TEST(Strings, HexEncode) {
  const uint8_t bytes[] = {0x00, 0xff, 0x1a};
  EXPECT_EQ(hexEncode(bytes, 2, ':'), "00:ff");
  EXPECT_EQ(hexEncode(bytes, 3), "00ff1a");
  EXPECT_EQ(hexEncode(bytes, 0, ':'), "");
}

TEST(Strings, TrimStopsAtHighBytes) {
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("\t a b \r\n"), "a b");
  EXPECT_EQ(trim("\xa0 x \xa0"), "\xa0 x \xa0");
}

TEST(Strings, SplitKeepsTheRemainder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split("a\nb\n", "\n"), (V{"a", "b", ""}));
  EXPECT_EQ(split("", ","), (V{""}));
  EXPECT_EQ(split("abc", ","), (V{"abc"}));
  // The limit counts pieces, not cuts: with 2, the second "::" stays inside the last piece.
  EXPECT_EQ(split("a::b::c", "::", 2), (V{"a", "b::c"}));
  EXPECT_EQ(split(",8.8.8.8", ","), (V{"", "8.8.8.8"}));
}

TEST(Strings, JoinReplaceAffixes) {
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(join({"a", "b"}, ", "), "a, b");
  // Inserted text is not searched again, so three letters become six and the scan ends.
  EXPECT_EQ(replaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(replaceAll("abc", "", "x"), "abc");
  EXPECT_TRUE(startsWith("route 1", "route "));
  EXPECT_FALSE(endsWith("32", "/32"));
  EXPECT_TRUE(endsWith("10.0.0.1/32", "/32"));
  EXPECT_EQ(toDecimal(int64_t(-9000000000)), "-9000000000");
}

TEST(Strings, ShellQuoteSurvivesTheShellUnchanged) {
  const std::string nasty = "a$HOME`id`\"b\\c $(echo hi) 'q'";
  EXPECT_EQ(shellQuote("10.0.0.1"), "\"10.0.0.1\"");
  std::string cmd = "printf '%s' " + shellQuote(nasty);
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(out, nasty);
  // The line feed becomes four visible characters.
  EXPECT_EQ(shellQuote(std::string("a\nb", 3)), "\"a\\x0ab\"");
}
