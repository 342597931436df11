/*
 * Answers tunnel clients over one UDP socket: an opening datagram, read with the RSA private key,
 * creates a session, and later datagrams carry control messages or IP packets under that session's
 * key. startUdpSide turns the options into a config and starts a single UdpPeer on the caller's
 * event base, which then drives it through three callbacks. onDatagram splits received batches and
 * hands each datagram to handleDatagram, which ends in handleControl or deliverToTun.
 * onTunReadable goes the other way, queuing tun packets for the latest session, while tick ends or
 * ages sessions once a second. Sessions, buffers and queues are shared without locks, so
 * everything has to run on the event loop's thread.
 */
#include "tools/peer/udp_peer.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostnet/tun/tun_device.h"
#include "support/clock.h"
#include "support/logger.h"
#include "support/strings.h"

namespace {

// Larger than the 65535 bytes a UDP length field can express, so a single datagram is not cut
// short.
constexpr size_t kReceiveSize = 66048;
// 32 entries per call and 4 calls per wake-up bound one socket wake-up to 128 entries, so a busy
// socket can not keep the tun device and the timer waiting.
constexpr int kBatchSize = 32;
constexpr int kReceiveCallsPerWake = 4;
// Coalesced receives hand over up to 64 datagrams per entry: a wake-up also ends after this many.
constexpr size_t kDatagramsPerWake = kBatchSize * kReceiveCallsPerWake;
constexpr int kTunReadsPerWake = 64;
// Checked between reads only: a wake-up that has 250 packets reads once more and may end above
// 256.
constexpr size_t kTunPacketsPerWake = 256;
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

void peerLog(const char* format, ...) NORVANE_PRINTF(1, 2);
void peerLog(const char* format, ...) {
  // Longer messages are cut to 1023 characters; vsnprintf still terminates them.
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  fprintf(stderr, "norvane-peer udp: %s\n", line);
}

// For log lines: IPv6 gets no brackets, so ::1 with port 5000 reads "::1:5000". A family other
// than the two handled gives "?:0".
std::string addressText(const struct sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(&address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    port = ntohs(in6->sin6_port);
  }
  return std::string(text) + ":" + std::to_string(port);
}

// Compares address and port field by field instead of the whole structure, so padding and the IPv6
// flow and scope fields do not matter. The port counts: the same host sending from another port is
// a different source.
bool sameAddress(const struct sockaddr_storage& a, socklen_t aLength, const struct sockaddr_storage& b,
                 socklen_t bLength) {
  if (aLength != bLength || a.ss_family != b.ss_family) {
    return false;
  }
  if (a.ss_family == AF_INET) {
    const auto* x = reinterpret_cast<const struct sockaddr_in*>(&a);
    const auto* y = reinterpret_cast<const struct sockaddr_in*>(&b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto* x = reinterpret_cast<const struct sockaddr_in6*>(&a);
    const auto* y = reinterpret_cast<const struct sockaddr_in6*>(&b);
    return x->sin6_port == y->sin6_port && memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(x->sin6_addr)) == 0;
  }
  return addressText(a) == addressText(b);
}

// An absent option succeeds and leaves out untouched, which keeps the config's default. The whole
// text must be a number: "90" is taken, "90s" fails because strtol stops at the "s", and an
// overflowing value comes back as LONG_MAX and fails the range check.
bool parseSeconds(const PeerOptions& options, const std::string& key, int& out, std::string& error) {
  if (!options.has(key)) {
    return true;
  }
  std::string value = options.get(key);
  char* end = nullptr;
  long seconds = strtol(value.c_str(), &end, 10);
  // The empty test is needed on its own: strtol on "" stops at the terminator and returns 0, which
  // would otherwise pass as a valid zero.
  if (value.empty() || *end != '\0' || seconds < 0 || seconds > 86400) {
    error = "--" + key + " wants a number of seconds from 0 to 86400";
    return false;
  }
  out = static_cast<int>(seconds);
  return true;
}

// libevent takes plain functions, so the peer travels as the context pointer given to event_new in
// start(). The events must therefore not outlive the peer.
void datagramCallback(evutil_socket_t, short, void* context) { static_cast<UdpPeer*>(context)->onDatagram(); }
void tunCallback(evutil_socket_t, short, void* context) { static_cast<UdpPeer*>(context)->onTunReadable(); }
void tickCallback(evutil_socket_t, short, void* context) { static_cast<UdpPeer*>(context)->tick(); }

}  // namespace

