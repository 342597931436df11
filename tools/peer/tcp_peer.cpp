/*
 * Serves encrypted TCP proxy connections on one libevent loop, as the server end of a tunnel.
 * TcpPeer listens, holds the RSA key and the sessions, and makes a Connection for each accepted
 * socket. An authentication connection opens or finds a session; a relay connection names that
 * session, reuses its key, and is joined to a TCP destination or a UDP socket. Client bytes are
 * decrypted on their way out and replies encrypted on their way back, with reading paused on one
 * side of a TCP relay while the other is full. A Connection ends through finish and release, which
 * free it only after the running callback has returned. The peer must be deleted before its event
 * base.
 */
#include "tools/peer/tcp_peer.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostnet/udp/udp_batch.h"
#include "protocol/ctr_stream.h"
#include "protocol/message_map.h"
#include "proxy/relay_io.h"
#include "support/memory_release.h"
#include "support/strings.h"

namespace {

constexpr size_t kMaxRequestBytes = 70000;    // a handshake request is at most 20 + 65535 bytes
constexpr size_t kMaxStartBytes = 16384;      // relay start: SOCKS record or HTTP request head
constexpr size_t kHighWater = 1 << 20;        // pause the other side above this much queued output
// Checked against the announced length in startSession, before clientReadInner allocates a buffer
// of that size.
constexpr size_t kMaxAuthBody = 65535;
constexpr int kUdpSocketBufferBytes = 256 * 1024;  // a UDP relay's socket: several datagrams of 64 KiB

// The attribute makes the compiler check the arguments against the format, as it does for printf.
// Text from the network is passed as an argument, not as the format.
__attribute__((format(printf, 1, 2))) void tcpLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "norvane-peer tcp: ");
  vfprintf(stderr, format, args);
  fprintf(stderr, "\n");
  va_end(args);
}

// Resolves host (a literal or a name) and port into an address; false when it cannot.
bool resolve(const std::string& host, uint16_t port, sockaddr_storage& out, socklen_t& length) {
  // IPv4 first: the test servers listen on IPv4 addresses, while names like localhost may
  // resolve to ::1 first.
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0 || result == nullptr) {
    // No IPv4 result: the second lookup takes any family, which is how an IPv6 literal such as ::1
    // gets through.
    hints.ai_family = AF_UNSPEC;
    result = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0 || result == nullptr) {
      return false;
    }
  }
  // Copied out because the result list is freed below. Only the first address is kept; the caller
  // tries no other.
  std::memcpy(&out, result->ai_addr, result->ai_addrlen);
  length = result->ai_addrlen;
  freeaddrinfo(result);
  return true;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// "host:port", "[v6]:port" or "host" (with the default port).
bool splitHostPort(const std::string& text, uint16_t defaultPort, std::string& host, uint16_t& port) {
  // Set first, so that text without a port returns with the default in place.
  port = defaultPort;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) {
      return false;
    }
    // For "[::1]:8080" the bracket closes at index 4: the host is the three characters from index
    // 1 and the port starts at index 6.
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') {
        return false;
      }
      // atoi gives 0 for text without digits, so the range check refuses an empty port as well as
      // port 0.
      int p = std::atoi(text.c_str() + close + 2);
      if (p <= 0 || p > 65535) {
        return false;
      }
      port = static_cast<uint16_t>(p);
    }
    return !host.empty();
  }
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    host = text;
  } else {
    host = text.substr(0, colon);
    int p = std::atoi(text.c_str() + colon + 1);
    if (p <= 0 || p > 65535) {
      return false;
    }
    port = static_cast<uint16_t>(p);
  }
  return !host.empty();
}

// The one running peer, owned here between startTcpSide and stopTcpSide.
TcpPeer* gTcpPeer = nullptr;

constexpr size_t kBulkRead = kRelayReadChunk;  // one buffer chain per read, as the service's relay

// libevent's socket bufferevents read at most 4096 bytes per call (after asking the kernel how
// much is waiting). A relay takes the rest of what is waiting in one read of its own; when the
// library's read took less than that, the socket was already empty. End of stream and errors
// are left for the bufferevent's next read to report.
constexpr size_t kLibraryRead = 4096;
void readMore(bufferevent* bev) {
  evbuffer* input = bufferevent_get_input(bev);
  if (evbuffer_get_length(input) < kLibraryRead) {
    return;
  }
  // The bufferevent keeps its input's end frozen outside its own reads.
  evbuffer_unfreeze(input, 0);
  evbuffer_iovec space;
  if (evbuffer_reserve_space(input, static_cast<ev_ssize_t>(kBulkRead), &space, 1) == 1) {
    // The space may be larger than asked for, so the read is capped at kBulkRead.
    ssize_t n = read(bufferevent_getfd(bev), space.iov_base, space.iov_len < kBulkRead ? space.iov_len : kBulkRead);
    space.iov_len = n > 0 ? static_cast<size_t>(n) : 0;
    // At end of stream or on an error nothing is committed, and the reserved space stays unused.
    evbuffer_commit_space(input, &space, n > 0 ? 1 : 0);
  }
  evbuffer_freeze(input, 0);
}

