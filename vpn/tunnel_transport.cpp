/*
 * Carries a tunnel session over one non-blocking UDP socket driven by the event loop. A session
 * starts with opening datagrams, moves to authentication on "ob", and hands "aur" to the host; the
 * timer repeats unanswered steps and later watches for silence. Packets from the device are framed
 * into a send queue and leave in batches, while received datagrams are checked for their source,
 * decrypted in place and either handled as control messages or collected for the device. Session
 * state, keys and timestamps live in the host, and the socket must be cleaned up before another
 * start.
 */
#include "vpn/tunnel_transport.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/transport.h"
#include "hostnet/tun/tun_device.h"
#include "protocol/crypto.h"
#include "protocol/datagram.h"
#include "support/clock.h"
#include "support/logger.h"

namespace {

constexpr time_t kObscureRetrySeconds = 2;
constexpr time_t kAuthRetrySeconds = 5;
constexpr time_t kConnectTimeoutSeconds = 10;
constexpr size_t kObscureReserve = 2000;
constexpr int kOffSpacingMs = 50;

// libevent hands back the pointer given to event_new, so the transport must outlive readEvent;
// implClean frees the event.
void datagramCallback(evutil_socket_t, short, void* context) { static_cast<TunnelTransport*>(context)->onDatagram(); }

// Gives the distance whichever time is later: 100 and 130 give 30 in both orders, so a clock that
// steps back cannot produce a negative age.
time_t absDiff(time_t a, time_t b) { return a >= b ? a - b : b - a; }

}  // namespace

TunnelTransport::TunnelTransport(TransportHost& owner) : Transport(owner), packetRandom(millisecondSeed()) {
  memset(&serverSockaddr, 0, sizeof(serverSockaddr));
}

TunnelTransport::~TunnelTransport() {
  // implClean has normally run; a transport dropped without it must not leak its socket.
  if (readEvent != nullptr || socketFd != -1) {
    implClean();
  }
}

// Resolves nothing: the server address must be numeric. Each failure reports through host.stop and
// returns false, and the members stay unset until the socket is being watched.
bool TunnelTransport::startTransport() {
  if (socketFd != -1 || readEvent != nullptr) {
    host.stop("internal", "dirty state");
    return false;
  }
  // The control thread may store a new address while a session starts.
  std::string text = host.serverNat64Prefix + host.serverAddressSnapshot();
  memset(&serverSockaddr, 0, sizeof(serverSockaddr));
  int family;
  // A colon decides for IPv6. A NAT64 prefix placed before a dotted IPv4 address therefore takes
  // this branch, and inet_pton accepts the dotted form for the last 32 bits.
  if (text.find(':') != std::string::npos) {
    auto* address = reinterpret_cast<struct sockaddr_in6*>(&serverSockaddr);
    family = AF_INET6;
    serverSockaddrLength = sizeof(struct sockaddr_in6);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(static_cast<uint16_t>(host.serverPort));
    if (inet_pton(AF_INET6, text.c_str(), &address->sin6_addr) != 1) {
      // An unparsable address is not reported here: AF_UNSPEC makes the socket call below fail,
      // which ends the session with the "net" reason.
      address->sin6_family = AF_UNSPEC;
      family = AF_UNSPEC;
    }
  } else {
    auto* address = reinterpret_cast<struct sockaddr_in*>(&serverSockaddr);
    family = AF_INET;
    serverSockaddrLength = sizeof(struct sockaddr_in);
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(host.serverPort));
    if (inet_pton(AF_INET, text.c_str(), &address->sin_addr) != 1) {
      address->sin_family = AF_UNSPEC;
      family = AF_UNSPEC;
    }
  }
  int fd = socket(family, SOCK_DGRAM, 0);
  if (fd < 0) {
    host.stop("net", "failed to connect to server");
    return false;
  }
  int flags = fcntl(fd, F_GETFL, 0);
  // A read with nothing waiting must return EAGAIN rather than hold up the event loop.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  udpSizeBuffers(fd, kSocketBufferBytes);
  readEvent = event_new(host.eventBase, fd, EV_READ | EV_PERSIST, datagramCallback, this);
  if (readEvent == nullptr || event_add(readEvent, nullptr) != 0) {
    if (readEvent != nullptr) {
      event_free(readEvent);
      readEvent = nullptr;
    }
    close(fd);
    host.stop("internal", "can not watch the server socket");
    return false;
  }
  // Stored only once the event is armed; until then the failure paths close the local descriptor
  // themselves.
  socketFd = fd;
  // Runs of equal datagrams in one send, coalesced runs on receive, where the system offers it.
  UdpOffload offload = udpEnableOffload(fd);
  packetQueue.attach(fd, offload.send);
  logDebug(loggerTunnel, "udp offload: send %s, receive %s", offload.send ? "on" : "off",
           offload.receive ? "on" : "off");
  // One flat block is cut into kBatchSize slices, slice i starting at i * kReceiveBufferSize. The
  // messages point into it, so it must not be resized without setting them again. A later start
  // finds the size right and reuses it.
  if (receiveBuffer.size() != kReceiveBufferSize * kBatchSize) {
    receiveBuffer.assign(kReceiveBufferSize * kBatchSize, 0);
    receiveMessages.assign(kBatchSize, UdpMessage());
    for (int i = 0; i < kBatchSize; ++i) {
      receiveMessages[i].data = receiveBuffer.data() + kReceiveBufferSize * static_cast<size_t>(i);
      receiveMessages[i].capacity = kReceiveBufferSize;
    }
  }
  // Must come before the opening is sent, since handleControl accepts "ob" only in StateUpgrading.
  host.switchState(StateUpgrading);
  emitObscurePacket();
  return true;
}

