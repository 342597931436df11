// Authentication connections, keep-alive and the connect time-out, on a real loop with the
// clock seam for protocol time.
#include <gtest/gtest.h>

#include "proxy/auth_context.h"
#include "proxy_fixture.h"
#include "support/clock.h"

class ProxyAuthTest : public ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    clockSetFixedForTest(1000000);
    client->state = StatePrepared;
    client->sessionId.clear();
    client->keyBlock.assign(132, 0x5a);
    client->sessionStartTime = clockNow();
  }
  void TearDown() override {
    ProxyFixture::TearDown();
    clockResetForTest();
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
  ASSERT_TRUE(runUntil([&] { return data->authContexts.empty(); }));

  // Later requests name the session instead.
  ASSERT_TRUE(tqproxy_auth_context_new(transport.get(), "ping"));
  ASSERT_TRUE(runUntil([&] { return server->authRequests.size() == 2 && data->authContexts.empty(); }));
  EXPECT_EQ(server->conns[1]->request.k, base64Encode(std::string("S1")));
  EXPECT_EQ(server->authRequests[1]["sid"], "S1");
}

// A failed answer, or a refused or malformed handshake response: the stop carries the server's
// own failure when it sent one, and bytes after a malformed response are never taken as the
// answer.
TEST_F(ProxyAuthTest, FailedAnswersAndRefusedOrMalformedResponsesStopTheSession) {
  struct Case {
    const char* name;
    MessageMap response;
    bool skipResponse;
    MessageMap reply;
    const char* reason;
    const char* detail;
  };
  const MessageMap accepted{{"code", "200"}};
  const MessageMap aurOk{{"c", "aur"}, {"r", "ok"}, {"sid", "S1"}, {"sip", "10.8.0.1"}, {"cip", "10.8.0.2"}};
  std::vector<Case> cases = {
      {"aur fail", accepted, false, {{"c", "aur"}, {"r", "fail"}, {"ft", "auth.password"}, {"fm", "wrong"}},
       "auth.password", "wrong"},
      {"another command", accepted, false, {{"c", "nope"}}, "net", "client request failed"},
      {"another command with ft", accepted, false, {{"c", "nope"}, {"ft", "radius"}}, "radius", ""},
      {"refused with ft and fm", {{"code", "401"}, {"ft", "auth.expired"}, {"fm", "account expired"}}, false, {},
       "auth.expired", "account expired"},
      {"refused with ft only", {{"code", "403"}, {"ft", "auth.key"}}, false, {}, "auth.key", ""},
      {"refused, reason in the answer", {{"code", "403"}}, false, {{"c", "x"}, {"ft", "radius"}, {"fm", "down"}}, "radius",
       "down"},
      {"refused without any reason", {{"code", "403"}}, false, {}, "net", "client request failed"},
      {"refused, even with an aur", {{"code", "403"}, {"ft", "auth.off"}}, false, aurOk, "auth.off", ""},
      // No handshake response at all: the encrypted "aur" read as a response is malformed (its
      // first bytes do not decrypt to zero), and it must then not be taken as the answer either.
      {"malformed", {}, true, aurOk, "net", "client request failed"},
  };
  bool first = true;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) { TearDown(); SetUp(); }
    first = false;
    server->authResponse = c.response;
    server->authSkipResponse = c.skipResponse;
    server->authReply = c.reply;
    ASSERT_TRUE(transport->startTransport());
    ASSERT_TRUE(runUntil([&] { return client->getState() == StateStopped; }));
    EXPECT_EQ(client->getStopReason(), c.reason);
    EXPECT_EQ(client->getStopDetail(), c.detail);
    EXPECT_TRUE(client->sessionId.empty());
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
  ASSERT_TRUE(runUntil([&] { return client->getState() == StateConnected && data->authContexts.empty(); }));
  // An empty answer to a ping still counts as life.
  server->authReply.clear();
  client->lastRecvTime = 0;
  ASSERT_TRUE(tqproxy_auth_context_new(transport.get(), "ping"));
  ASSERT_TRUE(runUntil([&] { return data->authContexts.empty(); }));
  EXPECT_EQ(client->lastRecvTime, clockNow());
  EXPECT_EQ(client->getState(), StateConnected);

  server->answerAuth = false;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tqproxy_auth_context_new(transport.get(), "ping"));
  EXPECT_EQ(data->authContexts.size(), 3u);

  // A server address no socket can be made for: counted failures.
  data->serverSockaddr.ss_family = 0;
  EXPECT_FALSE(tqproxy_auth_context_new(transport.get(), "ping"));
  EXPECT_FALSE(tqproxy_auth_context_new(transport.get(), "ping"));
  EXPECT_EQ(client->getState(), StateConnected);
  EXPECT_EQ(data->clientRequestFailureCount, 2);
  EXPECT_FALSE(tqproxy_auth_context_new(transport.get(), "ping"));
  EXPECT_EQ(client->getState(), StateStopped);
  EXPECT_EQ(client->getStopReason(), "net");
  EXPECT_EQ(client->getStopDetail().rfind("network error: ", 0), 0u) << client->getStopDetail();
}

TEST_F(ProxyAuthTest, KeepAlivePingsFromTheIntervalAndStopsAtTheTimeout) {
  ASSERT_TRUE(transport->startTransport());
  data = transport->proxyData.get();
  ASSERT_TRUE(runUntil([&] { return client->getState() == StateConnected && data->authContexts.empty(); }));
  client->keepAliveInterval = 8;
  client->keepAliveTimeout = 40;
  client->keepAliveFactor = 1;
  server->answerAuth = false;  // the server stops answering
  client->lastRecvTime = clockNow();
  size_t before = server->authRequests.size();
  clockAdvanceForTest(7);
  transport->onTimer();
  EXPECT_TRUE(data->authContexts.empty());
  clockAdvanceForTest(1);
  transport->onTimer();
  EXPECT_EQ(data->authContexts.size(), 1u);
  transport->onTimer();  // every tick while silent sends another
  EXPECT_EQ(data->authContexts.size(), 2u);
  ASSERT_TRUE(runUntil([&] { return server->authRequests.size() == before + 2; }));
  EXPECT_EQ(server->authRequests.back()["c"], "ping");
  clockAdvanceForTest(31);
  transport->onTimer();
  EXPECT_EQ(client->getState(), StateConnected);
  clockAdvanceForTest(1);
  transport->onTimer();
  EXPECT_EQ(client->getState(), StateStopped);
  EXPECT_EQ(client->getStopReason(), "timeout");
  EXPECT_EQ(client->getStopDetail(), "client keep alive timeout");
}

TEST_F(ProxyAuthTest, NoAnswerWithinTenSecondsStops) {
  server->answerAuth = false;
  ASSERT_TRUE(transport->startTransport());
  clockAdvanceForTest(9);
  transport->onTimer();
  EXPECT_EQ(client->getState(), StatePrepared);
  clockAdvanceForTest(1);
  transport->onTimer();
  EXPECT_EQ(client->getState(), StateStopped);
  EXPECT_EQ(client->getStopDetail(), "client connect auth timeout");
}

TEST_F(ProxyAuthTest, ListenerFallsBackAcrossThePorts) {
  client->state = StateConnected;
  // Take whichever of the fixed ports are free, so that the listener must use another.
  std::vector<int> held;
  for (int port : {1080, 18888, 28888, 38888}) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd, 1) == 0) held.push_back(fd);
    else close(fd);
  }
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
  EXPECT_EQ(data->tcpNat.size(), 0u);
  close(app);
}
