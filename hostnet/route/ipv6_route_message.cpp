/*
 * Builds and reads routing-socket messages as plain byte arrays, without opening a socket or
 * touching the routing table. A get message asks for the path to an address, its reply is parsed
 * into a DarwinRoutePath, and that path goes back in to build the host route that keeps using it.
 * The dump reader turns marked routes into ready delete messages with the same builders that made
 * the adds, so both describe a route alike. Sequence numbers belong to the caller, who must match
 * replies with them.
 */
#include "hostnet/route/ipv6_route_message.h"

#include <cerrno>
#include <cstring>

#include "hostnet/route/ipv6_block.h"

namespace {

// Fields go through memcpy in the machine's own byte order, because a message may start at an
// address that is not aligned for wider reads.
void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, sizeof(v)); }
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof(v)); }
uint16_t get16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// No RTF_GATEWAY: the gateway ::1 then names the interface that holds it, lo0, and the route is an
// interface route on loopback. A lookup scoped to an interface (a socket bound with IPV6_BOUND_IF)
// passes over unscoped routes unless they are on that interface or are such non-gateway loopback
// routes; a gateway route through ::1 would be skipped, and the interface's own scoped default
// route would carry the packet around the block.
constexpr int kRejectFlags = kRtfUp | kRtfReject | kRtfStatic | kRtfProto1;
constexpr int kHostFlags = kRtfUp | kRtfHost | kRtfStatic | kRtfProto1;

std::vector<uint8_t> sockaddrIn6(const uint8_t address[16]) {
  std::vector<uint8_t> s(kSockaddrIn6Size, 0);
  s[0] = kSockaddrIn6Size;
  s[1] = kAfInet6Darwin;
  memcpy(&s[8], address, 16);  // after port (2) and flow information (4)
  return s;
}

// Whole 0xff bytes, then one partial byte. For length 1 the first byte is 0xff << 7, cut to 0x80,
// and the rest stay zero. Length 0 gives an all-zero mask.
std::vector<uint8_t> prefixMask(int length) {
  uint8_t mask[16] = {};
  for (int i = 0; i < 16 && length > 0; ++i, length -= 8) {
    mask[i] = length >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - length));
  }
  return sockaddrIn6(mask);
}

// Header and the addresses in the order of their RTA_ bits, each padded to a multiple of 4.
std::vector<uint8_t> routeMessage(uint8_t type, uint16_t index, int flags, int addrs, int32_t pid, uint32_t seq,
                                  const std::vector<const std::vector<uint8_t>*>& addresses) {
  // The fixed header is reserved zeroed and filled in last, since its length field is known only
  // after the addresses are appended. Three 28-byte addresses give 92 + 84 = 176 bytes.
  std::vector<uint8_t> m(kRtMsgHeaderSize, 0);
  for (const std::vector<uint8_t>* a : addresses) {
    size_t at = m.size();
    // An empty address still takes 4 zero bytes, because its RTA_ bit is set and a reader expects
    // a slot for it.
    m.resize(at + routeAddressSpace(static_cast<uint8_t>(a->size())), 0);
    if (!a->empty()) {
      memcpy(&m[at], a->data(), a->size());
    }
  }
  put16(&m[0], static_cast<uint16_t>(m.size()));
  m[2] = kRtmVersion;
  m[3] = type;
  put16(&m[4], index);
  put32(&m[8], static_cast<uint32_t>(flags));
  put32(&m[12], static_cast<uint32_t>(addrs));
  put32(&m[16], static_cast<uint32_t>(pid));
  put32(&m[20], seq);
  return m;
}

