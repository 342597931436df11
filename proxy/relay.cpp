#include "proxy/relay.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/transport.h"
#include "protocol/crypto.h"
#include "proxy/relay_io.h"
#include "proxy/proxy_transport.h"
#include "proxy/proxy_state.h"
#include "support/clock.h"
#include "support/logger.h"
#include "support/nonblocking.h"
#include "support/strings.h"

namespace {

std::string bufferSizes(const evbuffer* input, const evbuffer* output) {
  char text[48];
  std::snprintf(text, sizeof(text), "<%zu:%zu>", evbuffer_get_length(input), evbuffer_get_length(output));
  return text;
}

}  // namespace

// ---- sides ----

RelaySide::~RelaySide() {
  if (readEvent != nullptr) {
    event_free(readEvent);
  }
  if (writeEvent != nullptr) {
    event_free(writeEvent);
  }
  if (input != nullptr) {
    evbuffer_free(input);
  }
  if (output != nullptr) {
    evbuffer_free(output);
  }
  if (fd != -1) {
    close(fd);
  }
  context = nullptr;
}

void RelaySide::setUp(Relay* owner) {
  context = owner;
  handshakeState = HandshakeNone;
  connState = ConnInitial;
  input = evbuffer_new();
  output = evbuffer_new();
  fd = -1;
}

bool RelaySide::attachFd(int descriptor, bool nonBlocking) {
  fd = descriptor;
  if (!nonBlocking) {
    setNonBlocking(fd);
  }
  event_base* base = context->proxy->host.eventBase;
  // Reading stays armed from readAsync until readStop (back-pressure, end of the side), so a
  // flow that keeps reading costs no event changes per chunk.
  readEvent = event_new(base, fd, EV_READ | EV_PERSIST, &RelaySide::onReadable, this);
  writeEvent = event_new(base, fd, EV_WRITE, &RelaySide::onWritable, this);
  return readEvent != nullptr && writeEvent != nullptr;
}

RelaySide* RelaySide::peer() const {
  if (context == nullptr) {
    return nullptr;
  }
  if (this == context->local) {
    return context->remote;
  }
  return context->local;
}

std::string LocalSide::name() const {
  in_addr a;
  a.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return std::string("Local(") + text + ":" + std::to_string(ntohs(port)) + ")" + bufferSizes(input, output);
}

std::string RemoteSide::name() const { return label + bufferSizes(input, output); }

// ---- contexts ----

Relay::Relay() {
  keyReady = requestHeader.generateKey() == 0;
}

Relay::~Relay() {
  logDebug(loggerProxySocks, "~EvContext: %p", static_cast<void*>(this));
  if (data != nullptr) {
    --data->relayCount;
  }
  delete local;
  local = nullptr;
  delete remote;
  remote = nullptr;
}

std::string TcpRelay::name() const {
  return "EvContextTcp[" + (local ? local->name() : std::string()) + ", " + (remote ? remote->name() : std::string()) + "]";
}

std::string UdpRelay::name() const {
  return "EvContextUdp[" + (local ? local->name() : std::string()) + ", " + (remote ? remote->name() : std::string()) + "]";
}

void initRelay(Relay* context, ProxyTransport* transport) {
  context->proxy = transport;
  context->data = transport->proxyData.get();
  ++context->data->relayCount;
  context->lastActive = clockNow();
  TransportHost& host = transport->host;
  for (uint8_t& b : context->nonce) {
    b = static_cast<uint8_t>(host.randomGenerator.next() & 0xff);
  }
  context->nonceHex = hexEncode(context->nonce, sizeof(context->nonce));
  context->toLocal.start(host.encryptContext.get(), context->nonce);
  context->toRemote.start(host.encryptContext.get(), context->nonce);
}

