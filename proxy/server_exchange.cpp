#include "proxy/server_exchange.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "client/transport.h"
#include "protocol/crypto.h"
#include "protocol/message_map.h"
#include "proxy/proxy_transport.h"
#include "proxy/proxy_state.h"
#include "support/clock.h"
#include "support/logger.h"
#include "support/strings.h"

ServerExchange::ServerExchange(ProxyTransport* owner, bufferevent* connection)
    : proxy(owner), data(owner->proxyData.get()), bufferEvent(connection) {
  bool keyOk = requestHeader.generateKey() == 0;
  SecureRandom random;
  bool nonceOk = random.create() == 0 && random.fill(nonce, sizeof(nonce)) == 0;
  keyReady = keyOk && nonceOk;
  nonceHex = hexEncode(nonce, sizeof(nonce));
  const AesContext* cipher = owner->host.encryptContext.get();
  decrypt.start(cipher, nonce);
  encrypt.start(cipher, nonce);
}

ServerExchange::~ServerExchange() {
  if (bufferEvent != nullptr) {
    bufferevent_free(bufferEvent);
    bufferEvent = nullptr;
  }
}

int connectServerExchange(ProxyTransport* transport, bufferevent* bufferEvent) {
  ProxyState* data = transport->proxyData.get();
  int fd = socket(data->serverSockaddr.ss_family, SOCK_STREAM, 0);
  if (fd < 0) {
    int err = errno;
    logDebug(loggerProxy, "bufferEventConnectServer socket failed: %s", strerror(err));
    errno = err;
    return -1;
  }
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) {
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  bufferevent_setfd(bufferEvent, fd);
  int r = bufferevent_socket_connect(bufferEvent, reinterpret_cast<sockaddr*>(&data->serverSockaddr),
                                     static_cast<int>(data->serverSockaddrLength));
  if (r != 0) {
    int err = errno;
    logDebug(loggerProxy, "bufferEventConnectServer connect failed: %s", strerror(err));
    errno = err;
    return r;
  }
  return 0;
}

namespace {
constexpr size_t kAuthReplyLimit = 65536;
bool authFailed(ProxyTransport* transport, const std::string& command, const std::string& detail, int error);
}  // namespace

