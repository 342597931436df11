// DnsRelay on a real libevent loop, with loopback UDP sockets as the client and the upstream
// servers (127.0.0.2 and 127.0.0.3 on one shared port, standing in for port 53).
#include "dnsproxy/dns_relay.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/root_only.h"
#include "dnsproxy/dns_question.h"
#include "support/clock.h"

namespace {

sockaddr_in makeAddress(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A bound UDP socket; port 0 lets the system choose. Its send buffer takes the largest datagram
// (macOS sends none larger than the buffer, 9,216 bytes by default).
struct Udp {
  int fd = -1;
  sockaddr_in local{};
  Udp(const char* ip, uint16_t port) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 256 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    sockaddr_in a = makeAddress(ip, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    socklen_t n = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n);
  }
  ~Udp() {
    if (fd >= 0) close(fd);
  }
  uint16_t port() const { return ntohs(local.sin_port); }
  void sendTo(const std::string& data, const sockaddr_in& to) const {
    ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(data.size()));
  }
  bool readable() const {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  // One datagram already waiting, with its sender; empty when none.
  std::string take(sockaddr_in* from = nullptr) const {
    char buffer[70000];
    sockaddr_in source{};
    socklen_t n = sizeof(source);
    ssize_t got = recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source), &n);
    if (got < 0) return std::string();
    if (from != nullptr) *from = source;
    return std::string(buffer, static_cast<size_t>(got));
  }
};

// Linux answers on all of 127.0.0.0/8; macOS only on the addresses lo0 has been given. The
// commands that add the missing ones, empty when none is.
std::string missingLoopbackAddresses(std::initializer_list<const char*> addresses) {
  std::string commands;
  for (const char* ip : addresses) {
    if (Udp(ip, 0).fd < 0) commands += std::string(commands.empty() ? "" : "; ") + "sudo ifconfig lo0 alias " + ip + " up";
  }
  return commands;
}

// /dev/fd lists the calling process's descriptors on Linux and macOS alike.
size_t openDescriptors() {
  size_t count = 0;
  DIR* d = opendir("/dev/fd");
  while (d != nullptr && readdir(d) != nullptr) ++count;
  if (d != nullptr) closedir(d);
  return count;
}

class DnsProxyLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = missingLoopbackAddresses({"127.0.0.2", "127.0.0.3", "127.0.0.9"});
    if (!missing.empty()) GTEST_SKIP() << "needs further loopback addresses: " << missing;
    base = event_base_new();
    ASSERT_NE(base, nullptr);
    // Two upstream servers on the same port at different loopback addresses.
    for (int attempt = 0; attempt < 20 && !serverB; ++attempt) {
      serverA.reset(new Udp("127.0.0.2", 0));
      ASSERT_GE(serverA->fd, 0);
      serverB.reset(new Udp("127.0.0.3", serverA->port()));
      if (serverB->fd < 0) serverB.reset();
    }
    ASSERT_TRUE(serverB);
    upstreamPort = serverA->port();
    DnsRelay::Options options;
    options.listenPort = 0;
    options.upstreamPort = upstreamPort;
    options.allowLoopbackUpstreams = true;
    proxy.reset(new DnsRelay(options));
    ASSERT_TRUE(proxy->start(base, "127.0.0.1", {"127.0.0.2", "not-an-address", "127.0.0.3"}));
    listen = makeAddress("127.0.0.1", proxy->boundPort());
  }
  void TearDown() override {
    if (proxy) proxy->stop();
    if (base != nullptr) event_base_free(base);
  }

  // Runs the loop until the condition holds; bounded in passes and time.
  bool pumpUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 400; ++i) {
      event_base_loop(base, EVLOOP_NONBLOCK);
      if (condition()) return true;
      usleep(5000);
    }
    return false;
  }
  // Lets datagrams in flight be handled; for checks that something did NOT happen.
  void settle() {
    for (int i = 0; i < 10; ++i) {
      event_base_loop(base, EVLOOP_NONBLOCK);
      usleep(5000);
    }
  }

  TestClock clock;
  event_base* base = nullptr;
  std::unique_ptr<DnsRelay> proxy;
  std::unique_ptr<Udp> serverA, serverB;
  uint16_t upstreamPort = 0;
  sockaddr_in listen{};
};

}  // namespace

