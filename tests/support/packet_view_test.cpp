/*
 * Checks how raw IPv4 bytes are parsed into a view and how checksums are computed from it. Small
 * builders make packets with zeroed checksum fields, and the tests then damage, fill in or rewrite
 * chosen bytes. Computed checksums are compared with a known header and with the separate routines
 * in checksums. The last tests change addresses and ports and adjust the stored TCP checksum from
 * the changed bytes alone, which must give the same value as summing the whole segment again.
 */
#include "support/packet_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/checksums.h"

namespace {

// Builds a 20-byte header without options, followed by the transport bytes. The total length is
// written high byte first: tcp(10) gives 20 + 30 = 50, stored as 00 32. The header checksum stays
// zero.
std::vector<uint8_t> ipv4(uint8_t protocol, const std::vector<uint8_t>& transport) {
  std::vector<uint8_t> p(20, 0);
  p[0] = 0x45;
  size_t total = 20 + transport.size();
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = protocol;
  const uint8_t addrs[8] = {10, 8, 0, 2, 198, 51, 100, 7};
  std::memcpy(&p[12], addrs, 8);
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}

// The length field and the real size are separate so that a test can make them disagree. actual
// must be at least 8, because the header bytes are written without a check.
std::vector<uint8_t> udp(uint16_t length, size_t actual) {
  std::vector<uint8_t> u(actual, 0x61);
  u[0] = 0xce; u[1] = 0xc8; u[2] = 0; u[3] = 53;
  u[4] = static_cast<uint8_t>(length >> 8); u[5] = static_cast<uint8_t>(length);
  u[6] = u[7] = 0;
  return u;
}

std::vector<uint8_t> tcp(size_t payload) {
  std::vector<uint8_t> t(20 + payload, 0x42);
  // The high four bits give the header length in 32-bit words: 5 * 4 = 20 bytes, so the payload
  // starts right after the fixed header.
  t[12] = 0x50;
  t[13] = 0x02;
  t[16] = t[17] = 0;
  return t;
}

}  // namespace

TEST(PacketView, KnownIpHeaderChecksum) {
  // The classic example header whose checksum is b861.
  std::vector<uint8_t> h = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                            0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  PacketView v;
  v.ip = h.data();
  uint16_t sum = ipHeaderChecksum(v);
  // Read as bytes because the result is already in network order and can be copied into a packet
  // as it is; comparing the number would depend on the host's byte order.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&sum);
  EXPECT_EQ(b[0], 0xb8);
  EXPECT_EQ(b[1], 0x61);
  // A zero header length leaves nothing to sum, and the complement of 0 is 0xffff.
  h[0] = 0x40;  // IHL 0
  EXPECT_EQ(ipHeaderChecksum(v), 0xffff);
}

