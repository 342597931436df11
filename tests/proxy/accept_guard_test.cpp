// The local listener under hostile load: no descriptors left, the session's reserve reached,
// and handshakes that never finish. Real loop and sockets; the clock seam moves protocol time.
#include <event2/event.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <functional>

#include "common/log_capture.h"
#include "proxy/accept_guard.h"
#include "proxy/relay.h"
#include "proxy_fixture.h"
#include "support/clock.h"
#include "support/open_files.h"

namespace {

// The lowest free descriptor number.
int lowestFreeDescriptor() {
  int fd = dup(0);
  close(fd);
  return fd;
}

}  // namespace

class AcceptGuardTest : public ProxyFixture {
 protected:
  TestClock clock;  // released after the fixture's tear-down
  void SetUp() override {
    ProxyFixture::SetUp();
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    // No keep-alive or authentication time-out gets in the way of onTimer.
    client->keepAliveInterval = client->keepAliveTimeout = 1000000;
    client->keepAliveFactor = 1;
    client->lastRecvTime = clockNow();
    listen();
  }
  void TearDown() override {
    restoreLimit();
    for (int fd : apps_) close(fd);
    ProxyFixture::TearDown();
  }
  void setSoftLimit(long limit) {
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    refreshOpenFilesLimit(data);
  }
  void restoreLimit() {
    setrlimit(RLIMIT_NOFILE, &saved_);
    refreshOpenFilesLimit(data);
  }
  int app() {
    int fd = connectApp();
    apps_.push_back(fd);
    return fd;
  }
  // Runs the loop until the application's socket sees its end (generous bound) or, for
  // checks that it stays open, for a short while; reports whether it ended.
  bool ends(int fd, int ms = 5000) {
    std::string ignored;
    return runUntil([&] { return drain(fd, ignored); }, ms);
  }
  bool staysOpen(int fd) { return !ends(fd, 300); }
  // Once accepting has paused, only what the test does resumes it: the wall-clock back-off
  // timer is disarmed, so a slow run cannot reach the end of the back-off by itself, and the
  // back-off ends only on the clock seam (tick) or when a relay closes.
  void holdBackoff() {
    ASSERT_TRUE(data->acceptPaused);
    ASSERT_NE(data->acceptResumeEvent, nullptr);
    event_del(data->acceptResumeEvent);
  }
  void tick(int64_t seconds) {
    clock.advance(seconds);
    client->lastRecvTime = clockNow();
    transport->onTimer();
  }
  size_t liveContexts() {
    size_t n = 0;
    for (auto& entry : data->localClients.items()) n += entry.second.context != nullptr;
    return n;
  }

  rlimit saved_{};
  std::vector<int> apps_;
};

TEST_F(AcceptGuardTest, OutOfDescriptorsPausesAcceptingWithOneLogLineThenAcceptsAgain) {
  LogCapture log;
  int a = app();  // waits in the listener's backlog
  // Every descriptor number below the limit is taken: accept fails with EMFILE.
  setSoftLimit(lowestFreeDescriptor());
  ASSERT_TRUE(runUntil([&] { return data->acceptPaused; }));
  holdBackoff();
  restoreLimit();
  EXPECT_EQ(log.count("local connections paused"), 1) << "one line per back-off, no spinning";
  EXPECT_FALSE(log.contains("Error from accept() call"));
  EXPECT_EQ(liveContexts(), 0u);

  // Still paused within the back-off, even with descriptors back.
  runUntil([] { return false; }, 100);
  EXPECT_EQ(liveContexts(), 0u);

  // After the back-off (on the clock seam) the waiting client is served.
  tick(2);
  EXPECT_FALSE(data->acceptPaused);
  ASSERT_TRUE(runUntil([&] { return liveContexts() == 1; }));
  sendAll(a, bytes({5, 1, 0}));
  std::string answer;
  ASSERT_TRUE(runUntil([&] { drain(a, answer); return answer.size() >= 2; }));
  EXPECT_EQ(answer, bytes({5, 0}));
}