bool startServerExchange(ProxyTransport* transport, const std::string& command) {
  TransportHost& host = transport->host;
  ProxyState* data = transport->proxyData.get();
  std::string detail;
  int error = 0;
  bufferevent* bev = bufferevent_socket_new(host.eventBase, -1, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
  if (bev == nullptr) {
    detail = "network buffer broken";
  } else if (connectServerExchange(transport, bev) < 0) {
    error = errno;
    detail = "network error: " + std::to_string(error) + " " + strerror(error);
    bufferevent_free(bev);
  } else {
    auto context = std::make_shared<ServerExchange>(transport, bev);
    if (!context->keyReady) {
      // Key and nonce bytes that could not be drawn are never used.
      detail = "random source failed";
      context.reset();  // frees the bufferevent
      return authFailed(transport, command, detail, 0);
    }
    while (data->serverExchanges.size() > 2) {
      data->serverExchanges.erase(data->serverExchanges.begin());
    }
    context->command = command;
    bufferevent_setcb(bev, onServerExchangeRead, nullptr, onServerExchangeEvent, context.get());
    data->serverExchanges.push_back(context);
    logDebug(loggerProxy, "tqproxy_auth_context_new: cmd=%s", command.c_str());

    std::string body;
    if (command == "au" || command == "ping") {
      MessageMap map = command == "au" ? host.buildAuthRequest() : host.buildPing();
      body = encodeMessageMap(map, host.randomGenerator, -1);
    } else {
      logError(loggerProxy, "tqproxy_auth_context_new: unknown cmd=%s", command.c_str());
    }
    std::vector<uint8_t> encrypted(body.begin(), body.end());
    if (!encrypted.empty()) {
      context->encrypt.apply(encrypted.data(), encrypted.size());
    }
    std::string key = host.sessionId.empty() ? base64Encode(host.keyBlock) : base64Encode(host.sessionId);
    evbuffer* output = bufferevent_get_output(bev);
    context->requestHeader.write(host.protocolVersion, output, std::string(), key, context->nonceHex,
                                 static_cast<int>(encrypted.size()));
    if (!encrypted.empty()) {
      evbuffer_add(output, encrypted.data(), encrypted.size());
    }
    bufferevent_enable(bev, EV_READ | EV_WRITE);
    return true;
  }
  return authFailed(transport, command, detail, error);
}

namespace {

// This host ran out of descriptors or of local ports: nothing is known of the server.
bool localShortage(int error) { return error == EMFILE || error == ENFILE || error == EADDRNOTAVAIL; }

bool authFailed(ProxyTransport* transport, const std::string& command, const std::string& detail, int error) {
  TransportHost& host = transport->host;
  ProxyState* data = transport->proxyData.get();
  if (command == "ping" && localShortage(error)) {
    // Not a failure of the server: the next keep-alive tries again, and the keep-alive time-out
    // still ends a session whose server has gone quiet.
    logWarn(loggerProxy, "keep-alive not sent, no local resource: %s; tried again at the next keep-alive",
            strerror(error));
    return false;
  }
  data->clientRequestFailureCount++;
  logDebug(loggerProxy, "tqproxy_auth_context_new: failed. cmd=%s, clientRequestFailureCount=%d, msg=%s",
           command.c_str(), data->clientRequestFailureCount, detail.c_str());
  if (command == "ping" && data->clientRequestFailureCount < 3) {
    return false;
  }
  host.stop("net", detail.c_str());
  return false;
}

// An "au" that got no "aur" stops with the failure its answer names, else with the one its
// refused handshake response named, else with the generic one.
void stopAuthFailed(TransportHost& host, const MessageMap& answer, const MessageMap& refusal) {
  const MessageMap* failure = answer.count("ft") != 0 ? &answer : refusal.count("ft") != 0 ? &refusal : nullptr;
  if (failure == nullptr) {
    host.stop("net", "client request failed");
    return;
  }
  auto fm = failure->find("fm");
  host.stop(failure->at("ft").c_str(), fm == failure->end() ? "" : fm->second.c_str());
}

// The last reference normally goes here, which frees the bufferevent: the callbacks are
// deferred, so this does not happen inside the library's own I/O call.
void dropServerExchange(ServerExchange* context) {
  auto& contexts = context->data->serverExchanges;
  auto it = std::find_if(contexts.begin(), contexts.end(),
                         [context](const std::shared_ptr<ServerExchange>& p) { return p.get() == context; });
  if (it != contexts.end()) {
    contexts.erase(it);
  }
}

}  // namespace

void onServerExchangeRead(bufferevent* bufferEvent, void* arg) {
  auto* context = static_cast<ServerExchange*>(arg);
  evbuffer* input = bufferevent_get_input(bufferEvent);
  size_t n = evbuffer_get_length(input);
  logDebug(loggerProxy, "evcb_auth_read: %d", static_cast<int>(n));
  if (n == 0) {
    return;
  }
  if (!context->headerDone) {
    MessageMap response;
    int r = context->requestHeader.fetch(context->proxy->host.protocolVersion, input, &response);
    if (r == FetchIncomplete) {
      return;
    }
    context->headerDone = true;
    context->headerResult = r;
    if (r == FetchRefused && !response["ft"].empty()) {
      // Whatever "code" the response carries, the answer in the body decides; a refusal's own
      // failure only stands in when the body brings no usable answer.
      context->refusal = std::move(response);
    } else if (r == FetchBad) {
      logError(loggerProxy, "evcb_auth_read: malformed handshake response, cmd=%s", context->command.c_str());
      if (context->command == "au") {
        // Nothing of a malformed response is consumed, so the stream position is unknown and no
        // answer can be decrypted from what follows: the request has failed already.
        context->proxy->host.stop("net", "client request failed");
        dropServerExchange(context);
        return;
      }
    }
  }
  if (context->headerResult == FetchBad) {
    // A ping's answer after a malformed response counts as empty; its end still shows life.
    evbuffer_drain(input, evbuffer_get_length(input));
    return;
  }
  if (evbuffer_get_length(input) == 0) {
    return;
  }
  size_t length = evbuffer_get_length(input);
  size_t start = context->reply.size();
  if (start + length > kAuthReplyLimit) {
    // An answer is one short message; bytes beyond the limit are read and dropped so that a
    // server that keeps sending cannot grow the reply without bound.
    logError(loggerProxy, "evcb_auth_read: reply larger than %d bytes, rest dropped",
             static_cast<int>(kAuthReplyLimit));
    evbuffer_drain(input, length);
    return;
  }
  context->reply.resize(start + length);
  evbuffer_remove(input, context->reply.data() + start, length);
  context->decrypt.apply(context->reply.data() + start, length);
}

void onServerExchangeEvent(bufferevent* bufferEvent, short events, void* arg) {
  auto* context = static_cast<ServerExchange*>(arg);
  if ((events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) == 0) {
    return;
  }
  ProxyTransport* proxy = context->proxy;
  TransportHost& host = proxy->host;
  ProxyState* data = context->data;
  if (events & BEV_EVENT_ERROR) {
    logDebug(loggerProxy, "evcb_auth_event: BEV_EVENT_ERROR");
    if (context->command == "au") {
      if (context->refusal.count("ft") != 0) {
        stopAuthFailed(host, MessageMap(), context->refusal);
      } else {
        host.stop("net", "can not connect to server");
      }
    }
  } else {
    std::string text(context->reply.begin(), context->reply.end());
    logDebug(loggerProxy, "evcb_auth_event: BEV_EVENT_EOF string: %s", text.c_str());
    MessageMap map = decodeMessageMap(text);
    host.lastRecvTime = clockNow();
    data->clientRequestFailureCount = 0;
    const std::string& c = map["c"];
    if (c == "aur") {
      host.handleAuthResponse(map);
      if (host.getState() == StateConnected && !host.serverTunnelIp.empty()) {
        data->fakeAddressText = host.serverTunnelIp;
        data->fakeAddress = inet_addr(data->fakeAddressText.c_str());
        data->tunAddress = inet_addr(host.clientTunnelIp.c_str());
        data->listenAddress = host.clientTunnelIp;
      }
    } else if (c == "pong") {
      // alive; nothing more
    } else if (context->command == "au") {
      stopAuthFailed(host, map, context->refusal);
    }
  }
  dropServerExchange(context);
}
