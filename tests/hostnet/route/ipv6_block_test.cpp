// The IPv6 block's rules over a recording routing table: what is looked up, added and removed, in
// which order, and what is logged.
#include "hostnet/route/ipv6_block.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "support/strings.h"

namespace {

std::string text(const uint8_t* a) {
  char t[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a, t, sizeof(t));
  return t;
}

class RecordingOps : public Ipv6RouteOps {
 public:
  bool available() override { return hasIpv6; }
  int lookup(const uint8_t address[16], Ipv6Path* path) override {
    std::string a = text(address);
    calls.push_back("lookup " + a);
    if (unreachable.count(a) != 0) return ENETUNREACH;
    path->gateway = {0xfe, 0x80};
    path->viaRouter = true;
    path->interfaceIndex = 2;
    path->text = "via fe80::1 dev eth0";
    return 0;
  }
  int add(const Ipv6BlockRoute& r) override {
    calls.push_back("add " + r.text());
    auto found = addResults.find(text(r.address));
    return found == addResults.end() ? 0 : found->second;
  }
  int remove(const Ipv6BlockRoute& r) override {
    calls.push_back("remove " + r.text());
    return 0;
  }
  int removeMarked(const std::vector<std::string>& recorded, std::vector<std::string>* removed,
                   std::vector<std::string>* foreign) override {
    calls.push_back("removeMarked");
    for (const auto& m : leftovers) {  // key, text
      bool ours = false;
      for (const std::string& k : recorded) ours = ours || k == m.first;
      (ours ? removed : foreign)->push_back(m.second);
    }
    return 0;
  }

  bool hasIpv6 = true;
  std::map<std::string, int> addResults;
  std::map<std::string, bool> unreachable;
  std::vector<std::pair<std::string, std::string>> leftovers;  // marked routes in the table
  std::vector<std::string> calls;
};

TEST(Ipv6Block, ExceptionsFirstThroughTheirOldPathThenTheRejectRoutes) {
  LogCapture log;
  RecordingOps ops;
  Ipv6Block block(ops);
  // The server behind NAT64 and the DNS servers; link-local, loopback, duplicate and malformed
  // entries need nothing.
  EXPECT_TRUE(block.install({"64:ff9b::cb00:7109", "2001:db8::53", "fe80::1", "::1", "2001:db8::53", "10.0.0.1",
                             "ff02::fb"}));
  EXPECT_TRUE(block.active());
  const std::vector<std::string> installed = {
      "lookup 2001:db8::",  // the default route's path, for exceptions added under the block later
      "lookup 64:ff9b::cb00:7109",
      "lookup 2001:db8::53",
      "add 64:ff9b::cb00:7109 via fe80::1 dev eth0",
      "add 2001:db8::53 via fe80::1 dev eth0",
      "add ::/1",
      "add 8000::/1",
  };
  EXPECT_EQ(ops.calls, installed);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "I TqRoute: IPv6 blocked: unreachable ::/1, 8000::/1; exceptions: 64:ff9b::cb00:7109 via "
                             "fe80::1 dev eth0, 2001:db8::53 via fe80::1 dev eth0"}));

  // Removal in reverse: nothing is rejected any more when the exceptions go.
  ops.calls.clear();
  log.clear();
  block.remove();
  EXPECT_FALSE(block.active());
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"remove 8000::/1", "remove ::/1",
                                                 "remove 2001:db8::53 via fe80::1 dev eth0",
                                                 "remove 64:ff9b::cb00:7109 via fe80::1 dev eth0"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "I TqRoute: IPv6 block removed: unreachable ::/1, 8000::/1; exceptions: 64:ff9b::cb00:7109 "
                             "via fe80::1 dev eth0, 2001:db8::53 via fe80::1 dev eth0"}));

  // A second removal (another ending path) finds nothing and says nothing.
  ops.calls.clear();
  log.clear();
  block.remove();
  EXPECT_TRUE(ops.calls.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(Ipv6Block, OnlyWhatWasAddedIsRemoved) {
  LogCapture log;
  RecordingOps ops;
  Ipv6Block block(ops);
  ops.unreachable["2001:db8::54"] = true;   // no path: no exception, a warning
  ops.addResults["2001:db8::53"] = EEXIST;  // someone's own host route already keeps it open
  ASSERT_TRUE(block.install({"2001:db8::53", "2001:db8::54"}));
  EXPECT_TRUE(log.contains("W TqRoute: IPv6 block: no route to 2001:db8::54 to keep open: "));
  EXPECT_TRUE(log.contains("I TqRoute: IPv6 blocked: unreachable ::/1, 8000::/1; exceptions: 2001:db8::53 (already routed)"));

  ops.calls.clear();
  block.remove();
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"remove 8000::/1", "remove ::/1"}));
}

// Half a block is no block: the half that went in is taken out again at once (another program's
// equal route, EEXIST, is not taken as ours), and the log says so.
TEST(Ipv6Block, HalfABlockIsTakenBackAndNamed) {
  for (int failing : {EEXIST, EPERM}) {
    SCOPED_TRACE(failing);
    LogCapture log;
    RecordingOps ops;
    Ipv6Block block(ops);
    ops.addResults["8000::"] = failing;
    EXPECT_FALSE(block.install({"2001:db8::53"}));
    EXPECT_FALSE(block.active());
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"lookup 2001:db8::", "lookup 2001:db8::53",
                                                   "add 2001:db8::53 via fe80::1 dev eth0", "add ::/1",
                                                   "add 8000::/1", "remove ::/1",
                                                   "remove 2001:db8::53 via fe80::1 dev eth0"}));
    EXPECT_TRUE(log.contains("E TqRoute: IPv6 not blocked: 8000::/1 could not be added, so the rest is removed "
                             "again: unreachable ::/1; exceptions: 2001:db8::53 via fe80::1 dev eth0"));
    ops.calls.clear();
    block.remove();
    EXPECT_TRUE(ops.calls.empty());
  }
}

