// Splitting tun offload frames into the packets the kernel would have sent, checked against an
// independent segmentation and checksum computation.
#include "hostnet/tun/tun_offload.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/offload_packets.h"
#include "hostnet/tun/tun_batch.h"

using namespace offload_packets;

namespace {

// Runs frames made of a virtio header and a packet through tunSplitFrame and compares the
// resulting packets with ones built separately. The helper `split` supplies the buffers and
// returns the packets as copies, or nothing when the frame was refused. Most tests make a complete
// packet, turn its checksum into the partial form with partialTcp, wrap it with vnetFrame and
// expect the output of kernelSegments or the complete packet back. The last test takes the same
// frames through TunReadBatch, which keeps the buffers itself and counts the drops.
std::vector<std::vector<uint8_t>> split(const std::vector<uint8_t>& frame, OffloadResult* result = nullptr,
                                        size_t maxSegments = 64) {
  std::vector<uint8_t> out(tunSplitRoom(frame.size(), 48));
  std::vector<TunSegment> segments(maxSegments);
  // Starts at a value that cannot pass for a result, so the check below proves that a refused
  // frame sets the count to 0.
  size_t count = 99;
  OffloadResult r = tunSplitFrame(frame.data(), frame.size(), out.data(), out.size(), segments.data(),
                                  segments.size(), count);
  if (result != nullptr) *result = r;
  std::vector<std::vector<uint8_t>> packets;
  // The result is part of the condition, so a count left over from a failure never leads to
  // reading unset segments.
  for (size_t i = 0; i < count && r == OffloadResult::Ok; ++i) {
    EXPECT_LE(segments[i].offset + segments[i].length, out.size());
    packets.emplace_back(out.begin() + static_cast<long>(segments[i].offset),
                         out.begin() + static_cast<long>(segments[i].offset + segments[i].length));
  }
  if (r != OffloadResult::Ok) {
    EXPECT_EQ(0u, count);
  }
  return packets;
}

// The one's complement sum against RFC 1071 done sixteen bits at a time in network order: every
// length around the 16- and 8-byte steps, odd starts, a carried-in sum, and 64 KiB of 0xFF.
TEST(TunOffload, ChecksumSumMatchesTheWordByWordDefinition) {
  auto reference = [](const uint8_t* p, size_t n, uint32_t sum) {
    // Carries gather in the wide sum and are folded in at the end: 0x12345 becomes 0x2345 + 1 =
    // 0x2346.
    uint64_t acc = sum;
    for (size_t i = 0; i + 1 < n; i += 2) acc += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero, so a lone 0x12 adds
    // 0x1200.
    if (n % 2 != 0) acc += static_cast<uint32_t>(p[n - 1]) << 8;
    while ((acc >> 16) != 0) acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<uint32_t>(acc);
  };
  // The longest span starts at 3 and ends at 65538, so the 8 extra bytes keep it inside the data.
  std::vector<uint8_t> data(65536 + 8);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  for (size_t start : {0u, 1u, 3u}) {
    // With no bytes at all, the carried-in sum must come back unchanged.
    for (size_t n = 0; n <= 80; ++n) {
      EXPECT_EQ(reference(data.data() + start, n, 0x1234), checksumAdd(data.data() + start, n, 0x1234))
          << "start " << start << ", " << n << " bytes";
    }
    EXPECT_EQ(reference(data.data() + start, 65535, 0), checksumAdd(data.data() + start, 65535, 0));
  }
  // Each word is 0xFFFF, the most a word can add, so this gives the largest sum for the length. It
  // folds back to 0xFFFF.
  std::vector<uint8_t> ones(65536, 0xFF);
  EXPECT_EQ(reference(ones.data(), ones.size(), 0xFFFF), checksumAdd(ones.data(), ones.size(), 0xFFFF));
}

TEST(TunOffload, SuperPacketSplitsAsTheKernelWould) {
  struct Case {
    const char* name;
    uint8_t flags;
    size_t payload;
    uint16_t mss;
    uint32_t sequence;
  };
  // The first case gives four segments, the last of 500 bytes. CWR belongs on the first only, FIN
  // and PSH on the last only. The 64 KiB case is the longest IPv4 packet: 65483 bytes of payload
  // make 49 segments, the last of 779 bytes, which still fits the 64 entries of `split`.
  const Case cases[] = {
      {"FIN PSH CWR ACK, last segment short", 0x80 | 0x10 | 0x08 | 0x01, 3 * 1348 + 500, 1348, 1000},
      {"exact multiple", 0x10 | 0x08, 4 * 1000, 1000, 7},
      {"sequence wraps", 0x10, 3 * 1200 + 1, 1200, 0xFFFFF000},
      {"one segment only", 0x10 | 0x08, 800, 1348, 5},
      {"64 KiB", 0x10 | 0x08, 65535 - 52, 1348, 123456},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> super = tcpPacket("10.9.0.2", "10.9.0.1", c.sequence, c.flags, c.payload);
    // Cut from the packet with its complete checksum, while the splitter below gets the partial
    // one and has to compute each segment's own.
    std::vector<std::vector<uint8_t>> expected = kernelSegments(super, c.mss);
    OffloadResult result;
    std::vector<std::vector<uint8_t>> got =
        split(vnetFrame(partialTcp(super), kVnetFlagNeedsCsum, kVnetGsoTcpV4, c.mss, 20, 16), &result);
    ASSERT_EQ(OffloadResult::Ok, result);
    // Must hold before the loop, which indexes both lists by the same number.
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(expected[i], got[i]) << "segment " << i;
      // A second check that does not depend on the expected packets: a mistake shared by both
      // sides would still show here.
      EXPECT_TRUE(checksumsHold(got[i])) << "segment " << i;
    }
    // The payload comes out whole and in order.
    std::vector<uint8_t> joined;
    for (const auto& p : got) joined.insert(joined.end(), p.begin() + 52, p.end());
    EXPECT_EQ(std::vector<uint8_t>(super.begin() + 52, super.end()), joined);
  }
}

