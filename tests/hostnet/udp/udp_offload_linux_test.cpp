// UDP segmentation offload on loopback: runs of equal datagrams sent as one buffer arrive as the
// datagrams that were queued, whether the receiver takes them one by one or coalesced; a
// refused segmented send falls back without losing anything; the environment switch.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/loopback_udp.h"
#include "hostnet/udp/udp_batch.h"
#include "hostnet/udp/udp_batch_linux.h"
#include "hostnet/udp/udp_send_queue.h"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

using Datagrams = std::vector<std::vector<uint8_t>>;

int boundSocket(struct sockaddr_storage& address, socklen_t& length) {
  int fd = boundLoopbackUdp(address, length);
  int size = 4 * 1024 * 1024;  // room for every datagram of a test
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  return fd;
}

// Runs like the tunnel's (equal sizes, a shorter last, a longer one breaking a run), a run past
// the 64-segment limit, one past the byte limit, and lone datagrams.
Datagrams sampleDatagrams() {
  std::vector<size_t> sizes;
  for (int i = 0; i < 10; ++i) sizes.push_back(1400);
  sizes.push_back(900);
  for (int i = 0; i < 3; ++i) sizes.push_back(1400);
  sizes.push_back(1403);
  sizes.push_back(1403);
  sizes.push_back(1300);
  for (int i = 0; i < 70; ++i) sizes.push_back(50);
  for (int i = 0; i < 50; ++i) sizes.push_back(1450);
  sizes.push_back(1);
  sizes.push_back(2);
  Datagrams out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> d(sizes[i]);
    for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<uint8_t>(i * 31 + k);
    out.push_back(d);
  }
  return out;
}

// Queues and flushes every datagram in batches the way the transport does: flush when full.
size_t sendAll(UdpSendQueue& queue, const Datagrams& datagrams, const struct sockaddr_storage& to,
               socklen_t toLength) {
  size_t bytes = 0;
  for (const auto& d : datagrams) {
    queue.buffer().insert(queue.buffer().end(), d.begin(), d.end());
    if (queue.commit(to, toLength)) bytes += queue.flush();
  }
  return bytes + queue.flush();
}

// Receives until count datagrams came (bounded), taking coalesced runs apart.
Datagrams receiveAll(int fd, size_t count, int* coalesced) {
  std::vector<uint8_t> storage(8 * 66048);
  std::vector<UdpMessage> in(8);
  for (size_t i = 0; i < in.size(); ++i) {
    in[i].data = storage.data() + i * 66048;
    in[i].capacity = 66048;
  }
  Datagrams got;
  for (int round = 0; round < 2000 && got.size() < count; ++round) {
    int n = udpReceiveBatch(fd, in.data(), static_cast<int>(in.size()));
    EXPECT_GE(n, 0);
    if (n <= 0) {
      usleep(1000);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (in[i].segmentSize > 0) ++*coalesced;
      size_t offset = 0;
      for (size_t k = 0; k < udpSegmentCount(in[i]); ++k) {
        size_t length = udpSegmentLength(in[i], k);
        got.emplace_back(in[i].data + offset, in[i].data + offset + length);
        offset += length;
      }
    }
  }
  return got;
}

size_t totalBytes(const Datagrams& datagrams) {
  size_t n = 0;
  for (const auto& d : datagrams) n += d.size();
  return n;
}

class UdpOffloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* setting = getenv("NORVANE_UDP_OFFLOAD");
    if (setting != nullptr) saved = setting, hadSetting = true;
    unsetenv("NORVANE_UDP_OFFLOAD");
    receiver = boundSocket(to, toLength);
    sender = boundSocket(from, fromLength);
  }
  void TearDown() override {
    close(receiver);
    close(sender);
    if (hadSetting) setenv("NORVANE_UDP_OFFLOAD", saved.c_str(), 1);
  }
  struct sockaddr_storage to, from;
  socklen_t toLength = 0, fromLength = 0;
  int receiver = -1, sender = -1;
  std::string saved;
  bool hadSetting = false;
};

