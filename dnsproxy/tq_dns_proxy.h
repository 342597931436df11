// The local DNS relay: a UDP listener on <address>:53 that forwards every query unchanged to all
// upstream servers and hands the first answer back to the asking client. DNS messages are never
// parsed; a query in flight is a "pair" keyed by the client's socket address.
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

// One client's outstanding query.
struct DnsPair {
  int fd = -1;               // UDP socket of its own towards the upstream servers
  struct event* event = nullptr;
  sockaddr_storage clientAddress{};
  int clientAddressLength = 0;
  time_t lastUsed = 0;        // creation or last reuse, clockNow() seconds
};

class TqDnsProxy {
 public:
  static constexpr size_t kDatagramBufferSize = 65536 + 512;
  static constexpr int kPairTimeoutSeconds = 10;
  // Queries in flight at once. Each holds a socket; when full, the oldest pair makes room.
  static constexpr size_t kMaxPairs = 128;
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
  // The port actually bound, 0 when not started.
  uint16_t boundPort() const;
  size_t pairCount() const { return pairs.size(); }

 private:
  void handleQuery();
  void handleAnswer(int socket);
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
};