TEST(TunOffload, EcnFlagInTheGsoTypeStillSplits) {
  std::vector<uint8_t> super = tcpPacket("10.9.0.2", "10.9.0.1", 1, 0x80 | 0x10, 3000);
  OffloadResult result;
  // The ECN bit is set on top of the TCPv4 type, so the type can be compared only with that bit
  // masked out.
  auto got = split(vnetFrame(partialTcp(super), kVnetFlagNeedsCsum, kVnetGsoTcpV4 | kVnetGsoEcn, 1400, 20, 16),
                   &result);
  ASSERT_EQ(OffloadResult::Ok, result);
  EXPECT_EQ(kernelSegments(super, 1400), got);
  // 0x90 is CWR with ACK. Only the first of the three segments may keep CWR; the next one carries
  // ACK alone.
  EXPECT_EQ(0x90, got[0][33]);
  EXPECT_EQ(0x10, got[1][33]);
}

TEST(TunOffload, PartialChecksumOfASinglePacketIsCompleted) {
  std::vector<uint8_t> udp = udpPacket("10.9.0.2", "10.9.0.53", 37);  // odd length
  std::vector<uint8_t> tcp = tcpPacket("10.9.0.2", "10.9.0.1", 9, 0x18, 1001);
  for (const auto& packet : {udp, tcp}) {
    // Byte 9 is the IP protocol. The checksum field lies 16 bytes into a TCP header (protocol 6)
    // and 6 bytes into a UDP header.
    uint16_t field = packet[9] == 6 ? 16 : 6;
    auto got = split(vnetFrame(partialTcp(packet), kVnetFlagNeedsCsum, kVnetGsoNone, 0, 20, field));
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(packet, got[0]);
  }
  // Without the flag the packet passes as it stands, whatever its checksum field holds.
  std::vector<uint8_t> raw = udp;
  // Byte 26 belongs to the UDP checksum, 20 + 6. The damaged value must come out as it went in.
  raw[26] ^= 0xFF;
  EXPECT_EQ(std::vector<std::vector<uint8_t>>{raw}, split(vnetFrame(raw, 0, kVnetGsoNone, 0)));
}

