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
