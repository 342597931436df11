// The IPv6 block's routing-socket messages (macOS layout), byte for byte, and the readers of the
// kernel's answers.
#include "hostnet/route/ipv6_route_message.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/byte_strings.h"

namespace {

// A sockaddr_in6 as macOS lays it out: length 28, family 30, port, flow information, address,
// scope id.
Bytes sin6(const char* text) {
  Bytes s = {28, 30, 0, 0, 0, 0, 0, 0};
  Bytes a = v6(text);
  s.insert(s.end(), a.begin(), a.end());
  s.insert(s.end(), 4, 0);
  return s;
}

// The 92-byte header: length, version 5, type, index, flags, addrs, pid, seq (host order, little
// endian here and on x86_64 macOS), everything after seq zero.
Bytes header(uint16_t length, uint8_t type, uint16_t index, uint32_t flags, uint32_t addrs, uint32_t pid, uint32_t seq) {
  Bytes h(92, 0);
  memcpy(&h[0], &length, 2);
  h[2] = 5;
  h[3] = type;
  memcpy(&h[4], &index, 2);
  memcpy(&h[8], &flags, 4);
  memcpy(&h[12], &addrs, 4);
  memcpy(&h[16], &pid, 4);
  memcpy(&h[20], &seq, 4);
  return h;
}


// The gateway a kernel reports for a router on en0 (index 4): fe80::1 with the index in bytes 2-3.
const Bytes kRouterGateway = sin6("fe80:4::1");
// The link-level address of en0 for an on-link destination: sdl_len 20, AF_LINK, index 4, type 6
// (Ethernet), name length 3, address length 6, no selector, "en0", the MAC address.
const Bytes kEn0Link = {20, 18, 4, 0, 6, 3, 6, 0, 'e', 'n', '0', 0x02, 0, 0, 0, 0, 0x01, 0, 0, 0};

TEST(Ipv6RouteMessage, RejectRoutesForBothHalves) {
  // ::/1 reject: UP | REJECT | STATIC | PROTO1 = 0x8809 (no GATEWAY: an interface route on lo0,
  // which a lookup scoped to another interface does not pass over), DST | GATEWAY | NETMASK.
  Bytes lower = ipv6RejectMessage(kRtmAdd, v6("::").data(), 1, 7);
  Bytes mask = sin6("8000::");
  EXPECT_EQ(lower, concat({header(176, 1, 0, 0x8809, 7, 0, 7), sin6("::"), sin6("::1"), mask}));

  Bytes upper = ipv6RejectMessage(kRtmAdd, v6("8000::").data(), 1, 8);
  EXPECT_EQ(upper, concat({header(176, 1, 0, 0x8809, 7, 0, 8), sin6("8000::"), sin6("::1"), mask}));

  // Removal names the same route.
  Bytes removal = ipv6RejectMessage(kRtmDelete, v6("8000::").data(), 1, 9);
  EXPECT_EQ(removal, concat({header(176, 2, 0, 0x8809, 7, 0, 9), sin6("8000::"), sin6("::1"), mask}));

  // Longer prefixes set the mask bits in order.
  Bytes m = ipv6RejectMessage(kRtmAdd, v6("2001:db8::").data(), 36, 1);
  EXPECT_EQ(Bytes(m.begin() + 92 + 56, m.end()), sin6("ffff:ffff:f000::"));
}

TEST(Ipv6RouteMessage, HostExceptionThroughTheReportedPath) {
  // Through a router: UP | GATEWAY | HOST | STATIC | PROTO1 = 0x8807, DST | GATEWAY, the interface
  // index in rtm_index, the gateway bytes as the kernel reported them.
  DarwinRoutePath router{kRouterGateway, 4, true};
  Bytes m = ipv6HostMessage(kRtmAdd, v6("64:ff9b::cb00:7109").data(), router, 12);
  EXPECT_EQ(m, concat({header(148, 1, 4, 0x8807, 3, 0, 12), sin6("64:ff9b::cb00:7109"), kRouterGateway}));

  // On-link: the link-level address is the gateway, and RTF_GATEWAY stays clear (0x8805).
  DarwinRoutePath onLink{kEn0Link, 4, false};
  m = ipv6HostMessage(kRtmAdd, v6("2001:db8::53").data(), onLink, 13);
  EXPECT_EQ(m, concat({header(140, 1, 4, 0x8805, 3, 0, 13), sin6("2001:db8::53"), kEn0Link}));

  // A gateway whose length byte lies, or that does not fit, builds nothing.
  DarwinRoutePath bad{kEn0Link, 4, false};
  bad.gateway[0] = 40;
  EXPECT_TRUE(ipv6HostMessage(kRtmAdd, v6("2001:db8::53").data(), bad, 14).empty());
  bad.gateway.assign(200, 0);
  bad.gateway[0] = 200;
  EXPECT_TRUE(ipv6HostMessage(kRtmAdd, v6("2001:db8::53").data(), bad, 14).empty());
}

TEST(Ipv6RouteMessage, GetAsksForTheInterfaceToo) {
  Bytes m = ipv6GetMessage(v6("2001:db8::53").data(), 4321, 5);
  // DST | IFP; the empty IFP slot takes 4 bytes.
  EXPECT_EQ(m, concat({header(124, 4, 0, 0x805, 0x11, 4321, 5), sin6("2001:db8::53"), Bytes(4, 0)}));
}

// A reply as the kernel writes it: the request's header with the answer's flags and index, then
// DST, GATEWAY, NETMASK (absent for a default route), IFP.
Bytes reply(int32_t pid, uint32_t seq, uint32_t flags, const Bytes& gateway, uint32_t error = 0) {
  Bytes body = concat({sin6("2001:db8::53"), gateway, kEn0Link});
  Bytes m = concat({header(static_cast<uint16_t>(92 + body.size()), 4, 4, flags, 0x13, pid, seq), body});
  memcpy(&m[24], &error, 4);
  return m;
}

TEST(Ipv6RouteMessage, GetReplyGivesTheGatewayAndInterface) {
  DarwinRoutePath path;
  int error = -1;
  Bytes m = reply(4321, 5, 0x803, kRouterGateway);
  ASSERT_EQ(parseIpv6GetReply(m.data(), m.size(), 4321, 5, &path, &error), 1);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(path.gateway, kRouterGateway);
  EXPECT_EQ(path.interfaceIndex, 4);
  EXPECT_TRUE(path.viaRouter);

  m = reply(4321, 5, 0x1, kEn0Link);
  ASSERT_EQ(parseIpv6GetReply(m.data(), m.size(), 4321, 5, &path, &error), 1);
  EXPECT_EQ(path.gateway, kEn0Link);
  EXPECT_FALSE(path.viaRouter);

  struct Case {
    const char* name;
    Bytes message;
    int result;
    int error;
  };
  Bytes truncated = reply(4321, 5, 0x803, kRouterGateway);
  truncated.resize(100);
  Bytes overrun = reply(4321, 5, 0x803, kRouterGateway);
  overrun[92] = 200;  // the destination claims more bytes than the message has
  const Case cases[] = {
      {"another process's answer", reply(99, 5, 0x803, kRouterGateway), 0, 0},
      {"an older request's answer", reply(4321, 4, 0x803, kRouterGateway), 0, 0},
      {"the kernel's error", reply(4321, 5, 0x803, kRouterGateway, ESRCH), 1, ESRCH},
      {"a reject route", reply(4321, 5, 0x80b, sin6("::1")), 1, ENETUNREACH},
      {"a blackhole route", reply(4321, 5, 0x1003, sin6("::1")), 1, ENETUNREACH},
      {"addresses overrun the message", overrun, 1, EPROTO},
      {"shorter than its length says", truncated, -1, 0},
  };
  for (const Case& c : cases) {
    int e = 0;
    EXPECT_EQ(parseIpv6GetReply(c.message.data(), c.message.size(), 4321, 5, &path, &e), c.result) << c.name;
    EXPECT_EQ(e, c.error) << c.name;
  }
}

TEST(Ipv6RouteMessage, LeftoversAreTheMarkedRoutesOfOurShapes) {
  DarwinRoutePath router{kRouterGateway, 4, true};
  Bytes ours1 = ipv6RejectMessage(kRtmAdd, v6("::").data(), 1, 1);
  Bytes ours2 = ipv6RejectMessage(kRtmAdd, v6("8000::").data(), 1, 2);
  ours2[8] = 0x0b;  // the earlier shape, through the gateway ::1: still ours, and removed
  Bytes ours3 = ipv6HostMessage(kRtmAdd, v6("64:ff9b::cb00:7109").data(), router, 3);
  // Someone else's: an unmarked reject route, a marked reject route of another prefix, a marked
  // IPv4 route, and a marked network route.
  Bytes unmarked = ours1;
  unmarked[9] = 0;  // flags 0x0009
  Bytes otherPrefix = ipv6RejectMessage(kRtmAdd, v6("2001:db8::").data(), 32, 4);
  Bytes ipv4 = concat({header(92 + 16, 1, 0, 0x8805, 1, 0, 5), {16, 2, 0, 0, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}});
  Bytes network = ipv6RejectMessage(kRtmAdd, v6("2001:db8::").data(), 1, 6);
  network[8] = 0x03;  // UP | GATEWAY, no reject
  Bytes dump = concat({unmarked, ours1, otherPrefix, ipv4, ours2, network, ours3});

  uint32_t seq = 100;
  std::vector<MarkedRoute> found = markedIpv6Routes(dump.data(), dump.size(), &seq);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].text, "::/1 reject");
  EXPECT_EQ(found[0].deleteMessage, ipv6RejectMessage(kRtmDelete, v6("::").data(), 1, 101));
  EXPECT_EQ(found[1].text, "8000::/1 reject");
  EXPECT_EQ(found[1].deleteMessage, ipv6RejectMessage(kRtmDelete, v6("8000::").data(), 1, 102));
  EXPECT_EQ(found[2].text, "64:ff9b::cb00:7109/128");
  EXPECT_EQ(found[2].deleteMessage, ipv6HostMessage(kRtmDelete, v6("64:ff9b::cb00:7109").data(), router, 103));
  EXPECT_EQ(seq, 103u);

  // A message that does not parse ends the walk; what came before stands.
  Bytes broken = concat({ours1, header(60000, 1, 0, 0x8809, 7, 0, 1), ours2});
  EXPECT_EQ(markedIpv6Routes(broken.data(), broken.size(), &seq).size(), 1u);
  EXPECT_TRUE(markedIpv6Routes(dump.data(), 50, &seq).empty());
}

}  // namespace