// Between two sessions under the network lock the block changes by difference: the reject routes
// are never removed, a new exception goes in before an old one goes out, and a new exception that
// the block itself shadows gets the default route's path from before the block.
TEST(Ipv6Block, NewInstallChangesTheBlockByDifference) {
  LogCapture log;
  RecordingOps ops;
  Ipv6Block block(ops);
  ASSERT_TRUE(block.install({"2001:db8::53", "2001:db8::60"}));
  ops.calls.clear();
  ops.unreachable["2001:db8::61"] = true;  // our ::/1 answers its lookup now
  ASSERT_TRUE(block.install({"2001:db8::61", "2001:db8::53"}));
  EXPECT_TRUE(block.active());
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"lookup 2001:db8::61", "add 2001:db8::61 via fe80::1 dev eth0",
                                                 "remove 2001:db8::60 via fe80::1 dev eth0"}));
  EXPECT_TRUE(log.contains("I TqRoute: IPv6 blocked: unreachable ::/1, 8000::/1; exceptions: 2001:db8::61 via "
                           "fe80::1 dev eth0, 2001:db8::53 via fe80::1 dev eth0 (changed in place)"));

  // The same block again changes nothing; no exceptions at all removes only theirs.
  ops.calls.clear();
  ASSERT_TRUE(block.install({"2001:db8::53", "2001:db8::61"}));
  EXPECT_TRUE(ops.calls.empty());
  ASSERT_TRUE(block.install({}));
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"remove 2001:db8::61 via fe80::1 dev eth0",
                                                 "remove 2001:db8::53 via fe80::1 dev eth0"}));
  ops.calls.clear();
  block.remove();
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"remove 8000::/1", "remove ::/1"}));
}

TEST(Ipv6Block, HostWithoutIpv6HasNothingToBlock) {
  struct Case {
    const char* name;
    bool available;
    int addResult;
  };
  // Either the host says so at once, or the first reject route finds no IPv6 in the kernel.
  const Case cases[] = {{"no IPv6 sockets", false, 0}, {"no IPv6 routing", true, EAFNOSUPPORT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    RecordingOps ops;
    ops.hasIpv6 = c.available;
    ops.addResults["::"] = c.addResult;
    Ipv6Block block(ops);
    EXPECT_FALSE(block.install({"2001:db8::53"}));
    EXPECT_FALSE(block.active());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"I TqRoute: IPv6 block: the host has no IPv6, nothing to block"}));
    ops.calls.clear();
    block.remove();
    EXPECT_TRUE(ops.calls.empty());  // a partial installation was already taken back
  }
}

// Only what the earlier run recorded as its own goes; another program's route with the same mark
// stays, named.
TEST(Ipv6Block, LeftoversAreTheRecordedMarkedRoutes) {
  LogCapture log;
  RecordingOps ops;
  Ipv6Block block(ops);
  block.removeLeftovers({});
  EXPECT_EQ(ops.calls, std::vector<std::string>{"removeMarked"});
  EXPECT_TRUE(log.lines().empty());  // nothing left: nothing to say

  ops.leftovers = {{"::/1", "::/1 unreachable"}, {"8000::/1", "8000::/1 unreachable"},
                   {"2001:db8::53/128", "2001:db8::53/128"}, {"2001:db8::/48", "2001:db8::/48 unreachable"}};
  block.removeLeftovers({"::/1", "8000::/1", "2001:db8::53/128", "2001:db8::99/128"});
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"I TqRoute: IPv6 block: removed routes left by an earlier run: "
                                      "::/1 unreachable, 8000::/1 unreachable, 2001:db8::53/128",
                                      "I TqRoute: IPv6 block: marked routes the earlier run did not record as its "
                                      "own, left alone: 2001:db8::/48 unreachable"}));
}

// The record names each route before it goes in and forgets it only once it is out, so a run
// killed at any point has recorded everything it may have left.
TEST(Ipv6Block, TheRecordCoversEveryRouteInTheTable) {
  RecordingOps ops;
  Ipv6Block block(ops);
  block.setRecorder([&](const std::vector<std::string>& keys) { ops.calls.push_back("record " + join(keys, " ")); });
  ASSERT_TRUE(block.install({"2001:db8::53"}));
  EXPECT_EQ(ops.calls, (std::vector<std::string>{
                           "lookup 2001:db8::", "lookup 2001:db8::53", "record 2001:db8::53/128 ::/1 8000::/1",
                           "add 2001:db8::53 via fe80::1 dev eth0", "add ::/1", "add 8000::/1",
                           "record 2001:db8::53/128 ::/1 8000::/1"}));
  ops.calls.clear();
  ASSERT_TRUE(block.install({"2001:db8::54"}));
  EXPECT_EQ(ops.calls, (std::vector<std::string>{
                           "lookup 2001:db8::54",
                           "record 2001:db8::53/128 ::/1 8000::/1 2001:db8::54/128",
                           "add 2001:db8::54 via fe80::1 dev eth0", "remove 2001:db8::53 via fe80::1 dev eth0",
                           "record 2001:db8::54/128 ::/1 8000::/1"}));
  ops.calls.clear();
  block.remove();
  EXPECT_EQ(ops.calls.back(), "record ");
}

}  // namespace