// String options that are absent keep the value already in config, whereas the port falls back to
// 0. On failure error holds the text to show, and config may be partly filled.
bool udpPeerConfigFromOptions(const PeerOptions& options, UdpPeerConfig& config, std::string& error) {
  config.listenAddress = options.get("listen", config.listenAddress);
  int port = options.getInt("udp-port", 0);
  if (port < 0 || port > 65535) {
    error = "--udp-port wants a port from 0 to 65535";
    return false;
  }
  // Port 0 lets the kernel pick one; start() reads the choice back into boundPort_. The range
  // check above is what makes the later cast to uint16_t lossless.
  config.port = port;
  config.keyPath = options.get("key", config.keyPath);
  config.readOptions(options);
  config.offFt = options.get("off-ft", config.offFt);
  config.offFm = options.get("off-fm", config.offFm);
  if (!parseSeconds(options, "off-after", config.offAfter, error) ||
      !parseSeconds(options, "silent-after", config.silentAfter, error)) {
    return false;
  }
  config.silent = options.has("silent");
  if (options.has("tun")) {
    std::string name = options.get("tun");
    // An empty value or "1" selects the name pattern; another value, such as "tun7", is used as
    // given.
    config.tunName = (name.empty() || name == "1") ? "norvpeer%d" : name;
  }
  config.netPktCommands = options.has("netpkt");
  config.verbose = options.has("verbose");
  if (config.keyPath.empty()) {
    error = "--key FILE (the server's RSA private key) is required";
    return false;
  }
  return true;
}

UdpPeer::UdpPeer(event_base* base, UdpPeerConfig config)
    : base_(base), config_(std::move(config)), generator_(millisecondSeed()) {}

// The event base is borrowed: stop() frees the events but not the base, so the peer has to be
// destroyed while the base still exists.
UdpPeer::~UdpPeer() { stop(); }

