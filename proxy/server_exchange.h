// Short request/response connections that authenticate the proxy transport ("au") and keep
// its session alive ("ping").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/ctr_stream.h"
#include "protocol/proxy_request_header.h"

struct bufferevent;
class ProxyTransport;
struct ProxyState;

class ServerExchange {
 public:
  ServerExchange(ProxyTransport* owner, bufferevent* connection);
  ~ServerExchange();
  ServerExchange(const ServerExchange&) = delete;
  ServerExchange& operator=(const ServerExchange&) = delete;

  ProxyTransport* proxy;
  ProxyState* data;  // the data block holding this exchange
  bufferevent* bufferEvent;
  std::string command;
  std::vector<uint8_t> reply;
  CtrStream decrypt;
  CtrStream encrypt;
  uint8_t nonce[16] = {};
  std::string nonceHex;
  bool headerDone = false;
  int headerResult = FetchIncomplete;  // what fetch said of the handshake response
  MessageMap refusal;                  // a refused handshake response that names a failure ("ft", "fm")
  ProxyRequestHeader requestHeader;
  bool keyReady = false;  // handshake key and nonce could be drawn
};

// Opens one authentication connection and queues its request; true when it was started.
bool startServerExchange(ProxyTransport* transport, const std::string& command);
// Connects the bufferevent to the server; 0 or a negative result.
int connectServerExchange(ProxyTransport* transport, bufferevent* bufferEvent);
void onServerExchangeRead(bufferevent* bufferEvent, void* context);
void onServerExchangeEvent(bufferevent* bufferEvent, short events, void* context);