// A packet that breaks a length rule, or carries a protocol other than TCP, UDP or ICMP, leaves
// even ip null, so callers can test that one pointer. The UDP length counts its 8-byte header: 38
// gives a payload of 30, 7 is too small, and 40 exceeds the 38 bytes that the IP total leaves.
TEST(PacketView, ParseRules) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool ip, tcp, udp;
    size_t payloadLength;
  };
  auto longTcp = ipv4(6, tcp(10));
  longTcp[3] += 5;  // total length past the buffer
  auto shortTcp = ipv4(6, std::vector<uint8_t>(19, 0));
  auto icmp = ipv4(1, std::vector<uint8_t>(8, 0));
  auto other = ipv4(47, std::vector<uint8_t>(8, 0));
  std::vector<Case> cases = {
      {"tcp", ipv4(6, tcp(10)), true, true, false, 10},
      {"tcp total length past buffer", longTcp, false, false, false, 0},
      {"tcp header cut", shortTcp, false, false, false, 0},
      {"udp", ipv4(17, udp(38, 38)), true, false, true, 30},
      {"udp length 7", ipv4(17, udp(7, 8)), false, false, false, 0},
      {"udp length past ip total", ipv4(17, udp(40, 38)), false, false, false, 0},
      {"icmp", icmp, true, false, false, 0},
      {"gre", other, false, false, false, 0},
      {"too short", std::vector<uint8_t>(19, 0x45), false, false, false, 0},
      {"header length past the buffer", [] { auto p = ipv4(1, std::vector<uint8_t>(4, 0)); p[0] = 0x4f; return p; }(),
       false, false, false, 0},
      {"header length below 20", [] { auto p = ipv4(1, std::vector<uint8_t>(8, 0)); p[0] = 0x44; return p; }(),
       false, false, false, 0},
  };
  for (auto& c : cases) {
    PacketView v = parsePacket(c.packet.data(), c.packet.size(), 0);
    EXPECT_EQ(v.ip != nullptr, c.ip) << c.name;
    EXPECT_EQ(v.tcp != nullptr, c.tcp) << c.name;
    EXPECT_EQ(v.udp != nullptr, c.udp) << c.name;
    EXPECT_EQ(v.payloadLength, c.payloadLength) << c.name;
    EXPECT_EQ(v.payload == nullptr, c.payloadLength == 0 && !c.tcp && !c.udp) << c.name;
  }
  // The offset is honoured.
  auto withPrefix = ipv4(17, udp(38, 38));
  // The size passed below includes these four bytes, and the view points into the caller's buffer,
  // not at a copy.
  withPrefix.insert(withPrefix.begin(), 4, 0);
  PacketView v = parsePacket(withPrefix.data(), withPrefix.size(), 4);
  ASSERT_NE(v.udp, nullptr);
  EXPECT_EQ(v.ip, withPrefix.data() + 4);
}

TEST(PacketView, ChecksumsVerifyAndLeaveThePacketUnchanged) {
  for (size_t payload : {0u, 1u, 11u, 30u}) {
    for (uint8_t proto : {6, 17}) {
      auto p = proto == 6 ? ipv4(6, tcp(payload)) : ipv4(17, udp(static_cast<uint16_t>(8 + payload), 8 + payload));
      // The computation has to leave the stored fields out of the sum; if it did not, these values
      // would change the result and the checks below would fail.
      p[10] = 0x12; p[11] = 0x34;               // garbage in the stored fields
      p[20 + (proto == 6 ? 16 : 6)] = 0x56;
      auto before = p;
      PacketView v = parsePacket(p.data(), p.size(), 0);
      uint16_t t = transportChecksum(v);
      uint16_t i = ipHeaderChecksum(v);
      EXPECT_EQ(p, before);
      // The TCP checksum lies 16 bytes into its header and the UDP one 6 bytes, hence packet
      // offsets 36 and 26.
      std::memcpy(&p[20 + (proto == 6 ? 16 : 6)], &t, 2);
      std::memcpy(&p[10], &i, 2);
      // A header that includes its correct checksum sums to 0xffff. The odd payloads, 1 and 11,
      // also cover a last byte that has no partner.
      EXPECT_EQ(checksums::sum16(p.data(), 20), 0xffffu) << int(proto) << " " << payload;
      EXPECT_TRUE(checksums::checksumsHold(p)) << int(proto) << " " << payload;
    }
  }
  auto icmp = ipv4(1, std::vector<uint8_t>(8, 0));
  PacketView v = parsePacket(icmp.data(), icmp.size(), 0);
  EXPECT_EQ(transportChecksum(v), 0);
}

namespace {

// Rewrites addresses and ports the way the device NAT does and updates the stored TCP checksum
// incrementally.
void rewriteIncrementally(std::vector<uint8_t>& pkt, const uint8_t newAddresses[8], uint16_t sport, uint16_t dport) {
  // Eight address bytes and four port bytes. The addresses belong here because the TCP checksum
  // covers them through the pseudo-header. Both snapshots must hold the same fields in the same
  // order, and the first must be taken before anything is overwritten.
  uint8_t before[12];
  uint8_t after[12];
  std::memcpy(before, &pkt[12], 8);
  std::memcpy(before + 8, &pkt[20], 4);
  std::memcpy(&pkt[12], newAddresses, 8);
  checksums::set16(&pkt[20], sport);
  checksums::set16(&pkt[22], dport);
  std::memcpy(after, &pkt[12], 8);
  std::memcpy(after + 8, &pkt[20], 4);
  uint16_t stored;
  std::memcpy(&stored, &pkt[36], 2);
  stored = checksumAdjust(stored, before, after, sizeof(after));
  std::memcpy(&pkt[36], &stored, 2);
}

}  // namespace