// Offsets of the addresses present in a message (by RTA_ bit), or false when one overruns it.
bool addressOffsets(const uint8_t* m, size_t length, int addrs, size_t offsets[kRtaAddressKinds]) {
  size_t at = kRtMsgHeaderSize;
  for (int bit = 0; bit < kRtaAddressKinds; ++bit) {
    // Offset 0 lies inside the header, so it can stand for an absent address.
    offsets[bit] = 0;
    if ((addrs & (1 << bit)) == 0) {
      continue;
    }
    if (at >= length) {
      return false;
    }
    uint8_t len = m[at];
    size_t space = routeAddressSpace(len);
    // Both the stated length and its padded space must fit. Callers can then read up to the length
    // byte's count from an accepted offset without another bounds check.
    if (len > length - at || space > length - at) {
      return false;
    }
    offsets[bit] = at;
    at += space;
  }
  return true;
}

// A length of at least 24 covers the 16 address bytes that start at offset 8; the scope id after
// them may be missing.
bool isInet6(const uint8_t* m, size_t at) { return at != 0 && m[at] >= 24 && m[at + 1] == kAfInet6Darwin; }

// Prefix length of a netmask socket address (its bytes beyond the length may be trimmed); -1 when
// the bits are not contiguous.
int maskLength(const uint8_t* m, size_t at) {
  uint8_t len = m[at];
  int bits = 0;
  bool ended = false;
  for (size_t i = 8; i < 24; ++i) {
    // Trimmed bytes count as zero, so a mask with length 9 and 0x80 at offset 8 yields 1, the same
    // as a full-size one.
    uint8_t b = i < len ? m[at + i] : 0;
    for (int k = 7; k >= 0; --k) {
      bool set = (b >> k) & 1;
      // A set bit after a clear one, as in 0xa0, is no prefix mask.
      if (set && ended) {
        return -1;
      }
      if (set) {
        ++bits;
      } else {
        ended = true;
      }
    }
  }
  return bits;
}

}  // namespace

std::vector<uint8_t> ipv6RejectMessage(uint8_t type, const uint8_t prefix[16], int length, uint32_t seq) {
  static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<uint8_t> dst = sockaddrIn6(prefix);
  std::vector<uint8_t> gateway = sockaddrIn6(kLoopback);
  std::vector<uint8_t> mask = prefixMask(length);
  return routeMessage(type, 0, kRejectFlags, kRtaDst | kRtaGateway | kRtaNetmask, 0, seq, {&dst, &gateway, &mask});
}

std::vector<uint8_t> ipv6HostMessage(uint8_t type, const uint8_t address[16], const DarwinRoutePath& path,
                                     uint32_t seq) {
  // The gateway's first byte must equal its real size: the kernel steps through the addresses by
  // that byte, so a mismatch would shift everything behind it.
  if (path.gateway.size() < 2 || path.gateway.size() > kRouteGatewayMax || path.gateway[0] != path.gateway.size()) {
    return {};
  }
  std::vector<uint8_t> dst = sockaddrIn6(address);
  int flags = kHostFlags | (path.viaRouter ? kRtfGateway : 0);
  return routeMessage(type, path.interfaceIndex, flags, kRtaDst | kRtaGateway, 0, seq, {&dst, &path.gateway});
}

std::vector<uint8_t> ipv6GetMessage(const uint8_t address[16], int32_t pid, uint32_t seq) {
  std::vector<uint8_t> dst = sockaddrIn6(address);
  std::vector<uint8_t> ifp;  // empty: asks the kernel to name the interface
  return routeMessage(kRtmGet, 0, kRtfUp | kRtfHost | kRtfStatic, kRtaDst | kRtaIfp, pid, seq, {&dst, &ifp});
}

