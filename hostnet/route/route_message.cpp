/*
 * Turns a textual destination into an RTM_ADD message in steps that share one RouteRequestState.
 * Parsing yields an address and perhaps a mask, setRouteRequest stores them with the flags,
 * selectRouteGateway stores the interface's link-level address, and buildRouteMessage serializes
 * the result. The setters may run in either order, but both must come before the build. The
 * gateway persists between requests until another is selected.
 */
#include "hostnet/route/route_message.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, sizeof(v)); }
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof(v)); }

// Both ends are handled apart because shifting a 32-bit value by 32 is undefined. For n = 20 the
// result is 0xfffff000.
uint32_t topBits(int n) { return n <= 0 ? 0 : n >= 32 ? 0xffffffffu : ~(0xffffffffu >> n); }

// Strict dotted quad; true with the address in host order.
bool parseDotted(const std::string& text, uint32_t& address) {
  struct in_addr in;
  if (inet_pton(AF_INET, text.c_str(), &in) != 1) {
    return false;
  }
  address = ntohl(in.s_addr);
  return true;
}

// An unsigned number in C notation (decimal, 0 octal, 0x hexadecimal) filling the whole text.
bool parseCNumber(const std::string& text, unsigned long& value) {
  // strtoul itself would accept leading blanks and a sign, so the first character must be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  value = strtoul(text.c_str(), &end, 0);
  // The whole text must be used up: "010" is 8, but "08" stops at the 8 and fails.
  return errno == 0 && end != nullptr && *end == '\0';
}

}  // namespace

RouteRequestState& routeRequestState() {
  static RouteRequestState state;
  return state;
}

uint32_t classfulMask(uint32_t address) {
  if (address == 0) {
    return 0;
  }
  uint32_t mask;
  if ((address & 0x80000000u) == 0) {
    mask = 0xff000000u;  // class A
  } else if ((address & 0xc0000000u) == 0x80000000u) {
    mask = 0xffff0000u;  // class B
  } else {
    mask = 0xffffff00u;  // class C and above
  }
  while ((address & ~mask) != 0 && mask != 0xffffff00u) {
    mask = (mask >> 8) | 0xff000000u;
  }
  if ((address & ~mask) != 0) {
    mask = 0xffffffffu;
  }
  return mask;
}

bool parseRouteDestination(bool isHost, const std::string& text, RouteDestination& out) {
  RouteDestination d;
  if (isHost) {
    if (!parseDotted(text, d.address)) {
      return false;
    }
    // All ones means not even the class C host part is zero.
    uint32_t mask = classfulMask(d.address);
    if (mask != 0xffffffffu && (d.address & ~mask) == 0) {
      d.hasMask = true;
      d.mask = mask;
    }
    out = d;
    return true;
  }
  size_t slash = text.find('/');
  if (slash == std::string::npos) {
    return false;
  }
  unsigned long length;
  if (!parseDotted(text.substr(0, slash), d.address) || !parseCNumber(text.substr(slash + 1), length) ||
      length > 32) {
    return false;
  }
  d.hasMask = true;
  d.mask = length == 0 ? classfulMask(d.address) : topBits(static_cast<int>(length));
  out = d;
  return true;
}

void setRouteRequest(RouteRequestState& state, bool isHost, const RouteDestination& destination) {
  state.addrs = 0;
  memset(state.destination, 0, sizeof(state.destination));
  state.destination[0] = kSockaddrInSize;
  state.destination[1] = kAfInetDarwin;
  put32(state.destination + 4, htonl(destination.address));
  state.addrs |= kRtaDst;

  memset(state.netmask, 0, sizeof(state.netmask));
  if (destination.hasMask) {
    put32(state.netmask + 4, htonl(destination.mask));
    size_t last = sizeof(state.netmask);
    while (last > 0 && state.netmask[last - 1] == 0) {
      --last;
    }
    // 1 + the index of the last nonzero byte, the length byte being index 0.
    state.netmask[0] = static_cast<uint8_t>(last == 0 ? 1 : last);
    state.addrs |= kRtaNetmask;
  }

  // The gateway is announced here although its bytes come from selectRouteGateway; without that
  // call the message would carry an old or empty one.
  state.addrs |= kRtaGateway;
  state.flags = isHost ? (kRtfUp | kRtfHost | kRtfStatic) : (kRtfUp | kRtfGateway | kRtfStatic);
}

size_t routeAddressSpace(uint8_t length) {
  return length == 0 ? 4 : (static_cast<size_t>(length) + 3u) & ~static_cast<size_t>(3u);
}

bool selectRouteGateway(RouteRequestState& state, const std::string& interfaceName,
                        const std::vector<LinkAddressEntry>& entries) {
  const LinkAddressEntry* chosen = nullptr;
  for (const LinkAddressEntry& entry : entries) {
    if (entry.address.size() >= 2 && entry.address[1] == kAfLinkDarwin && entry.name == interfaceName) {
      // There is no break, so a later match replaces an earlier one.
      chosen = &entry;
    }
  }
  if (chosen == nullptr) {
    return false;
  }
  // The length byte is input, so it is capped by both the state's buffer and the bytes really
  // present, and the capped value is written back below.
  size_t length = chosen->address[0];
  if (length > kRouteGatewayMax) {
    length = kRouteGatewayMax;
  }
  if (length > chosen->address.size()) {
    length = chosen->address.size();
  }
  memset(state.gateway, 0, sizeof(state.gateway));
  memcpy(state.gateway, chosen->address.data(), length);
  state.gateway[0] = static_cast<uint8_t>(length);
  return true;
}

size_t buildRouteMessage(RouteRequestState& state, uint8_t* buffer, size_t size) {
  // Demanding the full maximum up front replaces checks per address; the three fields together
  // hold at most 16 + 128 + 16 bytes, well under the 512 reserved.
  if (size < kRouteMessageMax) {
    return 0;
  }
  memset(buffer, 0, kRouteMessageMax);
  state.seq += 1;
  size_t offset = kRtMsgHeaderSize;
  auto append = [&](const uint8_t* address) {
    size_t length = address[0];
    memcpy(buffer + offset, address, length);
    // Copies the stated length but advances by the padded one: a 6-byte netmask occupies 8 bytes,
    // the last two left zero by the memset.
    offset += routeAddressSpace(address[0]);
  };
  // The addresses must follow in ascending order of their bits, since the kernel tells them apart
  // only by position.
  if (state.addrs & kRtaDst) {
    append(state.destination);
  }
  if (state.addrs & kRtaGateway) {
    append(state.gateway);
  }
  if (state.addrs & kRtaNetmask) {
    append(state.netmask);
  }
  put16(buffer + 0, static_cast<uint16_t>(offset));
  buffer[2] = kRtmVersion;
  buffer[3] = kRtmAdd;
  put16(buffer + 4, 0);  // rtm_index
  put32(buffer + 8, static_cast<uint32_t>(state.flags));
  put32(buffer + 12, static_cast<uint32_t>(state.addrs));
  put32(buffer + 16, 0);  // rtm_pid
  put32(buffer + 20, state.seq);
  // rtm_errno, rtm_use, rtm_inits and the metrics stay zero.
  return offset;
}

std::string routeFailureReason(int error) {
  switch (error) {
    case ESRCH: return "not in table";
    case ENOBUFS: return "routing table overflow";
    case EBUSY: return "entry in use";
    default: return strerror(error);
  }
}
