// Batched datagram I/O: the platform calls on loopback sockets, and the loop forms with system
// calls that refuse single entries.
#include "hostnet/udp/udp_batch.h"
#include "hostnet/udp/udp_send_queue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/loopback_udp.h"

namespace {

TEST(UdpBatch, BatchArrivesInOrderPastARefusedEntry) {
  struct sockaddr_storage to, from;
  socklen_t toLength, fromLength;
  int receiver = boundLoopbackUdp(to, toLength);
  int sender = boundLoopbackUdp(from, fromLength);
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<UdpMessage> out(5);
  for (size_t i = 0; i < out.size(); ++i) {
    payloads.emplace_back(100 + i * 300, static_cast<uint8_t>(i + 1));
  }
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].data = payloads[i].data();
    out[i].length = payloads[i].size();
    out[i].address = to;
    out[i].addressLength = toLength;
  }
  out[2].addressLength = 3;  // refused by the system: the others still go
  EXPECT_EQ(4, udpSendBatch(sender, out.data(), static_cast<int>(out.size())));
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(i != 2, out[i].sent) << i;

  std::vector<uint8_t> storage(4 * 2048);
  std::vector<UdpMessage> in(3);
  for (size_t i = 0; i < in.size(); ++i) {
    in[i].data = storage.data() + i * 2048;
    in[i].capacity = i == 2 ? 500 : 2048;  // the third is cut to its room
  }
  std::vector<std::vector<uint8_t>> got;
  for (int round = 0; round < 100 && got.size() < 4; ++round) {
    int n = udpReceiveBatch(receiver, in.data(), static_cast<int>(in.size()));
    ASSERT_GE(n, 0);
    for (int i = 0; i < n; ++i) {
      got.emplace_back(in[i].data, in[i].data + in[i].length);
      EXPECT_EQ(fromLength, in[i].addressLength);
      EXPECT_EQ(0, memcmp(&from, &in[i].address, fromLength));
    }
    if (n == 0) usleep(1000);
  }
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ(payloads[0], got[0]);
  EXPECT_EQ(payloads[1], got[1]);
  EXPECT_EQ(std::vector<uint8_t>(payloads[3].begin(), payloads[3].begin() + 500), got[2]);
  EXPECT_EQ(payloads[4], got[3]);
  EXPECT_EQ(0, udpReceiveBatch(receiver, in.data(), 3));  // nothing left: would block
  close(sender);
  close(receiver);
}

int sendCalls = 0;
int failAt = -1;
int failWith = 0;
std::vector<size_t> sentSizes;
ssize_t fakeSendTo(int, const void*, size_t size, int, const struct sockaddr*, socklen_t) {
  sentSizes.push_back(size);
  if (sendCalls++ == failAt) {
    errno = failWith;
    return -1;
  }
  return static_cast<ssize_t>(size);
}

int recvCalls = 0;
ssize_t fakeRecvFrom(int, void* buffer, size_t size, int, struct sockaddr*, socklen_t*) {
  switch (recvCalls++) {
    case 0: memset(buffer, 7, size); return static_cast<ssize_t>(size);
    case 1: errno = EINTR; return -1;
    case 2: return 0;  // an empty datagram is a datagram
    default: errno = ECONNREFUSED; return -1;
  }
}

TEST(UdpBatch, LoopFormsSkipRefusedEntriesAndStopWhenFull) {
  uint8_t bytes[4] = {1, 2, 3, 4};
  UdpMessage messages[4];
  for (auto& m : messages) {
    m.data = bytes;
    m.length = sizeof(bytes);
  }
  struct Case {
    int failAt;
    int error;
    int sent;
    int calls;
  };
  const Case cases[] = {
      {-1, 0, 4, 4},          // all go
      {1, EMSGSIZE, 3, 4},    // one refused, the rest go
      {1, EAGAIN, 1, 2},      // socket full: the rest are dropped
      {0, ENOBUFS, 0, 1},
  };
  for (const Case& c : cases) {
    sendCalls = 0;
    failAt = c.failAt;
    failWith = c.error;
    EXPECT_EQ(c.sent, udpSendLoop(3, messages, 4, fakeSendTo)) << c.failAt << " " << c.error;
    EXPECT_EQ(c.calls, sendCalls);
    EXPECT_EQ(c.failAt != 1 && c.failAt != 0, messages[1].sent);
  }

  uint8_t storage[2][8];
  UdpMessage in[2];
  for (int i = 0; i < 2; ++i) {
    in[i].data = storage[i];
    in[i].capacity = sizeof(storage[i]);
  }
  recvCalls = 0;
  EXPECT_EQ(2, udpReceiveLoop(3, in, 2, fakeRecvFrom));  // an interrupted call is retried
  EXPECT_EQ(8u, in[0].length);
  EXPECT_EQ(0u, in[1].length);
  EXPECT_EQ(-1, udpReceiveLoop(3, in, 2, fakeRecvFrom));  // a failure before any datagram
  EXPECT_EQ(ECONNREFUSED, errno);
}

