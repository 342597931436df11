// The client object: stop rules and the network lock, state changes, status snapshots,
// preparation, the authentication vocabulary, and event-loop slices with a fake transport.
#include <arpa/inet.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/fake_transport.h"
#include "common/log_capture.h"
#include "client/client.h"
#include "nat64/nat64_detector.h"
#include "protocol/crypto.h"
#include "protocol/server_key.h"
#include "support/clock.h"

namespace {

// Gives each test a client cut off from the network, with the built-in server key and a device
// map, without which no authentication request is built. Members are destroyed in reverse order,
// so the client goes first, while the log capture and the pinned clock are still in place.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isolateSession(client, nat64);
    client.rsaModulus = builtinServerRsaModulus();
    client.rsaExponent = builtinServerRsaExponent();
    client.osDeviceIdMap = "dim-map";
  }
  void TearDown() override {
    undoIsolation();
  }
  // The transport the factory made last. There is none before a successful prepare(), so a test
  // must prepare first. A FakeTransport that a test builds itself does not show up here.
  FakeTransport& fake() { return *FakeTransportFactory::last(); }

  TestClock clock;  // released after the tear-down
  LogCapture logs;
  IsolatedNat64 nat64;  // outlives the client
  Client client;
};

// One stop: the lock setting, the state before it and the reason given, then the state and the
// retry flag expected after it.
struct StopCase {
  bool lock;
  int fromState;
  const char* reason;
  int expectState;
  bool expectRetriable;
};

TEST_F(ClientTest, StopClassificationAndNetworkLock) {
  // The lock holds the session only in some cases: "net" in state 200 leaves the state at 200,
  // while the same reason from 102 ends in 0 and may be retried. An empty reason stops even a
  // locked session in state 200. From 101, "net", "timeout" and "radius" may be retried, but
  // "internal", "dev" and an empty reason may not.
  const StopCase cases[] = {
      {true, 200, "net", 200, false},   {true, 200, "", 0, false},
      {true, 102, "net", 0, true},      {false, 200, "auth.password", 0, false},
      {false, 200, "session.timeout", 0, false}, {false, 101, "net", 0, true},
      {false, 101, "timeout", 0, true}, {false, 101, "radius", 0, true},
      {false, 101, "", 0, false},       {false, 101, "internal", 0, false},
      {false, 101, "dev", 0, false},    {false, 200, "auth.off", 0, false},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(std::string(c.reason) + " from " + std::to_string(c.fromState) + (c.lock ? " locked" : ""));
    // Needed between rows, because a client that is already stopped keeps its first reason and
    // would ignore the next one.
    client.resetSession();
    client.networkLock = c.lock;
    client.state = c.fromState;
    client.switchStateStopped(c.reason, "some detail");
    ClientStatus status = client.statusSnapshot();
    EXPECT_EQ(status.state, c.expectState);
    EXPECT_EQ(status.retriable, c.expectRetriable);
    // Reason and detail are recorded even in the first row, where the lock keeps the state
    // unchanged.
    EXPECT_EQ(status.stopReason, c.reason);
    EXPECT_EQ(status.stopDetail, "some detail");
  }
}

// The first stop leaves a live session and sets wasActive. The second finds the client stopped
// already: it clears wasActive but does not replace the reason or the detail.
TEST_F(ClientTest, SecondStopKeepsFirstReasonAndClearsWasActive) {
  client.state = StateConnected;
  client.switchStateStopped("net", "first");
  EXPECT_TRUE(client.wasActive.load());
  client.switchStateStopped("timeout", "second");
  EXPECT_FALSE(client.wasActive.load());
  EXPECT_EQ(client.getStopReason(), "net");
  EXPECT_EQ(client.getStopDetail(), "first");
  // The message names the stop that was kept, not the one being ignored.
  EXPECT_TRUE(logs.contains("switchStateStopped: already stopped, ignore net:first"));
  client.switchStateStopped(nullptr, nullptr);  // null arguments count as empty
  EXPECT_EQ(client.getStopReason(), "net");
}