TEST_F(DnsProxyLoop, QueryGoesToEveryUpstreamAndFirstAnswerWins) {
  Udp client("127.0.0.1", 0);
  const std::string query("\x12\x34query\0bytes", 13);
  client.sendTo(query, listen);
  ASSERT_TRUE(pumpUntil([&] { return serverA->readable() && serverB->readable(); }));
  sockaddr_in pairA{}, pairB{};
  EXPECT_EQ(serverA->take(&pairA), query);
  EXPECT_EQ(serverB->take(&pairB), query);
  EXPECT_EQ(pairA.sin_port, pairB.sin_port);  // one pair socket asked both
  EXPECT_EQ(proxy->pairCount(), 1u);

  serverB->sendTo("\x12\x34" "answer-B", pairB);
  ASSERT_TRUE(pumpUntil([&] { return client.readable(); }));
  sockaddr_in from{};
  EXPECT_EQ(client.take(&from), "\x12\x34" "answer-B");
  EXPECT_EQ(from.sin_port, listen.sin_port);
  EXPECT_EQ(proxy->pairCount(), 0u);

  // The slower server's answer finds the pair gone.
  serverA->sendTo("\x12\x34" "answer-A", pairA);
  settle();
  EXPECT_FALSE(client.readable());
}

TEST_F(DnsProxyLoop, DatagramsOfTheLargestSizePassBothWays) {
  Udp client("127.0.0.1", 0);
  std::string query(65507, 'q'), answer(65507, 'a');
  query.replace(0, 2, "\x56\x78");
  answer.replace(0, 2, "\x56\x78");
  client.sendTo(query, listen);
  ASSERT_TRUE(pumpUntil([&] { return serverA->readable(); }));
  sockaddr_in pair{};
  EXPECT_EQ(serverA->take(&pair), query);
  serverA->sendTo(answer, pair);
  ASSERT_TRUE(pumpUntil([&] { return client.readable(); }));
  EXPECT_EQ(client.take(), answer);
}

// A stub resolver (glibc) asks A and AAAA at once from one socket: each query gets its own first
// answer, later answers to an answered id are dropped, and the pair closes after both.
TEST_F(DnsProxyLoop, ParallelQueriesFromOneSocketEachGetTheirFirstAnswer) {
  Udp client("127.0.0.1", 0);
  client.sendTo("\xaa\x01" "A?", listen);
  client.sendTo("\xbb\x02" "AAAA?", listen);
  sockaddr_in pairA{}, pairB{};
  std::vector<std::string> atA, atB;
  ASSERT_TRUE(pumpUntil([&] {
    while (serverA->readable()) atA.push_back(serverA->take(&pairA));
    while (serverB->readable()) atB.push_back(serverB->take(&pairB));
    return atA.size() == 2 && atB.size() == 2;
  }));
  EXPECT_EQ(atA, (std::vector<std::string>{"\xaa\x01" "A?", "\xbb\x02" "AAAA?"}));
  EXPECT_EQ(atA, atB);
  EXPECT_EQ(pairA.sin_port, pairB.sin_port);
  EXPECT_EQ(proxy->pairCount(), 1u);

  // Answers in a different order than the queries; B is faster for AAAA, A for A.
  serverB->sendTo("\xbb\x02" "AAAA from B", pairB);
  serverA->sendTo("\xaa\x01" "A from A", pairA);
  std::vector<std::string> got;
  ASSERT_TRUE(pumpUntil([&] {
    while (client.readable()) got.push_back(client.take());
    return got.size() == 2;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"\xbb\x02" "AAAA from B", "\xaa\x01" "A from A"}));
  EXPECT_EQ(proxy->pairCount(), 0u);

  // The slower servers' answers are not delivered a second time.
  serverA->sendTo("\xbb\x02" "AAAA from A", pairA);
  serverB->sendTo("\xaa\x01" "A from B", pairB);
  settle();
  EXPECT_FALSE(client.readable());
}

