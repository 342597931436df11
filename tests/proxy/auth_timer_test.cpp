// Authentication connections, keep-alive and the connect time-out, on a real loop with the
// clock seam for protocol time.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "proxy/server_exchange.h"
#include "proxy_fixture.h"
#include "support/clock.h"

class ProxyAuthTest : public ProxyFixture {
 protected:
  TestClock clock;  // released after the fixture's tear-down
  void SetUp() override {
    ProxyFixture::SetUp();
    clock.pin(1000000);
    client->state = StatePrepared;
    client->sessionId.clear();
    client->keyBlock.assign(132, 0x5a);
    client->sessionStartTime = clockNow();
    // The "au" request is only built with a device-id map.
    client->osDeviceIdMap = "dim";
    client->clientUniqueId = "uid";
  }
  // Authenticated, with a keep-alive every 8 s and a time-out at 40 s, counted from now.
  void connectWithKeepAlive() {
    ASSERT_TRUE(transport->startTransport());
    data = transport->proxyData.get();
    ASSERT_TRUE(runUntil([&] { return client->getState() == StateConnected && data->serverExchanges.empty(); }));
    client->keepAliveInterval = 8;
    client->keepAliveTimeout = 40;
    client->keepAliveFactor = 1;
    client->lastRecvTime = clockNow();
  }
};

TEST_F(ProxyAuthTest, AurConnectsAndGivesTheTunnelAddresses) {
  ASSERT_TRUE(transport->startTransport());
  data = transport->proxyData.get();
  ASSERT_TRUE(runUntil([&] { return client->getState() == StateConnected; }));
  ASSERT_EQ(server->authRequests.size(), 1u);
  EXPECT_EQ(server->authRequests[0]["c"], "au");
  EXPECT_EQ(server->conns[0]->request.k.size(), 176u);  // base64 of the 132-byte key block
  EXPECT_EQ(server->conns[0]->request.k, base64Encode(client->keyBlock));
  EXPECT_EQ(client->sessionId, "S1");
  EXPECT_EQ(data->fakeAddressText, "10.8.0.1");
  EXPECT_EQ(data->fakeAddress, inet_addr("10.8.0.1"));
  EXPECT_EQ(data->tunAddress, inet_addr("10.8.0.2"));
  EXPECT_EQ(data->listenAddress, "10.8.0.2");
  ASSERT_TRUE(runUntil([&] { return data->serverExchanges.empty(); }));

  // Later requests name the session instead.
  ASSERT_TRUE(startServerExchange(transport.get(), "ping"));
  ASSERT_TRUE(runUntil([&] { return server->authRequests.size() == 2 && data->serverExchanges.empty(); }));
  EXPECT_EQ(server->conns[1]->request.k, base64Encode(std::string("S1")));
  EXPECT_EQ(server->authRequests[1]["sid"], "S1");
}

TEST_F(ProxyAuthTest, FailedAnswersStopTheSession) {
  struct Case { MessageMap reply; const char* reason; const char* detail; };
  std::vector<Case> cases = {
      {{{"c", "aur"}, {"r", "fail"}, {"ft", "auth.password"}, {"fm", "wrong"}}, "auth.password", "wrong"},
      {{{"c", "nope"}}, "net", "client request failed"},
      {{{"c", "nope"}, {"ft", "radius"}}, "radius", ""},
  };
  bool first = true;
  for (auto& c : cases) {
    if (!first) { TearDown(); SetUp(); }
    first = false;
    server->authReply = c.reply;
    ASSERT_TRUE(transport->startTransport());
    ASSERT_TRUE(runUntil([&] { return client->getState() == StateStopped; }));
    EXPECT_EQ(client->getStopReason(), c.reason);
    EXPECT_EQ(client->getStopDetail(), c.detail);
  }
}

