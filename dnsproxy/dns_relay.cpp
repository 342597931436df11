/*
 * Forwards DNS datagrams between local clients and the upstream servers on one libevent loop.
 * start() opens the listening socket, whose event leads to handleQuery(). A query is answered on
 * the spot or sent from its client's pair, a socket and event that createPair() makes and
 * rememberQuery() fills with what is awaited. The pair's event leads to handleAnswer(), which
 * checks the sender, lets takeAnswer() settle one waiting query and replies through the listening
 * socket. The pairs list is shared by both paths without a lock, so start(), stop() and the
 * callbacks belong on the loop's thread.
 */
#include "dnsproxy/dns_relay.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "dnsproxy/dns_no_data.h"
#include "dnsproxy/dns_question.h"
#include "hostnet/udp/udp_batch.h"
#include "support/clock.h"
#include "support/logger.h"
#include "support/nonblocking.h"
#include "support/open_files.h"

namespace {

int udpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    return -1;
  }
  // Non-blocking, because a wake-up may come without a datagram to read, and a recvfrom that waits
  // would stall everything else on the event loop.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || !setNonBlocking(fd)) {
    close(fd);
    return -1;
  }
  // macOS sends no UDP datagram larger than the send buffer, 9,216 bytes unless raised.
  udpSizeBuffers(fd, DnsRelay::kSocketBufferBytes);
  return fd;
}

// Absolute difference of two times taken as 32-bit values.
int64_t secondsApart(time_t a, time_t b) {
  // The unsigned subtraction wraps, so the distance stays right across the 32-bit boundary: a = 5
  // and b = 0xFFFFFFFF give 6. The sign is dropped, so a clock set back by 10 seconds ages a pair
  // just as 10 elapsed seconds do.
  int64_t d = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)));
  return d < 0 ? -d : d;
}

}  // namespace

DnsRelay::DnsRelay() : DnsRelay(Options()) {}
DnsRelay::DnsRelay(const Options& relayOptions) : options(relayOptions) {}
// Frees libevent events, so the relay has to be destroyed before its event base is.
DnsRelay::~DnsRelay() { stop(); }

uint16_t DnsRelay::boundPort() const {
  if (listenFd < 0) {
    return 0;
  }
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  // Asks the socket, not the options: with listenPort 0 only the system knows which port it chose.
  if (getsockname(listenFd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return 0;
  }
  return ntohs(local.sin_port);
}

bool DnsRelay::start(struct event_base* base, const std::string& address, const std::vector<std::string>& upstreamList) {
  eventBase = base;
  // A running relay is not restarted in place; stop() has to come first.
  if (listenFd != -1 || listenEvent != nullptr) {
    logError(loggerDnsRelay, "dirty state");
    return false;
  }
  upstreams.clear();
  for (const std::string& entry : upstreamList) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(options.upstreamPort);
    // inet_addr cannot tell 255.255.255.255 from an error, and that address is no DNS server.
    in_addr_t value = inet_addr(entry.c_str());
    if (value == INADDR_NONE || entry.find('\0') != std::string::npos) {
      continue;
    }
    // A loopback or unspecified upstream is the host itself, where this relay (or a resolver that
    // the host now points at this relay) listens: every query would come back as a new client.
    uint32_t host = ntohl(value);
    if (!options.allowLoopbackUpstreams && (host == INADDR_ANY || (host >> 24) == 127)) {
      logInfo(loggerDnsRelay, "skip upstream %s: it would loop back to the relay", entry.c_str());
      continue;
    }
    server.sin_addr.s_addr = value;
    sockaddr_storage slot{};
    memcpy(&slot, &server, sizeof(server));
    upstreams.push_back(slot);
  }
  listenAddress = address;
  // Entries that do not parse or would loop back were skipped one by one; start() fails only when
  // none is left, before a socket is opened.
  if (upstreams.empty()) {
    return false;
  }
  if (base == nullptr) {
    logError(loggerDnsRelay, "no event base");
    return false;
  }

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(options.listenPort);
  if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
    logError(loggerDnsRelay, "bad listen address: %s", address.c_str());
    return false;
  }
  int fd = udpSocket();
  if (fd < 0) {
    logError(loggerDnsRelay, "socket failed: %s", strerror(errno));
    return false;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    logError(loggerDnsRelay, "bind %s:%u failed: %s", address.c_str(), static_cast<unsigned>(options.listenPort),
             strerror(errno));
    close(fd);
    listenFd = -1;
    return false;
  }
  struct event* ev = event_new(base, fd, EV_READ | EV_PERSIST, &DnsRelay::onListenReadable, this);
  if (ev == nullptr || event_add(ev, nullptr) != 0) {
    logError(loggerDnsRelay, "listen event failed");
    if (ev != nullptr) {
      event_free(ev);
    }
    close(fd);
    return false;
  }
  // The members are set only after every step succeeded, so a failed start leaves no listening
  // socket behind and start() can be called again.
  listenFd = fd;
  listenEvent = ev;
  return true;
}