TEST(TunOffload, BadFramesAreDroppedWithTheirReason) {
  std::vector<uint8_t> super = partialTcp(tcpPacket("10.9.0.2", "10.9.0.1", 1, 0x10, 4000));
  std::vector<uint8_t> udp = udpPacket("10.9.0.2", "10.9.0.53", 3000);
  std::vector<uint8_t> badIpSum = super;
  badIpSum[10] ^= 0x01;
  std::vector<uint8_t> longer = super;
  // The IPv4 header now claims one byte more than the frame holds.
  set16(longer.data() + 2, static_cast<uint32_t>(super.size() + 1));
  std::vector<uint8_t> fragment = super;
  fragment[6] |= 0x20;  // more fragments
  // The field has to be zero while the sum is taken. With a valid header checksum the frame is
  // refused for being a fragment, not for its checksum.
  fragment[10] = fragment[11] = 0;
  set16(fragment.data() + 10, ipChecksum(fragment));
  std::vector<uint8_t> shortTcp = super;
  // The high four bits count 32-bit words: 4 words are 16 bytes, below the TCP minimum of 20. The
  // byte is outside the IPv4 header, so that checksum still holds.
  shortTcp[32] = 0x40;  // TCP header of 16 bytes
  std::vector<uint8_t> hugeTcp(super.begin(), super.begin() + 40);
  hugeTcp[32] = 0xF0;  // TCP header of 60 bytes in a 40-byte packet
  // The IPv4 length is made to match the shortened packet, so the TCP header length is the only
  // thing wrong.
  set16(hugeTcp.data() + 2, 40);
  hugeTcp[10] = hugeTcp[11] = 0;
  set16(hugeTcp.data() + 10, ipChecksum(hugeTcp));

  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    OffloadResult expected;
  };
  std::vector<uint8_t> truncated = vnetFrame(super, 0, kVnetGsoTcpV4, 1000);
  truncated.resize(7);
  // Two cases sit right at a limit. The checksum field at 20 + size - 21 starts on the packet's
  // last byte, so its second byte falls outside. A payload of 4000 bytes at a segment size of 48
  // needs 84 segments, more than the 64 that `split` offers.
  const Case cases[] = {
      {"virtio header cut short", truncated, OffloadResult::TruncatedHeader},
      {"empty frame", {}, OffloadResult::TruncatedHeader},
      {"segment size 0", vnetFrame(super, 1, kVnetGsoTcpV4, 0), OffloadResult::BadGsoSize},
      {"UDP segmentation", vnetFrame(udp, 1, kVnetGsoUdp, 1000), OffloadResult::NotTcpIpv4},
      {"TCP/IPv6 segmentation", vnetFrame(super, 1, kVnetGsoTcpV6, 1000), OffloadResult::NotTcpIpv4},
      {"TCPv4 type over a UDP packet", vnetFrame(udp, 1, kVnetGsoTcpV4, 1000), OffloadResult::NotTcpIpv4},
      {"unknown type", vnetFrame(super, 1, 9, 1000), OffloadResult::NotTcpIpv4},
      {"bad IPv4 header checksum", vnetFrame(badIpSum, 1, kVnetGsoTcpV4, 1000), OffloadResult::BadIpChecksum},
      {"length field past the frame", vnetFrame(longer, 1, kVnetGsoTcpV4, 1000), OffloadResult::Malformed},
      {"fragment", vnetFrame(fragment, 1, kVnetGsoTcpV4, 1000), OffloadResult::Malformed},
      {"TCP header too short", vnetFrame(shortTcp, 1, kVnetGsoTcpV4, 1000), OffloadResult::Malformed},
      {"TCP header past the packet", vnetFrame(hugeTcp, 1, kVnetGsoTcpV4, 1000), OffloadResult::Malformed},
      {"checksum start past the packet", vnetFrame(udp, 1, kVnetGsoNone, 0, 5000, 6), OffloadResult::BadChecksumSpan},
      {"checksum field past the packet",
       vnetFrame(udp, 1, kVnetGsoNone, 0, 20, static_cast<uint16_t>(udp.size() - 21)), OffloadResult::BadChecksumSpan},
      {"more segments than room", vnetFrame(super, 1, kVnetGsoTcpV4, 48), OffloadResult::TooManySegments},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OffloadResult result = OffloadResult::Ok;
    EXPECT_TRUE(split(c.frame, &result).empty());
    EXPECT_EQ(c.expected, result) << offloadResultText(result);
  }
  // An output buffer too small is refused before anything is written past it.
  std::vector<uint8_t> frame = vnetFrame(super, 1, kVnetGsoTcpV4, 1000);
  // The payload fits, but four segments each need their own 52 header bytes: 4208 bytes in all
  // against 4052. The 8 segment entries are plenty, so only the bytes run short.
  std::vector<uint8_t> out(super.size());
  TunSegment segments[8];
  size_t count = 0;
  EXPECT_EQ(OffloadResult::NoRoom, tunSplitFrame(frame.data(), frame.size(), out.data(), out.size(), segments, 8, count));
}

