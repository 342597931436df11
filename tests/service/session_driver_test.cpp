// The session driver's host configuration and its loop, against a recording host.
#include <event2/event.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/fake_transport.h"
#include "client/client.h"
#include "hostnet/route/route_plan.h"
#include "nat64/nat64_detector.h"
#include "service/service_state.h"
#include "service/session_driver.h"

namespace {

// One captured addRoute call. Equality covers all three fields, so a search for an expected route
// also fails when the destination is right but the gateway or the host/network kind is not.
struct Route {
  bool isHost;
  std::string destination;
  std::string gateway;
  bool operator==(const Route& o) const {
    return isHost == o.isHost && destination == o.destination && gateway == o.gateway;
  }
};

// Takes the place of the real host operations: each override records its call, and the public
// fields choose what it reports back. `client` must be set before the driver runs, because
// writeStatus dereferences it. Tests that run several sessions create another instance when they
// need empty recordings.
class RecordingHost : public SessionHost {
 public:
  std::string primaryService(const std::string& protocol) override {
    protocols.push_back(protocol);
    return serviceId;
  }
  // A datagram socket pair plays the device: one end is returned as its descriptor, the other
  // stays in `peer` so the pair remains connected. The attempt is counted before the availability
  // check, so a refused open still shows in `tunOpens`. The caller's buffer must hold at least
  // five bytes for "tun7" and its terminator.
  int openTun(char* name) override {
    ++tunOpens;
    if (!tunAvailable) {
      return -1;
    }
    strcpy(name, "tun7");
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) {
      return -1;
    }
    peer = pair[1];
    return pair[0];
  }
  void configureInterface(const std::string& name, const std::string& clientIp, const std::string& serverIp,
                          int mtu) override {
    interfaces.push_back(name + " " + clientIp + " " + serverIp + " " + std::to_string(mtu));
  }
  int routeDevPrepare(const char* interfaceName) override {
    preparedInterface = interfaceName;
    return prepareResult;
  }
  // The route is stored before the result is chosen, so `routes` shows attempts rather than
  // successes. Failure is looked up by destination alone, whatever the gateway or kind.
  int addRoute(bool isHost, const char* destination, const char* gateway) override {
    routes.push_back({isHost, destination, gateway});
    return failingRoutes.count(destination) != 0 ? -1 : 0;
  }
  // Starting succeeds only if the client has at least one DNS server. With an empty list it fails
  // even though `dnsProxyWorks` is true by default, and the test without a local relay depends on
  // that.
  bool launchDnsRelay(Client& c, const char*) override {
    ++dnsProxyStarts;
    return dnsProxyWorks && !c.dnsServers.empty();
  }
  // Flattens the call into "id:first server", or "id:(none)" for an empty list; further servers
  // are not visible to the tests. The call is recorded even when `replaceResult` makes it fail.
  bool replaceDns(const std::string& id, const std::vector<std::string>& servers) override {
    dnsCalls.push_back(id + ":" + (servers.empty() ? std::string("(none)") : servers[0]));
    return replaceResult;
  }
  // Shares `lines` with the status and warning output, so a test can check how DNS checks and
  // status lines interleave.
  void keepDns() override { lines.push_back("keep dns"); }
  std::vector<std::string> systemDnsServers() override { return hostDnsServers; }
  // Saves how many routes and DNS calls had been made at this moment. Comparing these counts with
  // the final sizes proves the order: an equal route count means no route came after the block,
  // and zero DNS calls means DNS came later.
  bool blockIpv6(const std::vector<std::string>& exceptions) override {
    blocks.push_back(exceptions);
    routesBeforeBlock = routes.size();
    dnsCallsBeforeBlock = dnsCalls.size();
    return blockWorks;
  }
  void unblockIpv6() override { ++unblocks; }
  void answerAaaaWithNoData(Client&) override { ++aaaaNoData; }
  // Reads the state at the moment of the call, so the sequence of lines traces the session's state
  // changes.
  void writeStatus() override { lines.push_back("status " + std::to_string(client->getState())); }
  void writeWarn(const std::string& text) override { lines.push_back("warn " + text); }
  void writeSocks(const std::string& text) override { lines.push_back("socks " + text); }
  // Closes only the end kept here; -1 means no device was opened. The end returned by openTun is
  // left to its receiver.
  ~RecordingHost() override {
    if (peer >= 0) close(peer);
  }

