// The BSD routing socket's RTM_ADD message and the process-wide route request state. Pure byte
// building: the layouts are the macOS ones (x86_64), written out here so they build anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int kPfRoute = 17;
constexpr uint8_t kRtmVersion = 5;
constexpr uint8_t kRtmAdd = 1;

constexpr int kRtaDst = 0x1;
constexpr int kRtaGateway = 0x2;
constexpr int kRtaNetmask = 0x4;

constexpr int kRtfUp = 0x1;
constexpr int kRtfGateway = 0x2;
constexpr int kRtfHost = 0x4;
constexpr int kRtfStatic = 0x800;

constexpr uint8_t kAfInetDarwin = 2;
constexpr uint8_t kAfLinkDarwin = 18;

constexpr size_t kRtMsgHeaderSize = 92;     // struct rt_msghdr on macOS
constexpr size_t kRouteAddressSpace = 512;  // room for the addresses behind the header
constexpr size_t kRouteMessageMax = kRtMsgHeaderSize + kRouteAddressSpace;
constexpr size_t kRouteGatewayMax = 128;
constexpr size_t kSockaddrInSize = 16;

// Reused from one route request to the next (only the session driver thread adds routes).
struct RouteRequestState {
  uint8_t gateway[kRouteGatewayMax] = {};  // routeGateway: link-level address, own length in byte 0
  uint8_t destination[kSockaddrInSize] = {};  // routeDestination
  uint8_t netmask[kSockaddrInSize] = {};      // routeNetmask, length trimmed
  int addrs = 0;                              // routeAddrs
  uint32_t seq = 0;                           // routeSeq, incremented before each message
  int flags = 0;
};

RouteRequestState& routeRequestState();

// A destination in numeric form. hasMask: a netmask goes with it.
struct RouteDestination {
  uint32_t address = 0;
  bool hasMask = false;
  uint32_t mask = 0;
};

// The classful mask: 0 for 0.0.0.0; otherwise the mask of the address's class (A, B or C by the
// leading bits), narrowed while the class's host part is nonzero, and all ones when even the
// class C host part is nonzero.
uint32_t classfulMask(uint32_t address);

// Dotted forms only: "a.b.c.d" for a host route (with the classful mask when its classful host
// part is zero), "a.b.c.d/n" for a network route (n in C notation, 0 meaning classful). False for
// anything else, which is then looked up by name.
bool parseRouteDestination(bool isHost, const std::string& text, RouteDestination& out);

// The name lookups for any other text: a network route as a numeric network, a network name,
// then a host name; a host route as a host name. The first address is used. False when nothing
// resolves.
bool resolveRouteDestinationByName(bool isHost, const std::string& text, RouteDestination& out);

// Link-level address entries as the interface list reports them: name and raw socket address
// bytes (byte 0 length, byte 1 family).
struct LinkAddressEntry {
  std::string name;
  std::vector<uint8_t> address;
};

// Copies the last entry with family 18 and the given name into state.gateway (its own length,
// at most 128 bytes). False, leaving the state unchanged, when none matches.
bool selectRouteGateway(RouteRequestState& state, const std::string& interfaceName,
                        const std::vector<LinkAddressEntry>& entries);

// Fills destination, netmask, addrs and flags for one route (steps 1, 4 and 5 of a request).
void setRouteRequest(RouteRequestState& state, bool isHost, const RouteDestination& destination);

// Bytes an address of this length occupies in a message: padded to 4, and 4 for length 0.
size_t routeAddressSpace(uint8_t length);

// Builds the RTM_ADD message from the state, incrementing seq first. Returns the message length,
// or 0 when buffer is smaller than kRouteMessageMax.
size_t buildRouteMessage(RouteRequestState& state, uint8_t* buffer, size_t size);

// The failure text for an error number: ESRCH, ENOBUFS and EBUSY have their own words,
// anything else the system's error text.
std::string routeFailureReason(int error);