TEST_F(AcceptGuardTest, AtTheReserveOrTheRelayLimitNewClientsWaitUntilARelayCloses) {
  struct Case {
    const char* name;
    std::function<void()> limitToOneRelay;
    const char* line;
  };
  const Case cases[] = {
      {"reserve",
       [&] {
         // The reserve starts two numbers above the lowest free one: the first client (its
         // socket and its server connection) fits below it, the second does not.
         long lowest = lowestFreeDescriptor();
         long limit = lowest + 1;
         while (limit - descriptorReserve(limit) < lowest + 2) ++limit;
         ASSERT_GE(descriptorReserve(limit), 4);  // room in the reserve for the fake server's own sockets
         setSoftLimit(limit);
       },
       "descriptor reserve reached: local connections paused"},
      {"relay limit", [&] { data->relayLimit = 1; }, "relay limit reached: local connections paused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    int first = app();
    // A whole request: once the server has taken it the relay is set up and keeps its place.
    sendAll(first, bytes({5, 1, 0, 5, 1, 0, 1, 0xC6, 0x33, 0x64, 0x07, 0x01, 0xBB}));
    int second = app();
    sendAll(second, bytes({5, 1, 0}));
    c.limitToOneRelay();
    std::string answer;
    ASSERT_TRUE(runUntil([&] { drain(first, answer); return answer.size() >= 2; }));
    EXPECT_EQ(answer, bytes({5, 0}));
    // Accepting stops once the first client holds the only place (after its grace, since it
    // might still have been stalled when accepted).
    ASSERT_TRUE(runUntil([&] { return log.count(c.line) == 1; }));
    holdBackoff();
    EXPECT_TRUE(staysOpen(second));
    EXPECT_EQ(liveContexts(), 1u);

    shutdown(first, SHUT_WR);
    answer.clear();
    // The back-off is held: only the relay's close can have resumed accepting.
    ASSERT_TRUE(runUntil([&] { drain(second, answer); return answer.size() >= 2; }));
    EXPECT_EQ(answer, bytes({5, 0}));
    EXPECT_EQ(log.count("local connections paused"), 1) << "one line, nobody refused";
    // Clean slate for the next case.
    shutdown(second, SHUT_WR);
    ASSERT_TRUE(runUntil([&] { return liveContexts() == 0 && !data->acceptPaused; }));
    restoreLimit();
    data->relayLimit = SIZE_MAX;
  }
}

// A local client's relay must be set up within 60 s: its whole request read and the server's
// handshake done. A client that greets (or sends a request line) and then nothing is closed as
// well as one that never finishes its greeting; a request whose destination is slow to answer
// (a long poll) is not.
TEST_F(AcceptGuardTest, RelayNotSetUpWithinSixtySecondsClosesBothSides) {
  const std::string connect443 = bytes({0x05, 0x01, 0x00, 0x01, 0xC6, 0x33, 0x64, 0x07, 0x01, 0xBB});
  // The server answers a SOCKS5 request, and nothing else.
  server->onData = [&](FakeServer::Conn& c) {
    if (c.received == connect443) c.send(bytes({0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  };
  struct Client {
    const char* what;
    std::string sends;
    size_t answer;  // bytes the client gets before the deadline
    bool closed;
    int fd = -1;
  };
  std::vector<Client> clients = {
      {"one byte of a greeting", bytes({5}), 0, true},
      {"nothing at all", "", 0, true},
      {"a greeting and then nothing", bytes({5, 1, 0}), 2, true},
      {"an HTTP request line and then nothing", "GET http://198.51.100.7/ HTTP/1.1\r\n", 0, true},
      {"a request the server answered", bytes({5, 1, 0}) + connect443, 12, false},
      {"a SOCKS5 request by name not answered yet",
       bytes({5, 1, 0, 5, 1, 0, 3, 11}) + "example.com" + bytes({0, 80}), 2, false},
      {"a whole GET the destination does not answer",
       "GET http://198.51.100.7/poll HTTP/1.1\r\nHost: 198.51.100.7\r\n\r\n", 0, false},
  };
  for (Client& c : clients) {
    c.fd = app();
    if (!c.sends.empty()) sendAll(c.fd, c.sends);
  }
  std::vector<std::string> answers(clients.size());
  ASSERT_TRUE(runUntil([&] {
    bool all = server->conns.size() == clients.size();
    for (size_t i = 0; i < clients.size(); ++i) {
      drain(clients[i].fd, answers[i]);
      all = all && answers[i].size() == clients[i].answer;
    }
    return all;
  }));
  ASSERT_EQ(liveContexts(), clients.size());

  tick(59);
  for (Client& c : clients) EXPECT_TRUE(staysOpen(c.fd)) << c.what;

  tick(2);
  size_t kept = 0;
  for (Client& c : clients) {
    EXPECT_TRUE(c.closed ? ends(c.fd) : staysOpen(c.fd)) << c.what;
    kept += !c.closed;
  }
  EXPECT_EQ(liveContexts(), kept);
  // Their server connections were closed too.
  ASSERT_TRUE(runUntil([&] {
    size_t ended = 0;
    for (auto& conn : server->conns) ended += conn->eof;
    return ended == clients.size() - kept;
  }));
  // What the kept ones sent reached the server whole.
  for (auto& conn : server->conns) {
    if (!conn->eof) {
      EXPECT_FALSE(conn->received.empty());
    }
  }
}

// A client that sends the first bytes of a request and no more (a SOCKS5 greeting, the start of
// an HTTP request line) is still stalled: with every relay place taken it gives its place to a
// newcomer after the grace. A relay that is set up never does.
TEST_F(AcceptGuardTest, AtTheRelayLimitAClientThatStopsBeforeItsRequestIsCompleteMakesRoom) {
  const std::string connect443 = bytes({0x05, 0x01, 0x00, 0x01, 0xC6, 0x33, 0x64, 0x07, 0x01, 0xBB});
  struct Case {
    const char* what;
    std::string sends;
    size_t answer;
  };
  const Case cases[] = {
      {"a SOCKS5 greeting", bytes({5, 1, 0}), 2},
      {"the start of an HTTP request line", "GET ", 0},
      {"an HTTP head without its empty line", "GET http://198.51.100.7/ HTTP/1.1\r\nHost: a\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    data->relayLimit = 2;
    int relaying = app();
    sendAll(relaying, bytes({5, 1, 0}) + connect443);
    size_t first = server->conns.size();
    ASSERT_TRUE(runUntil([&] { return server->conns.size() > first && server->conns[first]->received == connect443; }));
    Relay* relayingContext = nullptr;
    for (auto& entry : data->localClients.items()) {
      if (entry.second.context != nullptr) relayingContext = entry.second.context;
    }
    ASSERT_NE(relayingContext, nullptr);
    ASSERT_TRUE(runUntil([&] { return relayingContext->remote->handshakeState == HandshakeDone; }));
    int stalled = app();
    sendAll(stalled, c.sends);
    std::string answer;
    ASSERT_TRUE(runUntil([&] { drain(stalled, answer); return liveContexts() == 2 && answer.size() == c.answer; }));
    EXPECT_EQ(relayingContext->local->handshakeDeadline, 0) << "the relay is set up";
    tick(1);  // past the grace

    int fresh = app();
    sendAll(fresh, bytes({5, 1, 0}));
    answer.clear();
    ASSERT_TRUE(runUntil([&] { drain(fresh, answer); return answer.size() >= 2; })) << "the newcomer is served";
    EXPECT_EQ(answer, bytes({5, 0}));
    EXPECT_TRUE(ends(stalled));
    EXPECT_TRUE(staysOpen(relaying));
    EXPECT_EQ(log.count("closed to make room"), 1);
    EXPECT_EQ(log.count("local connections paused"), 0) << "nobody refused";

    // Clean slate for the next case.
    shutdown(relaying, SHUT_RDWR);
    shutdown(fresh, SHUT_RDWR);
    ASSERT_TRUE(runUntil([&] { return liveContexts() == 0 && !data->acceptPaused; }));
    data->relayLimit = SIZE_MAX;
    tick(1);  // the next line is a second later
  }
}

TEST_F(AcceptGuardTest, ClientsThatComeAndGoDoNotGrowTheHandshakeWatch) {
  for (int i = 0; i < 300; ++i) {
    int fd = connectApp();
    ASSERT_TRUE(runUntil([&] { return data->localClients.size() > 0 && liveContexts() == 1; }));
    close(fd);
    ASSERT_TRUE(runUntil([&] { return liveContexts() == 0; }));
  }
  EXPECT_LE(data->pendingHandshakes.size(), kPendingHandshakesRoom);
}

TEST_F(AcceptGuardTest, WithEveryPlaceBelowTheReserveHeldByAStalledHandshakeANewcomerIsServed) {
  LogCapture log;
  int stalled = app();
  sendAll(stalled, bytes({5}));  // one byte of a greeting, then nothing
  ASSERT_TRUE(runUntil([&] { return liveContexts() == 1 && server->conns.size() == 1; }));
  // The reserve starts at the lowest free number: no new local client fits below it.
  long lowest = lowestFreeDescriptor();
  long limit = lowest + 1;
  while (limit - descriptorReserve(limit) < lowest) ++limit;
  ASSERT_GE(descriptorReserve(limit), 4);  // room in the reserve for the fake server's own sockets
  setSoftLimit(limit);

  // Within the grace the stalled client keeps its place: the newcomer is refused.
  int early = app();
  sendAll(early, bytes({5, 1, 0}));
  ASSERT_TRUE(runUntil([&] { return data->acceptPaused; }));
  holdBackoff();
  EXPECT_TRUE(ends(early));
  EXPECT_EQ(liveContexts(), 1u);

  // Past the grace it gives its place to the next client that comes.
  int fresh = app();
  sendAll(fresh, bytes({5, 1, 0}));
  tick(1);  // also ends the back-off
  std::string answer;
  ASSERT_TRUE(runUntil([&] { drain(fresh, answer); return answer.size() >= 2; }));
  EXPECT_EQ(answer, bytes({5, 0}));
  EXPECT_TRUE(ends(stalled));
  EXPECT_EQ(liveContexts(), 1u);
  for (auto& entry : data->localClients.items()) {
    if (entry.second.context != nullptr) {
      EXPECT_FALSE(inDescriptorReserve(entry.second.context->local->fd, limit)) << "moved below the reserve";
      EXPECT_FALSE(inDescriptorReserve(entry.second.context->remote->fd, limit));
    }
  }
  EXPECT_EQ(data->handshakesEvicted, 1u);
  EXPECT_EQ(log.count("closed to make room"), 1);
  EXPECT_EQ(log.count("local connections paused"), 1) << "the newcomer was not refused";
}

TEST_F(AcceptGuardTest, AtTheRelayLimitTheOldestStalledHandshakePastTheGraceMakesRoom) {
  LogCapture log;
  data->relayLimit = 3;
  int old = app();
  sendAll(old, bytes({5}));
  int done = app();
  sendAll(done, bytes({5, 1, 0, 5, 1, 0, 1, 0xC6, 0x33, 0x64, 0x07, 0x01, 0xBB}));  // set up: never gives its place
  std::string answer;
  ASSERT_TRUE(runUntil([&] { drain(done, answer); return answer.size() >= 2 && liveContexts() == 2; }));
  tick(1);
  int young = app();
  sendAll(young, bytes({5}));
  ASSERT_TRUE(runUntil([&] { return liveContexts() == 3; }));

  int fresh = app();
  sendAll(fresh, bytes({5, 1, 0}));
  answer.clear();
  ASSERT_TRUE(runUntil([&] { drain(fresh, answer); return answer.size() >= 2; }));
  EXPECT_EQ(answer, bytes({5, 0}));
  EXPECT_TRUE(ends(old)) << "the oldest stalled handshake gave its place";
  EXPECT_EQ(data->relayCount, 3u);

  // Left: a relay that is set up, which never gives its place, and the young stalled one. The
  // next client is not accepted only to be refused: it waits in the backlog until the young
  // one's grace is over, and takes its place.
  int late = app();
  sendAll(late, bytes({5, 1, 0}));
  tick(1);
  answer.clear();
  ASSERT_TRUE(runUntil([&] { drain(late, answer); return answer.size() >= 2; }));
  EXPECT_EQ(answer, bytes({5, 0}));
  EXPECT_TRUE(ends(young));
  EXPECT_EQ(liveContexts(), 3u) << "done, fresh and late";
  EXPECT_EQ(data->handshakesEvicted, 2u);
  EXPECT_EQ(log.count("local connections paused"), 0) << "nobody refused";
  EXPECT_EQ(log.count("closed to make room"), 2) << "a second apart on the clock: a line each";
}
