// What a local proxy client sends first: SOCKS5 greeting, SOCKS4/4a request, HTTP request; and
// the SOCKS5 request or HTTP head relayed after it, followed until complete.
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
  // The request that follows a greeting or starts an HTTP head, followed as it is relayed: in
  // one piece and byte by byte it must come out the same.
  for (int mode : {5, 72}) {
    RelayedRequestScan whole;
    whole.mode = static_cast<uint8_t>(mode);
    bool completeWhole = scanRelayedRequest(whole, data, size);
    RelayedRequestScan pieces;
    pieces.mode = static_cast<uint8_t>(mode);
    bool completePieces = false;
    for (size_t n = 0; n < size && !completePieces; ++n) {
      completePieces = scanRelayedRequest(pieces, data + n, 1);
    }
    if (completeWhole != completePieces) __builtin_trap();
    if (mode == 5 && completeWhole && pieces.seen > 4 + 1 + 255 + 2) __builtin_trap();
  }
  return 0;
}