// Loads the key, opens and binds the socket, prepares the receive slots, then registers the events
// and, if configured, the tun device. Failures after the socket exists go through stop(), so a
// false return leaves no descriptor or event behind.
bool UdpPeer::start() {
  if (!privateKey_.loadPem(config_.keyPath)) {
    peerLog("can not load the private key from %s", config_.keyPath.c_str());
    return false;
  }
  struct sockaddr_storage address;
  memset(&address, 0, sizeof(address));
  socklen_t length;
  int family;
  if (config_.listenAddress.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(config_.port));
    if (inet_pton(AF_INET6, config_.listenAddress.c_str(), &in6->sin6_addr) != 1) {
      peerLog("bad listen address %s", config_.listenAddress.c_str());
      return false;
    }
    family = AF_INET6;
    length = sizeof(*in6);
  } else {
    auto* in = reinterpret_cast<struct sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(config_.port));
    if (inet_pton(AF_INET, config_.listenAddress.c_str(), &in->sin_addr) != 1) {
      peerLog("bad listen address %s", config_.listenAddress.c_str());
      return false;
    }
    family = AF_INET;
    length = sizeof(*in);
  }
  socketFd_ = socket(family, SOCK_DGRAM, 0);
  if (socketFd_ < 0) {
    peerLog("socket: %s", strerror(errno));
    return false;
  }
  // The receive loop reads until the socket is drained; on a blocking descriptor its last call
  // would hang the whole event loop.
  int flags = fcntl(socketFd_, F_GETFL, 0);
  if (flags < 0 || fcntl(socketFd_, F_SETFL, flags | O_NONBLOCK) != 0 ||
      fcntl(socketFd_, F_SETFD, FD_CLOEXEC) != 0) {
    peerLog("fcntl: %s", strerror(errno));
    stop();
    return false;
  }
  udpSizeBuffers(socketFd_, kSocketBufferBytes);
  if (bind(socketFd_, reinterpret_cast<struct sockaddr*>(&address), length) != 0) {
    peerLog("bind %s port %d: %s", config_.listenAddress.c_str(), config_.port, strerror(errno));
    stop();
    return false;
  }
  // Asks the kernel for the real port, since the configured one may have been 0.
  struct sockaddr_storage bound;
  socklen_t boundLength = sizeof(bound);
  getsockname(socketFd_, reinterpret_cast<struct sockaddr*>(&bound), &boundLength);
  boundPort_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<struct sockaddr_in6*>(&bound)->sin6_port)
                                           : ntohs(reinterpret_cast<struct sockaddr_in*>(&bound)->sin_port);
  // One block is divided into 32 fixed slots: slot 2, for example, starts at byte 132096. The
  // messages keep raw pointers into it, so receiveBuffer_ must not be resized while they are in
  // use.
  receiveBuffer_.assign(kReceiveSize * kBatchSize, 0);
  receiveMessages_.assign(kBatchSize, UdpMessage());
  for (int i = 0; i < kBatchSize; ++i) {
    receiveMessages_[i].data = receiveBuffer_.data() + kReceiveSize * static_cast<size_t>(i);
    receiveMessages_[i].capacity = kReceiveSize;
  }
  // NORVANE_UDP_OFFLOAD=0 keeps every datagram its own send and receive, as in the service.
  UdpOffload offload = udpEnableOffload(socketFd_);
  // Comes after the offload setup because the queue has to be told whether segmented sends are
  // available on this socket.
  packetQueue_.attach(socketFd_, offload.send);
  struct in_addr client;
  // Stays in network byte order, so it can be compared directly with the address bytes of a
  // packet. If cip is not a valid IPv4 address this is 0, and the packet filters in both
  // directions then reject everything.
  clientAddress_ = inet_pton(AF_INET, config_.cip.c_str(), &client) == 1 ? client.s_addr : 0;
  readEvent_ = event_new(base_, socketFd_, EV_READ | EV_PERSIST, datagramCallback, this);
  // No descriptor, only a timeout: with EV_PERSIST the timer rearms itself and tick() runs about
  // once a second.
  tickEvent_ = event_new(base_, -1, EV_PERSIST, tickCallback, this);
  struct timeval second = {1, 0};
  if (readEvent_ == nullptr || tickEvent_ == nullptr || event_add(readEvent_, nullptr) != 0 ||
      event_add(tickEvent_, &second) != 0) {
    peerLog("can not set up events");
    stop();
    return false;
  }
  // The tun device is optional. Without one, deliverToTun only keeps copies of what clients send.
  if (!config_.tunName.empty()) {
    char name[kTunNameSize];
    tunFd_ = openTunNamed(config_.tunName.c_str(), name);
    if (tunFd_ < 0) {
      fprintf(stderr, "\n");
      peerLog("can not open tun device %s", config_.tunName.c_str());
      stop();
      return false;
    }
    // onTunReadable reads repeatedly until nothing is left, which needs a descriptor that does not
    // block.
    fcntl(tunFd_, F_SETFL, fcntl(tunFd_, F_GETFL, 0) | O_NONBLOCK);
    tunEvent_ = event_new(base_, tunFd_, EV_READ | EV_PERSIST, tunCallback, this);
    if (tunEvent_ == nullptr || event_add(tunEvent_, nullptr) != 0) {
      peerLog("can not watch the tun device");
      stop();
      return false;
    }
    peerLog("tun device %s", name);
  }
  peerLog("listening on %s port %u (udp offload: send %s, receive %s)", config_.listenAddress.c_str(), boundPort_,
          offload.send ? "on" : "off", offload.receive ? "on" : "off");
  return true;
}

// Works after a partial start and may run twice, because each pointer or descriptor is reset once
// released. Events go first: libevent must stop watching a descriptor before it is closed and its
// number can be reused. Tun packets still waiting are discarded, not written.
void UdpPeer::stop() {
  for (event** e : {&readEvent_, &tunEvent_, &tickEvent_}) {
    if (*e != nullptr) {
      event_free(*e);
      *e = nullptr;
    }
  }
  packetQueue_.detach();
  if (socketFd_ >= 0) {
    close(socketFd_);
    socketFd_ = -1;
  }
  tunWrites_.discard();
  if (tunFd_ >= 0) {
    close(tunFd_);
    tunFd_ = -1;
  }
  sessions_.clear();
}

// Null for an unknown id. The map keeps ownership: the pointer survives insertions but not the
// session's removal by tick() or stop().
UdpPeer::Session* UdpPeer::findSession(const std::string& id) {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.get();
}

