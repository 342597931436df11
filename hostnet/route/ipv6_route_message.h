// The routing-socket messages of the IPv6 block (macOS layout, built anywhere): reject routes for
// the two halves of the IPv6 space, /128 host routes through the path the kernel reported, their
// removal, the RTM_GET that asks for that path, and the readers of the kernel's answer and of a
// route dump. Every route the service adds here carries RTF_PROTO1, its mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hostnet/route/route_message.h"

constexpr uint8_t kRtmDelete = 2;
constexpr uint8_t kRtmGet = 4;

constexpr int kRtaIfp = 0x10;
constexpr int kRtaAddressKinds = 8;  // DST, GATEWAY, NETMASK, GENMASK, IFP, IFA, AUTHOR, BRD

constexpr int kRtfReject = 0x8;
constexpr int kRtfBlackhole = 0x1000;
constexpr int kRtfProto1 = 0x8000;  // the service's mark

constexpr uint8_t kAfInet6Darwin = 30;
constexpr size_t kSockaddrIn6Size = 28;

// sysctl name of a route dump filtered by flags: CTL_NET, PF_ROUTE, 0, AF_INET6, NET_RT_FLAGS, flags.
constexpr int kCtlNet = 4;
constexpr int kNetRtFlags = 2;

// The path the kernel reported for a destination: the gateway socket address exactly as reported
// (a router's IPv6 address, or the interface's link-level address for an on-link destination), the
// interface index, and whether the gateway is a router (RTF_GATEWAY).
struct DarwinRoutePath {
  std::vector<uint8_t> gateway;
  uint16_t interfaceIndex = 0;
  bool viaRouter = false;
};

// RTM_ADD or RTM_DELETE of the reject route for prefix/length: destination, gateway ::1, netmask
// (full sockaddr_in6 each); flags RTF_UP, RTF_REJECT, RTF_STATIC, RTF_PROTO1: an interface route on
// lo0 (no RTF_GATEWAY), which lookups scoped to another interface still find. The delete also
// removes a reject route of the earlier shape (with RTF_GATEWAY): the kernel finds the route to
// delete by destination and mask.
std::vector<uint8_t> ipv6RejectMessage(uint8_t type, const uint8_t prefix[16], int length, uint32_t seq);

// RTM_ADD or RTM_DELETE of a host route to address through path: destination and gateway;
// flags RTF_UP, RTF_HOST, RTF_STATIC, RTF_PROTO1, and RTF_GATEWAY when the path is via a router.
// Empty when the gateway does not fit a message.
std::vector<uint8_t> ipv6HostMessage(uint8_t type, const uint8_t address[16], const DarwinRoutePath& path,
                                     uint32_t seq);

// RTM_GET for address, asking for the interface too (RTA_DST | RTA_IFP, the latter empty).
std::vector<uint8_t> ipv6GetMessage(const uint8_t address[16], int32_t pid, uint32_t seq);

// Reads one message from the routing socket. 1: the answer to our RTM_GET (pid and seq match),
// with *path filled, or *error set when the kernel reported an error or no usable path (a reject
// or blackhole route, no gateway). 0: some other message. -1: not a routing message.
int parseIpv6GetReply(const uint8_t* data, size_t length, int32_t pid, uint32_t seq, DarwinRoutePath* path,
                      int* error);

// A marked route found in a dump: the RTM_DELETE that removes it and its text for the log
// ("::/1 reject", "2001:db8::1/128").
struct MarkedRoute {
  std::vector<uint8_t> deleteMessage;
  std::string text;
  std::string key;  // ipv6RouteKey: "::/1", "2001:db8::1/128"
};

// Reads a route dump (NET_RT_FLAGS with RTF_PROTO1) and returns the IPv6 routes that carry the
// service's mark in the shapes it adds: the reject routes of the two halves (with or without
// RTF_GATEWAY, which earlier versions set) and static host routes.
// Messages that do not parse end the walk; seq is incremented for every delete message.
std::vector<MarkedRoute> markedIpv6Routes(const uint8_t* dump, size_t length, uint32_t* seq);