int parseIpv6GetReply(const uint8_t* data, size_t length, int32_t pid, uint32_t seq, DarwinRoutePath* path,
                      int* error) {
  if (length < kRtMsgHeaderSize || data[2] != kRtmVersion) {
    return -1;
  }
  // The message's own length, not the size of the read, bounds the address walk below.
  size_t msglen = get16(data);
  if (msglen < kRtMsgHeaderSize || msglen > length) {
    return -1;
  }
  // A routing socket also delivers other processes' messages and route changes, so both pid and
  // seq must match before the content is used.
  if (data[3] != kRtmGet || static_cast<int32_t>(get32(data + 16)) != pid || get32(data + 20) != seq) {
    return 0;
  }
  int reported = static_cast<int>(get32(data + 24));
  // The kernel's error is taken before the addresses are looked at, as a failed lookup has no path
  // to report.
  if (reported != 0) {
    *error = reported;
    return 1;
  }
  int flags = static_cast<int>(get32(data + 8));
  size_t offsets[kRtaAddressKinds];
  if (!addressOffsets(data, msglen, static_cast<int>(get32(data + 12)), offsets)) {
    *error = EPROTO;
    return 1;
  }
  size_t gateway = offsets[1];
  // Bit 1 is RTA_GATEWAY. At least 2 bytes are required so that the length and family are both
  // present, the same minimum ipv6HostMessage sets.
  if ((flags & (kRtfReject | kRtfBlackhole)) != 0 || gateway == 0 || data[gateway] < 2) {
    *error = ENETUNREACH;
    return 1;
  }
  // Copies exactly as many bytes as the gateway's length byte says, which is the form
  // ipv6HostMessage accepts.
  path->gateway.assign(data + gateway, data + gateway + data[gateway]);
  path->interfaceIndex = get16(data + 4);
  path->viaRouter = (flags & kRtfGateway) != 0;
  *error = 0;
  return 1;
}

std::vector<MarkedRoute> markedIpv6Routes(const uint8_t* dump, size_t length, uint32_t* seq) {
  static const uint8_t kUpperHalf[16] = {0x80};
  static const uint8_t kLowerHalf[16] = {0};
  std::vector<MarkedRoute> found;
  size_t at = 0;
  while (length - at >= kRtMsgHeaderSize) {
    const uint8_t* m = dump + at;
    size_t msglen = get16(m);
    // A length below the header size, zero included, would keep the walk from moving forward
    // properly, and the next message can't be located without a valid one.
    if (msglen < kRtMsgHeaderSize || msglen > length - at || m[2] != kRtmVersion) {
      break;
    }
    // Advancing before the filters lets each continue below go on to the next message.
    at += msglen;
    int flags = static_cast<int>(get32(m + 8));
    int addrs = static_cast<int>(get32(m + 12));
    size_t offsets[kRtaAddressKinds];
    if ((flags & kRtfProto1) == 0 || !addressOffsets(m, msglen, addrs, offsets) || !isInet6(m, offsets[0])) {
      continue;
    }
    const uint8_t* dst = m + offsets[0] + 8;
    MarkedRoute route;
    // The mark alone is not enough: the route must also be ::/1 or 8000::/1, so a marked reject
    // route of another size or prefix doesn't match here.
    if ((flags & kRtfReject) != 0 && offsets[2] != 0 && maskLength(m, offsets[2]) == 1 &&
        (memcmp(dst, kLowerHalf, 16) == 0 || memcmp(dst, kUpperHalf, 16) == 0)) {
      route.key = ipv6RouteKey(dst, 1);
      route.text = route.key + " reject";
      route.deleteMessage = ipv6RejectMessage(kRtmDelete, dst, 1, ++*seq);
    } else if ((flags & (kRtfHost | kRtfStatic)) == (kRtfHost | kRtfStatic) && offsets[1] != 0) {
      DarwinRoutePath path;
      path.gateway.assign(m + offsets[1], m + offsets[1] + m[offsets[1]]);
      path.interfaceIndex = get16(m + 4);
      path.viaRouter = (flags & kRtfGateway) != 0;
      // The next number is tried first and taken only once a message exists, so a host route with
      // an unusable gateway is skipped without using up a sequence number.
      route.deleteMessage = ipv6HostMessage(kRtmDelete, dst, path, *seq + 1);
      if (route.deleteMessage.empty()) {
        continue;
      }
      ++*seq;
      route.key = ipv6RouteKey(dst, 128);
      route.text = route.key;
    } else {
      continue;
    }
    found.push_back(route);
  }
  return found;
}