TEST(UdpBatch, RunsAreTakenApartAtTheirSegmentSize) {
  struct Case {
    size_t length;
    uint16_t segmentSize;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {1400, 0, {1400}},                 // one datagram
      {0, 0, {}},
      {1400, 1400, {1400}},              // a run of one
      {1000, 1400, {1000}},              // shorter than its segment size: one datagram
      {4200, 1400, {1400, 1400, 1400}},
      {4201, 1400, {1400, 1400, 1400, 1}},
      {3000, 1, std::vector<size_t>(3000, 1)},
  };
  for (const Case& c : cases) {
    UdpMessage m;
    m.length = c.length;
    m.segmentSize = c.segmentSize;
    std::vector<size_t> pieces;
    for (size_t i = 0; i < udpSegmentCount(m); ++i) pieces.push_back(udpSegmentLength(m, i));
    EXPECT_EQ(c.pieces, pieces) << c.length << "/" << c.segmentSize;
    EXPECT_EQ(0u, udpSegmentLength(m, pieces.size()));
  }

  // Without segmentation offload (the loop form) a run goes out datagram by datagram.
  std::vector<uint8_t> run(2500, 5);
  UdpMessage messages[2];
  messages[0].data = run.data();
  messages[0].length = run.size();
  messages[0].segmentSize = 1000;
  messages[1].data = run.data();
  messages[1].length = 10;
  sendCalls = 0;
  failAt = -1;
  sentSizes.clear();
  EXPECT_EQ(2, udpSendLoop(3, messages, 2, fakeSendTo));
  EXPECT_EQ((std::vector<size_t>{1000, 1000, 500, 10}), sentSizes);
  failAt = 1;  // the second piece of the run refused: the run counts as not sent
  failWith = EMSGSIZE;
  sendCalls = 0;
  EXPECT_EQ(1, udpSendLoop(3, messages, 2, fakeSendTo));
  EXPECT_FALSE(messages[0].sent);
  EXPECT_EQ(EMSGSIZE, messages[0].error);
  EXPECT_TRUE(messages[1].sent);
}

// A datagram for another destination sends what is queued first; both arrive whole and in order.
TEST(UdpBatch, QueueSendsEachDestinationItsOwnDatagrams) {
  struct sockaddr_storage a, b, from;
  socklen_t aLength, bLength, fromLength;
  int receiverA = boundLoopbackUdp(a, aLength);
  int receiverB = boundLoopbackUdp(b, bLength);
  int sender = boundLoopbackUdp(from, fromLength);
  UdpSendQueue queue;
  queue.attach(sender, false);
  const struct {
    bool toA;
    size_t length;
  } plan[] = {{true, 100}, {true, 200}, {false, 300}, {false, 50}, {true, 7}};
  size_t bytes;
  for (size_t i = 0; i < 5; ++i) {
    queue.buffer().insert(queue.buffer().end(), plan[i].length, static_cast<uint8_t>(i + 1));
    EXPECT_FALSE(queue.commit(plan[i].toA ? a : b, plan[i].toA ? aLength : bLength));
  }
  EXPECT_EQ(1u, queue.pending());  // the last destination's own
  bytes = queue.flush();
  EXPECT_EQ(100u + 200 + 300 + 50 + 7, bytes);  // what went out on the way counts too
  uint8_t buffer[512];
  for (size_t i = 0; i < 5; ++i) {
    ssize_t n = -1;
    for (int round = 0; round < 1000 && n < 0; ++round) {
      n = recv(plan[i].toA ? receiverA : receiverB, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n < 0) usleep(1000);
    }
    ASSERT_EQ(static_cast<ssize_t>(plan[i].length), n) << i;
    EXPECT_EQ(static_cast<uint8_t>(i + 1), buffer[0]);
    EXPECT_EQ(static_cast<uint8_t>(i + 1), buffer[n - 1]);
  }
  close(receiverA);
  close(receiverB);
  close(sender);
}