TEST_F(DnsProxyLoop, PairWaitsForEveryIdAndDropsRepeatedAnswers) {
  Udp client("127.0.0.1", 0);
  client.sendTo("\x01\x01q1", listen);
  client.sendTo("\x01\x02q2", listen);
  sockaddr_in pair{};
  int seen = 0;
  ASSERT_TRUE(pumpUntil([&] {
    while (serverA->readable()) { serverA->take(&pair); ++seen; }
    return seen == 2;
  }));
  serverA->sendTo("\x01\x01" "a1", pair);
  ASSERT_TRUE(pumpUntil([&] { return client.readable(); }));
  EXPECT_EQ(client.take(), "\x01\x01" "a1");
  EXPECT_EQ(proxy->pairCount(), 1u);  // q2 still waits

  serverA->sendTo("\x01\x01" "a1 again", pair);  // already answered
  serverA->sendTo("\x01\x09" "never asked", pair);
  settle();
  EXPECT_FALSE(client.readable());
  EXPECT_EQ(proxy->pairCount(), 1u);

  serverA->sendTo("\x01\x02" "a2", pair);
  ASSERT_TRUE(pumpUntil([&] { return client.readable(); }));
  EXPECT_EQ(client.take(), "\x01\x02" "a2");
  EXPECT_EQ(proxy->pairCount(), 0u);
}

// A resolver that hears nothing sends the same query again (same id, same question): the retry is
// forwarded, but the pair still waits for one answer only, relays it once and then closes.
TEST_F(DnsProxyLoop, RetriedQueryStillPendingIsAnsweredOnce) {
  Udp client("127.0.0.1", 0);
  const std::string query("\x07\x07" "same question", 15);
  client.sendTo(query, listen);
  sockaddr_in pair{};
  ASSERT_TRUE(pumpUntil([&] { return serverA->readable(); }));
  EXPECT_EQ(serverA->take(&pair), query);
  client.sendTo(query, listen);
  ASSERT_TRUE(pumpUntil([&] { return serverA->readable(); }));
  EXPECT_EQ(serverA->take(), query);  // the retry goes out too
  EXPECT_EQ(proxy->pairCount(), 1u);

  serverA->sendTo("\x07\x07" "answer", pair);
  ASSERT_TRUE(pumpUntil([&] { return client.readable(); }));
  EXPECT_EQ(client.take(), "\x07\x07" "answer");
  EXPECT_EQ(proxy->pairCount(), 0u) << "the retry must not leave a second wait for the same query";
  serverA->sendTo("\x07\x07" "answer to the retry", pair);
  settle();
  EXPECT_FALSE(client.readable());
}

// One client socket with more queries in flight than a pair keeps: the oldest is given up (its
// late answer is dropped), the 64 newest are each answered, and the pair closes after the last.
TEST_F(DnsProxyLoop, PairWaitsForAtMost64IdsAndGivesUpTheOldest) {
  Udp client("127.0.0.1", 0);
  const size_t total = DnsRelay::kMaxIdsPerPair + 1;
  ASSERT_EQ(total, 65u);
  auto idOf = [](size_t i) { return std::string{static_cast<char>(0x40), static_cast<char>(i)}; };
  sockaddr_in pair{};
  size_t forwarded = 0;
  for (size_t i = 0; i < total; ++i) {
    client.sendTo(idOf(i) + "q" + std::to_string(i), listen);
    ASSERT_TRUE(pumpUntil([&] {
      while (serverA->readable()) { serverA->take(&pair); ++forwarded; }
      return forwarded == i + 1;
    }));
  }
  EXPECT_EQ(proxy->pairCount(), 1u);

  serverA->sendTo(idOf(0) + "late answer to the oldest", pair);
  settle();
  EXPECT_FALSE(client.readable()) << "the oldest id was given up";
  EXPECT_EQ(proxy->pairCount(), 1u);
  std::vector<std::string> got;
  for (size_t i = 1; i < total; ++i) {
    serverA->sendTo(idOf(i) + "a" + std::to_string(i), pair);
    ASSERT_TRUE(pumpUntil([&] {
      while (client.readable()) got.push_back(client.take());
      return got.size() == i;
    })) << "answer " << i;
    EXPECT_EQ(got.back(), idOf(i) + "a" + std::to_string(i));
    EXPECT_EQ(proxy->pairCount(), i + 1 < total ? 1u : 0u) << "after answer " << i;
  }
}

