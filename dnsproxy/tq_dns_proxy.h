// The local DNS relay: a UDP listener on <address>:53 that forwards every query unchanged to all
// upstream servers and hands the first answer to each query back to the asking client. Of a DNS
// message only its 2-byte id is read; the queries in flight from one client socket address share a
// "pair", which stays open until each of them had its first answer.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <vector>

struct event;
struct event_base;

// One client's outstanding queries.
struct DnsPair {
  int fd = -1;               // UDP socket of its own towards the upstream servers
  struct event* event = nullptr;
  sockaddr_storage clientAddress{};
  int clientAddressLength = 0;
  time_t lastUsed = 0;        // creation or last reuse, clockNow() seconds
  std::vector<uint16_t> pendingIds;  // ids of forwarded queries still waiting for their first answer
  bool pendingUnkeyed = false;       // a query too short to carry an id waits for any answer
};

class TqDnsProxy {
 public:
  static constexpr size_t kDatagramBufferSize = 65536 + 512;
  static constexpr int kPairTimeoutSeconds = 10;
  // Queries in flight at once. Each holds a socket; when full, the oldest pair makes room.
  static constexpr size_t kMaxPairs = 128;
  // Ids one pair waits for at once; beyond that the oldest is given up (its answer is dropped).
  static constexpr size_t kMaxIdsPerPair = 64;
  static constexpr uint16_t kDnsPort = 53;

  TqDnsProxy() = default;
  ~TqDnsProxy();
  TqDnsProxy(const TqDnsProxy&) = delete;
  TqDnsProxy& operator=(const TqDnsProxy&) = delete;

  bool start(struct event_base* base, const std::string& listenAddress, const std::vector<std::string>& upstreamList);
  void stop();

  static void onListenReadable(int socket, short events, void* proxy);
  static void onPairReadable(int socket, short events, void* proxy);

  // Test seams: the listening port (0 lets the system choose) and the upstream servers' port,
  // both 53 unless set before start.
  void setPortsForTest(uint16_t listenPortValue, uint16_t upstreamPortValue);
  // Upstreams in 127.0.0.0/8 and 0.0.0.0 are skipped (they would send the queries back to the
  // relay itself); tests whose stand-in servers live on loopback allow them before start.
  void allowLoopbackUpstreamsForTest() { loopbackUpstreamsAllowed = true; }
  // The port actually bound, 0 when not started.
  uint16_t boundPort() const;
  size_t pairCount() const { return pairs.size(); }
  // While IPv6 is blocked, AAAA questions get "no data" from the relay itself (dns_no_data.h).
  void answerAaaaWithNoData(bool on) { aaaaNoData = on; }

 private:
  void handleQuery();
  void handleAnswer(int socket);
  // Answers the query on the spot when it is one the relay answers itself; false to relay it.
  bool answeredHere(const char* query, size_t length, const sockaddr_storage& from, socklen_t fromLength);
  // Notes a forwarded query as waiting for its first answer.
  void rememberQuery(DnsPair& pair, const char* query, size_t length);
  // True when the answer is the first one to a query the pair waits for (which it then stops
  // waiting for); false for a later answer to an answered id.
  bool takeAnswer(DnsPair& pair, const char* answer, size_t length);
  void expirePairs();
  void closePair(DnsPair& pair);
  bool fromUpstream(const sockaddr_storage& from, socklen_t length) const;
  std::list<DnsPair>::iterator createPair(const sockaddr_storage& from, socklen_t length);

  int listenFd = -1;
  struct event_base* eventBase = nullptr;
  struct event* listenEvent = nullptr;
  std::string listenAddress;
  std::list<DnsPair> pairs;
  std::vector<sockaddr_storage> upstreams;

  uint16_t listenPort = kDnsPort;
  uint16_t upstreamPort = kDnsPort;
  bool loopbackUpstreamsAllowed = false;
  bool aaaaNoData = false;
};