// A sealer that inverts its parts and notes each call's key and number of parts.
struct SealCall {
  const void* key;
  size_t parts;
};
std::vector<SealCall> sealCalls;
void invertParts(const void* key, ByteSpan* parts, size_t count) {
  sealCalls.push_back({key, count});
  for (size_t i = 0; i < count; ++i) {
    for (size_t k = 0; k < parts[i].length; ++k) parts[i].data[k] ^= 0xFF;
  }
}

// Parts are sealed once, just before their batch goes, with one call per run of datagrams that
// share a key; a datagram for another destination moves to the next batch with its part.
TEST(UdpSendQueue, SealsEachBatchBeforeItGoes) {
  struct sockaddr_storage a, b, from;
  socklen_t aLength, bLength, fromLength;
  int first = boundLoopbackUdp(a, aLength);
  int second = boundLoopbackUdp(b, bLength);
  int sender = boundLoopbackUdp(from, fromLength);
  int keyOne = 1;
  int keyTwo = 2;
  struct Queued {
    int receiver;
    std::vector<uint8_t> bytes;
    const void* key;  // nullptr: nothing to seal
    size_t offset, length;
  };
  std::vector<Queued> queued = {
      {first, std::vector<uint8_t>(40, 0x11), &keyOne, 10, 20},
      {first, std::vector<uint8_t>(30, 0x22), &keyOne, 0, 30},
      {first, std::vector<uint8_t>(25, 0x33), nullptr, 0, 0},
      {first, std::vector<uint8_t>(50, 0x44), &keyTwo, 5, 40},
      {first, std::vector<uint8_t>(20, 0x55), &keyTwo, 19, 1},
      {second, std::vector<uint8_t>(60, 0x66), &keyOne, 30, 30},  // forces the first batch out
      {second, std::vector<uint8_t>(16, 0x77), &keyOne, 0, 0},    // a length of 0 seals nothing
      {second, std::vector<uint8_t>(16, 0x88), &keyOne, 10, 7},   // outside the datagram: dropped
  };
  UdpSendQueue queue;
  queue.attach(sender, false);
  sealCalls.clear();
  size_t bytes = 0;
  for (const auto& q : queued) {
    queue.buffer().insert(queue.buffer().end(), q.bytes.begin(), q.bytes.end());
    const auto& to = q.receiver == first ? a : b;
    socklen_t toLength = q.receiver == first ? aLength : bLength;
    EXPECT_FALSE(queue.commit(to, toLength, invertParts, q.key, q.offset, q.length));
  }
  // The first batch went when the other destination came: keyOne x2, keyTwo x2.
  ASSERT_EQ(2u, sealCalls.size());
  EXPECT_EQ(&keyOne, sealCalls[0].key);
  EXPECT_EQ(2u, sealCalls[0].parts);
  EXPECT_EQ(&keyTwo, sealCalls[1].key);
  EXPECT_EQ(2u, sealCalls[1].parts);
  bytes += queue.flush();
  ASSERT_EQ(3u, sealCalls.size());
  EXPECT_EQ(1u, sealCalls[2].parts);
  EXPECT_EQ(0u, queue.flush());  // nothing left, nothing sealed again
  EXPECT_EQ(3u, sealCalls.size());
  queued.pop_back();  // the dropped one
  size_t total = 0;
  for (const auto& q : queued) total += q.bytes.size();
  EXPECT_EQ(total, bytes);
  EXPECT_EQ(0u, queue.pending());

  for (const auto& q : queued) {
    std::vector<uint8_t> want = q.bytes;
    if (q.key != nullptr) {
      for (size_t k = q.offset; k < q.offset + q.length; ++k) want[k] ^= 0xFF;
    }
    std::vector<uint8_t> got(2048);
    ssize_t n = recv(q.receiver, got.data(), got.size(), MSG_DONTWAIT);
    ASSERT_EQ(static_cast<ssize_t>(want.size()), n);
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(want, got);
  }
  std::vector<uint8_t> none(64);
  EXPECT_LT(recv(second, none.data(), none.size(), MSG_DONTWAIT), 0);  // the dropped one never came
  close(first);
  close(second);
  close(sender);
}

}  // namespace
