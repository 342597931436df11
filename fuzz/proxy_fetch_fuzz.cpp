// The proxy handshake readers on arbitrary bytes: the client's response reader (through a
// libevent buffer and on plain bytes, which must agree), the server's request reader, and the
// key classification of an authentication request.
#include <event2/buffer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/proxy_request_header.h"
#include "protocol/server_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ProxyRequestHeader* header = [] {
    auto* h = new ProxyRequestHeader();
    uint8_t key[16] = {0};  // a zero key: the fuzzer can reach a valid response prefix
    h->setKey(key);
    return h;
  }();

  size_t consumedBytes = 0;
  MessageMap fromBytes;
  int plain = header->fetchBytes(data, size, &fromBytes, &consumedBytes);

  evbuffer* input = evbuffer_new();
  evbuffer_add(input, data, size);
  MessageMap fromBuffer;
  int buffered = header->fetch(2, input, &fromBuffer);
  size_t left = evbuffer_get_length(input);
  evbuffer_free(input);
  if (plain != buffered || size - left != consumedBytes || fromBytes != fromBuffer) {
    abort();
  }
  if ((buffered == FetchBad || buffered == FetchIncomplete) && left != size) {
    abort();
  }

  ProxyServerRequest request;
  size_t consumed = 0;
  int r = parseProxyRequest(data, size, request, &consumed);
  if (r == ProxyRequestComplete) {
    if (consumed > size) abort();
    std::vector<uint8_t> keyBlock;
    std::string sessionId;
    classifyProxyKey(request.k, keyBlock, sessionId);
  }
  evbuffer* requestInput = evbuffer_new();
  evbuffer_add(requestInput, data, size);
  ProxyServerRequest viaBuffer;
  if (fetchProxyRequest(requestInput, viaBuffer) != r) {
    abort();
  }
  evbuffer_free(requestInput);

  std::vector<uint8_t> decoded;
  base64Decode(std::string(reinterpret_cast<const char*>(data), size), decoded);
  return 0;
}