// Looks the id up afresh instead of caching a pointer, so a session that has been dropped yields
// null.
UdpPeer::Session* UdpPeer::latestSession() { return findSession(latestSessionId_); }

// Eight random bytes in hex. When the secure source fails, generator_ supplies the bytes, so an id
// is produced either way.
std::string UdpPeer::newSessionId() {
  SecureRandom random;
  uint8_t bytes[8];
  if (random.create() != 0 || random.fill(bytes, sizeof(bytes)) != 0) {
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator_.next());
  }
  return hexEncode(bytes, sizeof(bytes));
}

void UdpPeer::sendRaw(const Session& session, const std::vector<uint8_t>& datagram) {
  if (socketFd_ < 0) {
    return;
  }
  // The result is not checked: if the socket can not take the datagram at once, it is lost like
  // any other UDP datagram.
  sendto(socketFd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const struct sockaddr*>(&session.address),
         session.addressLength);
}

// Goes straight to the socket, not through packetQueue_. sendBuffer_ is overwritten by each
// message built here or in sendPacket, so its content is only good until the next one.
void UdpPeer::sendControl(Session& session, const MessageMap& message) {
  buildControlDatagram(message, session.generator, session.id, session.keys.encryptContext, sendBuffer_);
  sendRaw(session, sendBuffer_);
}

// Outside a batch the packet is encrypted and sent immediately. Inside one it is appended to the
// queue's buffer and committed, and goes out when commit asks for a flush or the batch ends.
void UdpPeer::sendPacket(Session& session, const uint8_t* packet, size_t length, bool asCommand) {
  ++counters_.packetsOut;
  if (!batching_ || socketFd_ < 0) {
    buildPacketDatagram(packet, length, asCommand, session.generator, session.id, session.keys.encryptContext,
                        sendBuffer_);
    sendRaw(session, sendBuffer_);
    return;
  }
  if (asCommand) {
    buildPacketDatagram(packet, length, asCommand, session.generator, session.id, session.keys.encryptContext,
                        sendBuffer_);
    // Command datagrams are already encrypted here, so they are copied in whole and committed
    // below without a sealing step.
    packetQueue_.buffer().insert(packetQueue_.buffer().end(), sendBuffer_.begin(), sendBuffer_.end());
  } else {
    // The payload is encrypted with the rest of the batch, just before the batch is sent.
    PlainPayload plain = appendPlainDatagram(packet, length, session.generator, session.id, packetQueue_.buffer());
    // Sealing happens later through the pointer to this session's encryptContext, so the session
    // must stay alive until the flush. It does, because onTunReadable ends its batch before
    // returning and tick() can not run in between.
    if (packetQueue_.commit(session.address, session.addressLength, sealPayloads, &session.keys.encryptContext,
                            plain.offset, plain.length)) {
      flushPackets();
    }
    return;
  }
  if (packetQueue_.commit(session.address, session.addressLength)) {
    flushPackets();
  }
}

// Sends whatever is left, so a partly filled batch does not wait for the next tun wake-up.
void UdpPeer::endPacketBatch() {
  batching_ = false;
  flushPackets();
}

void UdpPeer::flushPackets() {
  size_t count = packetQueue_.pending();
  if (count == 0 || socketFd_ < 0) {
    return;
  }
  packetQueue_.flush();
  // Read after the flush, since sending is what brings a refusal to light; the value is an errno.
  int refusal = packetQueue_.takeRefusal();
  if (refusal != 0) {
    peerLog("udp segmentation offload refused (%s): datagrams go one by one from now on", strerror(refusal));
  }
}