  // Not owned; the client has to outlive the driver call that uses this host.
  Client* client = nullptr;
  std::string serviceId = "svc-1";
  bool tunAvailable = true;
  int prepareResult = 0;
  int peer = -1;
  int tunOpens = 0;
  int dnsProxyStarts = 0;
  bool dnsProxyWorks = true;
  bool replaceResult = true;
  std::vector<std::string> protocols;
  std::vector<std::string> interfaces;  // every configureInterface: name, addresses, MTU
  std::string preparedInterface;
  std::vector<Route> routes;  // every route attempted, failed ones included
  std::set<std::string> failingRoutes;
  std::vector<std::string> dnsCalls;
  std::vector<std::string> lines;
  std::vector<std::string> hostDnsServers;
  bool blockWorks = true;
  std::vector<std::vector<std::string>> blocks;  // the exceptions of every block installed
  size_t routesBeforeBlock = 0;
  size_t dnsCallsBeforeBlock = 0;
  int unblocks = 0;
  int aaaaNoData = 0;
};

// Puts the client straight into the connected state, so configureHost can be tested by itself,
// without a handshake or a running driver loop.
class SessionDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.client = &client;
    client.eventBase = event_base_new();
    client.transport = std::make_shared<FakeTransport>(client);
    client.state = StateConnected;
    client.implType = 0;
    client.serverAddress = "203.0.113.9";
    client.clientTunnelIp = "10.8.0.2";
    client.serverTunnelIp = "10.8.0.1";
    client.mtu = 1400;
    route.setMode(1);
    route.addRouteLine("20.0.0.0/8", 0);
  }
  // The cast is unchecked and needs a FakeTransport in place. It follows `client.transport`, so
  // after a test installs a new one the counters read here belong to the latest session.
  FakeTransport& fake() { return static_cast<FakeTransport&>(*client.transport); }

  Client client;
  RoutePlan route;
  RecordingHost host;
};

TEST_F(SessionDriverTest, TunnelConfigurationInstallsAddressesRoutesAndDns) {
  client.dnsServers = {"1.1.1.1"};
  configureHost(client, route, host);
  EXPECT_EQ(host.protocols, (std::vector<std::string>{"IPv4"}));
  EXPECT_EQ(getPrimaryServiceId(), "svc-1");
  ASSERT_TRUE(client.tunDev);
  EXPECT_NE(client.devEvent, nullptr);
  EXPECT_EQ(host.interfaces, std::vector<std::string>{"tun7 10.8.0.2 10.8.0.1 1400"});
  EXPECT_EQ(host.preparedInterface, "tun7");
  // A /32 entry (the DNS server) becomes a host route.
  std::vector<Route> expected = {{true, "1.1.1.1", "10.8.0.2"},
                                 {false, "20.0.0.0/8", "10.8.0.2"},
                                 {true, "10.8.0.1", "10.8.0.2"}};
  // Order of the generated part is the generator's; the peer address always comes last.
  ASSERT_EQ(host.routes.size(), expected.size());
  EXPECT_EQ(host.routes.back(), expected.back());
  for (const Route& r : expected) {
    EXPECT_NE(std::find(host.routes.begin(), host.routes.end(), r), host.routes.end()) << r.destination;
  }

  EXPECT_EQ(route.includeLines, "");  // the driver clears the lists after generating
  EXPECT_EQ(host.dnsCalls, std::vector<std::string>{"svc-1:127.0.0.1"});
  EXPECT_TRUE(dnsReplaced.load());
  EXPECT_EQ(fake().devReadyCalls, 1);
  EXPECT_EQ(host.lines.back(), "status 200");
  client.clean();
}