// On an authentication connection the answer in the body decides, whatever "code" the
// handshake response carried. A refused response's own failure stands in only when the stream
// ends without a usable answer; a malformed response leaves nothing that can be decrypted, so
// the request fails at once.
TEST_F(ProxyAuthTest, TheAnswerInTheBodyDecides) {
  const std::map<std::string, MessageMap> responses = {
      {"accepted", {{"code", "200"}}},
      {"refused with ft+fm", {{"code", "401"}, {"ft", "auth.expired"}, {"fm", "account expired"}}},
      {"refused without", {{"code", "401"}}},
      {"refused with ft only", {{"code", "403"}, {"ft", "auth.key"}}},
      {"malformed", {{"code", "200"}}},
  };
  enum Body { AurOk, AurFail, Empty, Reset, Undecodable, AurOkKeptOpen };
  const char* bodyNames[] = {"aur r=ok", "aur r=fail", "empty", "connection reset", "undecodable",
                             "aur r=ok, kept open"};
  struct Case {
    const char* response;
    Body body;
    const char* outcome;  // "200", or the stop reason and detail
  };
  const std::vector<Case> cases = {
      {"accepted", AurOk, "200"},
      {"accepted", AurFail, "auth.password, wrong password"},
      {"accepted", Empty, "net, client request failed"},
      {"accepted", Reset, "net, can not connect to server"},
      {"refused with ft+fm", AurOk, "200"},
      {"refused with ft+fm", AurFail, "auth.password, wrong password"},
      {"refused with ft+fm", Empty, "auth.expired, account expired"},
      {"refused with ft+fm", Reset, "auth.expired, account expired"},
      {"refused without", AurOk, "200"},
      {"refused without", AurFail, "auth.password, wrong password"},
      {"refused without", Empty, "net, client request failed"},
      {"refused without", Reset, "net, can not connect to server"},
      {"malformed", AurOk, "net, client request failed"},
      {"malformed", AurFail, "net, client request failed"},
      {"malformed", Empty, "net, client request failed"},
      {"malformed", Reset, "net, client request failed"},
      // Beyond the grid: a body that decodes to nothing, a refusal without "fm", and a malformed
      // response on a connection the server keeps open (the request does not wait for its end).
      {"refused with ft+fm", Undecodable, "auth.expired, account expired"},
      {"refused with ft only", Empty, "auth.key, "},
      {"malformed", AurOkKeptOpen, "net, client request failed"},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.response) + " x " + bodyNames[c.body]);
    if (!first) { TearDown(); SetUp(); }
    first = false;
    server->authResponse = responses.at(c.response);
    server->authMalformedResponse = std::string(c.response) == "malformed";
    if (c.body == AurFail) {
      server->authReply = {{"c", "aur"}, {"r", "fail"}, {"ft", "auth.password"}, {"fm", "wrong password"}};
    }
    if (c.body == Empty) server->authReply.clear();
    server->authReset = c.body == Reset;
    if (c.body == Undecodable) server->authRawBody = "\x01\x9c garbage without a key\n";
    server->authKeepOpen = c.body == AurOkKeptOpen;

    ASSERT_TRUE(transport->startTransport());
    data = transport->proxyData.get();
    runUntil([&] { return client->getState() == StateConnected || client->getState() == StateStopped; });
    std::string outcome = client->getState() == StateConnected ? "200"
                          : client->getState() == StateStopped
                              ? client->getStopReason() + ", " + client->getStopDetail()
                              : "still in state " + std::to_string(client->getState());
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(client->sessionId, outcome == "200" ? "S1" : "");
    // The connection is let go either way, even one the server would keep open.
    EXPECT_TRUE(runUntil([&] { return data->serverExchanges.empty(); }));
    if (c.body == AurOkKeptOpen) {
      EXPECT_TRUE(runUntil([&] { return server->conns.size() == 1 && server->conns[0]->eof; }));
    }
  }
}

TEST_F(ProxyAuthTest, AurWithoutSipLeavesTheAddressesAlone) {
  server->authReply.erase("sip");
  ASSERT_TRUE(transport->startTransport());
  data = transport->proxyData.get();
  ASSERT_TRUE(runUntil([&] { return client->getState() == StateConnected; }));
  EXPECT_EQ(data->fakeAddress, 0u);
  EXPECT_TRUE(data->listenAddress.empty());
}

TEST_F(ProxyAuthTest, PingFailuresAreToleratedTwiceAndAtMostThreeContextsLive) {
  ASSERT_TRUE(transport->startTransport());
  data = transport->proxyData.get();
  ASSERT_TRUE(runUntil([&] { return client->getState() == StateConnected && data->serverExchanges.empty(); }));
  // An empty answer to a ping still counts as life.
  server->authReply.clear();
  client->lastRecvTime = 0;
  ASSERT_TRUE(startServerExchange(transport.get(), "ping"));
  ASSERT_TRUE(runUntil([&] { return data->serverExchanges.empty(); }));
  EXPECT_EQ(client->lastRecvTime, clockNow());
  EXPECT_EQ(client->getState(), StateConnected);

  server->answerAuth = false;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(startServerExchange(transport.get(), "ping"));
  EXPECT_EQ(data->serverExchanges.size(), 3u);

  // A server address no socket can be made for: counted failures.
  data->serverSockaddr.ss_family = 0;
  EXPECT_FALSE(startServerExchange(transport.get(), "ping"));
  EXPECT_FALSE(startServerExchange(transport.get(), "ping"));
  EXPECT_EQ(client->getState(), StateConnected);
  EXPECT_EQ(data->clientRequestFailureCount, 2);
  EXPECT_FALSE(startServerExchange(transport.get(), "ping"));
  EXPECT_EQ(client->getState(), StateStopped);
  EXPECT_EQ(client->getStopReason(), "net");
  EXPECT_EQ(client->getStopDetail().rfind("network error: ", 0), 0u) << client->getStopDetail();
}

