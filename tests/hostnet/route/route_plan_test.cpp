/*
 * Checks how include and exclude lines, the VPN server and the DNS servers become a sorted list of
 * IPv4 prefixes to route. Settings go into a RoutePlan, generateRoutes writes them into a trie and
 * merges regions until the list fits its limit, and the tests parse the resulting text back into
 * Prefix values. Exact lists cover small settings, while large random ones are compared with
 * Reference, a simple interval map painted in the same order. The prefix limit that was finally
 * used is visible only in the closing log line, so LogCapture reads it from there.
 */
#include "hostnet/route/route_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hostnet/route/route_trie.h"
#include "support/logger.h"

namespace {

// ---- helpers -------------------------------------------------------------------------------

struct Prefix {
  // Host byte order, so comparing numbers compares addresses.
  uint32_t address;
  int length;
  uint64_t first() const { return address; }
  uint64_t last() const { return static_cast<uint64_t>(address) + (length == 0 ? (1ull << 32) : (1ull << (32 - length))) - 1; }
  bool contains(uint32_t a) const { return a >= first() && a <= last(); }
};

// The octets are made unsigned before shifting, since an int octet of 128 or more would be shifted
// into the sign bit.
uint32_t ip(int a, int b, int c, int d) {
  return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(c) << 8) |
         static_cast<uint32_t>(d);
}

// Stricter than the parser under test. A scan result of 5 means that nothing follows the length,
// as trailing text would fill tail and give 6. Length 0 is refused too, so a generated default
// route fails the test.
Prefix parsePrefix(const std::string& text) {
  unsigned a, b, c, d;
  int n;
  char tail;
  EXPECT_EQ(sscanf(text.c_str(), "%u.%u.%u.%u/%d%c", &a, &b, &c, &d, &n, &tail), 5) << text;
  EXPECT_TRUE(a < 256 && b < 256 && c < 256 && d < 256 && n >= 1 && n <= 32) << text;
  Prefix p{ip(a, b, c, d), n};
  // Length 32 is handled apart because shifting a 32-bit value by 32 is undefined.
  EXPECT_EQ(p.address & (n == 32 ? 0xffffffffu : ~(0xffffffffu >> n)), p.address) << "host bits set: " << text;
  return p;
}

// Keeps the order, so prefixes[i] belongs to list[i], which the failure messages rely on.
std::vector<Prefix> parseAll(const std::vector<std::string>& list) {
  std::vector<Prefix> out;
  for (const auto& s : list) out.push_back(parsePrefix(s));
  return out;
}

// The covering prefix of an address in a sorted, non-overlapping list, or nullptr.
const Prefix* covering(const std::vector<Prefix>& list, uint32_t a) {
  // Finds the first prefix that starts after the address. As the list is sorted without overlaps,
  // the one before it is the only candidate. The pointer returned points into the list and lives
  // no longer than it does.
  auto it = std::upper_bound(list.begin(), list.end(), a,
                             [](uint32_t v, const Prefix& p) { return v < p.first(); });
  if (it == list.begin()) return nullptr;
  --it;
  return it->contains(a) ? &*it : nullptr;
}

const char* const kReserved[] = {
    "0.0.0.0/8",      "10.0.0.0/8",     "100.64.0.0/10",   "127.0.0.0/8",    "169.254.0.0/16", "172.16.0.0/12",
    "192.0.0.0/24",   "192.0.2.0/24",   "192.88.99.0/24",  "192.168.0.0/16", "198.18.0.0/15",  "198.51.100.0/24",
    "203.0.113.0/24", "224.0.0.0/4",    "240.0.0.0/4",     "255.255.255.255/32",
};

// Captures the generator's closing debug line.
std::string lastLogLine;
// Overwrites the previous line on every call, so what remains is the last line logged. The level
// is itself a character, which gives a line starting "D[TqRoute]".
int captureSink(int level, const char* tag, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof(text), format, args);
  lastLogLine = std::string(1, static_cast<char>(level)) + "[" + tag + "] " + text;
  return 0;
}