// A route the host refuses is skipped: the others, the peer address last, are still added and DNS
// and the transport are still set up.
TEST_F(SessionDriverTest, FailedRoutesAreSkippedAndTheRestInstalled) {
  client.dnsServers = {"1.1.1.1"};
  route.addRouteLine("30.0.0.0/8", 0);
  host.failingRoutes = {"1.1.1.1", "20.0.0.0/8"};
  configureHost(client, route, host);
  ASSERT_EQ(host.routes.size(), 4u);
  for (const char* destination : {"1.1.1.1", "20.0.0.0/8", "30.0.0.0/8"}) {
    EXPECT_NE(std::find_if(host.routes.begin(), host.routes.end(),
                           [&](const Route& r) { return r.destination == destination; }),
              host.routes.end())
        << destination;
  }
  EXPECT_EQ(host.routes.back(), (Route{true, "10.8.0.1", "10.8.0.2"}));
  EXPECT_EQ(client.getState(), StateConnected);
  EXPECT_EQ(host.dnsCalls, std::vector<std::string>{"svc-1:127.0.0.1"});
  EXPECT_EQ(fake().devReadyCalls, 1);
  EXPECT_EQ(host.lines.back(), "status 200");
  client.clean();
}

TEST_F(SessionDriverTest, WithoutALocalRelayTheServersOwnDnsIsInstalled) {
  // This flag and the stored service id live outside the fixture and carry over from test to test,
  // so a test that depends on the starting value has to set it.
  dnsReplaced = false;
  configureHost(client, route, host);  // no "dns" from the server: nothing to relay to
  EXPECT_EQ(host.lines, (std::vector<std::string>{"warn LocalDnsServerFailed", "status 200"}));
  EXPECT_EQ(host.dnsCalls, (std::vector<std::string>{"svc-1:(none)"}));
  client.clean();

  RecordingHost failing;
  failing.client = &client;
  failing.dnsProxyWorks = false;
  // Only this second host reports a failed replacement; the first run has already set
  // `dnsReplaced`, which must survive.
  failing.replaceResult = false;
  client.transport = std::make_shared<FakeTransport>(client);
  client.dnsServers = {"9.9.9.9"};
  configureHost(client, route, failing);
  EXPECT_EQ(failing.lines, (std::vector<std::string>{"warn LocalDnsServerFailed", "status 200"}));
  EXPECT_EQ(failing.dnsCalls, (std::vector<std::string>{"svc-1:9.9.9.9"}));
  // The failed replacement does not make the shutdown forget the earlier one.
  EXPECT_TRUE(dnsReplaced.load());
  client.clean();
}

TEST_F(SessionDriverTest, LaterSessionWithoutPrimaryServiceKeepsTheReplacedOne) {
  dnsReplaced = false;
  client.dnsServers = {"1.1.1.1"};
  configureHost(client, route, host);
  ASSERT_TRUE(dnsReplaced.load());
  ASSERT_EQ(getPrimaryServiceId(), "svc-1");
  client.clean();

  // The next session finds no primary service: it stops, and the shutdown must still restore
  // the DNS of svc-1.
  RecordingHost none;
  none.client = &client;
  // An empty id means the lookup found no primary service. It must not overwrite the stored id
  // while `dnsReplaced` is set.
  none.serviceId = "";
  client.resetSession();
  client.transport = std::make_shared<FakeTransport>(client);
  // Set by hand again after the reset, since configureHost is called here without a handshake.
  client.state = StateConnected;
  configureHost(client, route, none);
  EXPECT_EQ(client.getStopReason(), "internal");
  EXPECT_EQ(getPrimaryServiceId(), "svc-1");
  client.clean();

  // Before any replacement the stored value simply follows the lookup.
  dnsReplaced = false;
  client.resetSession();
  client.transport = std::make_shared<FakeTransport>(client);
  client.state = StateConnected;
  configureHost(client, route, none);
  EXPECT_EQ(getPrimaryServiceId(), "");
  client.clean();
}

// A non-empty prefix alone switches the service lookup from IPv4 to IPv6 and leaves out both the
// relay and the DNS replacement. Routes are still installed and the session stays connected.
TEST_F(SessionDriverTest, Nat64LooksUpIpv6AndLeavesDnsAlone) {
  client.serverNat64Prefix = "64:ff9b::";
  configureHost(client, route, host);
  EXPECT_EQ(host.protocols, (std::vector<std::string>{"IPv6"}));
  EXPECT_FALSE(host.routes.empty());
  EXPECT_TRUE(host.dnsCalls.empty());
  EXPECT_EQ(host.dnsProxyStarts, 0);
  EXPECT_EQ(client.getState(), StateConnected);
  client.clean();
}

