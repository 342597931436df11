// The device NAT on a device with offloads: TCP super-packets and segments whose checksum is
// left to the receiver are rewritten whole and go back behind their virtio-net header. What
// the kernel makes of them (cut at the segment size, checksums finished) must equal what the
// plain path writes for the same stream cut into packets first. Segmentation and checksums here
// are the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "device_pump_fixture.h"
#include "hostnet/tun/tun_linux.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t beSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
size_t ipLen(const Bytes& p) { return static_cast<size_t>(p[0] & 0x0f) * 4; }
size_t tcpLen(const Bytes& p) { return static_cast<size_t>(p[ipLen(p) + 12] >> 4) * 4; }

// The pseudo-header sum (not complemented) for a TCP length.
uint16_t pseudoSum(const Bytes& p, size_t tcpLength) {
  uint8_t pseudo[12];
  std::memcpy(pseudo, &p[12], 8);
  pseudo[8] = 0;
  pseudo[9] = 6;
  put16(pseudo + 10, static_cast<uint16_t>(tcpLength));
  return static_cast<uint16_t>(beSum(pseudo, 12));
}
// Both checksums in full.
void seal(Bytes& p) {
  size_t hl = ipLen(p);
  size_t total = get16(&p[2]);
  p[10] = p[11] = 0;
  p[hl + 16] = p[hl + 17] = 0;
  put16(&p[hl + 16], static_cast<uint16_t>(~beSum(&p[hl], total - hl, pseudoSum(p, total - hl))));
  put16(&p[10], static_cast<uint16_t>(~beSum(p.data(), hl)));
}

// A TCP/IPv4 packet with a 12-byte option block; the checksum is full, or the pseudo-header
// sum when partial.
Bytes segment(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint8_t flags, const Bytes& payload,
              bool partial) {
  Bytes p(52 + payload.size(), 0);
  p[0] = 0x45;
  put16(&p[2], static_cast<uint16_t>(p.size()));
  put16(&p[4], 0x1234);
  p[6] = 0x40;  // DF
  p[8] = 64;
  p[9] = 6;
  uint32_t s = inet_addr(src), d = inet_addr(dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  put16(&p[20], sport);
  put16(&p[22], dport);
  put16(&p[24], 0xfff0);  // a sequence number that wraps inside the super-packet
  put16(&p[26], 0x1000);
  put16(&p[28], 0x0abc);
  p[32] = 0x80;
  p[33] = flags;
  put16(&p[34], 512);
  p[40] = p[41] = 1;  // NOP NOP, timestamps
  p[42] = 8;
  p[43] = 10;
  for (int i = 44; i < 52; ++i) p[i] = static_cast<uint8_t>(i);
  if (!payload.empty()) std::memcpy(&p[52], payload.data(), payload.size());
  seal(p);
  if (partial) put16(&p[36], pseudoSum(p, p.size() - 20));
  return p;
}

// Cuts a packet into segments of mss payload bytes as the kernel's segmentation does: IP
// identifiers counting up, sequence numbers advancing, FIN and PSH on the last segment only,
// CWR on the first only; checksums computed in full.
std::vector<Bytes> cut(const Bytes& p, size_t mss) {
  size_t hl = ipLen(p), th = tcpLen(p), total = get16(&p[2]);
  size_t payload = total - hl - th;
  std::vector<Bytes> out;
  uint32_t seq = static_cast<uint32_t>(get16(&p[hl + 4]) << 16 | get16(&p[hl + 6]));
  for (size_t at = 0, i = 0; at < payload || (payload == 0 && i == 0); at += mss, ++i) {
    size_t n = std::min(mss, payload - at);
    Bytes s(p.begin(), p.begin() + static_cast<long>(hl + th));
    s.insert(s.end(), p.begin() + static_cast<long>(hl + th + at), p.begin() + static_cast<long>(hl + th + at + n));
    put16(&s[2], static_cast<uint16_t>(s.size()));
    put16(&s[4], static_cast<uint16_t>(get16(&p[4]) + i));
    uint32_t q = seq + static_cast<uint32_t>(at);
    put16(&s[hl + 4], static_cast<uint16_t>(q >> 16));
    put16(&s[hl + 6], static_cast<uint16_t>(q));
    if (at + n < payload) s[hl + 13] &= static_cast<uint8_t>(~0x09);  // FIN, PSH
    if (i > 0) s[hl + 13] &= static_cast<uint8_t>(~0x80);              // CWR
    seal(s);
    out.push_back(std::move(s));
    if (payload == 0) break;
  }
  return out;
}

// The same packet with new addresses and ports, checksums in full.
Bytes rewritten(Bytes p, const char* src, uint16_t sport, const char* dst, uint16_t dport) {
  uint32_t s = inet_addr(src), d = inet_addr(dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  put16(&p[20], sport);
  put16(&p[22], dport);
  seal(p);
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
  void prepareDevice(int fd) override { tunSetVnetHeaderForTest(fd, true); }
  void releaseDevice(int fd) override { tunSetVnetHeaderForTest(fd, false); }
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
    EXPECT_EQ(get16(&p[ipLen(p) + 16]), pseudoSum(p, p.size() - ipLen(p))) << "partial checksum field";
    EXPECT_EQ(static_cast<uint16_t>(~beSum(p.data(), ipLen(p))), 0) << "IPv4 header checksum";
  } else {
    Bytes copy = p;
    seal(copy);
    EXPECT_EQ(copy, p) << "a plain frame carries full checksums";
  }
  return cut(p, mss ? mss : 65535);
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
    for (auto& s : cut(cases[c].in, cases[c].mss))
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
  put16(&longer[2], static_cast<uint16_t>(good.size() + 100));
  put16(&longer[10], 0);
  put16(&longer[10], static_cast<uint16_t>(~beSum(longer.data(), 20)));
  feed(superHeader(1448), longer);
  // A fragment.
  Bytes fragment = good;
  fragment[6] = 0x20;
  put16(&fragment[10], 0);
  put16(&fragment[10], static_cast<uint16_t>(~beSum(fragment.data(), 20)));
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
  for (auto& s : cut(good, 1448)) want.push_back(rewritten(s, "10.8.0.1", 50000, "10.8.0.2", 1080));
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