// Best effort: without a socket the datagram is dropped, and a failed send is neither reported nor
// counted. The retries in onTimer cover lost openings and auth requests.
void TunnelTransport::sendDatagram(const std::vector<uint8_t>& datagram) {
  if (socketFd == -1) {
    return;
  }
  ssize_t sent = sendto(socketFd, datagram.data(), datagram.size(), 0,
                        reinterpret_cast<const struct sockaddr*>(&serverSockaddr), serverSockaddrLength);
  if (sent > 0) {
    host.addTxBytes(datagram.size());
  }
}

void TunnelTransport::emitObscurePacket() {
  // Two openings go out, each with its own random key and mask, so losing one datagram does not
  // cost a retry interval. If both are answered, the second "ob" is ignored because the first has
  // already moved the state on.
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> key(kCipherKeySize);
    std::vector<uint8_t> mask(kCipherKeySize);
    for (size_t j = 0; j < kCipherKeySize; ++j) {
      key[j] = static_cast<uint8_t>(host.randomGenerator.next());
      mask[j] = static_cast<uint8_t>(host.randomGenerator.next());
    }
    std::vector<uint8_t> datagram;
    datagram.reserve(kObscureReserve);
    MessageMap message;
    message["c"] = "obs";
    message["pv"] = std::to_string(host.protocolVersion);
    buffer_obscure_packet(host.randomGenerator, datagram, key, mask, host.keyBlock, *host.encryptContext,
                          message);
    sendDatagram(datagram);
  }
}

// Encodes the message, wraps it as a Ctrl command and frames it with the current session id into
// controlDatagram, a buffer reused between calls. It bypasses packetQueue, so control messages do
// not wait for a batch to end.
void TunnelTransport::sendControl(const MessageMap& message) {
  std::string text = encodeMessageMap(message, host.randomGenerator, -1);
  auto command = message.find("c");
  // For an auth request only the user is logged, which keeps the rest of the message out of the
  // log.
  if (command != message.end() && command->second == "au") {
    auto user = message.find("u");
    logDebug(loggerTunnel, "send CommandCode_Ctrl auth %s ... ", user == message.end() ? "" : user->second.c_str());
  } else {
    logDebug(loggerTunnel, "send CommandCode_Ctrl all:\n%s", text.c_str());
  }
  std::vector<uint8_t> payload = buildCommandPayload(CommandCode_Ctrl, text);
  buildDatagram(payload.data(), payload.size(), host.randomGenerator, host.sessionId, *host.encryptContext,
                controlDatagram);
  sendDatagram(controlDatagram);
}