// Each failure cuts the configuration short at a different step, yet the transport is still told
// once that the device step is over and a status line still comes last.
TEST_F(SessionDriverTest, FailuresStillReachDevReadyAndStatus) {
  struct Case {
    const char* name;
    std::string serviceId;
    bool tun;
    int prepare;
    // An empty reason means the session is not stopped. The expected state is derived from its
    // first character: "dev" gives StateStopped, "" gives StateConnected.
    const char* reason;
    bool routes;
  };
  const Case cases[] = {
      {"no primary service", "", true, 0, "internal", false},
      {"no tun", "svc", false, 0, "dev", false},
      {"interface lookup fails", "svc", true, -1, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost h;
    h.client = &client;
    h.serviceId = c.serviceId;
    h.tunAvailable = c.tun;
    h.prepareResult = c.prepare;
    client.clean();
    client.resetSession();
    client.transport = std::make_shared<FakeTransport>(client);
    client.state = StateConnected;
    configureHost(client, route, h);
    EXPECT_EQ(client.getStopReason(), c.reason);
    EXPECT_EQ(client.getState(), c.reason[0] ? StateStopped : StateConnected);
    EXPECT_EQ(h.routes.empty(), !c.routes);
    EXPECT_TRUE(h.dnsCalls.empty());
    // Every pass installs its own transport, so the count is one per case and does not add up over
    // the table.
    EXPECT_EQ(fake().devReadyCalls, 1);
    ASSERT_FALSE(h.lines.empty());
    // The number after the word depends on whether the case stopped the session, so only the
    // prefix is compared.
    EXPECT_EQ(h.lines.back().substr(0, 6), "status");
  }
  // The last two cases supplied "svc", so the empty lookup of the first case leaves no trace.
  EXPECT_EQ(getPrimaryServiceId(), "svc");
  client.clean();
}

// Implementation 2 needs neither a tun device nor routes nor DNS. The exact comparison of `lines`
// also rules out a relay warning.
TEST_F(SessionDriverTest, LocalProxyImplementationTouchesNoDevice) {
  client.implType = 2;
  configureHost(client, route, host);
  EXPECT_EQ(host.tunOpens, 0);
  EXPECT_TRUE(host.routes.empty());
  EXPECT_TRUE(host.dnsCalls.empty());
  EXPECT_EQ(fake().devReadyCalls, 1);
  EXPECT_EQ(host.lines, (std::vector<std::string>{"status 200"}));
}

// Exclude mode: every IPv4 route first, then the IPv6 block, then DNS with the relay answering AAAA
// questions itself.
TEST_F(SessionDriverTest, ExcludeModeBlocksIpv6AfterTheRoutesAndBeforeDns) {
  route.setMode(2);
  client.dnsServers = {"1.1.1.1"};
  configureHost(client, route, host);
  ASSERT_EQ(host.blocks.size(), 1u);
  EXPECT_TRUE(host.blocks[0].empty());  // the server is reached over IPv4: no exception
  // Asks for more than the peer route and one other without fixing the number of prefixes the
  // generator produces for exclude mode.
  EXPECT_GT(host.routesBeforeBlock, 2u);
  EXPECT_EQ(host.routesBeforeBlock, host.routes.size());
  EXPECT_EQ(host.routes.back(), (Route{true, "10.8.0.1", "10.8.0.2"}));
  EXPECT_EQ(host.dnsCallsBeforeBlock, 0u);
  EXPECT_EQ(host.dnsCalls, std::vector<std::string>{"svc-1:127.0.0.1"});
  EXPECT_EQ(host.aaaaNoData, 1);
  EXPECT_EQ(host.unblocks, 0);
  client.clean();
}

// Setting -1 follows the mode: block in exclude mode (2), not in include mode (1). 0 turns the
// block off and 1 turns it on even in include mode, but implementation 2 gets no block in either
// of its rows.
TEST_F(SessionDriverTest, Ipv6BlockFollowsTheSettingTheImplementationAndTheMode) {
  struct Case {
    const char* name;
    int impl;
    int mode;
    int setting;
    bool blocked;
  };
  const Case cases[] = {
      {"vpn, exclude, default", 0, 2, -1, true},        {"proxy-tun, exclude, default", 1, 2, -1, true},
      {"vpn, include, default", 0, 1, -1, false},       {"proxy-tun, include, default", 1, 1, -1, false},
      {"vpn, exclude, off", 0, 2, 0, false},            {"vpn, include, on", 0, 1, 1, true},
      {"proxy-socks, exclude, default", 2, 2, -1, false}, {"proxy-socks, include, on", 2, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule is checked first as a plain function and then through configureHost, so a driver
    // that ignored its answer would fail too.
    EXPECT_EQ(ipv6BlockWanted(c.setting, c.impl, c.mode), c.blocked);
    RecordingHost h;
    h.client = &client;
    client.clean();
    client.resetSession();
    client.transport = std::make_shared<FakeTransport>(client);
    client.state = StateConnected;
    client.implType = c.impl;
    client.blockIpv6 = c.setting;
    // Needed in every pass: the recording host starts its relay only when a server is listed, and
    // without a relay the AAAA count below would stay 0 in the blocked rows as well.
    client.dnsServers = {"1.1.1.1"};
    route.setMode(c.mode);
    configureHost(client, route, h);
    EXPECT_EQ(h.blocks.size(), c.blocked ? 1u : 0u);
    EXPECT_EQ(h.aaaaNoData, c.blocked ? 1 : 0);
  }
  client.blockIpv6 = -1;
  client.clean();
}

// Through NAT64 the server's synthesized address and the host's IPv6 DNS servers stay open; the
// relay does not run, so nothing answers AAAA questions.
TEST_F(SessionDriverTest, Nat64KeepsTheServerAndTheHostsIpv6DnsServersOpen) {
  route.setMode(2);
  client.serverNat64Prefix = "64:ff9b::";
  host.hostDnsServers = {"192.168.1.1", "2001:db8::53", "fd00::53"};
  configureHost(client, route, host);
  ASSERT_EQ(host.blocks.size(), 1u);
  EXPECT_EQ(host.blocks[0], (std::vector<std::string>{"64:ff9b::203.0.113.9", "2001:db8::53", "fd00::53"}));
  EXPECT_EQ(host.aaaaNoData, 0);
  EXPECT_TRUE(host.dnsCalls.empty());
  client.clean();
}

// The real host reads the host's DNS servers through the NAT64 detector it is given.
TEST(SessionHostDns, ServersComeFromTheGivenDetectorsResolver) {
  Nat64Resolver resolver;
  // Replaces the lookup, so the result does not depend on the machine running the test. Both
  // address families come back unfiltered; picking the IPv6 ones is not this method's job.
  resolver.systemDnsServers = []() { return std::vector<std::string>{"2001:db8::53", "192.0.2.1"}; };
  Nat64Detector nat64(resolver);
  SessionHost host(nat64);
  EXPECT_EQ(host.systemDnsServers(), (std::vector<std::string>{"2001:db8::53", "192.0.2.1"}));
}

// A failed block does not hold up the rest: it is attempted once, the relay starts and DNS points
// to it, but AAAA questions are not answered with "no data".
TEST_F(SessionDriverTest, RelayAnswersAaaaOnlyWhileTheBlockIsInPlace) {
  route.setMode(2);
  client.dnsServers = {"1.1.1.1"};
  host.blockWorks = false;  // no IPv6 on the host, or a reject route failed
  configureHost(client, route, host);
  EXPECT_EQ(host.blocks.size(), 1u);
  EXPECT_EQ(host.aaaaNoData, 0);
  EXPECT_EQ(host.dnsCalls, std::vector<std::string>{"svc-1:127.0.0.1"});
  client.clean();
}

TEST(InterfaceNames, OnlyPlainNamesAreConfigured) {
  // The name appears unquoted in the logged lines.
  for (const char* bad : {"", "tun0;reboot", "tun 0", "a-very-long-interface-name", "tun$x"}) {
    EXPECT_FALSE(isSafeInterfaceName(bad)) << bad;
  }
  for (const char* good : {"tun0", "utun12", "nv-tun.1"}) {
    EXPECT_TRUE(isSafeInterfaceName(good)) << good;
  }
}

// The whole driver loop: preparation, slices, host configuration once, clean-up at the end.
class DriverLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isolateSession(client, nat64);
    host.client = &client;
    client.osDeviceIdMap = "m";
  }
  // Runs before the members are destroyed, so the client and its detector still exist when the
  // isolation is undone.
  void TearDown() override { undoIsolation(); }
  DriverShutdown shutdown;
  IsolatedNat64 nat64;  // outlives the client
  Client client;
  RoutePlan route;
  RecordingHost host;
};