// Out of descriptors on this host says nothing about the server: the session goes on and the
// next keep-alive tries again.
TEST_F(ProxyAuthTest, KeepAliveWithoutLocalDescriptorsIsNoServerFailure) {
  ASSERT_NO_FATAL_FAILURE(connectWithKeepAlive());
  size_t before = server->authRequests.size();
  clock.advance(8);
  LogCapture log;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit full = saved;
  int lowest = dup(0);
  close(lowest);
  full.rlim_cur = static_cast<rlim_t>(lowest);  // every descriptor number below the limit is taken
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &full), 0);
  for (int tick = 0; tick < 4; ++tick) transport->onTimer();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(client->getState(), StateConnected);
  EXPECT_EQ(data->clientRequestFailureCount, 0);
  EXPECT_EQ(log.count("keep-alive not sent, no local resource"), 4);

  transport->onTimer();
  ASSERT_TRUE(runUntil([&] { return server->authRequests.size() == before + 1 && data->serverExchanges.empty(); }));
  EXPECT_EQ(server->authRequests.back()["c"], "ping");
  EXPECT_EQ(client->getState(), StateConnected);
}

TEST_F(ProxyAuthTest, KeepAlivePingsFromTheIntervalAndStopsAtTheTimeout) {
  ASSERT_NO_FATAL_FAILURE(connectWithKeepAlive());
  server->answerAuth = false;  // the server stops answering
  size_t before = server->authRequests.size();
  clock.advance(7);
  transport->onTimer();
  EXPECT_TRUE(data->serverExchanges.empty());
  clock.advance(1);
  transport->onTimer();
  EXPECT_EQ(data->serverExchanges.size(), 1u);
  transport->onTimer();  // every tick while silent sends another
  EXPECT_EQ(data->serverExchanges.size(), 2u);
  ASSERT_TRUE(runUntil([&] { return server->authRequests.size() == before + 2; }));
  EXPECT_EQ(server->authRequests.back()["c"], "ping");
  clock.advance(31);
  transport->onTimer();
  EXPECT_EQ(client->getState(), StateConnected);
  clock.advance(1);
  transport->onTimer();
  EXPECT_EQ(client->getState(), StateStopped);
  EXPECT_EQ(client->getStopReason(), "timeout");
  EXPECT_EQ(client->getStopDetail(), "client keep alive timeout");
}

TEST_F(ProxyAuthTest, NoAnswerWithinTenSecondsStops) {
  server->answerAuth = false;
  ASSERT_TRUE(transport->startTransport());
  clock.advance(9);
  transport->onTimer();
  EXPECT_EQ(client->getState(), StatePrepared);
  clock.advance(1);
  transport->onTimer();
  EXPECT_EQ(client->getState(), StateStopped);
  EXPECT_EQ(client->getStopDetail(), "client connect auth timeout");
}

TEST_F(ProxyAuthTest, ListenerFallsBackAcrossThePorts) {
  client->state = StateConnected;
  // Take whichever of the fixed ports are free, so that the listener must use another: the
  // loopback address of two, every address of the other two (another program's proxy on *:1080,
  // whose loopback clients must not reach this listener).
  std::vector<int> held;
  for (int port : {1080, 18888, 28888, 38888}) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(port == 1080 || port == 28888 ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd, 1) == 0) held.push_back(fd);
    else close(fd);
  }
  // Where a reusable address could share such a port (macOS), the listener does without it.
  EXPECT_EQ(localListenerOptions(true) & LEV_OPT_REUSEABLE, 0u);
  EXPECT_NE(localListenerOptions(false) & LEV_OPT_REUSEABLE, 0u);
  listen();
  for (int port : {1080, 18888, 28888, 38888}) EXPECT_NE(data->listenPort, port);
  EXPECT_EQ(transport->listenEndpoint(), "127.0.0.1:" + std::to_string(data->listenPort));
  transport->onDevReady();
  EXPECT_EQ(client->getStopReason(), "internal");
  EXPECT_EQ(client->getStopDetail(), "dirty state: listener");
  for (int fd : held) close(fd);
}

TEST_F(ProxyAuthTest, AcceptOutsideStateConnectedClosesAtOnce) {
  client->state = StateConnected;
  listen();
  client->state = StatePrepared;
  int app = connectApp();
  std::string got;
  ASSERT_TRUE(runUntil([&] { return drain(app, got); }));
  EXPECT_EQ(data->localClients.size(), 0u);
  close(app);
}