void TunnelTransport::emitClientAuth() { sendControl(host.buildAuthRequest()); }

void TunnelTransport::onAuthenticated() { sendControl(MessageMap{{"c", "con"}}); }

// Takes one IP packet read from the device and drops what does not belong in the tunnel: anything
// but IPv4, a source other than the client's tunnel address, or the server itself as destination.
// In the IPv4 header the source is bytes 12 to 15 and the destination bytes 16 to 19, hence the
// limits of 16 and 20.
void TunnelTransport::devInput(const uint8_t* packet, size_t length) {
  if (length < 16) {
    return;
  }
  if ((packet[0] >> 4) != 4) {
    return;
  }
  if (length < 20) {
    return;  // no room for the destination address
  }
  uint32_t source;
  uint32_t destination;
  memcpy(&source, packet + 12, 4);
  memcpy(&destination, packet + 16, 4);
  if (source != host.clientTunnelIp4) {
    return;
  }
  if (destination == host.serverIp4) {
    return;
  }
  if (socketFd == -1) {
    return;
  }
  // The payload is encrypted with the rest of the batch, just before the batch is sent.
  PlainPayload plain = appendPlainDatagram(packet, length, packetRandom, host.sessionId, packetQueue.buffer());
  bool full = packetQueue.commit(serverSockaddr, serverSockaddrLength, sealPayloads, host.encryptContext.get(),
                                 plain.offset, plain.length);
  // Outside a batch each packet leaves at once. Inside one it waits for devBatchEnd, unless the
  // queue reports that it is full.
  if (!batching || full) {
    flushPackets();
  }
}

void TunnelTransport::flushPackets() {
  if (packetQueue.pending() == 0 || socketFd == -1) {
    return;
  }
  // The counter follows what went out.
  size_t bytes = packetQueue.flush();
  int refusal = packetQueue.takeRefusal();
  if (refusal != 0) {
    logWarn(loggerTunnel, "udp segmentation offload refused (%s): datagrams go one by one from now on",
            strerror(refusal));
  }
  if (bytes > 0) {
    host.addTxBytes(bytes);
  }
}

// From here devInput only queues, so each begin needs its devBatchEnd; otherwise packets wait
// until the queue fills.
void TunnelTransport::devBatchBegin() { batching = true; }

void TunnelTransport::devBatchEnd() {
  batching = false;
  flushPackets();
}

