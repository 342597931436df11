// What a local proxy client sends first: SOCKS5 greeting, SOCKS4/4a request, HTTP request.
#include <cstddef>
#include <cstdint>

#include "proxy/local_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t scanned = size < kSocks4ScanLimit ? size : kSocks4ScanLimit;
  LocalRequest r = parseLocalRequest(data, scanned, size);
  if (r.kind == LocalRequestKind::Socks5 || r.kind == LocalRequestKind::Socks4) {
    if (r.consumed > size) __builtin_trap();
  }
  // Every prefix must parse too (the request arrives in pieces).
  for (size_t n = 0; n < scanned; ++n) {
    parseLocalRequest(data, n, n);
  }
  return 0;
}