// Handles a bounded number of datagrams per wake-up. With 32 entries of 4 segments each, the first
// call already reaches 128 and the loop ends; the persistent event fires again for the rest. The
// repeated socketFd_ checks end the work if handling a datagram stops the peer.
void UdpPeer::onDatagram() {
  // While this is set, deliverToTun leaves its writes queued, and the flush at the end covers the
  // whole wake-up.
  receiving_ = true;
  size_t handled = 0;
  for (int call = 0; call < kReceiveCallsPerWake && handled < kDatagramsPerWake && socketFd_ >= 0; ++call) {
    int n = udpReceiveBatch(socketFd_, receiveMessages_.data(), kBatchSize);
    if (n <= 0) {
      break;  // drained (EAGAIN) or a transient error: the next readiness report tries again
    }
    for (int i = 0; i < n && socketFd_ >= 0; ++i) {
      UdpMessage& m = receiveMessages_[static_cast<size_t>(i)];
      // One datagram, or a coalesced run of them, taken apart again.
      if (m.segmentSize > 0) {
        ++counters_.coalescedReceives;
      }
      size_t segments = udpSegmentCount(m);
      handled += segments;
      size_t offset = 0;
      for (size_t k = 0; k < segments && socketFd_ >= 0; ++k) {
        size_t length = udpSegmentLength(m, k);
        handleDatagram(m.data + offset, length, m.address, m.addressLength);
        // Segments lie back to back in the entry's buffer, so each starts where the previous one
        // ended.
        offset += length;
      }
    }
    // A short batch means the socket had no more to give, which saves a call that would only
    // report that.
    if (n < kBatchSize) {
      break;
    }
  }
  receiving_ = false;
  tunWrites_.flush();
}

// Tries the datagram as an opening first. Ok and Bad settle it; any other result means it is not
// an opening, and it is read as session traffic with a session id in its header.
void UdpPeer::handleDatagram(uint8_t* data, size_t length, const struct sockaddr_storage& source,
                             socklen_t sourceLength) {
  if (config_.silent) {
    ++counters_.dropped;
    return;
  }
  OpenedObscurePacket opened;
  ObscureResult obscure = openObscurePacket(data, length, privateKey_, opened);
  if (obscure == ObscureResult::Ok) {
    handleOpening(opened, source, sourceLength);
    return;
  }
  if (obscure == ObscureResult::Bad) {
    peerLog("unusable opening datagram from %s dropped", addressText(source).c_str());
    ++counters_.dropped;
    return;
  }
  std::string sessionId;
  size_t offset = 0;
  if (!readClientDatagramHeader(data, length, sessionId, offset)) {
    ++counters_.dropped;
    return;
  }
  Session* session = findSession(sessionId);
  // A session is tied to the address and port that opened it. A client whose source port changes
  // is dropped here until it sends a new opening, which gives it another session.
  if (session == nullptr || !sameAddress(session->address, session->addressLength, source, sourceLength)) {
    if (config_.verbose) {
      peerLog("datagram for unknown session or from another address dropped (%s)", addressText(source).c_str());
    }
    ++counters_.dropped;
    return;
  }
  // Comes before lastSeen is updated, so traffic to a silent session does not keep it from going
  // idle.
  if (session->silent) {
    ++counters_.dropped;
    return;
  }
  session->lastSeen = clockNow();
  OpenedPayload payload = openPayload(data + offset, length - offset, session->keys.decryptContext);
  if (config_.verbose) {
    peerLog("session %s: datagram of %zu bytes, payload kind %d", session->id.c_str(), length,
            static_cast<int>(payload.kind));
  }
  switch (payload.kind) {
    case PayloadKind::Ctrl:
      handleControl(*session, decodeControlBody(payload.body, payload.bodyLength));
      break;
    case PayloadKind::Raw:
    case PayloadKind::NetPkt:
      // Counted before the filter in deliverToTun, so a packet rejected there appears in both
      // packetsIn and dropped.
      ++counters_.packetsIn;
      deliverToTun(payload.body, payload.bodyLength);
      break;
    case PayloadKind::Ignored:
      ++counters_.dropped;
      break;
  }
}