TEST_F(ClientTest, SwitchStateBreaksTheLoopOnlyOnChange) {
  client.eventBase = event_base_new();
  // Written directly, not through switchState, so that neither the flag nor the loop break is set
  // before the calls under test.
  client.state = StateConnected;
  client.switchState(StateConnected);
  EXPECT_FALSE(client.stateChanged.load());
  EXPECT_EQ(event_base_got_break(client.eventBase), 0);
  client.switchState(StateAuthenticating);
  EXPECT_TRUE(client.stateChanged.load());
  EXPECT_EQ(event_base_got_break(client.eventBase), 1);
}

// The new client starts out stopped. A switch to StateUpgrading is dropped without effect, and
// only the one to StatePrepared gets through.
TEST_F(ClientTest, StoppedSessionIsOnlyLeftThroughPreparation) {
  client.switchState(StateUpgrading);
  EXPECT_EQ(client.getState(), StateStopped);
  client.switchState(StatePrepared);
  EXPECT_EQ(client.getState(), StatePrepared);
}

TEST_F(ClientTest, CleanOnEmptyClientDoesNothing) {
  client.clean();
  EXPECT_TRUE(logs.lines().empty());
}

// Looks for torn reads: one thread keeps stopping the client with two different reason and detail
// pairs while this one takes snapshots. One detail is long enough to need heap storage, so an
// unguarded copy could read memory that is being replaced.
TEST_F(ClientTest, StatusSnapshotWhileAnotherThreadStops) {
  client.state = StateConnected;
  std::thread stopper([this]() {
    for (int i = 0; i < 2000; ++i) {
      // Puts the client back into a live state, or the next stop would be ignored as a repeat and
      // the pair would never change.
      client.state = StateConnected;
      client.switchStateStopped(i % 2 ? "net" : "auth.password", i % 2 ? "a long detail that needs the heap" : "x");
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Reason and detail always come from the same stop.
    ClientStatus status = client.statusSnapshot();
    // A snapshot taken before the first stop has an empty reason and matches neither branch.
    if (status.stopReason == "net") {
      EXPECT_EQ(status.stopDetail, "a long detail that needs the heap");
    } else if (status.stopReason == "auth.password") {
      EXPECT_EQ(status.stopDetail, "x");
    }
  }
  stopper.join();
  EXPECT_EQ(client.getState(), StateStopped);
}

TEST_F(ClientTest, PrepareMakesKeyMaterialTheServerCanUnwrap) {
  ASSERT_TRUE(client.prepare());
  EXPECT_EQ(client.getState(), StatePrepared);
  // Four tag bytes, "OAEP", and then one RSA block of 128 bytes, the size of a 1024-bit modulus: 4
  // + 128 = 132.
  ASSERT_EQ(client.keyBlock.size(), 132u);
  EXPECT_EQ(std::string(client.keyBlock.begin(), client.keyBlock.begin() + 4), "OAEP");
  ASSERT_EQ(client.sessionKey.size(), 16u);
  EXPECT_EQ(client.keepAliveInterval, 8);
  EXPECT_EQ(client.keepAliveTimeout, 40);
  // The fixture's detector resolves to no IPv6 address, so there is no prefix to find.
  EXPECT_TRUE(client.serverNat64Prefix.empty());

  RsaPrivateKey key;
  // This private key must belong to the built-in public key that SetUp gives the client, or the
  // unwrapping below fails.
  ASSERT_TRUE(key.loadPem(std::string(NORVANE_SOURCE_DIR) + "/tests/fixtures/server_rsa1024.pem"));
  std::vector<uint8_t> unwrapped;
  ASSERT_EQ(key.decryptOaep(client.keyBlock.data() + 4, 128, unwrapped), 0);
  EXPECT_EQ(unwrapped, client.sessionKey);

  // The AES contexts carry the session key: a block encrypted by one decrypts with the other.
  uint8_t block[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t sealed[16];
  uint8_t opened[16];
  client.encryptContext->encryptBlock(block, sealed);
  client.decryptContext->decryptBlock(sealed, opened);
  EXPECT_EQ(0, memcmp(block, opened, 16));

  std::vector<uint8_t> firstKey = client.sessionKey;
  // A second prepare() is refused until clean() has run. The new session must then get a key of
  // its own.
  client.clean();
  ASSERT_TRUE(client.prepare());
  EXPECT_NE(client.sessionKey, firstKey);
}

// Preparation takes the NAT64 prefix from the detector the client is given.
TEST_F(ClientTest, PrepareAsksTheClientsOwnNat64Detector) {
  Nat64Resolver resolver;
  resolver.systemDnsServers = []() { return std::vector<std::string>{"2001:db8::53"}; };
  resolver.resolveHost = [](const std::string&) { return std::vector<std::string>{"64:ff9b::c000:aa"}; };
  Nat64Detector synthesizing(resolver);
  client.nat64 = &synthesizing;
  ASSERT_TRUE(client.prepare());
  EXPECT_EQ(client.serverNat64Prefix, "64:ff9b::");
  // The local detector is destroyed at the end of this test, before the client, so the client must
  // not keep pointing to it.
  client.nat64 = &nat64;
}

// A second prepare() without clean() fails and stops the session, but leaves the existing
// transport in place. The raw pointer is there only to compare identity.
TEST_F(ClientTest, PrepareOverUncleanSessionIsRefused) {
  ASSERT_TRUE(client.prepare());
  Transport* first = client.transport.get();
  EXPECT_FALSE(client.prepare());
  EXPECT_EQ(client.getState(), StateStopped);
  EXPECT_EQ(client.getStopReason(), "internal");
  EXPECT_EQ(client.getStopDetail(), "dirty state");
  EXPECT_EQ(client.transport.get(), first);
}

// Shows what outlives a session: retry flag, reason and detail are reset by the next preparation,
// while the keep-alive factor sent by the server stays at 7.
TEST_F(ClientTest, PrepareClearsThePreviousStopAndKeepsKeepAliveFactor) {
  client.serverAddress = "not-an-address";
  ASSERT_TRUE(client.prepare());
  // An address that does not parse does not fail the preparation. The field then holds 0xffffffff,
  // the value inet_addr returns for bad input.
  EXPECT_EQ(client.serverIp4, 0xffffffffu);
  client.handleAuthResponse({{"r", "ok"}, {"kapf", "7"}});
  client.switchStateStopped("net", "connection aborted");
  EXPECT_TRUE(client.retriable.load());
  client.clean();
  client.serverAddress = "10.1.2.3";
  ASSERT_TRUE(client.prepare());
  ClientStatus status = client.statusSnapshot();
  EXPECT_EQ(status.state, StatePrepared);
  EXPECT_FALSE(status.retriable);
  EXPECT_EQ(status.stopReason, "");
  EXPECT_EQ(status.stopDetail, "");
  EXPECT_EQ(client.keepAliveFactor, 7);
  EXPECT_EQ(client.serverIp4, inet_addr("10.1.2.3"));
}

// For each implType the factory must receive that same number, and the client must hold the very
// object the factory returned, with itself as the host. The clean() in the loop allows the next
// prepare().
TEST_F(ClientTest, PrepareTakesTheTransportFromTheOwnersFactory) {
  for (int implType : {0, 1, 2}) {
    client.implType = implType;
    ASSERT_TRUE(client.prepare());
    EXPECT_EQ(FakeTransportFactory::lastImplType(), implType);
    EXPECT_EQ(client.transport, std::static_pointer_cast<Transport>(FakeTransportFactory::last()));
    EXPECT_EQ(&client.transport->host, static_cast<TransportHost*>(&client));
    client.clean();
  }
  // Without a factory the session has nothing to run, and its first slice says so.
  client.transportFactory = nullptr;
  // Preparation still succeeds here; the missing transport is reported only when a slice runs.
  ASSERT_TRUE(client.prepare());
  EXPECT_FALSE(client.transport);
  client.runSlice(1);
  EXPECT_EQ(client.getState(), StateStopped);
  EXPECT_EQ(client.getStopReason(), "internal");
  EXPECT_EQ(client.getStopDetail(), "no transport");
}

// The transport hears of every accepted "aur" (the tunnel answers "con"), never of a refused one.
TEST_F(ClientTest, AcceptedAuthResponseTellsTheTransport) {
  // Built by hand and put in place without prepare(), so the test must use this local pointer and
  // not fake().
  auto transport = std::make_shared<FakeTransport>(client);
  client.transport = transport;
  client.state = StateAuthenticating;
  client.handleAuthResponse({{"r", "ok"}, {"sid", "A"}, {"cip", "10.0.0.2"}});
  EXPECT_EQ(transport->authenticatedCalls, 1);
  // The repeated acceptance counts too, although the client is already connected by then.
  client.handleAuthResponse({{"r", "ok"}, {"sid", "A"}, {"cip", "10.0.0.2"}});
  EXPECT_EQ(transport->authenticatedCalls, 2);
  client.handleAuthResponse({{"r", "no"}, {"ft", "auth.limit"}});
  EXPECT_EQ(transport->authenticatedCalls, 2);
  client.transport.reset();
}

TEST_F(ClientTest, AuthRequestCarriesEverySetting) {
  // Fixes the time, so that "t" has a known value in both messages.
  clock.pin(1700000000);
  client.userName = "alice";
  client.password = "pw";
  client.clientUniqueId = "uid";
  client.clientSite = "site";
  client.clientVersion = "1.2";
  client.platformName = "osx";
  client.deviceModel = "Mac1,1";
  client.osVersion = "14.2.0";
  client.clientExtra = "extra";
  MessageMap request = client.buildAuthRequest();
  // The maps are compared whole, so an unexpected extra key fails as well as a missing one.
  // Settings left unset, such as "cseid" and "peip", are still sent, with empty values.
  MessageMap expected = {{"t", "1700000000"}, {"c", "au"},     {"u", "alice"},    {"p", "pw"},
                         {"cuid", "uid"},     {"cseid", ""},   {"st", "site"},    {"v", "1.2"},
                         {"cv", "20241105-1"}, {"osp", "osx"}, {"osd", "Mac1,1"}, {"osv", "14.2.0"},
                         {"dim", "dim-map"},  {"peip", ""},    {"ce", "extra"}};
  EXPECT_EQ(request, expected);
  EXPECT_TRUE(logs.contains("empty client sysenv id"));
  EXPECT_FALSE(logs.contains("empty client unique id"));

  MessageMap ping = client.buildPing();
  EXPECT_EQ(ping, (MessageMap{{"t", "1700000000"}, {"c", "ping"}, {"sid", ""}}));
}

// The device map is checked before the other settings: the system environment ID is unset here
// too, yet the log holds just the one line about "dim".
TEST_F(ClientTest, AuthRequestWithoutDeviceMapIsEmpty) {
  client.osDeviceIdMap.clear();
  EXPECT_TRUE(client.buildAuthRequest().empty());
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.contains("empty client 'dim', can not connect to server"));
}

TEST_F(ClientTest, FailedAuthResponseStopsWithTheServersType) {
  client.state = StateAuthenticating;
  // "OK" is not "ok": the comparison is case-sensitive. A refusal without "ft" counts as "net" and
  // may be retried, while below the server's own "auth.password" becomes the reason and may not.
  client.handleAuthResponse({{"r", "OK"}});
  EXPECT_EQ(client.getState(), StateStopped);
  EXPECT_EQ(client.getStopReason(), "net");
  EXPECT_TRUE(client.retriable.load());

  client.resetSession();
  client.state = StateAuthenticating;
  client.handleAuthResponse({{"r", "fail"}, {"ft", "auth.password"}, {"fm", "wrong password"}});
  EXPECT_EQ(client.getState(), StateStopped);
  EXPECT_EQ(client.getStopReason(), "auth.password");
  EXPECT_EQ(client.getStopDetail(), "wrong password");
  EXPECT_FALSE(client.retriable.load());
}

// The fields added to a plain accepting response and what the client must hold afterwards. An
// empty sip means the response named no server address.
struct AuthCase {
  MessageMap extra;
  std::string sip;
  std::vector<std::string> dns;
  int ka, kat, kapf, mtu;
};

TEST_F(ClientTest, AuthResponseBoundsAndAddressChecks) {
  const std::vector<std::string> none;
  const AuthCase cases[] = {
      {{{"sip", "10.8.0.1;rm"}}, "0.0.0.0", none, 5, 15, 1, 1360},
      {{{"sip", "fe80::1"}}, "fe80::1", none, 5, 15, 1, 1360},
      {{{"sip", "10.8.0.1"}, {"dns", "8.8.8.8,1.1.1.1"}}, "10.8.0.1", {"8.8.8.8", "1.1.1.1"}, 5, 15, 1, 1360},
      {{{"dns", ",8.8.8.8"}}, "", none, 5, 15, 1, 1360},
      {{{"dns", "8.8.8.8,"}}, "", {"8.8.8.8", ""}, 5, 15, 1, 1360},
      {{{"dns", "8.8.8.8,$(x),"}}, "", {"8.8.8.8", "0.0.0.0", ""}, 5, 15, 1, 1360},
      {{{"ka", "3"}, {"kat", "10"}}, "", none, 5, 15, 1, 1360},
      {{{"ka", "20"}, {"kat", "30"}, {"kapf", "-2"}}, "", none, 20, 60, 1, 1360},
      {{{"ka", "2000000000"}, {"kapf", "3"}}, "", none, 2000000000, INT32_MAX, 3, 1360},
      {{{"mtu", "1500"}}, "", none, 5, 15, 1, 1360},
      {{{"mtu", "577"}}, "", none, 5, 15, 1, 577},
      {{{"mtu", "1491"}}, "", none, 5, 15, 1, 1491},
      {{{"mtu", "576"}}, "", none, 5, 15, 1, 1360},
  };
  for (const AuthCase& c : cases) {
    MessageMap response = c.extra;
    response["r"] = "ok";
    response["sid"] = "S1";
    response["cip"] = "10.8.0.2";
    SCOPED_TRACE(::testing::PrintToString(response));
    // Starts each row afresh: the factor 3 of one row must not show up in the next, which expects
    // 1.
    client.resetSession();
    client.state = StateAuthenticating;
    client.handleAuthResponse(response);
    EXPECT_EQ(client.getState(), StateConnected);
    EXPECT_EQ(client.sessionId, "S1");
    EXPECT_EQ(client.serverTunnelIp, c.sip);
    EXPECT_EQ(client.clientTunnelIp4, inet_addr("10.8.0.2"));
    EXPECT_EQ(client.dnsServers, c.dns);
    EXPECT_EQ(client.keepAliveInterval, c.ka);
    EXPECT_EQ(client.keepAliveTimeout, c.kat);
    EXPECT_EQ(client.keepAliveFactor, c.kapf);
    EXPECT_EQ(client.mtu, c.mtu);
  }
}

TEST_F(ClientTest, DuplicatedAuthResponseRewritesFieldsWithoutStateChange) {
  client.state = StateAuthenticating;
  client.handleAuthResponse({{"r", "ok"}, {"sid", "A"}, {"cip", "10.0.0.2"}});
  EXPECT_TRUE(client.stateChanged.load());
  // Cleared by hand, so that the check after the second response can tell whether that response
  // raised it again.
  client.stateChanged = false;
  client.handleAuthResponse({{"r", "ok"}, {"sid", "B"}, {"cip", "10.0.0.3"}});
  EXPECT_FALSE(client.stateChanged.load());
  EXPECT_EQ(client.sessionId, "B");
  EXPECT_EQ(client.clientTunnelIp, "10.0.0.3");
  EXPECT_TRUE(logs.contains("duplicated aur packet"));

  // With the network lock on, a failing repeat is recorded but the session stays.
  client.networkLock = true;
  client.handleAuthResponse({{"r", "no"}, {"ft", "auth.limit"}, {"fm", "too many"}});
  EXPECT_EQ(client.getState(), StateConnected);
  EXPECT_EQ(client.getStopReason(), "auth.limit");
}

// The counters add up over slices: three ticks from the first, one from the second. The transport
// is started once, because transportStarted stays set between slices.
TEST_F(ClientTest, QuietSliceTicksOncePerPass) {
  ASSERT_TRUE(client.prepare());
  client.runSlice(5);
  EXPECT_EQ(fake().startCalls, 1);
  EXPECT_TRUE(client.transportStarted);
  EXPECT_EQ(fake().timerCalls, 3);
  client.runSlice(1);
  EXPECT_EQ(fake().startCalls, 1);
  EXPECT_EQ(fake().timerCalls, 4);
}

// A failed start ends the slice without a tick and leaves transportStarted false, which is why the
// next slice calls startTransport again.
TEST_F(ClientTest, FailedTransportStartIsRetriedNextSlice) {
  ASSERT_TRUE(client.prepare());
  fake().startResult = false;
  client.runSlice(5);
  EXPECT_FALSE(client.transportStarted);
  EXPECT_EQ(fake().timerCalls, 0);
  fake().startResult = true;
  client.runSlice(5);
  EXPECT_EQ(fake().startCalls, 2);
  EXPECT_TRUE(client.transportStarted);
}

TEST_F(ClientTest, StateChangeEndsTheSliceBeforeTheTimerTick) {
  ASSERT_TRUE(client.prepare());
  // The response is posted to the loop, not handled inside the hook, so the state changes while
  // the loop is running. Libevent forgets a break that was requested before the loop started.
  fake().startHook = [this]() {
    runOnLoop(client, [this]() { client.handleAuthResponse({{"r", "ok"}}); });
  };
  client.runSlice(5);
  EXPECT_EQ(client.getState(), StateConnected);
  EXPECT_TRUE(client.stateChanged.load());
  EXPECT_EQ(fake().timerCalls, 0);
}

// A session stopped while authenticating or connected sends one sign-off; one stopped while
// upgrading sends none.
TEST_F(ClientTest, SendOffOnlyAfterAnActiveSession) {
  for (int activeState : {StateUpgrading, StateAuthenticating, StateConnected}) {
    SCOPED_TRACE(activeState);
    ASSERT_TRUE(client.prepare());
    // activeState is captured by value because the inner function runs later on the loop, after
    // the hook has returned.
    fake().startHook = [this, activeState]() {
      runOnLoop(client, [this, activeState]() {
        client.state = activeState;
        client.switchStateStopped("net", "gone");
      });
    };
    client.runSlice(5);
    EXPECT_EQ(client.getState(), StateStopped);
    EXPECT_EQ(fake().sendOffCalls, activeState == StateUpgrading ? 0 : 1);
    client.clean();
  }
}

TEST_F(ClientTest, DeviceReadsFeedTheTransportAndAShortReadStops) {
  ASSERT_TRUE(client.prepare());
  int pair[2];
  // Datagram sockets keep message boundaries, so each read returns one written packet, as a tunnel
  // device does.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  auto dev = std::make_shared<TunDev>(pair[0]);
  ASSERT_TRUE(client.attachDev(dev));
  // dup gives the refused device a descriptor of its own, so pair[1] stays usable whatever becomes
  // of that device.
  EXPECT_FALSE(client.attachDev(std::make_shared<TunDev>(dup(pair[1]))));
  EXPECT_TRUE(logs.contains("another dev already existing"));

  // The first four bytes are a prefix that the transport must not see: eight bytes go in, and the
  // last four come out.
  const uint8_t packet[] = {0, 0, 0, 2, 0x45, 0, 0, 20};
  ASSERT_EQ(write(pair[1], packet, sizeof(packet)), static_cast<ssize_t>(sizeof(packet)));
  // Two bytes cannot hold even the prefix, so this read counts as a failure. It is queued behind
  // the good packet, which must still be delivered before the stop.
  const uint8_t tooShort[] = {0, 0};
  ASSERT_EQ(write(pair[1], tooShort, sizeof(tooShort)), 2);
  client.runSlice(5);
  ASSERT_EQ(fake().packets.size(), 1u);
  EXPECT_EQ(fake().packets[0], (std::vector<uint8_t>{0x45, 0, 0, 20}));
  EXPECT_EQ(client.getState(), StateStopped);
  EXPECT_EQ(client.getStopReason(), "dev");
  EXPECT_EQ(client.getStopDetail(), "read failed");

  client.clean();
  EXPECT_EQ(dev->fd, -1);
  EXPECT_EQ(client.devEvent, nullptr);
  // The fake can still be reached after clean(), since the factory keeps its own share of it.
  EXPECT_EQ(fake().cleanCalls, 1);
  close(pair[1]);
}

TEST_F(ClientTest, DnsProxyNeedsServersAndAUsableAddress) {
  ASSERT_TRUE(client.prepare());
  // With no DNS servers the launch gives up before it tries the address, so nothing is logged.
  // With a server set, the bad address is tried and reported.
  EXPECT_FALSE(client.launchDnsRelay("127.0.0.1"));
  EXPECT_FALSE(client.dnsRelay);
  EXPECT_FALSE(logs.contains("can not start dns proxy"));

  client.dnsServers = {"192.0.2.1"};
  EXPECT_FALSE(client.launchDnsRelay("not-an-address"));
  EXPECT_FALSE(client.dnsRelay);
  EXPECT_TRUE(logs.contains("can not start dns proxy at: not-an-address"));
}

}  // namespace