// Moves everything in `from` to `to`, applying the stream on the way (no intermediate copy).
void moveThrough(evbuffer* from, evbuffer* to, CtrStream& stream) {
  while (evbuffer_get_length(from) > 0) {
    evbuffer_iovec chunk;
    // Takes one contiguous chunk per pass, so the input never has to be joined into a single
    // block.
    if (evbuffer_peek(from, -1, nullptr, &chunk, 1) < 1 || chunk.iov_len == 0) {
      return;
    }
    evbuffer_iovec space;
    // Reserves a single extent of the chunk's length, so the stream can write straight into the
    // output. If that fails, the rest stays in `from`, not yet run through the stream.
    if (evbuffer_reserve_space(to, static_cast<ev_ssize_t>(chunk.iov_len), &space, 1) < 1) {
      return;
    }
    size_t length = chunk.iov_len;
    stream.apply(static_cast<const uint8_t*>(chunk.iov_base), static_cast<uint8_t*>(space.iov_base), length);
    space.iov_len = length;
    // chunk points into this buffer's memory, so the drain has to wait until the stream has read
    // it.
    evbuffer_drain(from, length);
    evbuffer_commit_space(to, &space, 1);
  }
}

// Large writes: one system call for what is queued rather than one per 16 KiB.
void bulkWrites(bufferevent* bev) { bufferevent_set_max_single_write(bev, 1 << 20); }

// Writes are made at once, in the callback that queued them: a bufferevent's write event is
// enabled only while a socket did not take everything (its write callback turns it off again
// once the output has drained). A write that leaves when queued costs one system call instead
// of two event changes, a loop pass and the write.
void flushOut(bufferevent* bev) {
  if (bev == nullptr) {
    return;
  }
  evbuffer* output = bufferevent_get_output(bev);
  if (evbuffer_get_length(output) == 0 || (bufferevent_get_enabled(bev) & EV_WRITE) != 0) {
    return;  // nothing queued, or the write event already waits for room
  }
  // An error (or a full socket) leaves the bytes queued: the write event finds it again there.
  // The bufferevent keeps its output's start frozen outside its own writes.
  evbuffer_unfreeze(output, 1);
  evbuffer_write(output, bufferevent_getfd(bev));
  evbuffer_freeze(output, 1);
  if (evbuffer_get_length(output) > 0) {
    bufferevent_enable(bev, EV_WRITE);
  }
}

// The write callback: the output has drained; later writes go out at once again.
void outputDrained(bufferevent* bev) {
  if (evbuffer_get_length(bufferevent_get_output(bev)) == 0) {
    bufferevent_disable(bev, EV_WRITE);
  }
}

}  // namespace

// One client socket with its destination. An authentication connection goes from Handshake through
// AuthBody to Closing; a TCP relay goes through RelayStart and Connecting to Relaying, and a UDP
// relay skips Connecting.
class TcpPeer::Connection {
 public:
  enum class Phase { Handshake, AuthBody, RelayStart, Connecting, Relaying, Closing };
  // Decides how the start of a relay is answered: Socks gets a SOCKS reply, HttpConnect an HTTP
  // 200, and Http nothing from the peer, as the destination answers the request itself.
  enum class Kind { None, Socks, Http, HttpConnect, Udp };

  Connection(TcpPeer* owner, int fd) : peer_(owner) {
    // On success the bufferevent owns fd and closes it when freed. On failure client_ stays null,
    // ok() is false, and the descriptor is still the caller's to close.
    client_ = bufferevent_socket_new(owner->base(), fd, BEV_OPT_CLOSE_ON_FREE);
    if (client_ != nullptr) {
      bulkWrites(client_);
      bufferevent_setcb(client_, onClientRead, onClientWrite, onClientEvent, this);
      // A new bufferevent starts with writing enabled; here it is enabled only while bytes wait.
      bufferevent_disable(client_, EV_WRITE);
      bufferevent_enable(client_, EV_READ);  // writing: flushOut
    }
  }

  ~Connection() {
    if (client_ != nullptr) {
      bufferevent_free(client_);
    }
    if (dest_ != nullptr) {
      bufferevent_free(dest_);
    }
    // The event refers to the UDP socket, so it is freed before the descriptor is closed. Unlike
    // the two bufferevents, this socket has no owner that closes it.
    if (udpEvent_ != nullptr) {
      event_free(udpEvent_);
    }
    if (udpFd_ != -1) {
      close(udpFd_);
    }
    if (held_ != nullptr) {
      evbuffer_free(held_);
    }
  }

  bool ok() const { return client_ != nullptr; }

  // No callback runs any more; the connection only waits to be freed.
  void quiesce() {
    if (client_ != nullptr) {
      bufferevent_setcb(client_, nullptr, nullptr, nullptr, nullptr);
      bufferevent_disable(client_, EV_READ | EV_WRITE);
    }
    if (dest_ != nullptr) {
      bufferevent_setcb(dest_, nullptr, nullptr, nullptr, nullptr);
      bufferevent_disable(dest_, EV_READ | EV_WRITE);
    }
    if (udpEvent_ != nullptr) {
      event_del(udpEvent_);
    }
  }

 private:
  // ---- client side ----
  static void onClientRead(bufferevent*, void* arg) { static_cast<Connection*>(arg)->clientRead(); }
  static void onClientWrite(bufferevent*, void* arg) { static_cast<Connection*>(arg)->clientWritten(); }
  static void onClientEvent(bufferevent*, short events, void* arg) {
    static_cast<Connection*>(arg)->clientEvent(events);
  }
  static void onDestRead(bufferevent*, void* arg) { static_cast<Connection*>(arg)->destRead(); }
  static void onDestWrite(bufferevent*, void* arg) { static_cast<Connection*>(arg)->destWritten(); }
  static void onDestEvent(bufferevent*, short events, void* arg) { static_cast<Connection*>(arg)->destEvent(events); }
  static void onUdp(evutil_socket_t, short, void* arg) { static_cast<Connection*>(arg)->udpReadable(); }

