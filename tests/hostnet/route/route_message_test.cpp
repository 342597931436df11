/*
 * Pins down, byte by byte, the routing-socket messages that add IPv4 routes. A test puts a
 * link-level gateway into a RouteRequestState with selectRouteGateway, turns destination text into
 * a RouteDestination, stores it with setRouteRequest and lets buildRouteMessage write header,
 * destination, gateway and an optional netmask. The state carries the gateway and the sequence
 * number from one message to the next, so the gateway has to be chosen before a message is built.
 * Header fields are compared in host byte order, addresses in network order.
 */
#include "hostnet/route/route_message.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// A link-level address as the interface list reports it for utun3: sdl_len 13, AF_LINK, index 9,
// type 0, name length 5, no link address, name "utun3".
const std::vector<uint8_t> kUtun3Link = {13, 18, 9, 0, 0, 5, 0, 0, 'u', 't', 'u', 'n', '3'};

// Copies the bytes instead of casting the pointer, because a field inside a byte vector need not
// be aligned. The value comes out in host order, as the header stores it.
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint16_t get16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// Uses EXPECT because gtest's ASSERT macros cannot return from a function that has a result. The
// state is a fresh object, so its numbering is independent of other tests.
RouteRequestState preparedState() {
  RouteRequestState state;
  EXPECT_TRUE(selectRouteGateway(state, "utun3", {{"utun3", kUtun3Link}}));
  return state;
}

// Takes the state by reference so that the sequence number advanced by the build stays with the
// caller. A refused build returns 0 bytes and so gives an empty vector.
std::vector<uint8_t> message(RouteRequestState& state, bool isHost, const char* dest) {
  RouteDestination d;
  EXPECT_TRUE(parseRouteDestination(isHost, dest, d)) << dest;
  setRouteRequest(state, isHost, d);
  uint8_t buffer[kRouteMessageMax];
  size_t n = buildRouteMessage(state, buffer, sizeof(buffer));
  return std::vector<uint8_t>(buffer, buffer + n);
}

TEST(RouteMessage, NetworkRouteBytes) {
  RouteRequestState state = preparedState();
  // The number is raised before it is written: 41 here becomes 42 in the message.
  state.seq = 41;
  std::vector<uint8_t> m = message(state, false, "10.8.0.0/16");

  // 92 header + 16 destination + 13 gateway padded to 16 + netmask of length 6 padded to 8.
  ASSERT_EQ(m.size(), 92u + 16 + 16 + 8);
  EXPECT_EQ(get16(&m[0]), m.size());
  EXPECT_EQ(m[2], 5);      // RTM_VERSION
  EXPECT_EQ(m[3], 1);      // RTM_ADD
  EXPECT_EQ(get16(&m[4]), 0);
  // UP | GATEWAY | STATIC: 0x1 + 0x2 + 0x800.
  EXPECT_EQ(get32(&m[8]), 0x803u);
  EXPECT_EQ(get32(&m[12]), 7u);  // DST | GATEWAY | NETMASK
  EXPECT_EQ(get32(&m[16]), 0u);
  EXPECT_EQ(get32(&m[20]), 42u);
  for (size_t i = 24; i < 92; ++i) ASSERT_EQ(m[i], 0) << "header byte " << i;

  const std::vector<uint8_t> dst = {16, 2, 0, 0, 10, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 92, m.begin() + 108), dst);
  std::vector<uint8_t> gw = kUtun3Link;
  gw.resize(16, 0);
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 108, m.begin() + 124), gw);
  // The length counts four leading bytes plus the mask bytes up to the last nonzero one: 4 + 2 = 6
  // for 255.255.0.0.
  const std::vector<uint8_t> mask = {6, 0, 0, 0, 255, 255, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 124, m.end()), mask);
}

