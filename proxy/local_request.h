// Parsing of what a local proxy client sends first: a SOCKS5 greeting, a SOCKS4/4a
// CONNECT request or an HTTP-proxy request line. Pure; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class LocalRequestKind {
  Wait,    // more bytes are needed
  Socks5,  // greeting; consumed bytes to remove, answer 05 00, raw relay
  Socks4,  // CONNECT to address or domain; consumed bytes to remove
  Http,    // raw relay, nothing consumed
  Fail,    // unsupported or malformed
};

struct LocalRequest {
  LocalRequestKind kind = LocalRequestKind::Wait;
  int mode = 0;          // 5, 4 or 72 once recognised
  size_t consumed = 0;   // bytes to remove from the input
  uint32_t address = 0;  // network order (SOCKS4)
  uint16_t port = 0;     // network order (SOCKS4)
  bool hasDomain = false;  // SOCKS4a
  std::string domain;
};

// At most this many bytes of a SOCKS4 request are examined.
constexpr size_t kSocks4ScanLimit = 258;

// bytes/length: the start of the local side's input (the whole input or at least its first
// kSocks4ScanLimit bytes); totalLength: the input's full length.
LocalRequest parseLocalRequest(const uint8_t* bytes, size_t length, size_t totalLength);

// Follows a request that the relay passes on to the server unchanged (a SOCKS5 request after
// the greeting, an HTTP-proxy request head) to tell when the client has sent all of it. Until
// then the client may still be a stalled one; the request is not otherwise checked here (the
// server answers it).
struct RelayedRequestScan {  // 8 bytes: one in every relay
  uint8_t mode = 0;        // 5 (SOCKS5 request) or 72 (HTTP head); 0: nothing followed
  bool complete = false;
  bool malformed = false;  // a SOCKS5 request of an unknown shape: never complete
  uint8_t lineEnds = 0;    // HTTP: line ends in a row (a carriage return does not break the row)
  uint16_t seen = 0;       // SOCKS5: bytes seen so far (at most 4 + 1 + 255 + 2)
  uint16_t need = 5;       // SOCKS5: bytes the request takes, as far as known yet
};

// Feeds the next length bytes of the request's stream; true once the request is complete (the
// bytes after it are not looked at).
bool scanRelayedRequest(RelayedRequestScan& scan, const uint8_t* bytes, size_t length);