TEST_F(DriverLoopTest, ConnectedSessionIsConfiguredOnceThenCleanedUp) {
  client.implType = 2;
  // Connect in the first pass; a repeated response later must not configure the host again;
  // then the server ends the session.
  client.transportFactory = [c = &client](TransportHost& session, int implType) -> std::shared_ptr<Transport> {
    auto t = std::static_pointer_cast<FakeTransport>(FakeTransportFactory::make(session, implType));
    t->startHook = [c]() { runOnLoop(*c, [c]() { c->handleAuthResponse({{"r", "ok"}}); }); };
    FakeTransport* self = t.get();  // no shared reference: the hook must not keep its transport alive
    t->timerHook = [c, self]() {
      // Call 2 repeats the successful answer while the session is already connected, and call 4
      // ends it. `devReadyCalls` being 1 afterwards shows that the repetition did not configure
      // the host again.
      if (self->timerCalls == 2) c->handleAuthResponse({{"r", "ok"}});
      if (self->timerCalls == 4) c->switchStateStopped("session.timeout", "bye");
    };
    return t;
  };
  runSessionDriver(client, route, host, shutdown);
  // The client has dropped its transport by now, so the counters are read through the factory's
  // record of the last one made.
  FakeTransport& t = *FakeTransportFactory::last();
  EXPECT_EQ(t.devReadyCalls, 1);
  EXPECT_EQ(t.cleanCalls, 1);
  EXPECT_EQ(t.sendOffCalls, 1);
  EXPECT_FALSE(client.transport);
  EXPECT_EQ(client.rsaExponent.empty(), false);
  ASSERT_GE(host.lines.size(), 4u);
  EXPECT_EQ(host.lines.front(), "status 100");
  EXPECT_EQ(host.lines[1], "status 200");
  EXPECT_EQ(host.lines[2], "status 200");  // after the host configuration
  EXPECT_EQ(host.lines.back(), "status 0");
  EXPECT_EQ(client.getStopReason(), "session.timeout");
}

