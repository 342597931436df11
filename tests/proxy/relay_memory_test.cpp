// Relays whose application stops reading, and what the relay keeps for each of them. The relay's
// memory is counted from libevent's own allocations (every buffer chain, buffer and event), with
// the server on a thread and a loop of its own so that only the relay's side is counted.
#include <event2/event.h>
#include <sys/resource.h>
#ifdef __linux__
#include <malloc.h>
#else
#include <malloc/malloc.h>
#endif

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "proxy_fixture.h"

namespace {

// Allocations made on the server's thread are not the relay's.
thread_local bool tUncounted = false;
std::atomic<long long> gLibeventBytes{0};

size_t blockSize(void* p) {
#ifdef __linux__
  return malloc_usable_size(p);
#else
  return malloc_size(p);
#endif
}

void count(long long delta) {
  if (!tUncounted) gLibeventBytes.fetch_add(delta, std::memory_order_relaxed);
}

void* countedMalloc(size_t n) {
  void* p = std::malloc(n);
  if (p != nullptr) count(static_cast<long long>(blockSize(p)));
  return p;
}

void* countedRealloc(void* p, size_t n) {
  long long old = p != nullptr ? static_cast<long long>(blockSize(p)) : 0;
  void* q = std::realloc(p, n);
  if (q != nullptr) {
    count(static_cast<long long>(blockSize(q)) - old);
  } else if (n == 0) {
    count(-old);  // the block was freed
  }
  return q;
}

void countedFree(void* p) {
  if (p != nullptr) count(-static_cast<long long>(blockSize(p)));
  std::free(p);
}

// Installed before main, so that every block libevent frees went through the same count.
const bool kCounting = [] {
  event_set_mem_functions(countedMalloc, countedRealloc, countedFree);
  return true;
}();

// The server's endless answer to every relay: this pattern over and over.
constexpr size_t kPatternSize = 1 << 20;
constexpr size_t kPiece = 64 * 1024;

}  // namespace

// 200 SOCKS5 downloads whose applications read 64 KiB and then nothing more, while the server
// keeps sending: once they stall, the relays hold at most 64 KiB each (what waits in their
// buffers and the buffers and events themselves), and every byte still arrives in order when an
// application reads again.
TEST_F(ProxyFixture, StalledDownloadsHoldAtMost64KiBPerRelay) {
  ASSERT_TRUE(kCounting);
  constexpr int kRelays = 200;
  constexpr size_t kReadFirst = 64 * 1024;
  constexpr size_t kBudgetPerRelay = 64 * 1024;

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit raised = saved;
  const rlim_t needed = 4 * kRelays + 128;  // application, local, remote and server sockets
  if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < needed) {
    raised.rlim_cur = std::min<rlim_t>(raised.rlim_max, needed);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  refreshOpenFilesLimit(data);
  ASSERT_TRUE(raised.rlim_cur == RLIM_INFINITY || raised.rlim_cur >= needed) << "open-files limit too low";

  std::string pattern;
  fillStream(7, 0, pattern, kPatternSize);
  event_base* serverBase = event_base_new();
  auto streaming = std::make_unique<FakeServer>(serverBase);
  streaming->afterAccept = pattern.substr(0, kPiece);
  std::map<FakeServer::Conn*, size_t> sentSoFar;  // server thread only
  streaming->onDrained = [&](FakeServer::Conn& c) {
    if (!c.handshaken) return;
    size_t& at = sentSoFar[&c];
    if (at == 0) at = kPiece;
    c.send(pattern.substr(at % kPatternSize, kPiece));
    at += kPiece;
  };
  std::atomic<bool> stop{false};
  std::thread serving([&] {
    tUncounted = true;
    event* wake = event_new(serverBase, -1, EV_PERSIST, [](evutil_socket_t, short, void*) {}, nullptr);
    timeval every = {0, 50000};
    event_add(wake, &every);
    while (!stop.load()) event_base_loop(serverBase, EVLOOP_ONCE);
    event_free(wake);
  });
  makeServerSockaddr("127.0.0.1", streaming->port, data->serverSockaddr, data->serverSockaddrLength);
  listen();
  // The relay's local sockets get a fixed send buffer, so that 200 stalled downloads do not park
  // hundreds of megabytes in the kernel; the relay reads and buffers alike against any size.
  int sendBuffer = 64 * 1024;
  ASSERT_EQ(setsockopt(evconnlistener_get_fd(data->listener), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer)), 0);

  const long long before = gLibeventBytes.load();
  std::vector<int> apps;
  std::vector<std::string> got(kRelays);
  for (int i = 0; i < kRelays; ++i) {
    int fd = connectApp(-1, 16 * 1024);
    sendAll(fd, bytes({0x05, 0x01, 0x00}));
    apps.push_back(fd);
    runUntil([] { return false; }, 1);
  }
  // Each application reads the answer and the first 64 KiB, and then stops.
  const size_t firstBytes = 2 + kReadFirst;
  ASSERT_TRUE(runUntil([&] {
    bool all = true;
    char buf[16384];
    for (int i = 0; i < kRelays; ++i) {
      while (got[i].size() < firstBytes) {
        ssize_t n = ::recv(apps[i], buf, std::min(sizeof(buf), firstBytes - got[i].size()), 0);
        if (n <= 0) break;
        got[i].append(buf, static_cast<size_t>(n));
      }
      all = all && got[i].size() == firstBytes;
    }
    return all;
  }, 60000));
  for (int i = 0; i < kRelays; ++i) {
    ASSERT_EQ(got[i], bytes({0x05, 0x00}) + pattern.substr(0, kReadFirst)) << i;
  }
  // Stalled: every relay waits for its application to take bytes and has stopped reading from
  // the server.
  std::vector<Relay*> contexts;
  ASSERT_TRUE(runUntil([&] {
    contexts.clear();
    for (auto& entry : data->localClients.items()) {
      Relay* c = entry.second.context;
      if (c != nullptr && event_pending(c->local->writeEvent, EV_WRITE, nullptr) &&
          !event_pending(c->remote->readEvent, EV_READ, nullptr)) {
        contexts.push_back(c);
      }
    }
    return contexts.size() == static_cast<size_t>(kRelays);
  }, 60000)) << contexts.size() << " of " << kRelays << " relays stalled";
  runUntil([] { return false; }, 300);

  const long long perRelay = (gLibeventBytes.load() - before) / kRelays;
  size_t buffered = 0;
  for (Relay* c : contexts) {
    buffered += evbuffer_get_length(c->local->output) + evbuffer_get_length(c->remote->input);
  }
  std::printf("stalled relays: %lld bytes of buffers and events each, %zu bytes buffered each\n", perRelay,
              buffered / kRelays);
  EXPECT_LE(perRelay, static_cast<long long>(kBudgetPerRelay));

  // Applications that read again get the rest of the stream, in order.
  for (int i = 0; i < 3; ++i) {
    const size_t more = 1 << 20;
    std::string rest;
    ASSERT_TRUE(runUntil([&] { drain(apps[i], rest); return rest.size() >= more; }, 60000)) << i;
    for (size_t k = 0; k < more; k += kPiece) {
      size_t at = kReadFirst + k;
      ASSERT_EQ(rest.compare(k, kPiece, pattern, at % kPatternSize, kPiece), 0) << i << " at " << at;
    }
  }

  for (int fd : apps) close(fd);
  stop = true;
  serving.join();
  streaming.reset();
  event_base_free(serverBase);
  setrlimit(RLIMIT_NOFILE, &saved);
}
