#include "proxy/local_request.h"

#include <cstring>

namespace {

// A SOCKS4 request must end within its first kSocks4ScanLimit bytes; once that many bytes are
// there and it has not, no later read can complete it, so waiting would only grow the input.
LocalRequest incompleteSocks4(LocalRequest r, size_t totalLength) {
  if (totalLength >= kSocks4ScanLimit) {
    r.kind = LocalRequestKind::Fail;
  }
  return r;
}

}  // namespace

LocalRequest parseLocalRequest(const uint8_t* bytes, size_t length, size_t totalLength) {
  LocalRequest r;
  if (totalLength < 2 || length < 2) {
    return r;  // wait
  }
  uint8_t b0 = bytes[0];
  uint8_t b1 = bytes[1];
  if (b0 == 5) {
    r.mode = 5;
    if (totalLength < static_cast<size_t>(b1) + 2) {
      return r;
    }
    r.kind = LocalRequestKind::Socks5;
    r.consumed = static_cast<size_t>(b1) + 2;
    return r;
  }
  if (b0 == 4 && totalLength > 8) {
    r.mode = 4;
    if (b1 != 1) {
      r.kind = LocalRequestKind::Fail;
      return r;
    }
    size_t scan = length < kSocks4ScanLimit ? length : kSocks4ScanLimit;
    if (scan <= 8) {
      return r;  // the caller gave too little of the input; wait
    }
    std::memcpy(&r.port, bytes + 2, 2);
    std::memcpy(&r.address, bytes + 4, 4);
    bool socks4a = bytes[4] == 0 && bytes[5] == 0 && bytes[6] == 0;
    const uint8_t* userEnd = static_cast<const uint8_t*>(std::memchr(bytes + 8, 0, scan - 8));
    if (userEnd == nullptr) {
      return incompleteSocks4(r, totalLength);
    }
    size_t afterUser = static_cast<size_t>(userEnd - bytes) + 1;
    if (!socks4a) {
      r.kind = LocalRequestKind::Socks4;
      r.consumed = afterUser;
      return r;
    }
    if (afterUser >= scan) {
      return incompleteSocks4(r, totalLength);
    }
    const uint8_t* domainEnd = static_cast<const uint8_t*>(std::memchr(bytes + afterUser, 0, scan - afterUser));
    if (domainEnd == nullptr) {
      return incompleteSocks4(r, totalLength);
    }
    r.kind = LocalRequestKind::Socks4;
    r.hasDomain = true;
    r.domain.assign(reinterpret_cast<const char*>(bytes + afterUser), static_cast<size_t>(domainEnd - (bytes + afterUser)));
    r.consumed = static_cast<size_t>(domainEnd - bytes) + 1;
    return r;
  }
  if (b0 >= 'A' && b0 <= 'Z') {
    r.mode = 72;
    r.kind = LocalRequestKind::Http;
    return r;
  }
  r.kind = LocalRequestKind::Fail;
  return r;
}

namespace {

// The SOCKS5 request's length from its address type (byte 3) and, for a domain, its length byte
// (byte 4): version, command, reserved, type, address, port.
size_t socks5RequestLength(uint8_t type, uint8_t domainLength) {
  switch (type) {
    case 1:
      return 4 + 4 + 2;
    case 3:
      return 4 + 1 + static_cast<size_t>(domainLength) + 2;
    case 4:
      return 4 + 16 + 2;
    default:
      return 0;
  }
}

}  // namespace

bool scanRelayedRequest(RelayedRequestScan& scan, const uint8_t* bytes, size_t length) {
  if (scan.complete || scan.malformed) {
    return scan.complete;
  }
  if (scan.mode == 5) {
    for (size_t i = 0; i < length && !scan.complete && !scan.malformed; ++i) {
      size_t at = scan.seen++;  // stops at the request's end, at most 262
      if (at == 0 && bytes[i] != 5) {
        scan.malformed = true;
      } else if (at == 3) {
        scan.need = static_cast<uint16_t>(bytes[i] == 3 ? 5 : socks5RequestLength(bytes[i], 0));
        scan.malformed = scan.need == 0;
      } else if (at == 4 && scan.need == 5) {
        scan.need = static_cast<uint16_t>(socks5RequestLength(3, bytes[i]));
      }
      if (!scan.malformed && at >= 4 && scan.seen >= scan.need) {
        scan.complete = true;
      }
    }
    return scan.complete;
  }
  if (scan.mode == 72) {
    for (size_t i = 0; i < length; ++i) {
      if (bytes[i] == '\n') {
        if (++scan.lineEnds == 2) {
          scan.complete = true;
          break;
        }
      } else if (bytes[i] != '\r') {
        scan.lineEnds = 0;
      }
    }
    return scan.complete;
  }
  scan.complete = true;  // nothing to follow
  return true;
}