void UdpPeer::handleOpening(const OpenedObscurePacket& opened, const struct sockaddr_storage& source,
                            socklen_t length) {
  auto command = opened.message.find("c");
  if (command == opened.message.end() || command->second != "obs") {
    peerLog("opening datagram without \"obs\" from %s dropped", addressText(source).c_str());
    ++counters_.dropped;
    return;
  }
  ++counters_.openings;
  // Both opening datagrams of a client (and its retries) carry the same session key: they get
  // the same session, so every "ob" names the same identifier.
  Session* session = nullptr;
  // The map is keyed by session id, which an opening does not carry, hence the walk over all
  // entries comparing key and source.
  for (auto& entry : sessions_) {
    if (entry.second->sessionKey == opened.sessionKey &&
        sameAddress(entry.second->address, entry.second->addressLength, source, length)) {
      session = entry.second.get();
      break;
    }
  }
  if (session == nullptr) {
    // Checked only after the search, so a full table still answers retries from clients that
    // already have a session.
    if (sessions_.size() >= config_.maxSessions) {
      peerLog("session table full, opening from %s dropped", addressText(source).c_str());
      ++counters_.dropped;
      return;
    }
    auto created = std::make_unique<Session>();
    created->id = newSessionId();
    created->address = source;
    created->addressLength = length;
    created->sessionKey = opened.sessionKey;
    // The session is not in the map yet, so returning here frees it and leaves nothing to undo.
    if (!created->keys.setKey(opened.sessionKey)) {
      ++counters_.dropped;
      return;
    }
    // Mixing in a draw from generator_ keeps sessions created in the same millisecond from sharing
    // a seed merely because the clock reads the same.
    created->generator.seed(millisecondSeed() ^ generator_.next());
    created->lastSeen = clockNow();
    session = created.get();
    // std::move is only a cast, so created->id is still readable for the index. The session itself
    // does not move, which keeps the pointer taken above valid.
    sessions_[created->id] = std::move(created);
    // Tun traffic is now aimed at this session, but onTunReadable skips the packets until its "au"
    // is accepted.
    latestSessionId_ = session->id;
    peerLog("session %s opened from %s", session->id.c_str(), addressText(source).c_str());
  }
  session->lastSeen = clockNow();
  if (session->silent) {
    return;
  }
  sendControl(*session, MessageMap{{"c", "ob"}, {"sid", session->id}});
}

// A message without "c" gives an empty command, which matches no branch; unknown commands are
// ignored the same way.
void UdpPeer::handleControl(Session& session, const MessageMap& message) {
  auto found = message.find("c");
  std::string command = found == message.end() ? "" : found->second;
  if (command == "au") {
    ++counters_.authRequests;
    auto user = message.find("u");
    // With failFt set each "au" gets the refusal, and the session's authenticated state is left as
    // it was.
    if (!config_.failFt.empty()) {
      peerLog("session %s: \"au\" from %s refused with %s", session.id.c_str(),
              user == message.end() ? "" : user->second.c_str(), config_.failFt.c_str());
      sendControl(session, config_.answer(session.id));
      return;
    }
    MessageMap answer = config_.answer(session.id);
    if (!session.authenticated) {
      session.authenticated = true;
      // Set only on the change to authenticated, so a repeated "au" does not postpone the offAfter
      // and silentAfter deadlines in tick(). After an "off" from the client, the next accepted
      // "au" starts the time anew.
      session.authTime = clockNow();
      peerLog("session %s: \"au\" from %s accepted", session.id.c_str(),
              user == message.end() ? "" : user->second.c_str());
    }
    latestSessionId_ = session.id;
    sendControl(session, answer);
  } else if (command == "ping") {
    ++counters_.pings;
    sendControl(session, MessageMap{{"c", "pong"}});
  } else if (command == "pong") {
    ++counters_.pongs;
  } else if (command == "con") {
    ++counters_.cons;
    session.connected = true;
    peerLog("session %s: \"con\"", session.id.c_str());
  } else if (command == "off") {
    ++counters_.offsReceived;
    if (session.authenticated) {
      peerLog("session %s: \"off\" from the client", session.id.c_str());
    }
    session.authenticated = false;
    session.connected = false;
  }
}

// Takes a decrypted packet from a client. The filter needs at least 20 bytes, the shortest IPv4
// header, and compares the source address in bytes 12 to 15 with clientAddress_.
void UdpPeer::deliverToTun(const uint8_t* packet, size_t length) {
  if (tunFd_ < 0) {
    // Copied before the filter, so lastPacket_ also holds a packet that is then dropped. The
    // recorded list stops growing at 4096 packets.
    lastPacket_.assign(packet, packet + length);
    if (config_.recordPackets && recordedPackets_.size() < 4096) {
      recordedPackets_.emplace_back(packet, packet + length);
    }
  }
  // Only the client's own IPv4 packets enter the server's network: no spoofed sources.
  if (length < 20 || (packet[0] >> 4) != 4 || clientAddress_ == 0 || memcmp(packet + 12, &clientAddress_, 4) != 0) {
    ++counters_.dropped;
    return;
  }
  if (tunFd_ >= 0) {
    tunWrites_.write(tunFd_, packet, length);
    // Outside onDatagram no later flush is coming, so the packet is written out now.
    if (!receiving_) {
      tunWrites_.flush();
    }
  }
}

