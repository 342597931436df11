// A client object on a real event loop, the proxy transport on it, and a small scripted
// server that speaks the server's side of the upgrade handshake and the body streams.
#pragma once

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "protocol/ctr_stream.h"
#include "protocol/message_map.h"
#include "protocol/server_codec.h"
#include "proxy/accept_guard.h"
#include "proxy/relay.h"
#include "proxy/proxy_transport.h"
#include "proxy/proxy_state.h"

// An application's send must not raise SIGPIPE once the relay has closed its side: Linux has a
// per-call flag, macOS a per-socket option (set in connectApp).
#ifdef MSG_NOSIGNAL
constexpr int kAppSendFlags = MSG_NOSIGNAL;
#else
constexpr int kAppSendFlags = 0;
#endif

inline const uint8_t kTestSessionKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class FakeServer {
 public:
  struct Conn {
    FakeServer* server = nullptr;
    bufferevent* bev = nullptr;
    ProxyServerRequest request;
    bool handshaken = false;
    bool eof = false;
    CtrStream fromClient;
    CtrStream toClient;
    std::string received;  // decrypted body bytes
    ~Conn() {
      if (bev != nullptr) bufferevent_free(bev);
    }
    void send(const std::string& plain) {
      std::string copy = plain;
      toClient.apply(reinterpret_cast<uint8_t*>(&copy[0]), copy.size());
      bufferevent_write(bev, copy.data(), copy.size());
    }
    void sendRaw(const std::string& bytes) { bufferevent_write(bev, bytes.data(), bytes.size()); }
    void stopReading() { bufferevent_disable(bev, EV_READ); }
    void startReading() { bufferevent_enable(bev, EV_READ); }
    // Closes (or, with reset, aborts with a reset) once everything queued has left.
    void closeAfterFlush(bool reset = false) {
      closing = true;
      resetting = reset;
      if (evbuffer_get_length(bufferevent_get_output(bev)) == 0) closeNow();
    }
    void closeNow() {
      if (bev != nullptr) {
        if (resetting) {
          linger hard{1, 0};
          setsockopt(bufferevent_getfd(bev), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        }
        bufferevent_free(bev);
        bev = nullptr;
      }
      eof = true;
    }
    bool closing = false;
    bool resetting = false;
  };

  explicit FakeServer(event_base* base) : base_(base) {
    keys.setKey(std::vector<uint8_t>(kTestSessionKey, kTestSessionKey + 16));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listener_ = evconnlistener_new_bind(base, onAccept, this, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
                                        reinterpret_cast<sockaddr*>(&a), sizeof(a));
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    getsockname(evconnlistener_get_fd(listener_), reinterpret_cast<sockaddr*>(&bound), &len);
    port = ntohs(bound.sin_port);
  }
  ~FakeServer() {
    conns.clear();
    evconnlistener_free(listener_);
  }

  // What a relay handshake is answered with, and plain bytes sent right after acceptance.
  MessageMap relayResponse{{"code", "200"}};
  std::string afterAccept;
  std::string rawResponse;  // when set, sent as the handshake response bytes instead
  std::function<std::string(Conn&)> customResponse;
  // What an authentication connection is answered with (encoded as the body); empty: nothing.
  MessageMap authReply{{"c", "aur"}, {"r", "ok"}, {"sid", "S1"}, {"sip", "10.8.0.1"}, {"cip", "10.8.0.2"},
                       {"ka", "10"}, {"kat", "60"}};
  bool answerAuth = true;
  // The handshake response of an authentication connection, or one that is malformed (its
  // second byte decrypts as 01); authRawBody, when set, is sent as the body instead of authReply;
  // authReset: the connection is reset after the response, with no body; authKeepOpen: it
  // stays open after the body.
  MessageMap authResponse{{"code", "200"}};
  bool authMalformedResponse = false;
  std::string authRawBody;
  bool authReset = false;
  bool authKeepOpen = false;
  std::vector<MessageMap> authRequests;
  ServerSessionKeys keys;
  uint16_t port = 0;
  std::vector<std::unique_ptr<Conn>> conns;
  std::function<void(Conn&)> onData;
  // Called whenever a connection's output has drained (a streaming server queues more here).
  std::function<void(Conn&)> onDrained;

 private:
  static void onAccept(evconnlistener*, int fd, sockaddr*, int, void* arg) {
    auto* self = static_cast<FakeServer*>(arg);
    auto conn = std::make_unique<Conn>();
    conn->server = self;
    conn->bev = bufferevent_socket_new(self->base_, fd, BEV_OPT_CLOSE_ON_FREE);
    bufferevent_setcb(conn->bev, onRead, onWrite, onEvent, conn.get());
    bufferevent_enable(conn->bev, EV_READ | EV_WRITE);
    self->conns.push_back(std::move(conn));
  }
  static void onWrite(bufferevent*, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    if (c->closing) {
      c->closeNow();
    } else if (c->server->onDrained) {
      c->server->onDrained(*c);
    }
  }
  static void onEvent(bufferevent*, short events, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
      onRead(c->bev, c);
      c->closeNow();
    }
  }
  static void onRead(bufferevent* bev, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    FakeServer* s = c->server;
    evbuffer* in = bufferevent_get_input(bev);
    if (!c->handshaken) {
      if (fetchProxyRequest(in, c->request) != ProxyRequestComplete) return;
      c->handshaken = true;
      c->fromClient.start(&s->keys.encryptContext, c->request.nonce);
      c->toClient.start(&s->keys.encryptContext, c->request.nonce);
      if (c->request.s.empty()) {
        size_t want = c->request.bodyLength > 0 ? static_cast<size_t>(c->request.bodyLength) : 0;
        std::string body(want, '\0');
        if (evbuffer_get_length(in) < want) return;  // tests send small bodies in one piece
        evbuffer_remove(in, &body[0], want);
        c->fromClient.apply(reinterpret_cast<uint8_t*>(&body[0]), want);
        s->authRequests.push_back(decodeMessageMap(body));
        if (!s->answerAuth) return;
        Mt19937 g(1);
        std::vector<uint8_t> response = buildProxyResponse(c->request.handshakeKey, s->authResponse, g);
        if (s->authMalformedResponse) response[1] ^= 0x01;
        bufferevent_write(bev, response.data(), response.size());
        if (s->authReset) {
          c->closeAfterFlush(true);
          return;
        }
        MessageMap reply = s->authReply;
        if (s->authRequests.back()["c"] == "ping" && reply["c"] == "aur") reply = MessageMap{{"c", "pong"}};
        if (!s->authRawBody.empty()) c->send(s->authRawBody);
        else c->send(reply.empty() ? std::string() : encodeMessageMap(reply, g));
        if (!s->authKeepOpen) c->closeAfterFlush();
        return;
      }
      if (s->customResponse) {
        c->sendRaw(s->customResponse(*c));
      } else if (!s->rawResponse.empty()) {
        c->sendRaw(s->rawResponse);
      } else {
        Mt19937 g(1);
        writeProxyResponse(bufferevent_get_output(bev), c->request.handshakeKey, s->relayResponse, g);
      }
      if (!s->afterAccept.empty()) c->send(s->afterAccept);
    }
    size_t n = evbuffer_get_length(in);
    if (n > 0) {
      size_t at = c->received.size();
      c->received.resize(at + n);
      evbuffer_remove(in, &c->received[at], n);
      c->fromClient.apply(reinterpret_cast<uint8_t*>(&c->received[at]), n);
      if (s->onData) s->onData(*c);
    }
  }

  event_base* base_;
  evconnlistener* listener_ = nullptr;
};