  // Ends the connection. The object stays allocated until a later pass of the loop, so the
  // callback wrappers can still read finished_ after this returns; nothing more should be sent.
  void finish() {
    finished_ = true;
    peer_->release(this);
  }

  // Sends what is queued to the client, then ends.
  void closeAfterFlush() {
    // Comes first so that a held acceptance goes out even when the relay failed, ahead of the last
    // bytes.
    releaseAcceptance();
    phase_ = Phase::Closing;
    if (dest_ != nullptr) {
      bufferevent_disable(dest_, EV_READ);
    }
    bufferevent_disable(client_, EV_READ);
    flushOut(client_);
    // If the socket took everything, the end comes now; otherwise clientWritten calls finish once
    // the rest has gone, because the phase is Closing.
    if (evbuffer_get_length(bufferevent_get_output(client_)) == 0) {
      finish();
    }
  }

  // Uses the key kept with the parsed request instead of the session's stream, so a client can be
  // refused without having a session.
  void respond(const MessageMap& map) {
    writeProxyResponse(bufferevent_get_output(client_), request_.handshakeKey, map, peer_->generator());
  }

  // A relay's acceptance waits until the relay start is answered (the SOCKS reply, the HTTP
  // status, the first UDP frame) or the connection closes, so that both leave in one segment.
  void holdAcceptance() {
    held_ = evbuffer_new();
    // Without a buffer to hold it in, the acceptance is queued at once; all that is lost is the
    // shared segment.
    if (held_ == nullptr) {
      respond(MessageMap{{"code", "200"}});
      return;
    }
    writeProxyResponse(held_, request_.handshakeKey, MessageMap{{"code", "200"}}, peer_->generator());
  }
  void releaseAcceptance() {
    if (held_ != nullptr) {
      // Moves the bytes out of held_. Setting it to null afterwards turns later calls into no-ops,
      // so the sending paths can call this without checking.
      bufferevent_write_buffer(client_, held_);
      evbuffer_free(held_);
      held_ = nullptr;
    }
  }