TcpRelay* newTcpRelay(ProxyTransport* transport) {
  int fd = transport->socketConnectServer();
  if (fd < 0) {
    int error = errno;  // the caller tells a full descriptor table by it, and logs that
    if (error != EMFILE) {
      logError(loggerProxySocks, "can not create tcp context, failed to connect to remote server");
    }
    errno = error;
    return nullptr;
  }
  auto* context = new TcpRelay();
  initRelay(context, transport);
  context->local = new LocalTcpSide();
  context->remote = new RemoteSide();
  context->local->setUp(context);
  context->remote->setUp(context);
  if (!context->keyReady || !context->remote->attachFd(fd, true)) {
    // No handshake key (the random source failed) or no events: the flow cannot be opened.
    if (context->remote->fd == -1) {
      close(fd);
    }
    logError(loggerProxySocks, "can not create tcp context, failed to connect to remote server");
    delete context;
    return nullptr;
  }
  context->remote->connState = ConnConnecting;
  connectAsync(context->remote);
  return context;
}

// ---- pump ----

void connectAsync(RelaySide* conn) {
  if (conn->fd != -1) {
    timeval tv = {kConnectTimeoutSeconds, 0};
    event_add(conn->writeEvent, &tv);
  }
}

void readAsync(RelaySide* conn) {
  if (conn->connState == ConnClosed) {
    return;
  }
  if (conn->fd != -1 && !event_pending(conn->readEvent, EV_READ, nullptr)) {
    event_add(conn->readEvent, nullptr);
  }
}

void readStop(RelaySide* conn) {
  if (conn->readEvent != nullptr && event_pending(conn->readEvent, EV_READ, nullptr)) {
    event_del(conn->readEvent);
  }
}

namespace {

// After a write: a chain moved whole into conn's output that the socket did not take entirely
// waits for a reader that may have stopped for good. Its bytes move to small chains, so that
// the bulk chain goes back to the allocator instead of being held for a few bytes.
void settleOutput(RelaySide* conn) {
  if (!conn->outputMovedChain) {
    return;
  }
  conn->outputMovedChain = false;
  if (evbuffer_get_length(conn->output) > 0) {
    relayCompact(conn->output);
  }
}

// The size to ask of conn's next read (relay_io.h): what its last reads suggest, but the small
// size while bytes of this direction wait in the relay, and no more than the other side's
// socket takes now (0: it takes nothing). The socket is asked only when what it
// was known to take is used up.
size_t nextReadSize(const RelaySide* conn) {
  size_t next = conn->readSize == 0 ? kRelaySmallRead : conn->readSize;
  RelaySide* other = conn->peer();
  size_t waiting = evbuffer_get_length(conn->input) + (other != nullptr ? evbuffer_get_length(other->output) : 0);
  size_t want = relayReadWant(next, waiting);
  if (want > kRelaySmallRead && other != nullptr && other->fd != -1 && other->connState == ConnConnected) {
    if (other->sendRoom < static_cast<long>(want)) {
      other->sendRoom = conn->context->data->sendRoom(other->fd);
    }
    want = relayCapToRoom(want, other->sendRoom);
  }
  return want;
}

// n bytes were read for conn's peer: they use up that much of the room its socket was known to have.
void useSendRoom(const RelaySide* conn, size_t n) {
  RelaySide* other = conn->peer();
  if (other != nullptr && other->sendRoom > 0) {
    other->sendRoom = static_cast<size_t>(other->sendRoom) > n ? other->sendRoom - static_cast<long>(n) : 0;
  }
}

}  // namespace

void writeSoon(RelaySide* conn) {
  // A connected side whose socket was not full last time writes at once: the bytes leave in
  // this pass, without a wake-up and two event changes for the write event.
  if (conn->connState == ConnConnected && conn->fd != -1 && evbuffer_get_length(conn->output) > 0 &&
      conn->writeEvent != nullptr && !event_pending(conn->writeEvent, EV_WRITE, nullptr)) {
    // A failed write leaves the bytes queued; the write event then finds the error again
    // (onWrite) and ends the side there, outside the caller's transfer.
    evbuffer_write(conn->output, conn->fd);
    settleOutput(conn);
  }
  writeAsyncWait(conn);
}