TEST(RouteMessage, HostRouteHasNoNetmaskUnlessClassfulHostPartIsZero) {
  RouteRequestState state = preparedState();
  std::vector<uint8_t> m = message(state, true, "8.8.8.8");
  ASSERT_EQ(m.size(), 92u + 16 + 16);
  // UP | HOST | STATIC: compared with a network route, HOST (0x4) takes the place of GATEWAY
  // (0x2), although a gateway address is still sent.
  EXPECT_EQ(get32(&m[8]), 0x805u);
  EXPECT_EQ(get32(&m[12]), 3u);  // DST | GATEWAY
  EXPECT_EQ(m[92 + 4], 8);
  EXPECT_EQ(m[92 + 7], 8);

  // 10.0.0.0 as a host: the classful mask 255.0.0.0 goes with it (length 5, 8 bytes).
  m = message(state, true, "10.0.0.0");
  ASSERT_EQ(m.size(), 92u + 16 + 16 + 8);
  EXPECT_EQ(get32(&m[8]), 0x805u);
  EXPECT_EQ(get32(&m[12]), 7u);
  const std::vector<uint8_t> mask = {5, 0, 0, 0, 255, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(m.end() - 8, m.end()), mask);
}

// The length is 4 plus the position of the last nonzero mask byte, and the slot is rounded up to a
// multiple of 4. For /25 the last byte is 0x80, so all four count and the length is 8.
TEST(RouteMessage, NetmaskLengthIsTrimmedToLastNonzeroByte) {
  struct Case {
    const char* dest;
    uint8_t length;
    size_t space;
    uint32_t mask;
  };
  const Case cases[] = {
      {"1.0.0.0/8", 5, 8, 0xff000000u},      {"1.2.0.0/16", 6, 8, 0xffff0000u},
      {"1.2.3.0/24", 7, 8, 0xffffff00u},     {"1.2.3.4/32", 8, 8, 0xffffffffu},
      {"1.2.3.128/25", 8, 8, 0xffffff80u},   {"128.0.0.0/1", 5, 8, 0x80000000u},
      {"0.0.0.0/0", 1, 4, 0},                // a zero mask: length 1, one 4-byte slot
      {"10.1.0.0/0", 6, 8, 0xffff0000u},     // 0: classful, narrowed by the nonzero class A host part
      {"192.168.1.0/0", 7, 8, 0xffffff00u},  // class C
      {"10.8.0.0/0x10", 6, 8, 0xffff0000u},  // C notation: hexadecimal
      {"10.8.0.0/020", 6, 8, 0xffff0000u},   // and octal
  };
  for (const Case& c : cases) {
    RouteRequestState state = preparedState();
    std::vector<uint8_t> m = message(state, false, c.dest);
    ASSERT_EQ(m.size(), 92u + 16 + 16 + c.space) << c.dest;
    EXPECT_EQ(m[124], c.length) << c.dest;
    uint32_t mask = 0;  // a 4-byte slot holds no mask bytes at all
    // With a 4-byte slot the message ends at byte 128, so reading mask bytes there would run past
    // the vector.
    if (c.space == 8) mask = (uint32_t(m[128]) << 24) | (uint32_t(m[129]) << 16) | (uint32_t(m[130]) << 8) | m[131];
    EXPECT_EQ(mask, c.mask) << c.dest;
    EXPECT_EQ(get16(&m[0]), m.size()) << c.dest;
  }
}

TEST(RouteMessage, DestinationsThatAreNotDottedAreLeftToNameLookup) {
  RouteDestination d;
  for (const char* text : {"10.8/16", "10.8.0.0/33", "10.8.0.0/", "10.8.0.0/x", "10.8.0.0/-1", "host.example/8",
                           "10.8.0.0", "", "300.1.1.1/8"}) {
    EXPECT_FALSE(parseRouteDestination(false, text, d)) << text;
  }
  for (const char* text : {"10.8.0.0/16", "", "8.8.8", "localhost", "1.2.3.4/32"}) {
    EXPECT_FALSE(parseRouteDestination(true, text, d)) << text;
  }
  // The name path: numeric networks, then host names.
  ASSERT_TRUE(resolveRouteDestinationByName(false, "10.8", d));
  // A short network number is not shifted to the left: "10.8" gives 10 * 256 + 8 = 0x0a08, not
  // 10.8.0.0.
  EXPECT_EQ(d.address, 0x0a08u);
  EXPECT_FALSE(d.hasMask);
  ASSERT_TRUE(resolveRouteDestinationByName(true, "localhost", d));
  EXPECT_EQ(d.address, 0x7f000001u);
  EXPECT_FALSE(resolveRouteDestinationByName(true, "", d));
}