// Sends the route plan logger to captureSink for as long as the object lives. The text is global,
// so two captures must not overlap. Clearing it at the start keeps a line from an earlier test
// from being read as this one's.
struct LogCapture {
  LogCapture() {
    lastLogLine.clear();
    setLogSink(loggerRoutePlan, captureSink);
  }
  ~LogCapture() { setLogSink(loggerRoutePlan, nullptr); }
  // Gives -1 when no closing line was logged, which no valid prefix limit equals. The 7 skips
  // "prefix=".
  int prefixLimit() const {
    size_t p = lastLogLine.find("prefix=");
    return p == std::string::npos ? -1 : atoi(lastLogLine.c_str() + p + 7);
  }
  long processed() const {
    size_t p = lastLogLine.find("processed=");
    return p == std::string::npos ? -1 : atol(lastLogLine.c_str() + p + 10);
  }
};

// The tests fill this by position, so the order of the fields matters. Mode 1 routes what is
// included, mode 2 routes everything but what is excluded.
struct RouteSettings {
  int mode;
  std::string include;
  std::string exclude;
  std::string server;
  std::vector<std::string> dns;
};

// The mode has to come first, since setMode empties both lists and the endpoints. The lines are
// assigned directly rather than through addRouteLine, so the last one may lack its newline.
std::vector<std::string> generate(const RouteSettings& s, int limit = 10000) {
  RoutePlan route;
  route.setMode(s.mode);
  route.includeLines = s.include;
  route.excludeLines = s.exclude;
  route.setEndpoints(s.server, s.dns);
  return route.generateRoutes(limit);
}

// ---- line syntax -------------------------------------------------------------------------