  void sendToClient(const uint8_t* data, size_t length) {
    // The acceptance has to precede the first encrypted relay byte, so it is queued before
    // anything else, even when length is 0.
    releaseAcceptance();
    evbuffer* output = bufferevent_get_output(client_);
    evbuffer_iovec space;
    if (length == 0 || evbuffer_reserve_space(output, static_cast<ev_ssize_t>(length), &space, 1) < 1) {
      return;
    }
    // Encrypts straight into the output buffer. The stream moves on with each byte, so data must
    // pass here in the order it is sent.
    toClient_.apply(data, static_cast<uint8_t*>(space.iov_base), length);
    space.iov_len = length;
    evbuffer_commit_space(output, &space, 1);
  }
  void sendToClient(const std::string& text) {
    sendToClient(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

  // The inner function returns from many places; flushing here covers them all. After finish the
  // buffers are left alone.
  void clientRead() {
    clientReadInner();
    if (!finished_) {
      flushOut(client_);
      flushOut(dest_);
    }
  }

  // Works through the phases in one call, because one read may bring the handshake together with
  // what follows it. A request whose body arrived with it is answered at once.
  void clientReadInner() {
    evbuffer* input = bufferevent_get_input(client_);
    if (phase_ == Phase::Handshake) {
      int r = fetchProxyRequest(input, request_);
      if (r == ProxyRequestIncomplete) {
        // Limits what a client can make the peer buffer before its request is complete.
        if (evbuffer_get_length(input) > kMaxRequestBytes) {
          tcpLog("request too large, closing");
          finish();
        }
        return;
      }
      if (r != ProxyRequestComplete) {
        tcpLog("bad handshake request, closing");
        finish();
        return;
      }
      // False means that the refusal is already queued and the connection is closing.
      if (!startSession()) {
        return;
      }
    }
    if (phase_ == Phase::AuthBody) {
      // A length of zero or below counts as no body.
      size_t want = request_.bodyLength > 0 ? static_cast<size_t>(request_.bodyLength) : 0;
      // Nothing is taken from the input until the whole body is there, so the stream runs over it
      // once and in one piece.
      if (evbuffer_get_length(input) < want) {
        return;
      }
      std::vector<uint8_t> body(want);
      if (want > 0) {
        evbuffer_remove(input, body.data(), want);
        fromClient_.apply(body.data(), want);
      }
      handleAuthBody(std::string(body.begin(), body.end()));
      return;
    }
    if (phase_ == Phase::Closing) {
      // Input in this phase is thrown away. A ping that is deliberately left unanswered waits here
      // with reading still on, so that the client's end of stream is noticed.
      evbuffer_drain(input, evbuffer_get_length(input));
      return;
    }
    // The direct path needs an empty pending_: bytes kept there came earlier and would otherwise
    // be overtaken.
    if (phase_ == Phase::Relaying && kind_ != Kind::Udp && dest_ != nullptr && pending_.empty()) {
      readMore(client_);
      moveThrough(input, bufferevent_get_output(dest_), fromClient_);
      // The destination is slower than the client: above 1 MiB queued, reading stops until
      // destWritten turns it on again.
      if (evbuffer_get_length(bufferevent_get_output(dest_)) > kHighWater) {
        bufferevent_disable(client_, EV_READ);
      }
      return;
    }
    // Relay phases: decrypt everything into pending_ and act on it.
    size_t length = evbuffer_get_length(input);
    if (length > 0) {
      size_t start = pending_.size();
      // Grows pending_ and decrypts in place behind the bytes that are still waiting.
      pending_.resize(start + length);
      evbuffer_remove(input, &pending_[start], length);
      fromClient_.apply(reinterpret_cast<uint8_t*>(&pending_[start]), length);
    }
    if (phase_ == Phase::RelayStart) {
      relayStart();
    } else if (phase_ == Phase::Relaying) {
      forwardPending();
    }
    // The client may send ahead while the destination connects. Past the limit reading stops, and
    // connected turns it on again.
    if (phase_ == Phase::Connecting && pending_.size() > kHighWater) {
      bufferevent_disable(client_, EV_READ);
    }
  }

  void clientWritten() {
    outputDrained(client_);
    if (phase_ == Phase::Closing) {
      finish();
      return;
    }
    // The client has taken what was queued, so a destination paused by destRead may be read again.
    if (dest_ != nullptr && phase_ == Phase::Relaying && !destEof_) {
      bufferevent_enable(dest_, EV_READ);
    }
    if (destEof_ && evbuffer_get_length(bufferevent_get_output(client_)) == 0) {
      finish();
    }
  }

  void clientEvent(short events) {
    if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
      clientEof_ = true;
      // The client has only stopped sending, so the destination can still answer. The end of
      // stream is passed on to it; an error, or a relay without a destination socket, ends the
      // connection.
      if (dest_ != nullptr && phase_ == Phase::Relaying && !(events & BEV_EVENT_ERROR)) {
        // Everything the client sent is queued to the destination; end once it has left.
        if (evbuffer_get_length(bufferevent_get_output(dest_)) == 0) {
          shutdown(bufferevent_getfd(dest_), SHUT_WR);
        }
        return;
      }
      finish();
    }
  }

  // ---- handshake ----
  bool startSession() {
    const AesContext* cipher = nullptr;
    // An empty s marks an authentication connection, which brings a key block for a new session or
    // the id of an open one. Otherwise s names the session of a relay.
    if (request_.s.empty()) {
      std::vector<uint8_t> keyBlock;
      std::string sessionId;
      ProxyKeyKind kind = classifyProxyKey(request_.k, keyBlock, sessionId);
      Session* session = nullptr;
      if (kind == ProxyKeyKind::KeyBlock) {
        session = peer_->openSession(keyBlock);
      } else if (kind == ProxyKeyKind::SessionId) {
        session = peer_->findSession(sessionId);
      }
      // Covers a key that could not be used, an unknown session id and a body above the limit; all
      // three get the same answer.
      if (session == nullptr || (request_.bodyLength > 0 && static_cast<size_t>(request_.bodyLength) > kMaxAuthBody)) {
        tcpLog("authentication connection with an unusable key, refused");
        respond(MessageMap{{"code", "401"}, {"ft", "auth.key"}, {"fm", "unusable key"}});
        closeAfterFlush();
        return false;
      }
      session_ = session;
      cipher = &session->keys.encryptContext;
      phase_ = Phase::AuthBody;
    } else {
      session_ = peer_->findSession(request_.s);
      if (session_ == nullptr) {
        tcpLog("relay for unknown session %s, refused", request_.s.c_str());
        respond(MessageMap{{"code", "401"}, {"ft", "session.unknown"}, {"fm", "unknown session"}});
        closeAfterFlush();
        return false;
      }
      const TcpPeerConfig& config = peer_->config();
      if (config.relayRefuse) {
        peer_->mutableCounters().refused++;
        MessageMap refusal{{"code", "403"}};
        // An empty type or text is left out of the refusal instead of being sent as an empty
        // field.
        if (!config.relayFt.empty()) {
          refusal["ft"] = config.relayFt;
        }
        if (!config.relayFm.empty()) {
          refusal["fm"] = config.relayFm;
        }
        tcpLog("relay refused as configured");
        respond(refusal);
        closeAfterFlush();
        return false;
      }
      peer_->mutableCounters().relays++;
      holdAcceptance();
      cipher = &session_->keys.encryptContext;
      phase_ = Phase::RelayStart;
    }
    // Both directions use the encrypt context, also the one that decrypts: counter mode XORs the
    // same keystream either way. This has to happen before the first body or relay byte is
    // handled.
    fromClient_.start(cipher, request_.nonce);
    toClient_.start(cipher, request_.nonce);
    return true;
  }

  // Answers one authentication command and closes. The response goes out under the handshake key,
  // the body after it through the session's stream.
  void handleAuthBody(const std::string& text) {
    MessageMap message = decodeMessageMap(text);
    const TcpPeerConfig& config = peer_->config();
    std::string command = message["c"];
    MessageMap answer;
    if (command == "au") {
      peer_->mutableCounters().authRequests++;
      answer = config.answer(session_->id);
      tcpLog("\"au\" for session %s: %s", session_->id.c_str(), config.failFt.empty() ? "ok" : config.failFt.c_str());
    } else if (command == "ping") {
      peer_->mutableCounters().pings++;
      if (config.silentPings) {
        phase_ = Phase::Closing;  // hold the connection, answer nothing
        return;
      }
      answer = MessageMap{{"c", "pong"}};
    } else {
      // An unknown command leaves answer empty, so the client gets the response without a body.
      tcpLog("unknown authentication command \"%s\"", command.c_str());
    }
    MessageMap response;
    if (!config.authCode.empty()) {
      response["code"] = config.authCode;
    }
    respond(response);
    std::string body = answer.empty() ? std::string() : encodeMessageMap(answer, peer_->generator(), -1);
    sendToClient(body);
    closeAfterFlush();
  }

  // ---- relay start ----
  void relayStart() {
    // Two bytes tell the protocols apart. Until enough has arrived the relay start functions just
    // return, and the next read tries again with a longer pending_.
    if (pending_.size() < 2) {
      return;
    }
    uint8_t b0 = static_cast<uint8_t>(pending_[0]);
    uint8_t b1 = static_cast<uint8_t>(pending_[1]);
    // The two bytes stay in pending_, because sendUdpFrames reads them again as the start of the
    // first frame's header.
    if (b0 == 0x05 && b1 == 0x81) {
      startUdp();
      return;
    }
    if (b0 == 0x05 && b1 == 0x01) {
      socksStart();
      return;
    }
    // A capital letter is taken as the start of an HTTP method.
    if (b0 >= 'A' && b0 <= 'Z') {
      httpStart();
      return;
    }
    tcpLog("relay starts with %02x %02x: not understood, closing", b0, b1);
    closeAfterFlush();
  }

  void socksStart() {
    // Five bytes reach the address type at index 3 and, for a name, its length at index 4.
    if (pending_.size() < 5) {
      return;
    }
    uint8_t type = static_cast<uint8_t>(pending_[3]);
    size_t need;
    // The size is a 4-byte head, the address and a 2-byte port: 10 for IPv4 and 22 for IPv6. A
    // name adds its length byte, so "example.com" with 11 characters needs 18.
    if (type == 1) {
      need = 10;
    } else if (type == 3) {
      need = 7 + static_cast<uint8_t>(pending_[4]);
    } else if (type == 4) {
      need = 22;
    } else {
      // In SOCKS5, 0x08 says that the address type is not supported.
      socksReply(0x08);
      return;
    }
    if (pending_.size() < need) {
      return;
    }
    std::string host;
    // The port is the last two bytes, high byte first: 01 bb gives 443.
    uint16_t port = static_cast<uint16_t>(static_cast<uint8_t>(pending_[need - 2]) << 8 | static_cast<uint8_t>(pending_[need - 1]));
    char text[INET6_ADDRSTRLEN] = {};
    if (type == 1) {
      inet_ntop(AF_INET, &pending_[4], text, sizeof(text));
      host = text;
    } else if (type == 4) {
      inet_ntop(AF_INET6, &pending_[4], text, sizeof(text));
      host = text;
    } else {
      host = pending_.substr(5, static_cast<uint8_t>(pending_[4]));
    }
    // Removes only the request. What the client sent behind it stays and goes to the destination
    // after the connection is made.
    pending_.erase(0, need);
    kind_ = Kind::Socks;
    if (peer_->config().badSocksReply) {
      tcpLog("answering a bad SOCKS5 reply as configured");
      socksReply(0x05);
      return;
    }
    connectTo(host, port);
  }

  void socksReply(uint8_t status) {
    // The bound address is given as IPv4 zeros with port 0, which keeps every reply at ten bytes.
    uint8_t reply[10] = {0x05, status, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    sendToClient(reply, sizeof(reply));
    if (status != 0) {
      closeAfterFlush();
    }
  }

  void httpStart() {
    size_t headEnd = pending_.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
      // Checked only while the end of the head is missing, so a long body after a complete head
      // does not count.
      if (pending_.size() > kMaxStartBytes) {
        httpFail("431 Request Header Fields Too Large");
      }
      return;
    }
    size_t lineEnd = pending_.find("\r\n");
    std::vector<std::string> parts = split(pending_.substr(0, lineEnd), " ");
    if (parts.size() != 3) {
      httpFail("400 Bad Request");
      return;
    }
    std::string host;
    uint16_t port = 80;
    if (parts[0] == "CONNECT") {
      if (!splitHostPort(parts[1], 443, host, port)) {
        httpFail("400 Bad Request");
        return;
      }
      // Drops the whole head, since CONNECT is meant for the proxy; only the bytes after it belong
      // to the tunnel.
      pending_.erase(0, headEnd + 4);
      kind_ = Kind::HttpConnect;
    } else {
      std::string target = parts[1];
      // A plain request must carry an absolute target, as that is where the destination comes
      // from. The scheme matches in either case.
      if (lower(target.substr(0, 7)) != "http://") {
        httpFail("400 Bad Request");
        return;
      }
      std::string rest = target.substr(7);
      size_t slash = rest.find('/');
      std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
      std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
      if (!splitHostPort(authority, 80, host, port)) {
        httpFail("400 Bad Request");
        return;
      }
      pending_ = parts[0] + " " + path + " " + parts[2] + pending_.substr(lineEnd);
      kind_ = Kind::Http;
    }
    connectTo(host, port);
  }

  // The zero Content-Length tells the client that the answer is complete without a body.
  void httpFail(const std::string& status) {
    sendToClient("HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    closeAfterFlush();
  }

  void connectTo(const std::string& host, uint16_t port) {
    sockaddr_storage address;
    socklen_t length = 0;
    phase_ = Phase::Connecting;
    // Kept for destEvent, which may have to log a failure long after host and port are gone.
    target_ = host + ":" + std::to_string(port);
    tcpLog("relay for session %s to %s", session_->id.c_str(), target_.c_str());
    if (!resolve(host, port, address, length)) {
      tcpLog("can not resolve %s", host.c_str());
      connectFailed();
      return;
    }
    dest_ = bufferevent_socket_new(peer_->base(), -1, BEV_OPT_CLOSE_ON_FREE);
    if (dest_ == nullptr) {
      connectFailed();
      return;
    }
    bulkWrites(dest_);
    bufferevent_setcb(dest_, onDestRead, onDestWrite, onDestEvent, this);
    bufferevent_disable(dest_, EV_WRITE);  // the connect still waits for writability; writing: flushOut

    // Returns before the connection is made; destEvent learns the outcome later and calls
    // connected or connectFailed.
    if (bufferevent_socket_connect(dest_, reinterpret_cast<sockaddr*>(&address), static_cast<int>(length)) != 0) {
      tcpLog("connect to %s:%u failed at once", host.c_str(), port);
      connectFailed();
      return;
    }
    // The bufferevent was made without a socket, so there is a descriptor to set only after the
    // connect call.
    relaySetNoDelay(bufferevent_getfd(dest_));
  }

  // Reports the failure in the protocol the client started with; both answers also close the
  // connection.
  void connectFailed() {
    if (kind_ == Kind::Socks) {
      socksReply(0x05);
    } else {
      httpFail("502 Bad Gateway");
    }
  }

  // The order matters to the client: acceptance first, then the protocol's reply, then the
  // destination's bytes. Reading from the destination is therefore enabled only after the reply is
  // queued.
  void connected() {
    phase_ = Phase::Relaying;
    releaseAcceptance();
    if (kind_ == Kind::Socks) {
      socksReply(0x00);
    } else if (kind_ == Kind::HttpConnect) {
      sendToClient("HTTP/1.1 200 Connection established\r\n\r\n");
    }
    bufferevent_enable(dest_, EV_READ);  // writing: flushOut
    bufferevent_enable(client_, EV_READ);
    forwardPending();
    // This runs in the destination's callback, and forwardPending flushes only that side, so the
    // reply needs a flush of its own.
    flushOut(client_);
  }

  void forwardPending() {
    if (kind_ == Kind::Udp) {
      sendUdpFrames();
      return;
    }
    if (!pending_.empty() && dest_ != nullptr) {
      bufferevent_write(dest_, pending_.data(), pending_.size());
      // bufferevent_write has copied the bytes, and an empty pending_ lets clientReadInner use its
      // direct path from now on.
      pending_.clear();
      flushOut(dest_);
      if (evbuffer_get_length(bufferevent_get_output(dest_)) > kHighWater) {
        bufferevent_disable(client_, EV_READ);
      }
    }
  }

  // ---- destination side ----
  void destRead() {
    evbuffer* input = bufferevent_get_input(dest_);
    if (!destEof_) {
      readMore(dest_);
    }
    releaseAcceptance();
    moveThrough(input, bufferevent_get_output(client_), toClient_);
    flushOut(client_);
    // The client is slower than the destination: reading stops above the limit until clientWritten
    // resumes it.
    if (evbuffer_get_length(bufferevent_get_output(client_)) > kHighWater) {
      bufferevent_disable(dest_, EV_READ);
    }
  }

  void destWritten() {
    outputDrained(dest_);
    // The client had already finished sending and its last bytes have now left, so the destination
    // can be told.
    if (clientEof_) {
      shutdown(bufferevent_getfd(dest_), SHUT_WR);
      return;
    }
    bufferevent_enable(client_, EV_READ);
  }

  void destEvent(short events) {
    if (events & BEV_EVENT_CONNECTED) {
      connected();
      return;
    }
    if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
      // No relay exists yet, so the client is owed a proper refusal in its own protocol.
      if (phase_ == Phase::Connecting) {
        tcpLog("connect to %s failed: %s", target_.c_str(), evutil_socket_error_to_string(EVUTIL_SOCKET_ERROR()));
        connectFailed();
        return;
      }
      // Moves the bytes that arrived together with the end of stream; finishing first would lose
      // them.
      destRead();
      destEof_ = true;
      bufferevent_disable(dest_, EV_READ | EV_WRITE);
      if (evbuffer_get_length(bufferevent_get_output(client_)) == 0) {
        finish();
      } else {
        // The client has not taken everything yet; in this phase clientWritten finishes once the
        // output is empty.
        phase_ = Phase::Closing;
      }
    }
  }

  // ---- UDP frames ----
  void startUdp() {
    udpFd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (udpFd_ < 0) {
      closeAfterFlush();
      return;
    }
    // udpReadableInner reads until recvfrom fails, so a blocking socket would stop the whole loop
    // once its queue is empty.
    fcntl(udpFd_, F_SETFL, fcntl(udpFd_, F_GETFL, 0) | O_NONBLOCK);
    // Frames carry datagrams of up to 64 KiB; macOS sends none larger than the send buffer.
    udpSizeBuffers(udpFd_, kUdpSocketBufferBytes);
    udpEvent_ = event_new(peer_->base(), udpFd_, EV_READ | EV_PERSIST, onUdp, this);
    event_add(udpEvent_, nullptr);
    kind_ = Kind::Udp;
    phase_ = Phase::Relaying;
    releaseAcceptance();
    tcpLog("UDP relay for session %s", session_->id.c_str());
    // The frames that revealed the protocol are already in pending_, and no further read may come
    // to trigger them.
    sendUdpFrames();
  }

  void sendUdpFrames() {
    size_t at = 0;
    // A frame is a 12-byte header and its data: four fixed bytes, the IPv4 address, the port, then
    // the length. With a length field of 00 20 the data has 32 bytes and the next frame starts 44
    // bytes on.
    while (pending_.size() - at >= 12) {
      const uint8_t* h = reinterpret_cast<const uint8_t*>(pending_.data() + at);
      if (h[0] != 0x05 || h[1] != 0x81 || h[3] != 0x01) {
        tcpLog("bad UDP frame, closing");
        closeAfterFlush();
        return;
      }
      size_t n = static_cast<size_t>(h[10] << 8 | h[11]);
      // The rest of this frame is still to come; it stays in pending_ for the next read.
      if (pending_.size() - at < 12 + n) {
        break;
      }
      sockaddr_in to;
      std::memset(&to, 0, sizeof(to));
      to.sin_family = AF_INET;
      // Address and port are in network order both in the frame and in sockaddr_in, so they are
      // copied without conversion.
      std::memcpy(&to.sin_addr, h + 4, 4);
      std::memcpy(&to.sin_port, h + 8, 2);
      if (peer_->config().verbose) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &to.sin_addr, text, sizeof(text));
        tcpLog("UDP datagram to %s:%u, %zu bytes", text, ntohs(to.sin_port), n);
      }
      sendto(udpFd_, h + 12, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      at += 12 + n;
    }
    // Removes all the sent frames at once, as each erase moves what remains to the front.
    pending_.erase(0, at);
  }