// Every slice of a connected session after the one that configured the host checks the DNS
// replacement; none before the configuration, none after the stop.
TEST_F(DriverLoopTest, ConnectedSlicesKeepTheDnsReplacement) {
  client.implType = 2;
  client.transportFactory = [c = &client](TransportHost& session, int implType) -> std::shared_ptr<Transport> {
    auto t = std::static_pointer_cast<FakeTransport>(FakeTransportFactory::make(session, implType));
    t->startHook = [c]() { runOnLoop(*c, [c]() { c->handleAuthResponse({{"r", "ok"}}); }); };
    FakeTransport* self = t.get();
    t->timerHook = [c, self]() {
      // Stopping only at the tenth call leaves time for several connected slices, each of which
      // should add a status and a check.
      if (self->timerCalls == 10) c->switchStateStopped("session.timeout", "bye");
    };
    return t;
  };
  runSessionDriver(client, route, host, shutdown);
  // Preparation, the connecting slice, the host configuration...
  std::vector<std::string> expected = {"status 100", "status 200", "status 200"};
  // Guards the range below, which would run past the end if fewer than three lines had been
  // written.
  ASSERT_GE(host.lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(host.lines.begin(), host.lines.begin() + 3), expected);
  // ...then pairs of a connected slice's status and its check, and the stop.
  size_t i = 3;
  int keeps = 0;
  for (; i + 1 < host.lines.size() && host.lines[i] == "status 200"; i += 2) {
    EXPECT_EQ(host.lines[i + 1], "keep dns");
    ++keeps;
  }
  EXPECT_GE(keeps, 2);
  // Exactly one line may remain after the pairs; a check made after the stop would break this.
  ASSERT_EQ(i + 1, host.lines.size());
  EXPECT_EQ(host.lines.back(), "status 0");
}