TEST(RouteLine, ParsesBothFormsWithCScanningRules) {
  struct Case {
    const char* line;
    bool valid;
    uint32_t address;
    int length;
  };
  const Case cases[] = {
      {"10.1.2.3/8", true, ip(10, 1, 2, 3), 8},  // host bits kept here, ignored by insertion
      {"8.8.8.0/24", true, ip(8, 8, 8, 0), 24},
      {"0.0.0.0/0", true, 0, 0},
      {"1.2.3.4/32", true, ip(1, 2, 3, 4), 32},
      {"10.20.0.0 255.255.0.0", true, ip(10, 20, 0, 0), 16},
      {"1.2.3.4 255.0.255.0", true, ip(1, 2, 3, 4), 24},  // mask need not be contiguous
      {"1.2.3.4 0.0.0.0", true, ip(1, 2, 3, 4), 0},
      {"1.2.3.4 255.255.255.255", true, ip(1, 2, 3, 4), 32},
      {"10.0.0.0 255.255.0.0 255.0.0.0", true, ip(10, 0, 0, 0), 8},  // the last blank splits
      {"\t10.0.0.0/8", true, ip(10, 0, 0, 0), 8},                    // %d skips leading space
      {"10.0.0.0/+8", true, ip(10, 0, 0, 0), 8},
      {"10.0.0.0/8abc", true, ip(10, 0, 0, 0), 8},  // trailing text is not scanned
      {"256.0.0.1/32", true, 1, 32},                // octets are not limited: 256 << 24 wraps
      {"-1.0.0.0/8", true, 0xff000000u, 8},
      {"1.1.1.300/32", true, ip(1, 1, 2, 44), 32},  // 300 carries into the third octet
      {"10.0.0.0/33", false, 0, 0},
      {"10.0.0.0/-1", false, 0, 0},
      {"10.0.0.0/", false, 0, 0},
      {"10.0.0.0", false, 0, 0},
      {"10.0.0/8", false, 0, 0},
      {"10..0.0/8", false, 0, 0},
      {"", false, 0, 0},
      {"10.0.0.0/ 8", false, 0, 0},  // the blank selects the netmask form, "8" is no netmask
      {"10.0.0.0/8 ", false, 0, 0},  // same: nothing after the last blank
      {"10.0.0.0 255.0.0", false, 0, 0},
      {"ten.0.0.0/8", false, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t address = 0xdeadbeef;
    int length = -5;
    bool ok = parseRouteLine(c.line, address, length);
    EXPECT_EQ(ok, c.valid) << '"' << c.line << '"';
    // Address and length are compared only after a success, so what a refused line leaves in them
    // is not tested.
    if (ok && c.valid) {
      EXPECT_EQ(address, c.address) << c.line;
      EXPECT_EQ(length, c.length) << c.line;
    }
  }
}

// ---- object state ------------------------------------------------------------------------

TEST(RoutePlanState, ListsFollowModeSelectorAndClear) {
  // Selector 0 follows the mode, 1 names the include list and 2 the exclude list whatever the mode
  // is; 3 is refused. A stored line gets its newline appended.
  RoutePlan route;
  // Before any mode, selector 0 has no list: the line is lost.
  EXPECT_FALSE(route.addRouteLine("1.0.0.0/8", 0));
  // Joining the strings checks in one comparison that both are empty.
  EXPECT_EQ(route.includeLines + route.excludeLines, "");

  EXPECT_TRUE(route.setMode(1));
  EXPECT_TRUE(route.addRouteLine("1.0.0.0/8", 0));
  EXPECT_TRUE(route.addRouteLine("2.0.0.0/8", 2));
  EXPECT_TRUE(route.addRouteLine("3.0.0.0/8", 1));
  EXPECT_FALSE(route.addRouteLine("4.0.0.0/8", 3));
  EXPECT_EQ(route.includeLines, "1.0.0.0/8\n3.0.0.0/8\n");
  EXPECT_EQ(route.excludeLines, "2.0.0.0/8\n");

  route.setEndpoints("1.2.3.4", {"8.8.8.8"});
  EXPECT_EQ(route.serverAddress, "1.2.3.4");
  ASSERT_EQ(route.dnsServers.size(), 1u);

  // "routeMode" again resets everything and switches the target list.
  route.setMode(2);
  EXPECT_EQ(route.includeLines + route.excludeLines + route.serverAddress, "");
  EXPECT_TRUE(route.dnsServers.empty());
  EXPECT_TRUE(route.addRouteLine("5.0.0.0/8", 0));
  EXPECT_EQ(route.excludeLines, "5.0.0.0/8\n");

  // clear keeps the mode.
  route.setEndpoints("1.2.3.4", {"8.8.8.8"});
  route.clear();
  EXPECT_EQ(route.mode, 2);
  EXPECT_EQ(route.includeLines + route.excludeLines + route.serverAddress, "");
  EXPECT_TRUE(route.dnsServers.empty());
  EXPECT_TRUE(route.generateRoutes(10000).size() > 100u);  // exclude mode, nothing excluded
}

// The control thread fills the process-wide list and the driver thread generates from it: both
// must reach the same object and see each other's changes.
TEST(RoutePlanState, ProcessWideInstanceIsSharedAcrossThreads) {
  RoutePlan& here = theRoutePlan();
  RoutePlan* there = nullptr;
  std::thread control([&] {
    there = &theRoutePlan();
    theRoutePlan().setMode(1);
    theRoutePlan().addRouteLine("8.8.8.0/24", 0);
  });
  // Joining makes the thread's writes visible here, so the fields can be read directly.
  control.join();
  EXPECT_EQ(there, &here);
  EXPECT_EQ(here.mode, 1);
  EXPECT_EQ(here.includeLines, "8.8.8.0/24\n");
  std::vector<std::string> list;
  std::thread driver([&] { list = theRoutePlan().generateRoutes(10000); });
  driver.join();
  EXPECT_EQ(list, std::vector<std::string>{"8.8.8.0/24"});
  here.setMode(1);  // leave it empty for other tests
  here.clear();
}

// ---- generation: exact lists ---------------------------------------------------------------

TEST(GenerateRoutes, ExactListsForSmallSettings) {
  struct Case {
    const char* name;
    RouteSettings setup;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"include one range, server elsewhere", {1, "8.8.8.0/24", "", "203.0.114.9", {}}, {"8.8.8.0/24"}},
      {"host bits ignored", {1, "11.1.2.3/8", "", "", {}}, {"11.0.0.0/8"}},
      {"netmask form", {1, "20.20.0.0 255.255.0.0\n1.2.3.4 255.0.255.0", "", "", {}}, {"1.2.3.0/24", "20.20.0.0/16"}},
      {"comments, blanks and junk skipped", {1, "# 9.0.0.0/8\n\n   \n  # x\nnot a route\n8.8.8.0/24\n", "", "", {}},
       {"8.8.8.0/24"}},
      {"exclude wins over include in include mode", {1, "8.0.0.0/8", "8.0.0.0/9", "", {}}, {"8.128.0.0/9"}},
      {"include wins over exclude in exclude mode", {2, "8.8.8.0/24", "0.0.0.0/0", "", {}}, {"8.8.8.0/24"}},
      // A mixed region without a protected address inside is merged whole at the prefix limit (30 here).
      {"exclude mode: an included host merged at /30", {2, "8.8.8.8/32", "0.0.0.0/0\n", "", {}}, {"8.8.8.8/30"}},
      {"adjacent halves merge", {1, "8.8.8.0/25\n8.8.8.128/25", "", "", {}}, {"8.8.8.0/24"}},
      {"a covering range swallows a finer one", {1, "8.8.8.8/32\n8.8.0.0/16\n8.8.8.0/24", "", "", {}}, {"8.8.0.0/16"}},
      {"reserved range never routed", {1, "10.0.0.0/8\n192.168.1.0/24\n127.0.0.1/32", "", "", {}}, {}},
      {"server carved out of an included range",
       {1, "8.8.4.0/24", "", "8.8.4.4", {}},
       {"8.8.4.0/30", "8.8.4.5/32", "8.8.4.6/31", "8.8.4.8/29", "8.8.4.16/28", "8.8.4.32/27", "8.8.4.64/26",
        "8.8.4.128/25"}},
      {"server given by name contributes nothing", {1, "8.8.4.0/24", "", "vpn.example.com", {}}, {"8.8.4.0/24"}},
      {"DNS host route inside a reserved range", {1, "", "", "", {"10.1.1.1"}}, {"10.1.1.1/32"}},
      {"DNS host routes are routed even when excluded", {1, "", "", "", {"8.8.8.8", "bad dns", "1.1.1.1"}},
       {"1.1.1.1/32", "8.8.8.8/32"}},
      {"a DNS server that is the VPN server stays out of the tunnel",
       {1, "9.9.9.0/30", "", "9.9.9.1", {"9.9.9.1", "1.1.1.1"}},
       {"1.1.1.1/32", "9.9.9.0/32", "9.9.9.2/31"}},
      {"mode 0 yields nothing", {0, "8.8.8.0/24", "", "", {"8.8.8.8"}}, {}},
      {"mode 3 yields nothing", {3, "8.8.8.0/24", "", "", {}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(generate(c.setup), c.expected) << c.name;
  }
}

TEST(GenerateRoutes, OnlyParsedLinesCountAsProcessed) {
  LogCapture log;
  // One valid line, the server and 16 reserved ranges; comments, blanks, junk, a /33 and a
  // server given by name do not count.
  EXPECT_EQ(generate({1, "# 9.0.0.0/8\n\n  \t\n8.8.8.0/24\njunk\n1.0.0.0/33\n", "", "8.8.4.4", {}}),
            std::vector<std::string>{"8.8.8.0/24"});
  EXPECT_EQ(log.processed(), 18);
  EXPECT_NE(lastLogLine.find("D[TqRoute] generateRoutes final: processed=18, prefix=30, count="), std::string::npos)
      << lastLogLine;
  EXPECT_EQ(generate({1, "8.8.8.0/24\n", "", "vpn.example.com", {"1.1.1.1", "not dns"}}),
            (std::vector<std::string>{"1.1.1.1/32", "8.8.8.0/24"}));
  EXPECT_EQ(log.processed(), 18);  // line, 16 reserved, one DNS server
}

TEST(GenerateRoutes, IncludeEverythingEqualsExcludeNothing) {
  auto a = generate({1, "0.0.0.0/0", "", "8.8.4.4", {}});
  auto b = generate({2, "", "", "8.8.4.4", {}});
  EXPECT_EQ(a, b);
  EXPECT_GT(a.size(), 100u);
}

// Exclude mode with no lines: everything but the server and the reserved ranges, exactly.
TEST(GenerateRoutes, ExcludeModeCoversAllButServerAndReserved) {
  LogCapture log;
  auto list = generate({2, "", "", "8.8.4.4", {}});
  auto prefixes = parseAll(list);
  // Sixteen reserved ranges and the server; there are no lines to add.
  EXPECT_EQ(log.processed(), 17);
  EXPECT_EQ(log.prefixLimit(), 30);

  for (const char* expected : {"8.8.4.5/32", "8.8.4.6/31", "8.8.4.0/30", "1.0.0.0/8", "11.0.0.0/8"}) {
    EXPECT_NE(std::find(list.begin(), list.end(), expected), list.end()) << expected;
  }
  // Increasing, non-overlapping, and together exactly the complement.
  uint64_t covered = 0;
  for (size_t i = 0; i < prefixes.size(); ++i) {
    if (i > 0) {
      // Strictly increasing ranges also ensure that the sum below counts no address twice.
      EXPECT_GT(prefixes[i].first(), prefixes[i - 1].last()) << list[i];
    }
    covered += prefixes[i].last() - prefixes[i].first() + 1;
  }
  std::vector<Prefix> unrouted = {{ip(8, 8, 4, 4), 32}};
  for (const char* r : kReserved) unrouted.push_back(parsePrefix(r));
  uint64_t excluded = 0;
  for (const Prefix& r : unrouted) {
    if (r.length == 32 && r.address == 0xffffffffu) continue;  // inside 240.0.0.0/4
    excluded += r.last() - r.first() + 1;
    EXPECT_EQ(covering(prefixes, static_cast<uint32_t>(r.first())), nullptr);
    EXPECT_EQ(covering(prefixes, static_cast<uint32_t>(r.last())), nullptr);
  }
  // Equal totals together with the order check rule out both gaps and extra addresses that the
  // samples at the range ends might miss.
  EXPECT_EQ(covered, (1ull << 32) - excluded);
}

// The DNS server's /32 stays exact: no neighbouring reserved address comes with it.
TEST(GenerateRoutes, DnsHostRouteInReservedRangeStaysExact) {
  auto list = generate({2, "", "", "8.8.4.4", {"10.1.1.1", "192.168.7.200"}});
  auto prefixes = parseAll(list);
  const Prefix* p = covering(prefixes, ip(10, 1, 1, 1));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->length, 32);
  p = covering(prefixes, ip(192, 168, 7, 200));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->length, 32);
  for (uint32_t a : {ip(10, 1, 1, 0), ip(10, 1, 1, 2), ip(10, 1, 1, 3), ip(192, 168, 7, 201), ip(192, 168, 7, 199)}) {
    EXPECT_EQ(covering(prefixes, a), nullptr) << std::hex << a;
  }
}