  void udpReadable() {
    udpReadableInner();
    if (!finished_) {
      flushOut(client_);
    }
  }

  void udpReadableInner() {
    // At most 64 datagrams per wake-up, so one busy relay does not keep the loop from the others.
    // The event is persistent and fires again for what is left.
    for (int i = 0; i < 64; ++i) {
      uint8_t frame[12 + 65535];
      sockaddr_in from;
      socklen_t length = sizeof(from);
      // The datagram lands right behind the room left for the header, so the frame is sent without
      // another copy.
      ssize_t n = recvfrom(udpFd_, frame + 12, 65535, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0 || from.sin_family != AF_INET) {
        return;
      }
      frame[0] = 0x05;
      frame[1] = 0x81;
      frame[2] = 0x00;
      frame[3] = 0x01;
      std::memcpy(frame + 4, &from.sin_addr, 4);
      std::memcpy(frame + 8, &from.sin_port, 2);
      // High byte first, as sendUdpFrames reads it: 1200 bytes become 04 b0.
      frame[10] = static_cast<uint8_t>(n >> 8);
      frame[11] = static_cast<uint8_t>(n);
      sendToClient(frame, 12 + static_cast<size_t>(n));
    }
  }

  TcpPeer* peer_;
  bufferevent* client_ = nullptr;
  bufferevent* dest_ = nullptr;
  int udpFd_ = -1;
  event* udpEvent_ = nullptr;
  Phase phase_ = Phase::Handshake;
  Kind kind_ = Kind::None;
  ProxyServerRequest request_;
  // Borrowed from the peer's sessions_, whose entries are not erased here, so it stays valid as
  // long as the connection does.
  Session* session_ = nullptr;
  CtrStream fromClient_;
  CtrStream toClient_;
  // Decrypted client bytes that could not be passed on yet: an incomplete relay start, data sent
  // while connecting, or a partial UDP frame.
  std::string pending_;
  std::string target_;
  bool clientEof_ = false;
  bool destEof_ = false;
  evbuffer* held_ = nullptr;  // the relay's acceptance, until the relay start is answered
  bool finished_ = false;     // released: waits only to be freed
};