TEST_F(UdpOffloadTest, RunsArriveAsTheQueuedDatagramsWithAndWithoutOffload) {
  ASSERT_TRUE(udpEnableOffload(sender).send) << "this kernel offers no UDP_SEGMENT";
  struct Case {
    bool segment;
    bool coalesce;
  };
  for (Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(std::string("segment ") + (c.segment ? "on" : "off") + ", coalesce " + (c.coalesce ? "on" : "off"));
    int on = c.coalesce ? 1 : 0;
    ASSERT_EQ(0, setsockopt(receiver, IPPROTO_UDP, UDP_GRO, &on, sizeof(on)));
    UdpSendQueue queue;
    queue.attach(sender, c.segment);
    Datagrams sent = sampleDatagrams();
    EXPECT_EQ(totalBytes(sent), sendAll(queue, sent, to, toLength));
    int coalesced = 0;
    Datagrams got = receiveAll(receiver, sent.size(), &coalesced);
    EXPECT_EQ(sent, got);  // same bytes, same boundaries, same order
    // 10 + 4 + 2 + 64 + 6 + 50 (cut at the byte limit) equal-size runs of two or more.
    EXPECT_EQ(c.segment ? 7u : 0u, queue.segmentedSends());
    EXPECT_EQ(c.segment && c.coalesce, coalesced > 0);
    EXPECT_EQ(c.segment, queue.segmentation());
  }
}

// Refuses the first segmented entry it sees with EIO, once; passes everything else on.
int refusals = 0;
int segmentedSeen = 0;
int refuseSegmentedOnce(int fd, struct mmsghdr* headers, unsigned int count, int flags) {
  for (unsigned int i = 0; i < count; ++i) {
    if (headers[i].msg_hdr.msg_controllen == 0) continue;
    if (refusals == 0) {
      if (i > 0) return sendmmsg(fd, headers, i, flags);  // what comes before it goes
      ++refusals;
      errno = EIO;
      return -1;
    }
    ++segmentedSeen;
  }
  return sendmmsg(fd, headers, count, flags);
}

TEST_F(UdpOffloadTest, ARefusedSegmentedSendTurnsItOffAndLosesNothing) {
  ASSERT_TRUE(udpEnableOffload(sender).send) << "this kernel offers no UDP_SEGMENT";
  refusals = 0;
  segmentedSeen = 0;
  UdpSendMmsgOverride refusing(refuseSegmentedOnce);
  UdpSendQueue queue;
  queue.attach(sender, true);
  Datagrams sent;
  sent.push_back(std::vector<uint8_t>(700, 1));  // a lone one goes out first, in the same call
  for (int i = 0; i < 20; ++i) sent.push_back(std::vector<uint8_t>(1200, static_cast<uint8_t>(i + 2)));
  sent.push_back(std::vector<uint8_t>(300, 99));
  EXPECT_EQ(totalBytes(sent), sendAll(queue, sent, to, toLength));
  EXPECT_FALSE(queue.segmentation());
  EXPECT_EQ(EIO, queue.takeRefusal());
  EXPECT_EQ(0, queue.takeRefusal());  // reported once
  EXPECT_EQ(0u, queue.segmentedSends());
  int coalesced = 0;
  EXPECT_EQ(sent, receiveAll(receiver, sent.size(), &coalesced));

  // Off for good: the next runs go datagram by datagram.
  int seen = segmentedSeen;
  EXPECT_EQ(totalBytes(sent), sendAll(queue, sent, to, toLength));
  EXPECT_EQ(seen, segmentedSeen);
  EXPECT_EQ(sent, receiveAll(receiver, sent.size(), &coalesced));
}

TEST_F(UdpOffloadTest, EnvironmentSwitchTurnsBothDirectionsOff) {
  UdpOffload offload = udpEnableOffload(sender);
  EXPECT_TRUE(offload.send);
  EXPECT_TRUE(offload.receive);
  setenv("NORVANE_UDP_OFFLOAD", "0", 1);
  int fresh = socket(AF_INET, SOCK_DGRAM, 0);
  offload = udpEnableOffload(fresh);
  EXPECT_FALSE(offload.send);
  EXPECT_FALSE(offload.receive);
  int gro = -1;
  socklen_t length = sizeof(gro);
  EXPECT_EQ(0, getsockopt(fresh, IPPROTO_UDP, UDP_GRO, &gro, &length));
  EXPECT_EQ(0, gro);
  close(fresh);
}

}  // namespace