TEST(GenerateRoutes, LimitBelow512IsRaised) {
  RouteSettings s{2, "", "", "8.8.4.4", {}};
  auto full = generate(s, 10000);
  // The full size must lie between 100 and 512 for the test to mean anything. With fewer entries a
  // limit of 100 would fit anyway, and with more even 512 would force extra merging.
  ASSERT_GT(full.size(), 100u);
  ASSERT_LE(full.size(), 512u);
  EXPECT_EQ(generate(s, 100), full);
  EXPECT_EQ(generate(s, -1), full);
}

TEST(GenerateRoutes, EmptyWhenEvenPrefixLimitOneIsTooLong) {
  // 600 DNS host routes all stay exact, so no prefix limit gets the list under 512 entries.
  RouteSettings s{1, "", "", "", {}};
  // Gives 600 different addresses in different /24 blocks, so none of them can join: i = 401
  // becomes 11.2.1.1.
  for (int i = 0; i < 600; ++i) s.dns.push_back("11." + std::to_string(i / 200) + "." + std::to_string(i % 200) + ".1");
  // When the list cannot be made to fit, the result is empty rather than a shortened list that
  // would silently leave out routes.
  EXPECT_TRUE(generate(s, 512).empty());
  EXPECT_EQ(generate(s, 1000).size(), 600u);
}