void writeAsyncWait(RelaySide* conn) {
  RelaySide* other = conn->peer();
  if (evbuffer_get_length(conn->output) > 0) {
    if (conn->connState == ConnClosed) {
      return;  // the bytes are abandoned
    }
    if (conn->writeEvent != nullptr && !event_pending(conn->writeEvent, EV_WRITE, nullptr)) {
      event_add(conn->writeEvent, nullptr);
    }
    return;
  }
  if (other != nullptr && other->connState == ConnClosed) {
    onEof(conn, 0);
  }
}

void RelaySide::onReadable(int fd, short what, void* arg) {
  auto* conn = static_cast<RelaySide*>(arg);
  if (what & EV_TIMEOUT) {
    onEof(conn, EIO);
    return;
  }
  size_t asked = nextReadSize(conn);
  if (asked == 0) {
    // The peer's socket takes nothing: read again once it does (onWrite).
    readStop(conn);
    RelaySide* other = conn->peer();
    if (!event_pending(other->writeEvent, EV_WRITE, nullptr)) {
      event_add(other->writeEvent, nullptr);
    }
    return;
  }
  ssize_t n = relayReadSocket(conn->input, fd, asked);
  if (n > 0) {
    conn->readSize = relayNextReadSize(asked, static_cast<size_t>(n));
    useSendRoom(conn, static_cast<size_t>(n));
    onRead(conn, static_cast<size_t>(n));
  } else if (n == 0) {
    onEof(conn, 0);
  } else {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
      readAsync(conn);  // spurious wake-up: nothing was lost, wait again
      return;
    }
    onEof(conn, err);
  }
}

void RelaySide::onWritable(int fd, short what, void* arg) {
  auto* conn = static_cast<RelaySide*>(arg);
  if (conn->connState == ConnConnecting && (what & EV_TIMEOUT) != 0 && (what & EV_WRITE) == 0) {
    // Neither made nor refused in time (a server or a path that drops the connection
    // attempts): the relay cannot be opened, and waiting on for the system's own connect
    // time-out would hold the application's connection for minutes.
    logWarn(loggerProxySocks, "%s connect to the server timed out after %d s", conn->name().c_str(),
            kConnectTimeoutSeconds);
    onEof(conn, ETIMEDOUT);
    return;
  }
  onWrite(conn);
  writeAsyncWait(conn);
}

void onRead(RelaySide* conn, size_t n) {
  if (conn->handshakeState != HandshakeFailed && conn->handshakeState != HandshakeDone) {
    conn->handshake();
  }
  if (conn->handshakeState == HandshakeDone) {
    transferBuffer(conn);
  } else if (conn->handshakeState == HandshakeFailed) {
    onEof(conn, -100);
  } else {
    readAsync(conn);
  }
}

void onWrite(RelaySide* conn) {
  if (conn->connState == ConnConnecting) {
    conn->connState = ConnConnected;
    conn->handshake();
    readAsync(conn);
    if (conn->connState != ConnConnected || conn->fd == -1 || evbuffer_get_length(conn->output) == 0) {
      return;
    }
    // The request queued while connecting leaves now rather than on the next wake-up (a
    // failed connection shows as the write's error below).
    if (event_pending(conn->writeEvent, EV_WRITE, nullptr)) {
      event_del(conn->writeEvent);
    }
  }
  if (conn->connState == ConnClosed) {
    return;
  }
  if (conn->fd == -1) {
    logAbort("onWrite: unknown logic");
  }
  bool room = true;  // nothing queued: the socket has room that the peer may wait for
  if (evbuffer_get_length(conn->output) > 0) {
    int n = evbuffer_write(conn->output, conn->fd);
    int err = errno;
    settleOutput(conn);
    room = n > 0 && evbuffer_get_length(conn->output) < MAX_CONN_BUFFER_SIZE;
    if (n <= 0 && err != EINTR && err != EAGAIN && err != EWOULDBLOCK) {
      logDebug(loggerProxySocks, "%s onWrite: evbuffer_write not retriable err=%d", conn->name().c_str(), err);
      onEof(conn, err);
      return;
    }
  }
  RelaySide* other = conn->peer();
  if (!room || other == nullptr) {
    return;
  }
  if (evbuffer_get_length(other->input) > 0 && conn->handshakeState == HandshakeDone) {
    transferBuffer(other);
  } else if (evbuffer_get_length(conn->output) == 0) {
    // Everything written, or the socket has room again that the peer waited for: the peer
    // reads again (transferBuffer or its read stopped it).
    readAsync(other);
  }
}