// Too short to carry an id: forwarded, and the first answer of any kind is relayed and closes the pair.
TEST_F(DnsProxyLoop, QueryWithoutIdTakesTheFirstAnswer) {
  Udp client("127.0.0.1", 0);
  client.sendTo("q", listen);
  sockaddr_in pair{};
  ASSERT_TRUE(pumpUntil([&] { return serverA->readable(); }));
  EXPECT_EQ(serverA->take(&pair), "q");
  serverA->sendTo("x", pair);
  ASSERT_TRUE(pumpUntil([&] { return client.readable(); }));
  EXPECT_EQ(client.take(), "x");
  EXPECT_EQ(proxy->pairCount(), 0u);
}

TEST_F(DnsProxyLoop, AnswersFromOtherSendersAreDropped) {
  Udp client("127.0.0.1", 0);
  client.sendTo("q", listen);
  ASSERT_TRUE(pumpUntil([&] { return serverA->readable(); }));
  sockaddr_in pair{};
  serverA->take(&pair);

  Udp wrongAddress("127.0.0.9", upstreamPort);
  Udp wrongPort("127.0.0.2", 0);
  ASSERT_GE(wrongAddress.fd, 0);
  for (const Udp* stranger : {&wrongAddress, &wrongPort}) {
    stranger->sendTo("forged", pair);
    settle();
    EXPECT_FALSE(client.readable());
    EXPECT_EQ(proxy->pairCount(), 1u);
  }
  serverA->sendTo("real", pair);
  ASSERT_TRUE(pumpUntil([&] { return client.readable(); }));
  EXPECT_EQ(client.take(), "real");
  EXPECT_EQ(proxy->pairCount(), 0u);
}

TEST_F(DnsProxyLoop, UnansweredPairsExpireAtTheNextQuery) {
  const time_t t0 = 1700000000;
  clock.pin(t0);
  Udp c1("127.0.0.1", 0), c2("127.0.0.1", 0), c3("127.0.0.1", 0);
  // Sends a query and returns the port of the pair socket that forwarded it.
  auto ask = [&](const Udp& c, const char* q) -> uint16_t {
    c.sendTo(q, listen);
    if (!pumpUntil([&] { return serverA->readable(); })) return 0;
    sockaddr_in from{};
    serverA->take(&from);
    return from.sin_port;
  };
  ASSERT_NE(ask(c1, "1"), 0);
  clock.pin(t0 + 9);
  uint16_t pairOfC2 = ask(c2, "2");
  ASSERT_NE(pairOfC2, 0);
  EXPECT_EQ(proxy->pairCount(), 2u);  // c1's pair is 9 s old: kept

  // Idle pairs are only looked at when a query arrives.
  clock.pin(t0 + 60);
  settle();
  EXPECT_EQ(proxy->pairCount(), 2u);

  clock.pin(t0 + 10);
  ASSERT_NE(ask(c3, "3"), 0);
  EXPECT_EQ(proxy->pairCount(), 2u);  // c1's pair (10 s) removed; c2's (1 s) and c3's kept

  // c2's pair is 12 s old: too old to take another query, so "again" leaves from a new pair; the
  // walk removes c3's (11 s) and c2's old one (last used 12 s ago).
  clock.pin(t0 + 21);
  uint16_t again = ask(c2, "again");
  ASSERT_NE(again, 0);
  EXPECT_NE(again, pairOfC2);
  EXPECT_EQ(proxy->pairCount(), 1u);
}

namespace {

// A DNS query (or, with answer set, its answer) with one question for name, type A.
std::string dnsMessage(uint16_t id, const std::string& name, bool answer = false) {
  std::string m;
  m += static_cast<char>(id >> 8);
  m += static_cast<char>(id & 0xff);
  m += answer ? std::string("\x81\x80", 2) : std::string("\x01\x00", 2);
  m += std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m += static_cast<char>(dot - start);
    m += name.substr(start, dot - start);
    start = dot + 1;
  }
  m += std::string("\x00\x00\x01\x00\x01", 5);
  if (answer) m += "answer for " + name;
  return m;
}

}  // namespace