TEST(TunOffload, ReadBatchHandsOutPacketsAndCountsDrops) {
  TunReadBatch batch;
  std::vector<uint8_t> super = tcpPacket("10.9.0.2", "10.9.0.1", 77, 0x18, 5000);
  // Does what a device read does: the frame is placed in the batch's own buffer, then the batch is
  // told its length. The result is false when the frame was dropped.
  auto put = [&](const std::vector<uint8_t>& frame) {
    memcpy(batch.frame(), frame.data(), frame.size());
    return batch.takeOffloaded(frame.size());
  };
  ASSERT_TRUE(put(vnetFrame(partialTcp(super), 1, kVnetGsoTcpV4, 1348, 20, 16)));
  std::vector<std::vector<uint8_t>> got;
  for (size_t i = 0; i < batch.count(); ++i) got.emplace_back(batch.packet(i), batch.packet(i) + batch.length(i));
  EXPECT_EQ(kernelSegments(super, 1348), got);

  EXPECT_FALSE(put(vnetFrame(super, 1, kVnetGsoTcpV4, 0)));
  // The packets of the frame before must be gone, or a caller that loops over the count would
  // handle them twice.
  EXPECT_EQ(0u, batch.count());
  EXPECT_FALSE(put(std::vector<uint8_t>(4, 0)));
  // Both refused frames count, while lastDrop keeps only the reason of the later one, here the
  // frame of 4 bytes.
  EXPECT_EQ(2u, batch.dropped());
  EXPECT_EQ(OffloadResult::TruncatedHeader, batch.lastDrop());

  std::vector<uint8_t> udp = udpPacket("10.9.0.2", "10.9.0.53", 100);
  ASSERT_TRUE(put(vnetFrame(partialTcp(udp), 1, kVnetGsoNone, 0, 20, 6)));
  ASSERT_EQ(1u, batch.count());
  EXPECT_EQ(udp, std::vector<uint8_t>(batch.packet(0), batch.packet(0) + batch.length(0)));

  // A plain packet has no virtio header in front, yet it is placed at the same address, and
  // packet(0) must still point to its first byte.
  memcpy(batch.frame(), udp.data(), udp.size());
  batch.takePlain(udp.size());
  ASSERT_EQ(1u, batch.count());
  EXPECT_EQ(udp, std::vector<uint8_t>(batch.packet(0), batch.packet(0) + batch.length(0)));
}

}  // namespace