bool tcpPeerConfigFromOptions(const PeerOptions& options, TcpPeerConfig& config, std::string& error) {
  config.listenAddress = options.get("listen", config.listenAddress);
  int port = options.getInt("tcp-port", 0);
  // Port 0 is allowed: the system then picks a free one, which start reads back and logs.
  if (port < 0 || port > 65535) {
    error = "--tcp-port wants a port from 0 to 65535";
    return false;
  }
  config.port = port;
  config.keyPath = options.get("key", config.keyPath);
  config.readOptions(options);
  // These switches count by presence alone, so --relay-refuse=0 turns the refusal on too.
  config.relayRefuse = options.has("relay-refuse");
  config.relayFt = options.get("relay-ft");
  config.relayFm = options.get("relay-fm");
  config.badSocksReply = options.has("bad-socks-reply");
  config.silentPings = options.has("silent-pings");
  config.authCode = options.get("auth-code", config.authCode);
  config.verbose = options.has("verbose");
  if (config.keyPath.empty()) {
    error = "--key FILE (the server's RSA private key) is required";
    return false;
  }
  return true;
}

TcpPeer::TcpPeer(event_base* base, TcpPeerConfig config)
    : base_(base), config_(std::move(config)), generator_(millisecondSeed()) {}

TcpPeer::~TcpPeer() {
  if (releaseTimer_ != nullptr) {
    event_free(releaseTimer_);
  }
  if (listener_ != nullptr) {
    evconnlistener_free(listener_);
  }
  // Deleted directly, since the loop is no longer running. Connections that were already released
  // have left this set and are not deleted twice.
  for (Connection* c : connections_) {
    delete c;
  }
}

