// The device NAT fed through the client's device read callback: packets queued on a stand-in
// device are taken in bounded batches, and every rewritten packet leaves byte-exact, with
// checksums that an independent computation confirms.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "common/checksums.h"
#include "device_pump_fixture.h"

namespace {

constexpr size_t kReadsPerWake = 64;  // the bound of one device readiness notification

using namespace checksums;

std::vector<uint8_t> segment(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint8_t flags,
                             const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(40 + payload.size(), 0);
  p[0] = 0x45;
  set16(&p[2], static_cast<uint16_t>(p.size()));
  set16(&p[4], static_cast<uint16_t>(payload.size() * 7));  // an identification that varies
  p[8] = 64;
  p[9] = 6;
  uint32_t s = inet_addr(src), d = inet_addr(dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  set16(&p[20], sport);
  set16(&p[22], dport);
  set16(&p[24], static_cast<uint16_t>(payload.size() * 31));  // sequence bits
  p[32] = 0x50;
  p[33] = flags;
  set16(&p[34], 65535);
  if (!payload.empty()) std::memcpy(&p[40], payload.data(), payload.size());
  fillChecksums(p);
  return p;
}

// The same segment with new addresses and ports, checksums computed independently of the code under test.
std::vector<uint8_t> rewritten(std::vector<uint8_t> p, const char* src, uint16_t sport, const char* dst,
                               uint16_t dport) {
  uint32_t s = inet_addr(src), d = inet_addr(dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  set16(&p[20], sport);
  set16(&p[22], dport);
  fillChecksums(p);
  return p;
}

class NatBatchTest : public DevicePumpFixture {
 protected:
  NatBatchTest() : DevicePumpFixture(2 * 1024 * 1024) {}
  void feed(const std::vector<uint8_t>& p) {
    std::vector<uint8_t> frame = {0, 0, 8, 0};
    frame.insert(frame.end(), p.begin(), p.end());
    ASSERT_EQ(send(pair_[1], frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  }
  std::vector<std::vector<uint8_t>> written() {
    std::vector<std::vector<uint8_t>> out;
    uint8_t buf[70000];
    ssize_t n;
    while ((n = recv(pair_[1], buf, sizeof(buf), 0)) > 0) out.emplace_back(buf + 4, buf + n);
    return out;
  }
};

}  // namespace

TEST_F(NatBatchTest, BatchesAreBoundedAndEveryRewriteIsByteExact) {
  std::mt19937 rng(11);
  std::vector<std::vector<uint8_t>> in;
  std::vector<std::vector<uint8_t>> expected;  // in order; empty where the packet is dropped
  auto add = [&](std::vector<uint8_t> packet, std::vector<uint8_t> out) {
    in.push_back(std::move(packet));
    expected.push_back(std::move(out));
  };
  auto bytesOf = [&](size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  const uint16_t ports[] = {50000, 50001, 50002};
  for (uint16_t port : ports) {
    auto syn = segment("10.8.0.2", port, "198.51.100.7", 443, 0x02, {});
    add(syn, rewritten(syn, "10.8.0.1", port, "10.8.0.2", 1080));
  }
  // The listener's answers for two flows come back from the destination.
  for (uint16_t port : {ports[0], ports[1]}) {
    auto synAck = segment("10.8.0.2", 1080, "10.8.0.1", port, 0x12, {});
    add(synAck, rewritten(synAck, "198.51.100.7", 443, "10.8.0.2", port));
  }
  // Data of the three flows interleaved across the batch boundary, odd and even lengths, with
  // the bad inputs in the middle of the first batch.
  for (size_t i = 0; i < 110; ++i) {
    uint16_t port = ports[i % 3];
    auto seg = segment("10.8.0.2", port, "198.51.100.7", 443, 0x18, bytesOf(1 + (i * 37) % 600));
    add(seg, rewritten(seg, "10.8.0.1", port, "10.8.0.2", 1080));
    if (i == 20) {
      // An answer for a port the table does not know.
      add(segment("10.8.0.2", 1080, "10.8.0.1", 50999, 0x10, bytesOf(10)), {});
      // A later fragment and a first fragment.
      auto fragment = segment("10.8.0.2", ports[0], "198.51.100.7", 443, 0x18, bytesOf(40));
      set16(&fragment[6], 0x00b9);
      add(fragment, {});
      auto first = segment("10.8.0.2", ports[1], "198.51.100.7", 443, 0x18, bytesOf(40));
      set16(&first[6], 0x2000);
      add(first, {});
      // The IPv4 total length claims more than arrived.
      auto cut = segment("10.8.0.2", ports[2], "198.51.100.7", 443, 0x18, bytesOf(100));
      cut.resize(cut.size() - 10);
      add(cut, {});
      // Trailing bytes beyond the IPv4 total length are not passed on.
      auto padded = segment("10.8.0.2", ports[2], "198.51.100.7", 443, 0x18, bytesOf(33));
      auto paddedOut = rewritten(padded, "10.8.0.1", ports[2], "10.8.0.2", 1080);
      padded.insert(padded.end(), {0xde, 0xad, 0xbe, 0xef});
      add(padded, paddedOut);
    }
  }
  ASSERT_GT(in.size(), kReadsPerWake + 10);
  for (auto& p : in) feed(p);

  // One readiness notification takes one bounded batch.
  event_base_loop(client->eventBase, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  std::vector<std::vector<uint8_t>> got = written();
  size_t firstBatch = 0;
  for (size_t i = 0; i < kReadsPerWake; ++i) firstBatch += expected[i].empty() ? 0 : 1;
  EXPECT_EQ(got.size(), firstBatch);

  // The rest follows on later notifications.
  size_t want = 0;
  for (auto& e : expected) want += e.empty() ? 0 : 1;
  runUntil([&] {
    auto more = written();
    got.insert(got.end(), more.begin(), more.end());
    return got.size() >= want;
  });
  std::vector<std::vector<uint8_t>> wanted;
  for (auto& e : expected) {
    if (!e.empty()) wanted.push_back(e);
  }
  ASSERT_EQ(got.size(), wanted.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], wanted[i]) << "packet " << i;
  }
  EXPECT_EQ(client->getState(), StateConnected);
  EXPECT_EQ(data->tcpNat.size(), 3u);
}

TEST_F(NatBatchTest, AnEmptyDeviceAfterABatchIsNotAFailure) {
  // A notification whose queue is already empty (drained by the previous batch) leaves the
  // session running; a packet that follows is still taken.
  auto syn = segment("10.8.0.2", 40000, "198.51.100.7", 80, 0x02, {});
  feed(syn);
  runUntil([&] { return data->tcpNat.size() == 1; });
  event_active(client->devEvent, EV_READ, 0);
  event_base_loop(client->eventBase, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  EXPECT_EQ(client->getState(), StateConnected);
  auto ack = segment("10.8.0.2", 40000, "198.51.100.7", 80, 0x10, {1, 2, 3});
  feed(ack);
  std::vector<std::vector<uint8_t>> got;
  runUntil([&] {
    auto more = written();
    got.insert(got.end(), more.begin(), more.end());
    return got.size() >= 2;
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], rewritten(ack, "10.8.0.1", 40000, "10.8.0.2", 1080));
}