// DnsPair has no destructor that releases its socket and event, so this must run before a pair is
// erased from the list. The event goes first: libevent must not keep watching a closed descriptor,
// whose number may be reused at once.
void DnsRelay::closePair(DnsPair& pair) {
  if (pair.event != nullptr) {
    event_free(pair.event);
    pair.event = nullptr;
  }
  if (pair.fd != -1) {
    close(pair.fd);
    pair.fd = -1;
  }
}

// Each step checks for or tolerates empty state, so calling this twice or after a failed start
// does no harm.
void DnsRelay::stop() {
  if (listenEvent != nullptr) {
    event_free(listenEvent);
    listenEvent = nullptr;
  }
  if (listenFd != -1) {
    close(listenFd);
    listenFd = -1;
  }
  for (DnsPair& pair : pairs) {
    closePair(pair);
  }
  listenAddress.clear();
  pairs.clear();
  upstreams.clear();
}

void DnsRelay::onListenReadable(int socket, short events, void* proxy) {
  static_cast<DnsRelay*>(proxy)->handleQuery();
}

void DnsRelay::onPairReadable(int socket, short events, void* proxy) {
  static_cast<DnsRelay*>(proxy)->handleAnswer(socket);
}

std::list<DnsPair>::iterator DnsRelay::createPair(const sockaddr_storage& from, socklen_t length) {
  // With 128 pairs open, one is closed before the new socket is made, so its descriptor is free
  // again for that socket. On equal times the strict comparison keeps the earlier list entry,
  // which was created first.
  if (pairs.size() >= kMaxPairs) {
    // Full: the pair waiting longest is the one its client has most likely given up on.
    auto oldest = pairs.begin();
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
      if (it->lastUsed < oldest->lastUsed) {
        oldest = it;
      }
    }
    logDebug(loggerDnsRelay, "clean: pair fd %d (%s)", oldest->fd, "full");
    closePair(*oldest);
    pairs.erase(oldest);
  }
  int fd = udpSocket();
  if (fd < 0) {
    dropQuery(strerror(errno));
    return pairs.end();
  }
  // The top descriptors are kept for the session's own connections (keep-alive above all).
  if (descriptorInReserve(fd)) {
    close(fd);
    dropQuery("descriptor reserve reached");
    return pairs.end();
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
    // Saved before close(), which may overwrite errno.
    int error = errno;
    close(fd);
    dropQuery(strerror(error));
    return pairs.end();
  }
  struct event* ev = event_new(eventBase, fd, EV_READ | EV_PERSIST, &DnsRelay::onPairReadable, this);
  if (ev == nullptr || event_add(ev, nullptr) != 0) {
    if (ev != nullptr) {
      event_free(ev);
    }
    close(fd);
    return pairs.end();
  }
  DnsPair pair;
  pair.fd = fd;
  pair.event = ev;
  // Relies on length being no larger than sockaddr_storage, which handleQuery() checks before it
  // calls this.
  memcpy(&pair.clientAddress, &from, length);
  pair.clientAddressLength = static_cast<int>(length);
  pair.created = clockNow();
  pair.lastUsed = pair.created;
  // From here on the list entry owns the descriptor and the event; the local copy releases nothing
  // when it goes out of scope.
  pairs.push_back(pair);
  logDebug(loggerDnsRelay, "create: pair fd %d", fd);
  return std::prev(pairs.end());
}