// The same seed gives the same hosts on every platform, because the mt19937 sequence is fixed by
// the C++ standard. Duplicates and reserved addresses are not filtered out, so callers have to
// allow for them.
std::string scatteredHosts(int count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string lines;
  for (int i = 0; i < count; ++i) {
    uint32_t a = rng();
    char text[32];
    snprintf(text, sizeof(text), "%u.%u.%u.%u/32\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    lines += text;
  }
  return lines;
}

TEST(GenerateRoutes, StartingPrefixLimitFollowsInputSize) {
  // The steps lie at 2000, 3000, 6000, 10000 and 20000 processed entries, with each boundary still
  // belonging to the finer limit: 1984 lines + 16 = 2000 starts at 30, one line more starts at 24.
  struct Case {
    int lines;
    int expectedPrefix;
  };
  // processed = lines + 16 reserved ranges (no server).
  const Case cases[] = {{1984, 30}, {1985, 24}, {2984, 24}, {2985, 20}, {5984, 20},
                        {5985, 18}, {9984, 18}, {9985, 16}, {19984, 16}, {19985, 14}};
  for (const Case& c : cases) {
    LogCapture log;
    // A limit far above what any pass emits, so the starting limit is the final one.
    auto list = parseAll(generate({1, scatteredHosts(c.lines, 7), "", "", {}}, 1 << 30));
    EXPECT_EQ(log.processed(), c.lines + 16) << c.lines;
    EXPECT_EQ(log.prefixLimit(), c.expectedPrefix) << c.lines;
    // The list itself shows the limit: hosts are merged into blocks of that length, and only a
    // block holding a reserved range is split finer.
    size_t atLimit = 0;
    for (const Prefix& p : list) {
      if (p.length == c.expectedPrefix) ++atLimit;
      if (p.length <= c.expectedPrefix) continue;
      // The block at the limit that contains this finer prefix. The limits here are between 14 and
      // 30, so the shift is well defined.
      Prefix block{p.address & ~(0xffffffffu >> c.expectedPrefix), c.expectedPrefix};
      bool holdsReserved = false;
      for (const char* r : kReserved) {
        Prefix reserved = parsePrefix(r);
        // Two prefixes overlap only when one contains the other, so testing the base of each
        // against the other covers both directions.
        holdsReserved = holdsReserved || block.contains(reserved.address) || reserved.contains(block.address);
      }
      EXPECT_TRUE(holdsReserved) << c.lines << ": finer than the limit without cause, length " << p.length;
    }
    // Without a prefix at exactly the limit, the loop above could pass on a list that says nothing
    // about it.
    EXPECT_GT(atLimit, 0u) << c.lines;
  }
}

// ---- generation: invariants against a reference model -------------------------------------

// Last write wins, in the generator's insertion order: an interval map painted write by write.
struct Reference {
  std::map<uint64_t, bool> runs;  // start of a run -> routed, up to the next start
  // The run at 0 stays in place throughout, as painting from 0 writes it again. That is why
  // stepping back from upper_bound in routed() always lands on a run.
  explicit Reference(bool defaultRouted) { runs[0] = defaultRouted; }
  bool routed(uint32_t a) const { return std::prev(runs.upper_bound(a))->second; }
  void paint(const Prefix& p, bool value) {
    uint64_t end = p.last() + 1;
    bool after = end < (1ull << 32) ? routed(static_cast<uint32_t>(end)) : false;
    runs.erase(runs.lower_bound(p.first()), runs.upper_bound(end));
    runs[p.first()] = value;
    if (end < (1ull << 32)) runs[end] = after;
  }
};

// Uses the generator's own line parser, so the model is independent in write order and merging but
// not in line syntax. Lines that do not parse are skipped, and host bits are cleared before
// painting.
void addLines(Reference& ref, const std::string& lines, bool routed) {
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    uint32_t a;
    int n;
    if (parseRouteLine(lines.substr(start, end - start), a, n)) {
      uint32_t mask = n == 0 ? 0 : n == 32 ? 0xffffffffu : ~(0xffffffffu >> n);
      ref.paint({a & mask, n}, routed);
    }
    start = end + 1;
  }
}