// On failure it returns false with whatever was set up so far; the destructor copes with a missing
// listener or timer.
bool TcpPeer::start() {
  if (!privateKey_.loadPem(config_.keyPath)) {
    tcpLog("can not load the key %s", config_.keyPath.c_str());
    return false;
  }
  sockaddr_storage address;
  socklen_t length = 0;
  std::memset(&address, 0, sizeof(address));
  // A colon can only be part of an IPv6 address here, as the port has an option of its own.
  if (config_.listenAddress.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(config_.port));
    length = sizeof(*a);
    if (inet_pton(AF_INET6, config_.listenAddress.c_str(), &a->sin6_addr) != 1) {
      tcpLog("bad listen address %s", config_.listenAddress.c_str());
      return false;
    }
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(config_.port));
    length = sizeof(*a);
    if (inet_pton(AF_INET, config_.listenAddress.c_str(), &a->sin_addr) != 1) {
      tcpLog("bad listen address %s", config_.listenAddress.c_str());
      return false;
    }
  }
  listener_ = evconnlistener_new_bind(base_, onAccept, this, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC,
                                      512, reinterpret_cast<sockaddr*>(&address), static_cast<int>(length));
  if (listener_ == nullptr) {
    tcpLog("can not listen on %s:%d: %s", config_.listenAddress.c_str(), config_.port, strerror(errno));
    return false;
  }
  relaySetNoDelay(evconnlistener_get_fd(listener_));  // accepted sockets inherit it
  sockaddr_storage bound;
  socklen_t boundLength = sizeof(bound);
  getsockname(evconnlistener_get_fd(listener_), reinterpret_cast<sockaddr*>(&bound), &boundLength);
  // Read back from the socket because with port 0 the configured number says nothing about the
  // real one.
  boundPort_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  tcpLog("listening on %s port %u", config_.listenAddress.c_str(), boundPort_);
  // Bulk relays take and free 256 KiB chains; what the allocator keeps of them goes back every
  // two seconds, so a burst of bulk flows does not leave the peer holding its peak.
  releaseTimer_ = event_new(base_, -1, EV_PERSIST, onReleaseTimer, this);
  if (releaseTimer_ != nullptr) {
    timeval every = {2, 0};
    event_add(releaseTimer_, &every);
  }
  return true;
}