namespace {

bool messageId(const char* message, size_t length, uint16_t* id) {
  if (length < 2) {
    return false;
  }
  *id = static_cast<uint16_t>((static_cast<uint8_t>(message[0]) << 8) | static_cast<uint8_t>(message[1]));
  return true;
}

}  // namespace

// A retry is noted once although handleQuery() forwards it again, so the client gets one answer
// for both. Queries with the same id but different questions are noted separately.
void DnsRelay::rememberQuery(DnsPair& pair, const char* query, size_t length) {
  uint16_t id = 0;
  if (!messageId(query, length, &id)) {
    pair.pendingUnkeyed = true;
    return;
  }
  std::string question = dnsQuestionKey(reinterpret_cast<const uint8_t*>(query), length);
  for (const DnsPendingQuery& waiting : pair.pending) {
    if (waiting.id == id && waiting.question == question) {
      return;  // a retry of a query still in flight
    }
  }
  // New entries go to the back, so the front is the oldest: the 65th waiting query pushes out the
  // first.
  if (pair.pending.size() >= kMaxIdsPerPair) {
    logDebug(loggerDnsRelay, "give up: pair fd %d, id %04x", pair.fd, static_cast<unsigned>(pair.pending.front().id));
    pair.pending.erase(pair.pending.begin());
  }
  pair.pending.push_back(DnsPendingQuery{id, std::move(question)});
}

// Removing the matched entry is what makes the first answer win. With id 7 waiting for an A and
// then an AAAA question, an AAAA answer with id 7 removes only the second entry; a repeat from
// another server finds no match and is refused, unless a query without an id is still waiting.
bool DnsRelay::takeAnswer(DnsPair& pair, const char* answer, size_t length) {
  uint16_t id = 0;
  if (messageId(answer, length, &id)) {
    // An answer that carries no question (a server may leave it out of an error) goes to the
    // oldest query with its id.
    std::string question = dnsQuestionKey(reinterpret_cast<const uint8_t*>(answer), length);
    auto it = std::find_if(pair.pending.begin(), pair.pending.end(), [&](const DnsPendingQuery& waiting) {
      return waiting.id == id && (question.empty() || waiting.question.empty() || waiting.question == question);
    });
    if (it != pair.pending.end()) {
      pair.pending.erase(it);
      return true;
    }
  }
  if (pair.pendingUnkeyed) {
    pair.pendingUnkeyed = false;
    return true;
  }
  return false;
}

// Reads one datagram per call. The event is persistent and level-triggered, so the loop calls
// again while more are queued.
void DnsRelay::handleQuery() {
  char buffer[kDatagramBufferSize];
  sockaddr_storage from{};
  socklen_t fromLength = sizeof(from);
  ssize_t n = recvfrom(listenFd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  // Tried before a pair is looked up, so a query answered here costs no socket and no upstream
  // traffic.
  if (n > 0 && fromLength <= sizeof(from) && answeredHere(buffer, static_cast<size_t>(n), from, fromLength)) {
    expirePairs();
    return;
  }
  if (n > 0 && fromLength <= sizeof(from)) {
    auto pair = pairs.end();
    time_t now = clockNow();
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
      // Reuse is limited by created, not lastUsed, or a steadily asking client would keep one
      // source port forever. A pair made at second 100 still takes a query at 109; one at 110 gets
      // a new pair.
      if (it->clientAddressLength == static_cast<int>(fromLength) && memcmp(&it->clientAddress, &from, fromLength) == 0 &&
          secondsApart(now, it->created) < kPairReuseSeconds) {
        pair = it;
        break;
      }
    }
    if (pair != pairs.end()) {
      pair->lastUsed = now;
      logDebug(loggerDnsRelay, "reuse: pair fd %d", pair->fd);
    } else {
      pair = createPair(from, fromLength);
    }
    if (pair != pairs.end() && pair->fd != -1) {
      rememberQuery(*pair, buffer, static_cast<size_t>(n));
      // One unconnected socket serves all upstreams, which is why handleAnswer() has to check each
      // sender itself.
      for (const sockaddr_storage& server : upstreams) {
        sendto(pair->fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&server),
               sizeof(sockaddr_in));
      }
    }
  }
  expirePairs();
}