std::string randomLines(std::mt19937& rng, int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    uint32_t a = rng();
    // Lengths run from 8 to 32. Host bits stay in the address, so these lines also exercise their
    // removal.
    int n = 8 + static_cast<int>(rng() % 25);
    char text[64];
    // About one line in four is written in the netmask form.
    if (rng() % 4 == 0) {
      uint32_t mask = n == 32 ? 0xffffffffu : ~(0xffffffffu >> n);
      snprintf(text, sizeof(text), "%u.%u.%u.%u %u.%u.%u.%u\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255,
               mask >> 24, (mask >> 16) & 255, (mask >> 8) & 255, mask & 255);
    } else {
      snprintf(text, sizeof(text), "%u.%u.%u.%u/%d\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, n);
    }
    lines += text;
  }
  return lines;
}

TEST(GenerateRoutes, RandomSettingsKeepEveryPromise) {
  std::mt19937 rng(12345);
  struct Run {
    int mode;
    int includeCount;
    int excludeCount;
    int limit;
  };
  // Covers small inputs with room to spare and large ones that have to be merged further. The run
  // with 12000 lines processes 12020 entries: the lines, 16 reserved ranges, one server and three
  // DNS servers. That puts its starting limit at 16.
  const Run runs[] = {{1, 40, 10, 10000}, {2, 10, 40, 10000}, {1, 3000, 300, 512},
                      {2, 300, 3000, 600},  {1, 12000, 0, 10000}, {2, 0, 25000, 2000}};
  for (const Run& run : runs) {
    // Values in a braced list are evaluated from left to right, so the include lines are drawn
    // from the generator before the exclude lines and the runs stay reproducible.
    RouteSettings s{run.mode, randomLines(rng, run.includeCount), randomLines(rng, run.excludeCount), "", {}};
    uint32_t server = rng();
    char text[32];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", server >> 24, (server >> 16) & 255, (server >> 8) & 255, server & 255);
    s.server = text;
    std::vector<uint32_t> dns = {ip(10, 1, 1, 1), static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())};
    for (uint32_t d : dns) {
      snprintf(text, sizeof(text), "%u.%u.%u.%u", d >> 24, (d >> 16) & 255, (d >> 8) & 255, d & 255);
      s.dns.push_back(text);
    }

    LogCapture log;
    auto list = generate(s, run.limit);
    // Read back rather than assumed, because generation may lower the limit until the list fits.
    int prefixLimit = log.prefixLimit();
    ASSERT_FALSE(list.empty());
    ASSERT_LE(list.size(), static_cast<size_t>(run.limit));
    auto prefixes = parseAll(list);
    for (size_t i = 1; i < prefixes.size(); ++i) {
      ASSERT_GT(prefixes[i].first(), prefixes[i - 1].last()) << list[i];
    }

    Reference ref(run.mode == 2);
    // Paints in the order of the mode: include as routed and then exclude as unrouted for mode 1,
    // exclude as unrouted and then include as routed for mode 2. Swapping the two calls would
    // reverse which list wins where they overlap.
    addLines(ref, run.mode == 1 ? s.include : s.exclude, run.mode == 1);
    addLines(ref, run.mode == 1 ? s.exclude : s.include, run.mode != 1);
    std::vector<Prefix> exactInside;  // bases that merged regions must never contain
    ref.paint({server, 32}, false);
    exactInside.push_back({server, 32});
    for (const char* r : kReserved) {
      ref.paint(parsePrefix(r), false);
      exactInside.push_back(parsePrefix(r));
    }
    // Painted last, so that a DNS server inside a reserved range ends up routed.
    for (uint32_t d : dns) {
      ref.paint({d, 32}, true);
      exactInside.push_back({d, 32});
    }

    // Addresses to check: both sides of every run boundary, plus random ones.
    std::vector<uint32_t> probes;
    for (const auto& run : ref.runs) {
      for (uint64_t v : {run.first - 1, run.first, run.first + 1}) probes.push_back(static_cast<uint32_t>(v));
    }
    for (int i = 0; i < 20000; ++i) probes.push_back(rng());

    bool isDns;
    for (uint32_t a : probes) {
      isDns = std::find(dns.begin(), dns.end(), a) != dns.end();
      const Prefix* cover = covering(prefixes, a);
      bool routed = ref.routed(a);
      // Merging may add addresses but must not drop any, so this holds at whatever limit the
      // generation ended with.
      if (routed) {
        ASSERT_NE(cover, nullptr) << "routed address dropped " << std::hex << a;
      } else if (cover != nullptr) {
        // Only a merged region may carry an unrouted address: at least P long, no exact base inside.
        ASSERT_GE(cover->length, prefixLimit) << std::hex << a;
        for (const Prefix& e : exactInside)
          ASSERT_FALSE(cover->contains(e.address)) << "merged over a protected base " << std::hex << a;
      }
      if (isDns) {
        ASSERT_NE(cover, nullptr) << "DNS server not routed " << std::hex << a;
      }
    }
    // The server and every reserved address stay out.
    EXPECT_EQ(covering(prefixes, server), nullptr);
    for (const char* r : kReserved) {
      Prefix p = parsePrefix(r);
      for (uint64_t v : {p.first(), p.last(), (p.first() + p.last()) / 2}) {
        uint32_t a = static_cast<uint32_t>(v);
        // A DNS server inside a reserved range is routed on purpose and is checked by the probes
        // above.
        if (std::find(dns.begin(), dns.end(), a) == dns.end()) {
          EXPECT_EQ(covering(prefixes, a), nullptr) << r;
        }
      }
    }
  }
}

