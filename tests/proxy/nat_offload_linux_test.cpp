// The device NAT on a device with offloads: TCP super-packets and segments whose checksum is
// left to the receiver are rewritten whole and go back behind their virtio-net header. What
// the kernel makes of them (cut at the segment size, checksums finished) must equal what the
// plain path writes for the same stream cut into packets first. Segmentation and checksums here
// are the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>

#include "common/checksums.h"
#include "common/offload_packets.h"
#include "device_pump_fixture.h"
#include "hostnet/tun/tun_device_linux.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace checksums;
using offload_packets::kernelSegments;

// A TCP/IPv4 packet with a 12-byte option block; the checksum is full, or the pseudo-header
// sum when partial.
Bytes segment(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint8_t flags, const Bytes& payload,
              bool partial) {
  Bytes p(52 + payload.size(), 0);
  p[0] = 0x45;
  set16(&p[2], static_cast<uint16_t>(p.size()));
  set16(&p[4], 0x1234);
  p[6] = 0x40;  // DF
  p[8] = 64;
  p[9] = 6;
  uint32_t s = inet_addr(src), d = inet_addr(dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  set16(&p[20], sport);
  set16(&p[22], dport);
  set16(&p[24], 0xfff0);  // a sequence number that wraps inside the super-packet
  set16(&p[26], 0x1000);
  set16(&p[28], 0x0abc);
  p[32] = 0x80;
  p[33] = flags;
  set16(&p[34], 512);
  p[40] = p[41] = 1;  // NOP NOP, timestamps
  p[42] = 8;
  p[43] = 10;
  for (int i = 44; i < 52; ++i) p[i] = static_cast<uint8_t>(i);
  if (!payload.empty()) std::memcpy(&p[52], payload.data(), payload.size());
  fillChecksums(p);
  if (partial) set16(&p[36], pseudoSum(p, p.size() - 20));
  return p;
}

// The same packet with new addresses and ports, checksums in full.
Bytes rewritten(Bytes p, const char* src, uint16_t sport, const char* dst, uint16_t dport) {
  uint32_t s = inet_addr(src), d = inet_addr(dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  set16(&p[20], sport);
  set16(&p[22], dport);
  fillChecksums(p);
  return p;
}

struct Vnet {
  uint8_t flags = 0, gso = 0;
  uint16_t hdrLen = 0, gsoSize = 0, csumStart = 0, csumOffset = 0;
  Bytes bytes() const {
    Bytes b = {flags, gso};
    for (uint16_t v : {hdrLen, gsoSize, csumStart, csumOffset}) {
      b.push_back(static_cast<uint8_t>(v));
      b.push_back(static_cast<uint8_t>(v >> 8));
    }
    return b;
  }
};
Vnet superHeader(uint16_t mss) { return Vnet{0x01, mss ? uint8_t{1} : uint8_t{0}, 64, mss, 20, 16}; }

struct Frame {
  Bytes vnet;
  Bytes packet;
};

class NatOffloadTest : public DevicePumpFixture {
 protected:
  NatOffloadTest() : DevicePumpFixture(4 * 1024 * 1024) {}
  void prepareDevice(int fd) override { framing_.emplace(fd); }
  void releaseDevice(int) override { framing_.reset(); }
  void feed(const Vnet& vnet, const Bytes& p) {
    Bytes frame = {0, 0, 8, 0};
    Bytes h = vnet.bytes();
    frame.insert(frame.end(), h.begin(), h.end());
    frame.insert(frame.end(), p.begin(), p.end());
    feedRaw(frame);
  }
  void feedRaw(const Bytes& frame) {
    ASSERT_EQ(send(pair_[1], frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  }
  std::vector<Frame> written() {
    std::vector<Frame> out;
    static uint8_t buf[70000];
    ssize_t n;
    while ((n = recv(pair_[1], buf, sizeof(buf), 0)) > 0) {
      EXPECT_GE(n, 14);
      if (n < 14) continue;
      out.push_back(Frame{Bytes(buf + 4, buf + 14), Bytes(buf + 14, buf + n)});
    }
    return out;
  }
  std::vector<Frame> drain(size_t want) {
    std::vector<Frame> got;
    runUntil([&] {
      event_base_loop(client->eventBase, EVLOOP_ONCE | EVLOOP_NONBLOCK);
      auto more = written();
      got.insert(got.end(), more.begin(), more.end());
      return got.size() >= want;
    });
    event_base_loop(client->eventBase, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    auto more = written();
    got.insert(got.end(), more.begin(), more.end());
    return got;
  }
  std::optional<TunVnetFraming> framing_;  // the device end framed as an offloading tun while set
};

Bytes randomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// What the kernel delivers for an output frame, after the test checks that its checksum field
// holds the pseudo-header sum of the rewritten addresses.
std::vector<Bytes> delivered(const Frame& f) {
  const Bytes& p = f.packet;
  uint8_t flags = f.vnet[0];
  uint16_t mss = static_cast<uint16_t>(f.vnet[4] | f.vnet[5] << 8);
  if (flags & 0x01) {
    EXPECT_EQ(get16(&p[ipHeaderLength(p) + 16]), pseudoSum(p, p.size() - ipHeaderLength(p))) << "partial checksum field";
    EXPECT_EQ(sum16(p.data(), ipHeaderLength(p)), 0xFFFFu) << "IPv4 header checksum";
  } else {
    Bytes copy = p;
    fillChecksums(copy);
    EXPECT_EQ(copy, p) << "a plain frame carries full checksums";
  }
  return kernelSegments(p, mss ? mss : 65535);
}

}  // namespace

TEST_F(NatOffloadTest, SuperPacketsBothWaysMatchThePlainPathAfterSegmentation) {
  std::mt19937 rng(7);
  // The connection request goes through as a plain frame.
  Bytes syn = segment("10.8.0.2", 50000, "198.51.100.7", 443, 0x02, {}, false);
  feed(Vnet{}, syn);
  // An upload super-packet (odd tail), an answer super-packet, and a single segment whose
  // checksum is left to the receiver; ECN marks in the segmentation type are kept.
  Bytes up = segment("10.8.0.2", 50000, "198.51.100.7", 443, 0x98, randomBytes(rng, 30001), true);
  Vnet upHeader = superHeader(1448);
  feed(upHeader, up);
  Bytes down = segment("10.8.0.2", 1080, "10.8.0.1", 50000, 0x18, randomBytes(rng, 64000), true);
  Vnet downHeader = superHeader(1400);
  downHeader.gso |= 0x80;
  feed(downHeader, down);
  Bytes small = segment("10.8.0.2", 50000, "198.51.100.7", 443, 0x11, randomBytes(rng, 333), true);
  feed(superHeader(0), small);

  std::vector<Frame> got = drain(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].vnet, Vnet{}.bytes());
  EXPECT_EQ(got[0].packet, rewritten(syn, "10.8.0.1", 50000, "10.8.0.2", 1080));
  EXPECT_EQ(got[1].vnet, upHeader.bytes()) << "the virtio-net header goes back unchanged";
  EXPECT_EQ(got[2].vnet, downHeader.bytes());
  EXPECT_EQ(got[3].vnet, superHeader(0).bytes());

  struct Case {
    const Bytes& in;
    size_t mss;
    const char *src, *dst;
    uint16_t sport, dport;
  } cases[] = {{up, 1448, "10.8.0.1", "10.8.0.2", 50000, 1080},
               {down, 1400, "198.51.100.7", "10.8.0.2", 443, 50000},
               {small, 65535, "10.8.0.1", "10.8.0.2", 50000, 1080}};
  for (size_t c = 0; c < 3; ++c) {
    std::vector<Bytes> want;
    for (auto& s : kernelSegments(cases[c].in, cases[c].mss))
      want.push_back(rewritten(s, cases[c].src, cases[c].sport, cases[c].dst, cases[c].dport));
    std::vector<Bytes> have = delivered(got[c + 1]);
    ASSERT_EQ(have.size(), want.size()) << "case " << c;
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(have[i], want[i]) << "case " << c << " segment " << i;
  }
}

TEST_F(NatOffloadTest, FramesThatDoNotHoldTogetherAreDroppedAndTheBatchGoesOn) {
  std::mt19937 rng(9);
  feed(Vnet{}, segment("10.8.0.2", 50000, "198.51.100.7", 443, 0x02, {}, false));
  Bytes good = segment("10.8.0.2", 50000, "198.51.100.7", 443, 0x10, randomBytes(rng, 5000), true);

  // The IPv4 total length claims more than the frame holds.
  Bytes longer = good;
  set16(&longer[2], static_cast<uint16_t>(good.size() + 100));
  set16(&longer[10], ipChecksum(longer));
  feed(superHeader(1448), longer);
  // A fragment.
  Bytes fragment = good;
  fragment[6] = 0x20;
  set16(&fragment[10], ipChecksum(fragment));
  feed(superHeader(1448), fragment);
  // An answer for a port the table does not know.
  feed(superHeader(1448), segment("10.8.0.2", 1080, "10.8.0.1", 50999, 0x10, randomBytes(rng, 5000), true));
  // The checksum span outside the packet: not taken whole; the plain way recomputes every
  // segment's checksum, as it always has.
  Vnet span = superHeader(1448);
  span.csumStart = 60000;
  feed(span, good);
  // A segmentation type with a zero size.
  Vnet zero = superHeader(1448);
  zero.gsoSize = 0;
  feed(zero, good);
  // Shorter than a virtio-net header.
  feedRaw({0, 0, 8, 0, 1, 1, 0});
  // And a good one after all that.
  feed(superHeader(1448), good);

  std::vector<Bytes> want;
  for (auto& s : kernelSegments(good, 1448)) want.push_back(rewritten(s, "10.8.0.1", 50000, "10.8.0.2", 1080));
  std::vector<Frame> got = drain(2 + want.size());
  ASSERT_EQ(got.size(), 2 + want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[1 + i].vnet, Vnet{}.bytes());
    EXPECT_EQ(got[1 + i].packet, want[i]) << "plain segment " << i;
  }
  EXPECT_EQ(got.back().vnet, superHeader(1448).bytes());
  EXPECT_EQ(delivered(got.back()), want);
  EXPECT_NE(client->getState(), StateStopped);
}