bool appendTransformed(evbuffer* destination, CtrStream& stream, const uint8_t* source, size_t length) {
  evbuffer_iovec space;
  if (evbuffer_reserve_space(destination, static_cast<ev_ssize_t>(length), &space, 1) < 1) {
    return false;
  }
  stream.apply(source, static_cast<uint8_t*>(space.iov_base), length);
  space.iov_len = length;
  evbuffer_commit_space(destination, &space, 1);
  return true;
}

bool relaySetUp(const Relay* context) {
  return context->local != nullptr && context->remote != nullptr && context->local->request.complete &&
         context->remote->handshakeState == HandshakeDone;
}

void noteRelaySetUp(Relay* context) {
  if (context->local != nullptr && context->local->handshakeDeadline != 0 && relaySetUp(context)) {
    context->local->handshakeDeadline = 0;
  }
}

void transferBuffer(RelaySide* conn) {
  RelaySide* other = conn->peer();
  if (other == nullptr) {
    return;
  }
  // Only a side past its handshake carries data: bytes of an unfinished or failed handshake
  // (a partial server response, a rejected local request) are not the flow's data.
  if (conn->handshakeState != HandshakeDone) {
    return;
  }
  CtrStream& stream = conn == conn->context->local ? conn->context->toRemote : conn->context->toLocal;
  // A side without descriptor (a UDP flow's local side) empties its output into the device as
  // soon as a frame is complete, so what stays there is at most one unfinished frame. Holding
  // its feed at the limit would leave a frame longer than the limit waiting forever.
  bool limited = other->fd != -1 && conn->connState != ConnClosed;
  // The client's request is followed on its way to the server until it is complete.
  RelayedRequestScan* request = conn == conn->context->local && !conn->context->local->request.complete
                                    ? &conn->context->local->request
                                    : nullptr;
  for (;;) {
    size_t before = evbuffer_get_length(conn->input);
    bool stalled = false;
    while (evbuffer_get_length(conn->input) > 0) {
      if (limited && evbuffer_get_length(other->output) >= MAX_CONN_BUFFER_SIZE) {
        break;
      }
      evbuffer_iovec chunk;
      if (evbuffer_peek(conn->input, -1, nullptr, &chunk, 1) < 1 || chunk.iov_len == 0) {
        logError(loggerProxySocks, "%s transferBuffer: evbuffer_peek returns 0 buffer", conn->name().c_str());
        stalled = true;
        break;
      }
      size_t length = chunk.iov_len;
      uint8_t* bytes = static_cast<uint8_t*>(chunk.iov_base);
      size_t queued = evbuffer_get_length(other->output);
      if (length < kRelayMoveMin || (limited && queued > 0)) {
        // A short extent, or one that meets bytes its socket has not taken yet, is transformed
        // into space reserved in the destination. Into an empty output it goes whole (its read
        // was sized to what the socket takes, so it leaves in one write); behind queued bytes
        // no further than the limit, so that a stalled destination never holds more than
        // about the limit.
        if (limited && queued > 0 && length > MAX_CONN_BUFFER_SIZE - queued) {
          length = MAX_CONN_BUFFER_SIZE - queued;
        }
        if (!appendTransformed(other->output, stream, bytes, length)) {
          logError(loggerProxySocks, "%s transferBuffer: evbuffer_reserve_space failed", conn->name().c_str());
          stalled = true;
          break;
        }
        if (request != nullptr && scanRelayedRequest(*request, bytes, length)) {
          request = nullptr;
        }
        if (length > MAX_CONN_BUFFER_SIZE) {
          other->outputMovedChain = true;  // a rest the socket does not take is compacted too
        }
        evbuffer_drain(conn->input, length);
        continue;
      }
      // A long one is transformed in place and its chain moves to the destination as it is.
      if (request != nullptr && scanRelayedRequest(*request, bytes, length)) {
        request = nullptr;
      }
      stream.apply(bytes, bytes, length);
      other->outputMovedChain = true;
      if (evbuffer_remove_buffer(conn->input, other->output, length) != static_cast<int>(length)) {
        // The bytes are transformed already; sent again later they would be transformed twice,
        // so the flow cannot go on in step with the other end.
        logError(loggerProxySocks, "%s transferBuffer: evbuffer_remove_buffer failed", conn->name().c_str());
        readStop(conn);
        evbuffer_drain(conn->input, evbuffer_get_length(conn->input));
        scheduleClose(conn->context);
        return;
      }
    }
    size_t moved = before - evbuffer_get_length(conn->input);
    if (conn == conn->context->local && conn->context->local->request.complete) {
      noteRelaySetUp(conn->context);
    }
    if (moved > 0) {
      other->onDataQueued(moved);  // writes at once where the socket takes it
    }
    // The limit stopped the move but the write just made room: go on with what is left.
    if (stalled || moved == 0 || evbuffer_get_length(conn->input) == 0 ||
        evbuffer_get_length(other->output) >= MAX_CONN_BUFFER_SIZE) {
      break;
    }
  }
  // Reading goes on while the input has room and the peer's socket takes what it is given:
  // bytes the peer could not write mean its socket is full, and what conn would read now
  // waits as well in the kernel as here, until the peer has written (onWrite).
  if (evbuffer_get_length(conn->input) <= MAX_CONN_BUFFER_SIZE - 1 &&
      (!limited || evbuffer_get_length(other->output) == 0)) {
    readAsync(conn);
  } else {
    readStop(conn);  // resumed when the peer has written (onWrite)
  }
}