TEST(RouteMessage, ClassfulMask) {
  struct Case {
    uint32_t address;
    uint32_t mask;
  };
  const Case cases[] = {
      {0x00000000u, 0x00000000u}, {0x0a000000u, 0xff000000u}, {0x0a010000u, 0xffff0000u},
      {0x0a010200u, 0xffffff00u}, {0x0a010203u, 0xffffffffu}, {0xac100000u, 0xffff0000u},
      {0xac100100u, 0xffffff00u}, {0xc0a80100u, 0xffffff00u}, {0xc0a80101u, 0xffffffffu},
  };
  for (const Case& c : cases) EXPECT_EQ(classfulMask(c.address), c.mask) << std::hex << c.address;
}

TEST(RouteMessage, SequenceGrowsByOneAcrossMessagesAndPrepares) {
  // This state outlives the test and may already have been used, so the numbers are compared with
  // the first one rather than with fixed values.
  RouteRequestState& state = routeRequestState();
  ASSERT_TRUE(selectRouteGateway(state, "utun3", {{"utun3", kUtun3Link}}));
  uint32_t first = get32(&message(state, true, "8.8.8.8")[20]);
  uint32_t second = get32(&message(state, false, "8.8.0.0/16")[20]);
  // A later connection prepares again; the numbering carries on.
  ASSERT_TRUE(selectRouteGateway(state, "utun4", {{"utun4", kUtun3Link}}));
  uint32_t third = get32(&message(state, true, "1.1.1.1")[20]);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(third, first + 2);
}

TEST(RouteMessage, GatewayIsTheLastMatchingLinkAddress) {
  std::vector<uint8_t> other = kUtun3Link;
  // The interface index in byte 2 is what tells these otherwise equal link addresses apart: 4, 9
  // and 12.
  other[2] = 4;
  std::vector<uint8_t> inet = {16, 2, 0, 0, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> last = kUtun3Link;
  last[2] = 12;
  std::vector<uint8_t> oversized(200, 0);
  oversized[0] = 200;
  oversized[1] = 18;

  RouteRequestState state;
  ASSERT_TRUE(selectRouteGateway(state, "utun3", {{"en0", other}, {"utun3", kUtun3Link}, {"utun3", inet}, {"utun3", last}}));
  EXPECT_EQ(std::vector<uint8_t>(state.gateway, state.gateway + 13), last);

  // No match (unknown name, or only non-link entries): failure, gateway unchanged.
  EXPECT_FALSE(selectRouteGateway(state, "utun9", {{"en0", other}, {"utun9", inet}}));
  EXPECT_FALSE(selectRouteGateway(state, "utun3", {}));
  EXPECT_EQ(std::vector<uint8_t>(state.gateway, state.gateway + 13), last);

  // An address longer than 128 bytes is cut at 128 and fits the message.
  ASSERT_TRUE(selectRouteGateway(state, "big", {{"big", oversized}}));
  // The length byte is rewritten along with the cut. Left at 200, it would claim more bytes than
  // the message carries.
  EXPECT_EQ(state.gateway[0], 128);
  std::vector<uint8_t> m = message(state, true, "8.8.8.8");
  EXPECT_EQ(m.size(), 92u + 16 + 128);
}

TEST(RouteMessage, FailureReasons) {
  EXPECT_EQ(routeFailureReason(ESRCH), "not in table");
  EXPECT_EQ(routeFailureReason(ENOBUFS), "routing table overflow");
  EXPECT_EQ(routeFailureReason(EBUSY), "entry in use");
  EXPECT_EQ(routeFailureReason(EEXIST), strerror(EEXIST));
}

TEST(RouteMessage, SmallBufferIsRefused) {
  // Even the shortest message above takes 92 + 16 + 16 = 124 bytes, so 100 cannot hold one. A
  // refused build must not use up a sequence number.
  RouteRequestState state = preparedState();
  uint8_t small[100];
  EXPECT_EQ(buildRouteMessage(state, small, sizeof(small)), 0u);
  EXPECT_EQ(state.seq, 0u);
}

}  // namespace