// Five thousand scattered hosts start at prefix limit 20 and are merged into at most the limit.
TEST(GenerateRoutes, ScatteredHostsMergeUnderTheLimit) {
  // 5000 lines and 16 reserved ranges make 5016 entries, which start at limit 20. A list size of
  // 10000 leaves that unchanged, while 512 forces a shorter prefix.
  std::string lines = scatteredHosts(5000, 99);
  for (int limit : {10000, 512}) {
    LogCapture log;
    auto prefixes = parseAll(generate({1, lines, "", "", {}}, limit));
    EXPECT_LE(prefixes.size(), static_cast<size_t>(limit));
    if (limit == 10000) {
      EXPECT_EQ(log.prefixLimit(), 20);
    } else {
      EXPECT_LT(log.prefixLimit(), 20);
    }
    size_t start = 0;
    while (start < lines.size()) {
      size_t end = lines.find('\n', start);
      uint32_t a;
      int n;
      ASSERT_TRUE(parseRouteLine(lines.substr(start, end - start), a, n));
      bool reserved = false;
      for (const char* r : kReserved) reserved = reserved || parsePrefix(r).contains(a);
      // Merging must keep every included host outside the reserved ranges and must not bring in
      // one that lies inside them.
      EXPECT_EQ(covering(prefixes, a) != nullptr, !reserved) << lines.substr(start, end - start);
      start = end + 1;
    }
  }
}