// The socket is not connected, so the kernel delivers datagrams from any sender. Family, port and
// address must all match the server, and the reported length must cover the whole structure.
bool TunnelTransport::fromServer(const struct sockaddr_storage& source, socklen_t length) const {
  if (source.ss_family != serverSockaddr.ss_family) {
    return false;
  }
  if (source.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const struct sockaddr_in*>(&source);
    const auto* b = reinterpret_cast<const struct sockaddr_in*>(&serverSockaddr);
    return length >= sizeof(*a) && a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (source.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const struct sockaddr_in6*>(&source);
    const auto* b = reinterpret_cast<const struct sockaddr_in6*>(&serverSockaddr);
    return length >= sizeof(*a) && a->sin6_port == b->sin6_port &&
           memcmp(&a->sin6_addr, &b->sin6_addr, sizeof(a->sin6_addr)) == 0;
  }
  return false;
}

// Drains the socket in batches within a limit per wake-up, so other events get their turn. The
// read event is persistent and level-triggered, so whatever is left wakes the loop again. While
// receiving is set, writeToDevice only collects packets; the flush at the end writes them
// together.
void TunnelTransport::onDatagram() {
  receiving = true;
  // Coalesced receives hand over up to 64 datagrams per entry: the wake-up also ends once as
  // many datagrams as plain receives would bring have been handled.
  size_t handled = 0;
  for (int call = 0; call < kReceiveCallsPerWake && handled < kDatagramsPerWake; ++call) {
    if (socketFd == -1 || receiveMessages.empty()) {
      break;
    }
    int n = udpReceiveBatch(socketFd, receiveMessages.data(), kBatchSize);
    if (n < 0) {
      // A readiness report with nothing to read is not a failure of the socket.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // Written before the stop, because implClean discards packets still queued for the device.
        deviceWrites.flush();
        host.stop("net", "read failed");
      }
      break;
    }
    bool ended = false;
    for (int i = 0; i < n && !ended; ++i) {
      UdpMessage& message = receiveMessages[static_cast<size_t>(i)];
      if (!fromServer(message.address, message.addressLength)) {
        continue;
      }
      // One datagram, or a coalesced run of them, taken apart again.
      size_t segments = udpSegmentCount(message);
      handled += segments;
      if (segments > 1) {
        ++coalescedReceives_;
      }
      size_t offset = 0;
      // Segments lie back to back: 3000 bytes received in segments of 1200 are handled as 1200,
      // 1200 and 600 bytes at offsets 0, 1200 and 2400.
      for (size_t k = 0; k < segments && !ended; ++k) {
        size_t length = udpSegmentLength(message, k);
        receiveDatagram(message.data + offset, length);
        offset += length;
        // The session ended ("off"): what followed it is not for this session.
        ended = host.getState() == StateStopped || socketFd == -1;
      }
    }
    // A batch that is not full means the socket had no more to give; a full one may have left
    // datagrams behind, so the loop reads again.
    if (ended || n < kBatchSize) {
      break;  // drained
    }
  }
  receiving = false;
  deviceWrites.flush();
}

// Decrypts the payload in place, overwriting the receive buffer, and then sorts it by kind.
// Datagrams without a usable header are dropped before they touch any counter.
void TunnelTransport::receiveDatagram(uint8_t* datagram, size_t length) {
  if (length < 2) {
    return;
  }
  std::optional<size_t> offset = parseDatagramHeader(datagram, length);
  if (!offset) {
    return;
  }
  uint8_t* payload = datagram + *offset;
  size_t n = length - *offset;
  decryptPayload(payload, n, *host.decryptContext);
  host.addRxBytes(n);
  // Refreshed before the kind is known, so tunnelled packets and even ignored payloads keep the
  // session alive, not just "pong".
  host.lastRecvTime = clockNow();
  switch (classifyPayload(payload, n)) {
    case PayloadKind::Ctrl:
      handleControl(payload + kCommandHeaderSize, n - kCommandHeaderSize);
      break;
    case PayloadKind::NetPkt:
      logDebug(loggerTunnel, "recv CommandCode_NetPkt: size=%d", static_cast<int>(n - kCommandMarkerSize));
      writeToDevice(payload + kCommandHeaderSize, n - kCommandHeaderSize);
      break;
    case PayloadKind::Ignored:
      break;
    case PayloadKind::Raw:
      writeToDevice(payload, n);
      break;
  }
}

// Without an open device the packet is dropped. During onDatagram it joins the batch flushed
// there; called at any other time, it is flushed at once.
void TunnelTransport::writeToDevice(const uint8_t* packet, size_t length) {
  TunDevPtr device = host.tunDev;
  if (!device || device->fd < 0) {
    return;
  }
  deviceWrites.write(device->fd, packet, length);
  if (!receiving) {
    deviceWrites.flush();
  }
}

