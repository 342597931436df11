// Short request/response connections that authenticate the proxy transport ("au") and keep
// its session alive ("ping").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/ctr_stream.h"
#include "protocol/proxy_request_header.h"

struct bufferevent;
class TqClientProxy;
struct TqClientProxyData;

class TqClientProxyEvContextAuth {
 public:
  TqClientProxyEvContextAuth(TqClientProxy* owner, bufferevent* connection);
  ~TqClientProxyEvContextAuth();
  TqClientProxyEvContextAuth(const TqClientProxyEvContextAuth&) = delete;
  TqClientProxyEvContextAuth& operator=(const TqClientProxyEvContextAuth&) = delete;

  TqClientProxy* proxy;
  TqClientProxyData* data;  // the data block holding this context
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
  TqProxyRequestHeader requestHeader;
  bool keyReady = false;  // handshake key and nonce could be drawn
};

// Opens one authentication connection and queues its request; true when it was started.
bool tqproxy_auth_context_new(TqClientProxy* transport, const std::string& command);
// Connects the bufferevent to the server; 0 or a negative result.
int bufferEventConnectServer(TqClientProxy* transport, bufferevent* bufferEvent);
void evcb_auth_read(bufferevent* bufferEvent, void* context);
void evcb_auth_event(bufferevent* bufferEvent, short events, void* context);
