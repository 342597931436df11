// Coalescing received TCP segments for a tun device with offloads: what the kernel gets must
// stand for exactly the segments that came, in their order.
#include "hostnet/tun/tun_coalesce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/offload_packets.h"

using namespace offload_packets;

namespace {

// Feeds TCP segments to a TunCoalescer, records each frame it writes, and expands those frames
// again so that they can be compared with the input. `run` adds the packets in order and flushes,
// `collect` appends each write to the vector passed as context, and `standsFor` splits a merged
// frame with tunSplitFrame. The tests therefore check two things: the expanded packets equal the
// input, and the number of writes shows how much was merged.
struct Written {
  VnetHeader header;
  std::vector<uint8_t> packet;
};

// Copies the header and the bytes, so the record does not depend on the coalescer's buffer once
// this callback has returned.
void collect(void* context, const VnetHeader& header, const uint8_t* packet, size_t length) {
  static_cast<std::vector<Written>*>(context)->push_back(Written{header, std::vector<uint8_t>(packet, packet + length)});
}

// The segments a written frame stands for: itself, or its split as the kernel would do it.
std::vector<std::vector<uint8_t>> standsFor(const Written& w) {
  // An unmerged packet must carry no flags: nothing asks the kernel to complete a checksum, so its
  // own must already be whole.
  if (w.header.gsoType == kVnetGsoNone) {
    EXPECT_EQ(0, w.header.flags);
    return {w.packet};
  }
  std::vector<uint8_t> frame(kVnetHeaderSize);
  writeVnetHeader(w.header, frame.data());
  frame.insert(frame.end(), w.packet.begin(), w.packet.end());
  std::vector<uint8_t> out(tunSplitRoom(frame.size(), 48));
  // The longest run in these tests holds 46 segments, so 64 entries are enough.
  std::vector<TunSegment> segments(64);
  size_t count = 0;
  // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and
  // cannot be used in a function that returns one.
  EXPECT_EQ(OffloadResult::Ok,
            tunSplitFrame(frame.data(), frame.size(), out.data(), out.size(), segments.data(), segments.size(), count));
  std::vector<std::vector<uint8_t>> packets;
  for (size_t i = 0; i < count; ++i) {
    packets.emplace_back(out.begin() + static_cast<long>(segments[i].offset),
                         out.begin() + static_cast<long>(segments[i].offset + segments[i].length));
  }
  return packets;
}

std::vector<std::vector<uint8_t>> run(const std::vector<std::vector<uint8_t>>& in, std::vector<Written>& written) {
  TunCoalescer coalescer(collect, &written);
  for (const auto& p : in) coalescer.add(p.data(), p.size());
  // No later segment arrives to end the last run, so it has to be flushed before `written` is
  // read.
  coalescer.flush();
  std::vector<std::vector<uint8_t>> all;
  for (const auto& w : written) {
    for (auto& p : standsFor(w)) all.push_back(p);
  }
  return all;
}

// A bulk run: the segments of one super-packet as the sender's kernel cut them.
std::vector<std::vector<uint8_t>> bulk(uint32_t sequence, size_t payload, uint8_t flags, uint16_t mss,
                                       const char* source = "10.9.0.1") {
  // `payload` is the total before cutting: 4744 bytes at an mss of 1348 give segments of 1348,
  // 1348, 1348 and 700.
  return kernelSegments(tcpPacket(source, "10.9.0.2", sequence, flags, payload), mss);
}

TEST(TunCoalesce, ConsecutiveSegmentsBecomeOneSuperPacket) {
  std::vector<std::vector<uint8_t>> in = bulk(5000, 3 * 1348 + 700, 0x18, 1348);
  ASSERT_EQ(4u, in.size());
  std::vector<Written> written;
  EXPECT_EQ(in, run(in, written));
  ASSERT_EQ(1u, written.size());
  const Written& w = written[0];
  EXPECT_EQ(kVnetGsoTcpV4, w.header.gsoType);
  EXPECT_EQ(kVnetFlagNeedsCsum, w.header.flags);
  EXPECT_EQ(1348, w.header.gsoSize);
  // 20 bytes of IPv4 header plus 32 of TCP header, options included.
  EXPECT_EQ(52, w.header.headerLength);
  // The sum starts at the TCP header, and its field lies 16 bytes into it, which is byte 36 of the
  // packet.
  EXPECT_EQ(20, w.header.csumStart);
  EXPECT_EQ(16, w.header.csumOffset);
  // Checked independently: IPv4 length and checksum, the partial TCP field, the payload.
  EXPECT_EQ(w.packet.size(), get16(w.packet.data() + 2));
  EXPECT_EQ(ipChecksum(w.packet), get16(w.packet.data() + 10));
  EXPECT_EQ(get16(partialTcp(w.packet).data() + 36), get16(w.packet.data() + 36));
  // Byte 33 holds the TCP flags. The other headers come from the first segment, but PSH has to be
  // taken over from the last.
  EXPECT_EQ(0x18, w.packet[33]);  // PSH of the last segment
}

TEST(TunCoalesce, WhatMayNotMergePassesUnchangedAndInOrder) {
  // The segments start at sequence numbers 100, 1100, 2100 and 3100, so the FIN below at 4100
  // would follow on directly.
  std::vector<std::vector<uint8_t>> a = bulk(100, 4 * 1000, 0x10, 1000);
  std::vector<std::vector<uint8_t>> b = bulk(900, 2 * 1000, 0x10, 1000, "10.9.0.7");
  std::vector<uint8_t> ack = tcpPacket("10.9.0.1", "10.9.0.2", 1, 0x10, 0);
  std::vector<uint8_t> fin = tcpPacket("10.9.0.1", "10.9.0.2", 100 + 4000, 0x11, 10);
  std::vector<uint8_t> udp = udpPacket("10.9.0.1", "10.9.0.2", 1200);
  std::vector<uint8_t> otherAck = a[1];
  set32(otherAck.data() + 28, 0x11111111);
  // The checksums are made valid again after each change. Otherwise the segment would be dropped
  // for its checksum and the merge rule under test never reached.
  fillChecksums(otherAck);
  std::vector<uint8_t> sameId = a[1];
  set16(sameId.data() + 4, get16(a[0].data() + 4));
  fillChecksums(sameId);
  std::vector<uint8_t> ecn = a[1];
  ecn[1] = 0x03;  // CE mark
  fillChecksums(ecn);
  // A segment that differs from the one before only in a header field the merged packet would
  // lose: the kernel cuts every segment with the first one's headers.
  auto changed = [](std::vector<uint8_t> p, size_t at, std::vector<uint8_t> value) {
    std::copy(value.begin(), value.end(), p.begin() + static_cast<long>(at));
    fillChecksums(p);
    return p;
  };
  std::vector<uint8_t> windowUpdate = changed(a[1], 20 + 14, {0x08, 0x00});
  std::vector<uint8_t> newTimestamp = changed(a[1], 20 + 24, {0x01, 0x02, 0x03, 0x05});
  std::vector<uint8_t> otherTtl = changed(a[1], 8, {63});
  std::vector<uint8_t> noDf = changed(a[1], 6, {0x00});
  std::vector<uint8_t> pushed = a[1];
  pushed[20 + 13] |= 0x08;  // PSH: the data so far goes up to the application now
  fillChecksums(pushed);

  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> in;
    size_t writes;
  };
  std::vector<std::vector<uint8_t>> shortRun = bulk(1, 2500, 0x10, 1000);  // 1000, 1000, 500
  std::vector<uint8_t> afterShort = tcpPacket("10.9.0.1", "10.9.0.2", 2501, 0x10, 500);
  // The identifier and the sequence number both continue the run, which leaves the short segment
  // before it as the only reason not to merge.
  set16(afterShort.data() + 4, get16(shortRun[2].data() + 4) + 1);
  fillChecksums(afterShort);
  // `writes` counts frames, not packets. With a gap, a[0] goes alone and a[2] with a[3], giving 2.
  // A PSH segment still joins the run before it but closes it: a[0] with `pushed`, then a[2] with
  // a[3].
  const Case cases[] = {
      {"flows interleaved", {a[0], b[0], a[1], b[1]}, 4},
      {"a gap in the sequence", {a[0], a[2], a[3]}, 2},
      {"another acknowledgement", {a[0], otherAck}, 2},
      {"the IP identifier not counting up", {a[0], sameId}, 2},
      {"a different TOS", {a[0], ecn}, 2},
      {"a bigger segment after a smaller", {a[3], a[0]}, 2},
      {"a shorter segment ends the run", {shortRun[0], shortRun[1], shortRun[2], afterShort}, 2},
      {"acknowledgement, FIN and UDP between runs", {a[0], a[1], ack, a[2], fin, udp, a[3]}, 6},
      {"another window", {a[0], windowUpdate}, 2},
      {"other TCP options (timestamp)", {a[0], newTimestamp}, 2},
      {"another TTL", {a[0], otherTtl}, 2},
      {"DF cleared", {a[0], noDf}, 2},
      {"more data after a PSH segment", {a[0], pushed, a[2], a[3]}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Written> written;
    EXPECT_EQ(c.in, run(c.in, written));
    EXPECT_EQ(c.writes, written.size());
  }
}

TEST(TunCoalesce, SegmentWithBadChecksumIsDroppedNotMerged) {
  std::vector<std::vector<uint8_t>> a = bulk(100, 3 * 1000, 0x10, 1000);
  std::vector<uint8_t> bad = a[1];
  // Byte 200 lies beyond the 52 header bytes, so only the TCP checksum is wrong here.
  bad[200] ^= 0x40;  // payload changed, checksum not
  std::vector<uint8_t> badIp = a[2];
  badIp[8] = 3;  // TTL changed, header checksum not
  std::vector<Written> written;
  // Built here rather than through `run`, because the drop counter is read from the coalescer
  // after the flush.
  TunCoalescer coalescer(collect, &written);
  for (const auto& p : {a[0], bad, badIp}) coalescer.add(p.data(), p.size());
  coalescer.flush();
  ASSERT_EQ(1u, written.size());
  EXPECT_EQ(a[0], written[0].packet);
  EXPECT_EQ(2u, coalescer.droppedBadChecksum());
}

TEST(TunCoalesce, RunStopsBelowTheLargestPacket) {
  std::vector<std::vector<uint8_t>> in = bulk(7, 100 * 1400, 0x10, 1400);
  std::vector<Written> written;
  EXPECT_EQ(in, run(in, written));
  // 46 segments make 46 * 1400 + 52 = 64452 bytes, and a 47th would pass 65535. The 100 segments
  // therefore go out as 46, 46 and 8.
  ASSERT_EQ(3u, written.size());
  for (const auto& w : written) EXPECT_LE(w.packet.size(), 65535u);
}

}  // namespace