// Two different questions under one id from one socket are two queries: each gets its answer,
// in whatever case the server spells the name. The pair closes after both.
TEST_F(DnsProxyLoop, ADifferentQuestionOnAPendingIdIsNoRetry) {
  Udp client("127.0.0.1", 0);
  client.sendTo(dnsMessage(0x4242, "a.example"), listen);
  client.sendTo(dnsMessage(0x4242, "b.example"), listen);
  sockaddr_in pair{};
  int seen = 0;
  ASSERT_TRUE(pumpUntil([&] {
    while (serverA->readable()) { serverA->take(&pair); ++seen; }
    return seen == 2;
  }));
  serverA->sendTo(dnsMessage(0x4242, "B.example", true), pair);
  ASSERT_TRUE(pumpUntil([&] { return client.readable(); }));
  EXPECT_EQ(client.take(), dnsMessage(0x4242, "B.example", true));
  EXPECT_EQ(proxy->pairCount(), 1u) << "a.example still waits";
  serverA->sendTo(dnsMessage(0x4242, "b.example", true), pair);  // answered already
  settle();
  EXPECT_FALSE(client.readable());
  serverA->sendTo(dnsMessage(0x4242, "a.example", true), pair);
  ASSERT_TRUE(pumpUntil([&] { return client.readable(); }));
  EXPECT_EQ(client.take(), dnsMessage(0x4242, "a.example", true));
  EXPECT_EQ(proxy->pairCount(), 0u);
}

// A client that keeps asking from one socket does not keep one source port: a pair takes new
// queries for kPairReuseSeconds, then a new pair takes over while the old one gets its answers.
TEST_F(DnsProxyLoop, ABusyClientsQueriesMoveToANewSourcePort) {
  const time_t t0 = 1700000000;
  clock.pin(t0);
  Udp client("127.0.0.1", 0);
  auto ask = [&](uint16_t id) -> sockaddr_in {
    client.sendTo(dnsMessage(id, "busy.example"), listen);
    sockaddr_in from{};
    EXPECT_TRUE(pumpUntil([&] { return serverA->readable(); }));
    serverA->take(&from);
    return from;
  };
  sockaddr_in first = ask(1);
  clock.pin(t0 + DnsRelay::kPairReuseSeconds - 1);
  EXPECT_EQ(ask(2).sin_port, first.sin_port);
  clock.pin(t0 + DnsRelay::kPairReuseSeconds);
  sockaddr_in second = ask(3);
  EXPECT_NE(second.sin_port, first.sin_port);
  EXPECT_EQ(proxy->pairCount(), 2u);
  // The old pair still carries the answers to what it forwarded.
  serverA->sendTo(dnsMessage(2, "busy.example", true), first);
  serverA->sendTo(dnsMessage(3, "busy.example", true), second);
  std::vector<std::string> got;
  ASSERT_TRUE(pumpUntil([&] {
    while (client.readable()) got.push_back(client.take());
    return got.size() == 2;
  }));
  EXPECT_EQ(got[0], dnsMessage(2, "busy.example", true));
  EXPECT_EQ(got[1], dnsMessage(3, "busy.example", true));
  EXPECT_EQ(proxy->pairCount(), 1u) << "id 1 still waits on the old pair";
}