// The text ends at the first zero byte or at length, so it need not be terminated: 12 bytes with a
// zero at index 9 give a body of 9 characters. "ob" and "aur" count only in the states that expect
// them, which makes late duplicates of "ob" harmless; "ping" and "off" are honoured in any state.
void TunnelTransport::handleControl(const uint8_t* text, size_t length) {
  const void* zero = memchr(text, 0, length);
  size_t textLength = zero == nullptr ? length : static_cast<size_t>(static_cast<const uint8_t*>(zero) - text);
  std::string body(reinterpret_cast<const char*>(text), textLength);
  MessageMap message = decodeMessageMap(body);
  std::string command = message.count("c") != 0 ? message["c"] : std::string();
  logDebug(loggerTunnel, "recv CommandCode_Ctrl: cmd=%s, all:\n%s", command.c_str(), body.c_str());
  int state = host.getState();
  if (command == "ob" && state == StateUpgrading) {
    // Set before the auth request goes out, because sendControl frames every datagram with this
    // id.
    host.sessionId = message["sid"];
    host.switchState(StateAuthenticating);
    emitClientAuth();
  } else if (command == "aur" && (state == StateConnected || state == StateAuthenticating)) {
    host.handleAuthResponse(message);
  } else if (command == "ping") {
    sendControl(MessageMap{{"c", "pong"}});
  } else if (command == "pong") {
    // keep-alive answer: receiving it already refreshed lastRecvTime
  } else if (command == "off") {
    // A missing "ft" or "fm" reaches the host as an empty string, since operator[] creates the
    // entry.
    host.stop(message["ft"].c_str(), message["fm"].c_str());
  }
}

// Drives retries and timeouts from the host's timestamps, so it must be called regularly. Once
// connected, only silence matters; before that, the current step is repeated until the overall
// time limit.
void TunnelTransport::onTimer() {
  time_t now = clockNow();
  time_t sinceSwitch = now - host.stateTime;
  int state = host.getState();
  if (state == StateConnected) {
    time_t silence = absDiff(now, host.lastRecvTime);
    // Checked before the ping, so a session past its limit ends without sending another one.
    if (silence >= host.keepAliveTimeout) {
      host.stop("timeout", "client keep alive timeout");
      return;
    }
    if (silence >= host.keepAliveInterval) {
      logDebug(loggerTunnel, "exceeds keep alive duration, lastAliveDuration = %d", static_cast<int>(silence));
      // Spaces the pings by also requiring a full interval since the last switch. With an interval
      // of 20, a silence of 25 seconds sends nothing if the state was entered 5 seconds ago.
      if (sinceSwitch >= host.keepAliveInterval) {
        host.switchState(StateConnected);
        sendControl(MessageMap{{"c", "ping"}});
      }
    }
    return;
  }
  if (state == StateUpgrading && sinceSwitch >= kObscureRetrySeconds) {
    logDebug(loggerTunnel, "retry emitObscurePacket");
    host.switchState(StateUpgrading);
    emitObscurePacket();
  } else if (state == StateAuthenticating && sinceSwitch >= kAuthRetrySeconds) {
    logDebug(loggerTunnel, "retry emitClientAuth");
    host.switchState(StateAuthenticating);
    emitClientAuth();
  }
  // Measured from the session start, not the last switch, so retries cannot extend it. If
  // authentication begins at second 4 and stays unanswered, it is retried from second 9 and given
  // up at second 10.
  if (absDiff(now, host.sessionStartTime) >= kConnectTimeoutSeconds) {
    host.stop("timeout", "client connect auth timeout");
  }
}

// Can be called repeatedly, and leaves the socket and event unset as startTransport demands. The
// queue lets go of the descriptor and the event is freed before the close, so neither refers to a
// number the system may hand out again. Unsent device writes are dropped; the receive buffers stay
// for the next start.
void TunnelTransport::implClean() {
  deviceWrites.discard();
  packetQueue.detach();
  batching = false;
  if (readEvent != nullptr) {
    event_free(readEvent);
    readEvent = nullptr;
  }
  if (socketFd != -1) {
    close(socketFd);
    socketFd = -1;
  }
}

void TunnelTransport::onDevReady() {}

// Nothing acknowledges "off", so it is sent twice, and the gap makes it less likely that one burst
// of loss takes both. The sleep blocks the calling thread, and the socket must still be open, so
// this belongs before implClean.
void TunnelTransport::sendOff() {
  sendControl(MessageMap{{"c", "off"}});
  sleepMs(kOffSpacingMs);
  sendControl(MessageMap{{"c", "off"}});
}