void DnsRelay::dropQuery(const char* why) {
  ++queriesDropped;
  if (queriesDropped == 1 || queriesDropped % 1024 == 0) {
    logWarn(loggerDnsRelay, "query dropped (%s), %llu so far", why, static_cast<unsigned long long>(queriesDropped));
  }
}

bool DnsRelay::answeredHere(const char* query, size_t length, const sockaddr_storage& from, socklen_t fromLength) {
  if (!aaaaNoData) {
    return false;
  }
  std::vector<uint8_t> answer = aaaaNoDataAnswer(reinterpret_cast<const uint8_t*>(query), length);
  if (answer.empty()) {
    return false;
  }
  logDebug(loggerDnsRelay, "AAAA answered with no data: IPv6 is blocked");
  // Sent from the listening socket, so the client sees the reply come from the address and port it
  // asked.
  sendto(listenFd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLength);
  return true;
}

// Runs only from handleQuery(), so after the last query unanswered pairs stay open until another
// datagram arrives. Age counts from lastUsed: a pair reused at second 109 is closed from 119 on.
void DnsRelay::expirePairs() {
  time_t now = clockNow();
  for (auto it = pairs.begin(); it != pairs.end();) {
    if (secondsApart(now, it->lastUsed) >= kPairTimeoutSeconds) {
      logDebug(loggerDnsRelay, "clean: pair fd %d (%s)", it->fd, "timeout");
      closePair(*it);
      it = pairs.erase(it);
    } else {
      ++it;
    }
  }
}

bool DnsRelay::fromUpstream(const sockaddr_storage& from, socklen_t length) const {
  if (length < sizeof(sockaddr_in) || from.ss_family != AF_INET) {
    return false;
  }
  const sockaddr_in& source = reinterpret_cast<const sockaddr_in&>(from);
  for (const sockaddr_storage& slot : upstreams) {
    const sockaddr_in& server = reinterpret_cast<const sockaddr_in&>(slot);
    // Both sides are in network order, so they compare without conversion. The port must match
    // too: another service on an upstream's host is a stranger.
    if (server.sin_addr.s_addr == source.sin_addr.s_addr && server.sin_port == source.sin_port) {
      return true;
    }
  }
  return false;
}

void DnsRelay::handleAnswer(int socket) {
  auto pair = pairs.begin();
  for (; pair != pairs.end(); ++pair) {
    if (pair->fd == socket) {
      break;
    }
  }
  if (pair == pairs.end()) {
    return;
  }
  logDebug(loggerDnsRelay, "readable: pair fd %d", socket);
  char buffer[kDatagramBufferSize];
  sockaddr_storage from{};
  socklen_t fromLength = sizeof(from);
  ssize_t n = recvfrom(socket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return;
  }
  // A stranger's datagram leaves the pair and its waiting queries untouched, so it cannot use up
  // the place of the real answer.
  if (n >= 0 && !fromUpstream(from, fromLength)) {
    // Anyone can send to the pair's port; only the servers we asked may answer the client.
    logDebug(loggerDnsRelay, "drop: pair fd %d, answer from a stranger", socket);
    return;
  }
  // On any other socket error the pair goes with all its waiting queries; a retry from the client
  // then gets a new one.
  if (n < 0) {
    closePair(*pair);
    pairs.erase(pair);
    return;
  }
  if (!takeAnswer(*pair, buffer, static_cast<size_t>(n))) {
    // Another server was faster for this query (or nobody asked it): the first answer stands.
    logDebug(loggerDnsRelay, "drop: pair fd %d, answer already given or not asked", socket);
    return;
  }
  if (n > 0) {
    sendto(listenFd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&pair->clientAddress),
           static_cast<socklen_t>(pair->clientAddressLength));
  }
  // Closing as soon as nothing is awaited frees the socket early; answers from slower servers then
  // find no pair. This may free the event whose callback is running, which libevent allows, but
  // pair must not be used afterwards.
  if (pair->pending.empty() && !pair->pendingUnkeyed) {
    closePair(*pair);
    pairs.erase(pair);
  }
}