// ---- trie memory -------------------------------------------------------------------------

TEST(RouteTrie, MergedAndOverwrittenSubtreesAreFreed) {
  RouteTrie trie;
  // Selects what the following inserts write: from here on they mark their prefixes as routed.
  trie.writeRouted();
  for (uint32_t i = 0; i < 256; ++i) trie.insert(ip(8, 8, 8, static_cast<int>(i)), 32);
  // All 256 hosts merged into 8.8.8.0/24: only the path down to depth 23 is left.
  EXPECT_EQ(trie.liveNodes(), 24u);
  std::vector<RoutePrefix> out;
  ASSERT_TRUE(trie.emit(30, 100, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].address, ip(8, 8, 8, 0));
  EXPECT_EQ(out[0].length, 24);

  trie.insert(0, 0);  // everything routed: the root alone remains
  EXPECT_EQ(trie.liveNodes(), 1u);
  EXPECT_EQ(trie.processed(), 257u);

  // Two quarters merge into a half right below the root.
  RouteTrie halves;
  halves.writeRouted();
  halves.insert(ip(64, 0, 0, 0), 2);
  halves.insert(ip(0, 0, 0, 0), 2);
  EXPECT_EQ(halves.liveNodes(), 1u);
  // The vector still holds the entry from the first trie; a size of 1 afterwards shows that emit
  // replaces old content instead of appending.
  ASSERT_TRUE(halves.emit(30, 100, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].length, 1);
  EXPECT_EQ(out[0].address, 0u);
}

// ---- threads -----------------------------------------------------------------------------

TEST(RoutePlanThreads, LinesArrivingDuringGenerationAreKept) {
  RoutePlan route;
  route.setMode(1);
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) route.addRouteLine("11." + std::to_string(i % 250) + ".0.0/16", 0);
  });
  // The lists made here are discarded, since how many lines each one sees depends on timing. What
  // matters is that generating neither loses nor clears lines being added.
  for (int i = 0; i < 20; ++i) route.generateRoutes(10000);
  writer.join();
  // The list is read directly only after the writer has been joined. All 2000 lines are kept,
  // including repeats, as the 250 networks are each added eight times.
  EXPECT_EQ(std::count(route.includeLines.begin(), route.includeLines.end(), '\n'), 2000);
  auto prefixes = parseAll(route.generateRoutes(10000));
  for (int i = 0; i < 250; ++i) EXPECT_NE(covering(prefixes, ip(11, i, 0, 0)), nullptr) << i;
  EXPECT_EQ(covering(prefixes, ip(11, 250, 0, 0)), nullptr);
}

}  // namespace