// The client object connected (state 200) with the proxy transport and its data block.
class ProxyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_unique<Client>();
    client->eventBase = event_base_new();
    client->encryptContext->setKeyEnc(kTestSessionKey, 128);
    server = std::make_unique<FakeServer>(client->eventBase);
    client->serverAddress = "127.0.0.1";
    client->serverPort = server->port;
    client->sessionId = "S1";
    transport = std::make_shared<ProxyTransport>(*client);
    transport->proxyData = std::make_shared<ProxyState>();
    data = transport->proxyData.get();
    makeServerSockaddr("127.0.0.1", server->port, data->serverSockaddr, data->serverSockaddrLength);
    refreshOpenFilesLimit(data);  // as a start reads it; tests that change the limit read it again
    client->state = StateConnected;
  }
  void TearDown() override {
    transport->implClean();
    transport.reset();
    server.reset();
    client.reset();
  }

  // Runs the loop until done() holds; false after the bound.
  bool runUntil(const std::function<bool()>& done, int limitMs = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      event_base_loop(client->eventBase, EVLOOP_ONCE | EVLOOP_NONBLOCK);
      usleep(200);
    }
    return true;
  }
  void listen() {
    transport->setListenAddress("127.0.0.1");
    transport->onDevReady();
    ASSERT_NE(data->listenPort, 0);
  }
  // A connected, non-blocking application socket to the listener; fd: a socket of the test's
  // own (bound to a chosen address), or -1 for a new one; receiveBuffer: its receive buffer
  // size, when not 0.
  int connectApp(int fd = -1, int receiveBuffer = 0) {
    if (fd < 0) fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
#ifdef SO_NOSIGPIPE
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#endif
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(data->listenPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }
  static void sendAll(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, kAppSendFlags);
      if (n > 0) at += static_cast<size_t>(n);
      else usleep(100);
    }
  }
  // Reads whatever is there into out; true at end of stream.
  static bool drain(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
      else return n == 0;
    }
  }

  std::unique_ptr<Client> client;
  std::unique_ptr<FakeServer> server;
  std::shared_ptr<ProxyTransport> transport;
  ProxyState* data = nullptr;
};

inline std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// A byte stream that needs no memory: byte i of stream `seed`.
inline uint8_t streamByte(uint64_t seed, uint64_t i) {
  uint64_t x = (i / 8 + 1) * 0x9E3779B97F4A7C15ull ^ seed;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<uint8_t>(x >> (8 * (i % 8)));
}

inline void fillStream(uint64_t seed, uint64_t at, std::string& out, size_t n) {
  out.resize(n);
  for (size_t k = 0; k < n; ++k) out[k] = static_cast<char>(streamByte(seed, at + k));
}

struct StreamHash {
  uint64_t value = 1469598103934665603ull;  // FNV-1a 64
  uint64_t length = 0;
  void add(const char* p, size_t n) {
    for (size_t k = 0; k < n; ++k) {
      value ^= static_cast<uint8_t>(p[k]);
      value *= 1099511628211ull;
    }
    length += n;
  }
};

// Bytes encrypted as a handshake response is: AES-CTR under the handshake key, zero counter.
inline std::string handshakeEncrypt(const uint8_t key[16], std::string plain) {
  AesContext aes;
  aes.setKeyEnc(key, 128);
  uint8_t counter[16] = {}, block[16] = {};
  size_t offset = 0;
  aes.cryptCtr(plain.size(), &offset, counter, block, reinterpret_cast<const uint8_t*>(plain.data()),
               reinterpret_cast<uint8_t*>(&plain[0]));
  return plain;
}
