// The IPv6 block's rtnetlink requests byte for byte, and the reader of the kernel's route messages.
#include "hostnet/route/ipv6_block_linux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

#include "common/byte_strings.h"

namespace {

Bytes le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
}
// nlmsghdr: length, type, flags, seq, port id 0.
Bytes nlHeader(uint32_t length, uint16_t type, uint16_t flags, uint32_t seq) {
  return concat({le32(length), le16(type), le16(flags), le32(seq), le32(0)});
}
// rtmsg: family 10, dst_len, src_len 0, tos 0, table, protocol, scope, type, flags 0.
Bytes rtMsg(uint8_t dstLength, uint8_t table, uint8_t protocol, uint8_t scope, uint8_t type) {
  return concat({{10, dstLength, 0, 0, table, protocol, scope, type}, le32(0)});
}
Bytes attribute(uint16_t type, const Bytes& value) { return concat({le16(static_cast<uint16_t>(4 + value.size())), le16(type), value}); }

Ipv6BlockRoute reject(const char* prefix) {
  Ipv6BlockRoute r;
  Bytes a = v6(prefix);
  memcpy(r.address, a.data(), 16);
  r.length = 1;
  r.reject = true;
  return r;
}

TEST(Ipv6BlockNetlink, RejectRouteIsAnUnreachableRouteMarkedWithOurProtocol) {
  // RTM_NEWROUTE (24), REQUEST | ACK | EXCL | CREATE; main table (254), protocol 78, universe scope,
  // type unreachable (7); RTA_DST (1).
  EXPECT_EQ(ipv6RouteRequest(RTM_NEWROUTE, reject("::"), 7),
            concat({nlHeader(48, 24, 0x605, 7), rtMsg(1, 254, 78, 0, 7), attribute(1, v6("::"))}));
  EXPECT_EQ(ipv6RouteRequest(RTM_NEWROUTE, reject("8000::"), 8),
            concat({nlHeader(48, 24, 0x605, 8), rtMsg(1, 254, 78, 0, 7), attribute(1, v6("8000::"))}));
  // RTM_DELROUTE (25) names the same route, with our protocol so that only ours matches.
  EXPECT_EQ(ipv6RouteRequest(RTM_DELROUTE, reject("8000::"), 9),
            concat({nlHeader(48, 25, 0x5, 9), rtMsg(1, 254, 78, 0, 7), attribute(1, v6("8000::"))}));
}

TEST(Ipv6BlockNetlink, ExceptionIsAHostRouteThroughTheOldPath) {
  Ipv6BlockRoute r;
  Bytes a = v6("64:ff9b::cb00:7109");
  memcpy(r.address, a.data(), 16);
  r.path.gateway = v6("fe80::1");
  r.path.viaRouter = true;
  r.path.interfaceIndex = 3;
  // Unicast (1) /128 with RTA_GATEWAY (5) and RTA_OIF (4).
  EXPECT_EQ(ipv6RouteRequest(RTM_NEWROUTE, r, 10),
            concat({nlHeader(76, 24, 0x605, 10), rtMsg(128, 254, 78, 0, 1), attribute(1, a),
                    attribute(5, v6("fe80::1")), attribute(4, le32(3))}));
  // On-link: the interface alone.
  r.path.viaRouter = false;
  r.path.gateway.clear();
  EXPECT_EQ(ipv6RouteRequest(RTM_NEWROUTE, r, 11),
            concat({nlHeader(56, 24, 0x605, 11), rtMsg(128, 254, 78, 0, 1), attribute(1, a), attribute(4, le32(3))}));
}

TEST(Ipv6BlockNetlink, LookupAndDumpRequests) {
  // RTM_GETROUTE (26) for one address, acknowledged; and the dump (REQUEST | DUMP).
  EXPECT_EQ(ipv6RouteGetRequest(v6("2001:db8::53").data(), 12),
            concat({nlHeader(48, 26, 0x5, 12), rtMsg(128, 0, 0, 0, 0), attribute(1, v6("2001:db8::53"))}));
  EXPECT_EQ(ipv6RouteDumpRequest(13), concat({nlHeader(28, 26, 0x301, 13), rtMsg(0, 0, 0, 0, 0)}));
}

TEST(Ipv6BlockNetlink, KernelRouteMessages) {
  Bytes body = concat({rtMsg(128, 254, 78, 0, 1), attribute(15, le32(254)), attribute(1, v6("2001:db8::53")),
                       attribute(5, v6("fe80::1")), attribute(4, le32(3)), attribute(6, le32(1024))});
  Bytes m = concat({nlHeader(static_cast<uint32_t>(16 + body.size()), 24, 0, 1), body});
  KernelIpv6Route r;
  ASSERT_TRUE(parseKernelIpv6Route(m.data(), m.size(), &r));
  EXPECT_EQ(Bytes(r.destination, r.destination + 16), v6("2001:db8::53"));
  EXPECT_EQ(r.length, 128);
  EXPECT_EQ(r.type, 1);
  EXPECT_EQ(r.protocol, 78);
  EXPECT_EQ(r.table, 254u);
  EXPECT_TRUE(r.hasGateway);
  EXPECT_EQ(Bytes(r.gateway, r.gateway + 16), v6("fe80::1"));
  EXPECT_EQ(r.interfaceIndex, 3u);

  Bytes ipv4 = m;
  ipv4[16] = 2;  // family AF_INET
  Bytes deleted = m;
  deleted[4] = 25;  // RTM_DELROUTE
  Bytes overrun = m;
  overrun[28] = 200;  // the first attribute claims more than the message
  Bytes shortAttribute = m;
  shortAttribute[28] = 2;
  for (const Bytes& bad : {ipv4, deleted, overrun, shortAttribute, Bytes(m.begin(), m.begin() + 20)}) {
    EXPECT_FALSE(parseKernelIpv6Route(bad.data(), bad.size(), &r));
  }
}

}  // namespace