// A new pair's socket never takes a descriptor of the session's reserve.
TEST_F(DnsProxyLoop, NewPairsStayOutOfTheDescriptorReserve) {
  Udp client("127.0.0.1", 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest = dup(0);
  close(lowest);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowest + 1);  // the next descriptor is in the reserve
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  client.sendTo(dnsMessage(7, "reserve.example"), listen);
  for (int i = 0; i < 10 && proxy->droppedQueries() == 0; ++i) {
    event_base_loop(base, EVLOOP_NONBLOCK);
    usleep(5000);
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(proxy->droppedQueries(), 1u);
  EXPECT_EQ(proxy->pairCount(), 0u);
  EXPECT_FALSE(serverA->readable());
  // With descriptors back the retry is forwarded.
  client.sendTo(dnsMessage(7, "reserve.example"), listen);
  ASSERT_TRUE(pumpUntil([&] { return serverA->readable(); }));
  EXPECT_EQ(proxy->pairCount(), 1u);
}

TEST_F(DnsProxyLoop, PairsAreBoundedAndTheOldestMakesRoom) {
  const size_t total = DnsRelay::kMaxPairs + 5;
  std::vector<std::unique_ptr<Udp>> clients;
  std::vector<sockaddr_in> pairOf;
  clock.pin(1700000000);  // all of one age: the front of the list is the oldest
  for (size_t i = 0; i < total; ++i) {
    clients.emplace_back(new Udp("127.0.0.1", 0));
    ASSERT_GE(clients.back()->fd, 0);
    clients.back()->sendTo("q" + std::to_string(i), listen);
    ASSERT_TRUE(pumpUntil([&] { return serverA->readable(); }));
    sockaddr_in from{};
    EXPECT_EQ(serverA->take(&from), "q" + std::to_string(i));
    pairOf.push_back(from);
  }
  EXPECT_EQ(proxy->pairCount(), DnsRelay::kMaxPairs);
  // The first pairs were closed to make room; the newest still carries its answer.
  serverA->sendTo("late", pairOf.front());
  const std::string fresh = "q" + std::to_string(total - 1) + " fresh";  // the query's id, "q1"
  serverA->sendTo(fresh, pairOf.back());
  ASSERT_TRUE(pumpUntil([&] { return clients.back()->readable(); }));
  EXPECT_EQ(clients.back()->take(), fresh);
  settle();
  EXPECT_FALSE(clients.front()->readable());
}

TEST(DnsQuestionKey, NameFoldedTypeAndClassOrNothing) {
  auto key = [](const std::string& m) { return dnsQuestionKey(reinterpret_cast<const uint8_t*>(m.data()), m.size()); };
  const std::string header("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  const std::string question("\x03" "WwW\x07" "Example\x00\x00\x1c\x00\x01", 17);
  EXPECT_EQ(key(header + question), std::string("\x03" "www\x07" "example\x00\x00\x1c\x00\x01", 17));
  EXPECT_EQ(key(header + std::string("\x00\x00\x01\x00\x01", 5)), std::string("\x00\x00\x01\x00\x01", 5));  // the root
  std::string none = header;
  none[5] = 0;  // no question counted
  std::string label64 = header + std::string(1, '\x40') + std::string(64, 'a') + std::string("\x00\x00\x01\x00\x01", 5);
  std::string nameTooLong = header;
  for (int i = 0; i < 4; ++i) nameTooLong += std::string(1, '\x3f') + std::string(63, 'a');  // 257 bytes with the zero
  nameTooLong += std::string("\x00\x00\x01\x00\x01", 5);
  std::string longest = header;  // 255 bytes with the zero: the largest name there is
  for (int i = 0; i < 3; ++i) longest += std::string(1, '\x3f') + std::string(63, 'a');
  longest += std::string(1, '\x3d') + std::string(61, 'b') + std::string("\x00\x00\x01\x00\x01", 5);
  EXPECT_EQ(key(longest).size(), 255u + 4);
  for (const std::string& bad : {std::string(), header.substr(0, 11), none + question, header,
                                 header + question.substr(0, 16),                    // class cut off
                                 header + std::string("\xc0\x0c\x00\x01\x00\x01", 6),  // compressed
                                 header + std::string("\x05" "ab", 3), label64, nameTooLong}) {
    EXPECT_EQ(key(bad), "") << bad.size();
  }
}

// While IPv6 is blocked the relay answers AAAA questions itself, at once and without a pair;
// everything else, ipv4only.arpa included, still goes to the servers.
TEST_F(DnsProxyLoop, AaaaIsAnsweredHereWhileIpv6IsBlocked) {
  Udp client("127.0.0.1", 0);
  // id, RD, one question: www.example.com AAAA IN.
  const std::string header("\x51\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  const std::string www("\x03" "www" "\x07" "example" "\x03" "com" "\x00\x00\x1c\x00\x01", 21);
  const std::string ipv4only("\x08" "ipv4only" "\x04" "arpa" "\x00\x00\x1c\x00\x01", 19);

  client.sendTo(header + www, listen);  // not blocked yet: relayed
  ASSERT_TRUE(pumpUntil([&] { return serverA->readable() && serverB->readable(); }));
  serverA->take();
  serverB->take();

  proxy->answerAaaaWithNoData(true);
  client.sendTo(header + www, listen);
  ASSERT_TRUE(pumpUntil([&] { return client.readable(); }));
  EXPECT_EQ(client.take(), std::string("\x51\x01\x81\x80\x00\x01\x00\x00\x00\x00\x00\x00", 12) + www);
  settle();
  EXPECT_FALSE(serverA->readable());
  EXPECT_FALSE(serverB->readable());

  client.sendTo(header + ipv4only, listen);
  ASSERT_TRUE(pumpUntil([&] { return serverA->readable(); }));
  EXPECT_EQ(serverA->take(), header + ipv4only);
  std::string a = www;
  a[a.size() - 3] = 1;  // type A
  client.sendTo(header + a, listen);
  ASSERT_TRUE(pumpUntil([&] { return serverA->readable(); }));
  EXPECT_EQ(serverA->take(), header + a);
}

// A port of the system's choosing, upstreams on port 53.
const DnsRelay::Options kAnyListenPort = [] {
  DnsRelay::Options options;
  options.listenPort = 0;
  return options;
}();

TEST(DnsProxyStart, FailuresOpenNothing) {
  event_base* base = event_base_new();
  ASSERT_NE(base, nullptr);
  size_t before = openDescriptors();
  {
    DnsRelay proxy(kAnyListenPort);
    EXPECT_FALSE(proxy.start(base, "127.0.0.1", {}));
    EXPECT_FALSE(proxy.start(base, "127.0.0.1", {"255.255.255.255", "dns.example", "1.2.3.4.5"}));
    EXPECT_FALSE(proxy.start(base, "not-an-address", {"10.0.0.1"}));
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(proxy.boundPort(), 0);
  }

  // Busy port: start fails; after the holder stops, a new proxy binds the same port.
  DnsRelay first(kAnyListenPort);
  ASSERT_TRUE(first.start(base, "127.0.0.1", {"10.0.0.1"}));
  uint16_t port = first.boundPort();
  ASSERT_NE(port, 0);
  EXPECT_FALSE(first.start(base, "127.0.0.1", {"10.0.0.1"}));  // dirty state
  DnsRelay::Options taken;
  taken.listenPort = port;
  DnsRelay second(taken);
  EXPECT_FALSE(second.start(base, "127.0.0.1", {"10.0.0.1"}));
  EXPECT_EQ(second.boundPort(), 0);

  // Nothing answers TCP on the relay's port.
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = makeAddress("127.0.0.1", port);
  EXPECT_NE(connect(tcp, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  close(tcp);

  first.stop();
  first.stop();  // safe to repeat
  EXPECT_TRUE(second.start(base, "127.0.0.1", {"10.0.0.1"}));
  EXPECT_EQ(second.boundPort(), port);
  second.stop();
  EXPECT_EQ(openDescriptors(), before);
  event_base_free(base);
}

// Loopback and unspecified upstreams are the host itself, where the relay listens: each query
// would come back to the relay as a new client. They are skipped like unconvertible entries.
TEST(DnsProxyStart, LoopbackUpstreamsAreSkipped) {
  event_base* base = event_base_new();
  ASSERT_NE(base, nullptr);
  size_t before = openDescriptors();
  DnsRelay proxy(kAnyListenPort);
  EXPECT_FALSE(proxy.start(base, "127.0.0.1", {"127.0.0.1", "127.0.0.53", "127.1", "127.255.255.254", "0.0.0.0", "0"}));
  EXPECT_EQ(proxy.boundPort(), 0);
  EXPECT_EQ(openDescriptors(), before);
  // Next to them, a usable entry is kept (126/8 and 128/8 are not loopback).
  EXPECT_TRUE(proxy.start(base, "127.0.0.1", {"127.0.0.1", "0.0.0.0", "126.255.255.255"}));
  proxy.stop();
  EXPECT_TRUE(proxy.start(base, "127.0.0.1", {"128.0.0.0"}));
  proxy.stop();
  event_base_free(base);
}

TEST(DnsProxyStart, DefaultPortIs53) {
#ifdef __linux__
  // An address of its own in 127/8 so a resolver on 127.0.0.1:53 or a parallel test cannot collide.
  std::string address = "127.53." + std::to_string((getpid() >> 8) & 0xff) + "." + std::to_string(1 + getpid() % 254);
#else
  // Elsewhere loopback answers only on lo0's addresses: one the relay tests use already.
  std::string address = "127.0.0.2";
  std::string missing = missingLoopbackAddresses({address.c_str()});
  if (!missing.empty()) GTEST_SKIP() << "needs a further loopback address: " << missing;
#endif
  event_base* base = event_base_new();
  ASSERT_NE(base, nullptr);
  DnsRelay proxy;
  if (!proxy.start(base, address, {"10.0.0.1"})) {
    event_base_free(base);
    SKIP_UNLESS_ROOT_REQUIRED("cannot bind port 53 (needs root)");
  }
  EXPECT_EQ(proxy.boundPort(), 53);
  proxy.stop();
  event_base_free(base);
}
