// The upgrade handshake at the start of every proxy connection: the client's request (handshake
// key in clear, then an AES-CTR framed text naming the session and the nonce) and the server's
// response (a framed message map that accepts with "code=200").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/crypto.h"
#include "protocol/message_map.h"
#include "protocol/mt19937.h"

struct evbuffer;

// fetch results.
enum : int {
  FetchBad = 0,         // malformed response; nothing consumed
  FetchIncomplete = 1,  // wait for more bytes; nothing consumed
  FetchAccepted = 2,    // "code=200" present; the whole response consumed
  FetchRefused = 3,     // complete response without "code=200"; the whole response consumed
};

// A relay whose server side holds more than this many unread bytes before its handshake has
// completed is failed by its owner (the handshake itself waits for any announced length).
constexpr size_t kProxyMaxResponseHeader = 8192;

// Request layout: 16 bytes handshakeKey, 2 bytes 0x00 0x00, 2 bytes text length (big-endian),
// the text; everything after the key encrypted with AES-CTR under handshakeKey, zero counter.
constexpr size_t kProxyRequestPrefixSize = 20;
// Response layout: 2 bytes 0x00 0x00, 2 bytes text length, the text; all encrypted.
constexpr size_t kProxyResponsePrefixSize = 4;

class ProxyRequestHeader {
 public:
  uint8_t handshakeKey[kCipherKeySize] = {0};
  AesContext handshakeCipher;

  // Draws handshakeKey from a fresh SecureRandom and keys handshakeCipher with it.
  // Returns 0 or the library error; on error the key must not be used.
  int generateKey();
  // Uses the given key (tests, and the server's side of the handshake).
  int setKey(const uint8_t key[kCipherKeySize]);

  // Appends the request to output. bodyLength > 0 adds the "l=" line. version is always 2.
  // The padding letters come from a generator seeded with the millisecond clock.
  void write(int version, evbuffer* output, const std::string& s, const std::string& k, const std::string& n,
             int bodyLength);
  // The same request as bytes, padded with the given generator.
  std::vector<uint8_t> buildRequest(const std::string& s, const std::string& k, const std::string& n,
                                    int bodyLength, Mt19937& padding) const;

  // Reads the server's response from the front of input; see the Fetch* values.
  // When response is given and the result is FetchAccepted or FetchRefused, it is replaced
  // by the decoded text.
  int fetch(int version, evbuffer* input, MessageMap* response);
  // The same on a plain byte range; consumed is set to the bytes the response took (0 unless
  // accepted or refused).
  int fetchBytes(const uint8_t* data, size_t length, MessageMap* response, size_t* consumed);
};