// The session's end removes the IPv6 block, unless the network lock holds the session: then the
// channel's close (or a termination signal) removes it after the driver has ended.
TEST_F(DriverLoopTest, EndOfSessionRemovesTheIpv6BlockUnlessTheNetworkLockHoldsIt) {
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "network lock" : "no network lock");
    RecordingHost h;
    h.client = &client;
    DriverShutdown runShutdown;  // a request of this run's own
    client.networkLock = locked;
    client.implType = 0;
    route.setMode(2);
    // The factory captures a pointer to this pass's shutdown object, so it has to be replaced
    // before the client runs again; the next pass does so.
    client.transportFactory = [c = &client, s = &runShutdown](TransportHost& session,
                                                              int implType) -> std::shared_ptr<Transport> {
      auto t = std::static_pointer_cast<FakeTransport>(FakeTransportFactory::make(session, implType));
      t->startHook = [c]() { runOnLoop(*c, [c]() { c->handleAuthResponse({{"r", "ok"}}); }); };
      FakeTransport* self = t.get();
      t->timerHook = [c, self, s]() {
        if (self->timerCalls == 2) {
          c->switchStateStopped("net", "link lost");  // held back by the lock
          // Without the lock the stop above already ends the session. With it the stop has no
          // effect, and only this request lets runSessionDriver return.
          if (c->networkLock.load()) s->request();
        }
      };
      return t;
    };
    runSessionDriver(client, route, h, runShutdown);
    EXPECT_EQ(h.blocks.size(), 1u);
    EXPECT_EQ(h.unblocks, locked ? 0 : 1);
    // The held-back stop leaves no reason behind, so the locked run ends with an empty one.
    EXPECT_EQ(client.getStopReason(), locked ? "" : "net");
  }
}

// No start hook is set, so the server never answers and the first timer call stops the session.
// The transport gets neither the device notice nor the sign-off, and the status goes from 100
// directly to 0.
TEST_F(DriverLoopTest, SessionStoppedBeforeConnectingIsNeverConfigured) {
  client.transportFactory = [c = &client](TransportHost& session, int implType) -> std::shared_ptr<Transport> {
    auto t = std::static_pointer_cast<FakeTransport>(FakeTransportFactory::make(session, implType));
    t->timerHook = [c]() { c->switchStateStopped("timeout", "no answer"); };
    return t;
  };
  runSessionDriver(client, route, host, shutdown);
  EXPECT_EQ(host.protocols.size(), 0u);
  EXPECT_EQ(host.tunOpens, 0);
  EXPECT_EQ(FakeTransportFactory::last()->devReadyCalls, 0);
  EXPECT_EQ(FakeTransportFactory::last()->sendOffCalls, 0);
  EXPECT_EQ(host.lines, (std::vector<std::string>{"status 100", "status 0"}));
}

// With the lock on, the stop in the timer hook does not end the session; the request does. The
// state still becomes StateStopped and the transport is cleaned once, but the reason stays empty
// because the stop was never accepted.
TEST_F(DriverLoopTest, ShutdownRequestEndsASessionThatIgnoresStops) {
  client.networkLock = true;
  client.transportFactory = [c = &client, s = &shutdown](TransportHost& session,
                                                         int implType) -> std::shared_ptr<Transport> {
    auto t = std::static_pointer_cast<FakeTransport>(FakeTransportFactory::make(session, implType));
    t->startHook = [c]() { runOnLoop(*c, [c]() { c->handleAuthResponse({{"r", "ok"}}); }); };
    t->timerHook = [c, s]() {
      c->switchStateStopped("net", "held back by the lock");
      s->request();
    };
    return t;
  };
  runSessionDriver(client, route, host, shutdown);
  EXPECT_EQ(client.getState(), StateStopped);
  EXPECT_EQ(client.getStopReason(), "");
  EXPECT_EQ(FakeTransportFactory::last()->cleanCalls, 1);
}

}  // namespace
