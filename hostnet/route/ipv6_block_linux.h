// The IPv6 block on Linux: rtnetlink routes in the main table, marked with the service's own route
// protocol number. The request builders and the reader of the kernel's route messages are pure.
#pragma once

#include <cstdint>
#include <vector>

#include "hostnet/route/ipv6_block.h"

// The route protocol number that marks the service's routes ("proto 78" in `ip -6 route`).
constexpr unsigned char kServiceRouteProtocol = 78;

// RTM_NEWROUTE (create, never replace) or RTM_DELROUTE of a route of the block, acknowledged: a reject
// route becomes an unreachable route, a host route a unicast /128 with the path's gateway and
// interface.
std::vector<uint8_t> ipv6RouteRequest(uint16_t type, const Ipv6BlockRoute& route, uint32_t seq);
// RTM_GETROUTE for one address (the route the kernel would use for it), acknowledged.
std::vector<uint8_t> ipv6RouteGetRequest(const uint8_t address[16], uint32_t seq);
// RTM_GETROUTE dump of the IPv6 routes.
std::vector<uint8_t> ipv6RouteDumpRequest(uint32_t seq);

// An IPv6 route message from the kernel (the answer to a get, or one entry of a dump).
struct KernelIpv6Route {
  uint8_t destination[16] = {};
  int length = 0;
  uint8_t type = 0;
  uint8_t protocol = 0;
  uint32_t table = 0;
  bool hasGateway = false;
  uint8_t gateway[16] = {};
  uint32_t interfaceIndex = 0;
};
// False for anything but a well-formed IPv6 RTM_NEWROUTE message.
bool parseKernelIpv6Route(const uint8_t* data, size_t length, KernelIpv6Route* route);