void onEof(RelaySide* conn, int err) {
  if (conn->connState == ConnClosed) {
    return;
  }
  conn->connState = ConnClosed;
  readStop(conn);
  transferBuffer(conn);
  RelaySide* other = conn->peer();
  // A peer without descriptor (a UDP flow's local side) never writes: what is left in its
  // output is an unfinished frame that no later byte can complete, so the flow ends now.
  if (other == nullptr || other->fd == -1 || evbuffer_get_length(other->output) == 0 ||
      other->connState == ConnClosed) {
    scheduleClose(conn->context);
  }
}

void scheduleClose(Relay* context) {
  ProxyState* data = context->data;
  data->closingRelays.insert(context);
  if (data->closeEvent == nullptr) {
    data->closeEvent = event_new(context->proxy->host.eventBase, -1, EV_READ, onDelayedRelayClose, data);
  }
  if (data->closeEvent != nullptr) {
    event_add(data->closeEvent, nullptr);
    event_active(data->closeEvent, EV_READ, 0);
  }
}

// ---- data-queued reactions ----

void LocalSide::noteReceived(size_t bytes) {
  if (port == 0) {
    logError(loggerProxySocks, "can not markActive with localPort=0");
  }
  TransportHost& host = context->proxy->host;
  time_t now = clockNow();
  host.lastRecvTime = now;
  if (std::labs(static_cast<long>(context->lastActive - now)) > 9) {
    context->lastActive = now;
    markActive(flowTable(context->data, this), flowKey(this), now);
  }
  host.addRxBytes(bytes);
}

void LocalTcpSide::onDataQueued(size_t bytes) {
  noteReceived(bytes);
  writeSoon(this);
}

void RemoteSide::onDataQueued(size_t bytes) {
  context->proxy->host.addTxBytes(bytes);
  writeSoon(this);
}
