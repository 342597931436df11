// The local listener under hostile load: no descriptors left, the session's reserve reached,
// and handshakes that never finish. Real loop and sockets; the clock seam moves protocol time.
#include <event2/event.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "proxy/accept_guard.h"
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
    clockResetForTest();
  }
  void setSoftLimit(long limit) {
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  void restoreLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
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
    clockAdvanceForTest(seconds);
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

TEST_F(AcceptGuardTest, ReserveRefusesLocalClientsAndARelayCloseResumes) {
  LogCapture log;
  int first = app();
  int second = app();
  int third = app();  // stays in the backlog while accepting is paused
  // A limit whose reserve starts two numbers above the lowest free one: the first client
  // (its socket and its server connection) fits below the reserve, the second does not.
  long lowest = lowestFreeDescriptor();
  long limit = lowest + 1;
  while (limit - descriptorReserve(limit) < lowest + 2) ++limit;
  ASSERT_GE(descriptorReserve(limit), 4);  // room in the reserve for the fake server's own sockets
  setSoftLimit(limit);
  ASSERT_TRUE(runUntil([&] { return data->acceptPaused; }));
  holdBackoff();
  EXPECT_TRUE(ends(second)) << "the client over the reserve is closed";
  EXPECT_EQ(liveContexts(), 1u);
  EXPECT_EQ(log.count("descriptor reserve reached: local connections paused"), 1);

  // The first client still works through the relay.
  sendAll(first, bytes({5, 1, 0}));
  std::string answer;
  ASSERT_TRUE(runUntil([&] { drain(first, answer); return answer.size() >= 2; }));
  EXPECT_EQ(answer, bytes({5, 0}));

  // Its end gives descriptors back: accepting resumes without waiting for the back-off (which
  // is held, so nothing else can resume it).
  shutdown(first, SHUT_WR);
  ASSERT_TRUE(runUntil([&] { return !data->acceptPaused; }));
  ASSERT_TRUE(runUntil([&] { return liveContexts() == 1; }));
  EXPECT_FALSE(data->acceptPaused);
  sendAll(third, bytes({5, 1, 0}));
  answer.clear();
  ASSERT_TRUE(runUntil([&] { drain(third, answer); return answer.size() >= 2; }));
  EXPECT_EQ(answer, bytes({5, 0}));
}

TEST_F(AcceptGuardTest, RelayLimitRefusesLocalClientsUntilARelayCloses) {
  LogCapture log;
  data->relayLimit = 1;
  int first = app();
  ASSERT_TRUE(runUntil([&] { return liveContexts() == 1; }));
  int second = app();
  ASSERT_TRUE(runUntil([&] { return data->acceptPaused; }));
  EXPECT_TRUE(ends(second)) << "the client over the limit is closed";
  EXPECT_EQ(data->relayCount, 1u);
  EXPECT_EQ(log.count("relay limit reached: local connections paused"), 1);

  int third = app();  // waits in the backlog
  shutdown(first, SHUT_WR);
  ASSERT_TRUE(runUntil([&] { return !data->acceptPaused && liveContexts() == 1 && data->relayCount == 1; }));
  sendAll(third, bytes({5, 1, 0}));
  std::string answer;
  ASSERT_TRUE(runUntil([&] { drain(third, answer); return answer.size() >= 2; }));
  EXPECT_EQ(answer, bytes({5, 0}));
}

// A local client's relay must be set up within 60 s: its request read, the server's handshake
// done and the server's first answer on its way. A client that greets (or sends a request line)
// and then nothing is closed as well as one that never finishes its greeting.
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
  for (Client& c : clients) EXPECT_TRUE(c.closed ? ends(c.fd) : staysOpen(c.fd)) << c.what;
  EXPECT_EQ(liveContexts(), 1u);
  // Their server connections were closed too.
  ASSERT_TRUE(runUntil([&] {
    size_t ended = 0;
    for (auto& conn : server->conns) ended += conn->eof;
    return ended == clients.size() - 1;
  }));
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