TEST(PacketView, IncrementalChecksumEqualsAFullComputation) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  const uint8_t nat[8] = {10, 8, 0, 1, 10, 8, 0, 2};
  for (size_t payload : {0u, 1u, 2u, 3u, 17u, 1399u, 1400u, 1447u, 1448u}) {
    for (int round = 0; round < 20; ++round) {
      auto pkt = ipv4(6, tcp(payload));
      for (size_t i = 40; i < pkt.size(); ++i) pkt[i] = static_cast<uint8_t>(rng());
      // Bytes 12 to 23 are the two addresses and the two ports. They must be filled before the
      // checksum is stored, since the incremental update is right only if it starts from a correct
      // value.
      for (size_t i = 12; i < 24; ++i) pkt[i] = static_cast<uint8_t>(rng());
      checksums::set16(&pkt[36], checksums::transportChecksum(pkt));
      uint16_t sport = static_cast<uint16_t>(rng());
      uint16_t dport = round == 0 ? 0 : static_cast<uint16_t>(rng());
      rewriteIncrementally(pkt, nat, sport, dport);
      EXPECT_EQ(pkt[36] << 8 | pkt[37], checksums::transportChecksum(pkt)) << payload << " " << round;
    }
  }
}

TEST(PacketView, IncrementalChecksumAtTheZeroEdges) {
  const uint8_t nat[8] = {10, 8, 0, 1, 10, 8, 0, 2};
  // Payload words chosen so that after the rewrite the full computation gives 0x0000 (the sum
  // is one's-complement -0), once with an odd and once with an even segment length.
  for (size_t payload : {5u, 6u}) {
    auto base = ipv4(6, tcp(payload));
    bool found = false;
    // Trying every value of one payload word is enough to reach the wanted sum. The test is made
    // on the rewritten copy, because it is the checksum after the change that has to be zero.
    for (uint32_t w = 0; w <= 0xffff && !found; ++w) {
      auto pkt = base;
      checksums::set16(&pkt[40], static_cast<uint16_t>(w));
      auto rewritten = pkt;
      std::memcpy(&rewritten[12], nat, 8);
      checksums::set16(&rewritten[20], 50000);
      checksums::set16(&rewritten[22], 1080);
      if (checksums::transportChecksum(rewritten) != 0x0000) continue;
      found = true;
      checksums::set16(&pkt[36], checksums::transportChecksum(pkt));
      rewriteIncrementally(pkt, nat, 50000, 1080);
      EXPECT_EQ(pkt[36] << 8 | pkt[37], 0x0000) << payload;
      // rewritten still has the zero checksum field from tcp(), which is the expected result here,
      // so whole packets can be compared.
      EXPECT_EQ(pkt, rewritten) << payload;
      // Rewritten back: the original checksum returns, and with it the segment.
      auto back = pkt;
      rewriteIncrementally(back, base.data() + 12, 0xcec8, 0x0035);
      EXPECT_EQ(back[36] << 8 | back[37], checksums::transportChecksum(back)) << payload;
    }
    // Without this, a search that found no word would pass without having checked anything.
    EXPECT_TRUE(found) << payload;
  }
  // A stored 0xFFFF is the other form of zero (it verifies as well): the update lands on the
  // form a full computation gives.
  auto pkt = ipv4(6, tcp(4));
  bool found = false;
  for (uint32_t w = 0; w <= 0xffff && !found; ++w) {
    checksums::set16(&pkt[40], static_cast<uint16_t>(w));
    // Here the packet must have a zero checksum before the rewrite, so that 0xffff can stand in
    // its place as the starting value.
    if (checksums::transportChecksum(pkt) != 0x0000) continue;
    found = true;
    checksums::set16(&pkt[36], 0xffff);
    rewriteIncrementally(pkt, nat, 50000, 1080);
    EXPECT_EQ(pkt[36] << 8 | pkt[37], checksums::transportChecksum(pkt));
  }
  EXPECT_TRUE(found);
}