void TcpPeer::onReleaseTimer(int, short, void*) { releaseFreeMemory(); }

void TcpPeer::onAccept(evconnlistener*, int fd, sockaddr*, int, void* arg) {
  auto* self = static_cast<TcpPeer*>(arg);
  auto* connection = new Connection(self, fd);
  if (!connection->ok()) {
    delete connection;
    // Without a bufferevent nothing owns the accepted socket, so it is closed by hand.
    close(fd);
    return;
  }
  self->connections_.insert(connection);
}

void TcpPeer::release(Connection* connection) {
  // Freed after the current callback has returned.
  if (connections_.erase(connection) == 0) {
    // The connection was released before; returning here keeps a second deletion from being
    // queued.
    return;
  }
  connection->quiesce();
  // Without a delay the deletion runs in a later pass of the loop, when no method of this
  // connection is on the stack.
  event_base_once(base_, -1, EV_TIMEOUT, [](evutil_socket_t, short, void* arg) { delete static_cast<Connection*>(arg); },
                  connection, nullptr);
}

TcpPeer::Session* TcpPeer::findSession(const std::string& id) {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.get();
}

TcpPeer::Session* TcpPeer::openSession(const std::vector<uint8_t>& keyBlock) {
  std::vector<uint8_t> key;
  // Only a client that wrapped its key for this server's RSA key gets a session; the caller
  // answers null with a refusal.
  if (!unwrapKeyBlock(keyBlock.data(), keyBlock.size(), privateKey_, key)) {
    return nullptr;
  }
  auto session = std::make_unique<Session>();
  if (!session->keys.setKey(key)) {
    return nullptr;
  }
  // The counter keeps ids apart within a run: counter 7 and a generated 1234567 give "tcp7-34567".
  session->id = "tcp" + std::to_string(nextSession_++) + "-" + std::to_string(generator_.next() % 100000);
  // Taken before the move, which leaves the local pointer empty; the object itself stays where it
  // is.
  Session* result = session.get();
  sessions_[session->id] = std::move(session);
  tcpLog("session %s opened", result->id.c_str());
  return result;
}

bool startTcpSide(event_base* base, const PeerOptions& options) {
  TcpPeerConfig config;
  std::string error;
  if (!tcpPeerConfigFromOptions(options, config, error)) {
    tcpLog("%s", error.c_str());
    return false;
  }
  auto* peer = new TcpPeer(base, config);
  if (!peer->start()) {
    delete peer;
    return false;
  }
  // Set only once the peer has started, so stopTcpSide never meets one that failed and was deleted
  // above.
  gTcpPeer = peer;
  return true;
}

void stopTcpSide() {
  // May run without a started peer, since deleting a null pointer does nothing.
  delete gTcpPeer;
  gTcpPeer = nullptr;
}
