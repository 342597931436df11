// The local DNS relay: a UDP listener on <address>:53 that forwards every query unchanged to all
// upstream servers and hands the first answer to each query back to the asking client. Of a DNS
// message only its id and its question are read; the queries in flight from one client socket
// address share a "pair", which stays open until each of them had its first answer. A pair takes
// new queries for kPairReuseSeconds only, so a busy client's queries do not all leave from one
// source port.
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

// A forwarded query still waiting for its first answer.
struct DnsPendingQuery {
  uint16_t id = 0;
  std::string question;  // dnsQuestionKey; empty when the query carries none
};

// One client's outstanding queries.
struct DnsPair {
  int fd = -1;               // UDP socket of its own towards the upstream servers
  struct event* event = nullptr;
  sockaddr_storage clientAddress{};
  int clientAddressLength = 0;
  time_t created = 0;         // clockNow() seconds
  time_t lastUsed = 0;        // creation or last reuse, clockNow() seconds
  std::vector<DnsPendingQuery> pending;
  bool pendingUnkeyed = false;  // a query too short to carry an id waits for any answer
};

class DnsRelay {
 public:
  static constexpr size_t kDatagramBufferSize = 65536 + 512;
  // Send and receive buffers of every relay socket: room for several datagrams of the largest size
  // (a macOS UDP socket sends nothing larger than its send buffer). Kept small, as 128 pairs hold
  // a socket each.
  static constexpr int kSocketBufferBytes = 256 * 1024;
  static constexpr int kPairTimeoutSeconds = 10;
  // A pair takes new queries for this long after its creation; later ones get a new pair (and a
  // new source port) while the old one waits for its answers.
  static constexpr int kPairReuseSeconds = 10;
  // Queries in flight at once. Each holds a socket; when full, the oldest pair makes room.
  static constexpr size_t kMaxPairs = 128;
  // Ids one pair waits for at once; beyond that the oldest is given up (its answer is dropped).
  static constexpr size_t kMaxIdsPerPair = 64;
  static constexpr uint16_t kDnsPort = 53;

  // What a test changes: the listening port (0 lets the system choose), the upstream servers'
  // port, and whether upstreams in 127.0.0.0/8 and 0.0.0.0 are kept. Those are skipped by default
  // (they would send the queries back to the relay itself); a test's stand-in servers live there.
  struct Options {
    uint16_t listenPort = kDnsPort;
    uint16_t upstreamPort = kDnsPort;
    bool allowLoopbackUpstreams = false;
  };

  DnsRelay();
  explicit DnsRelay(const Options& options);
  ~DnsRelay();
  DnsRelay(const DnsRelay&) = delete;
  DnsRelay& operator=(const DnsRelay&) = delete;

  bool start(struct event_base* base, const std::string& listenAddress, const std::vector<std::string>& upstreamList);
  void stop();

  static void onListenReadable(int socket, short events, void* proxy);
  static void onPairReadable(int socket, short events, void* proxy);

  // The port actually bound, 0 when not started.
  uint16_t boundPort() const;
  size_t pairCount() const { return pairs.size(); }
  uint64_t droppedQueries() const { return queriesDropped; }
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
  // waiting for); false for a later answer to an answered query.
  bool takeAnswer(DnsPair& pair, const char* answer, size_t length);
  // Counts a query that could not be forwarded; logs the first and then every 1024th.
  void dropQuery(const char* why);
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

  const Options options;
  uint64_t queriesDropped = 0;
  bool aaaaNoData = false;
};