// Sends tun packets to the latest session as one batch. Packets that are not IPv4, or whose
// destination in bytes 16 to 19 is not clientAddress_, are skipped without being counted; so are
// all packets while that session is missing, silent or not authenticated.
void UdpPeer::onTunReadable() {
  if (!tunBatch_) {
    tunBatch_ = std::make_unique<TunReadBatch>();
  }
  TunReadBatch& batch = *tunBatch_;
  beginPacketBatch();
  size_t packets = 0;
  for (int i = 0; i < kTunReadsPerWake && packets < kTunPacketsPerWake && tunFd_ >= 0; ++i) {
    ssize_t n = readTunPackets(tunFd_, batch);
    if (n <= 0) {
      break;
    }
    // The read consumed a frame but yielded no packet. Going on to the next is right, since more
    // may be waiting, and the failed read still counts towards the 64.
    if (batch.count() == 0) {
      peerLog("tun frame dropped (%s)", offloadResultText(batch.lastDrop()));
      continue;
    }
    packets += batch.count();
    for (size_t k = 0; k < batch.count(); ++k) {
      const uint8_t* packet = batch.packet(k);
      size_t length = batch.length(k);
      if (length < 20 || (packet[0] >> 4) != 4) {
        continue;
      }
      Session* session = latestSession();
      if (session == nullptr || !session->authenticated || session->silent || clientAddress_ == 0 ||
          memcmp(packet + 16, &clientAddress_, 4) != 0) {
        continue;
      }
      if (config_.verbose) {
        peerLog("session %s: %zu bytes from the tun device", session->id.c_str(), length);
      }
      sendPacket(*session, packet, length, config_.netPktCommands);
    }
  }
  // The loop is left only by its condition or a break, so this runs each time and the queued
  // packets do not stay behind.
  endPacketBatch();
}

// Applies the timed "off", the timed silence and the idle limit to each session. Negative offAfter
// or silentAfter values disable their step, and offSent limits the "off" to one per session.
void UdpPeer::tick() {
  time_t now = clockNow();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session& session = *it->second;
    if (session.authenticated && !session.silent && config_.offAfter >= 0 && !session.offSent &&
        now - session.authTime >= config_.offAfter) {
      peerLog("session %s: sending \"off\" %s", session.id.c_str(), config_.offFt.c_str());
      sendControl(session, MessageMap{{"c", "off"}, {"ft", config_.offFt}, {"fm", config_.offFm}});
      session.offSent = true;
      ++counters_.offsSent;
    }
    // Follows the "off" step on purpose of order: with both set to 10 and authTime 100, the tick
    // at 110 sends "off" and then silences the session. Reversed, the "off" would not go out.
    if (session.authenticated && !session.silent && config_.silentAfter >= 0 &&
        now - session.authTime >= config_.silentAfter) {
      peerLog("session %s: going silent", session.id.c_str());
      session.silent = true;
    }
    // The limit itself is still allowed: with idleSeconds 60, a session goes at 61 seconds of
    // quiet.
    if (now - session.lastSeen > config_.idleSeconds) {
      peerLog("session %s: idle, dropped", session.id.c_str());
      // Must precede the erase, which destroys the key that it->first refers to. erase returns the
      // next entry, so the continue skips the increment.
      if (latestSessionId_ == it->first) latestSessionId_.clear();
      it = sessions_.erase(it);
      continue;
    }
    ++it;
  }
}

namespace {
// Owns the one running peer. The event callbacks hold a raw pointer to it, so it has to stay here
// while the loop runs.
std::unique_ptr<UdpPeer> udpSide;
}

bool startUdpSide(event_base* base, const PeerOptions& options) {
  UdpPeerConfig config;
  std::string error;
  if (!udpPeerConfigFromOptions(options, config, error)) {
    peerLog("%s", error.c_str());
    return false;
  }
  udpSide = std::make_unique<UdpPeer>(base, config);
  if (!udpSide->start()) {
    // Drops the failed peer, so udpSide is set only while a peer is running.
    udpSide.reset();
    return false;
  }
  return true;
}

// Destroying the peer frees its events, so call this before the event base is freed. Without a
// running peer it does nothing.
void stopUdpSide() { udpSide.reset(); }
