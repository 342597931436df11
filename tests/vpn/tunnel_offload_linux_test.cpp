// The tunnel's Linux offload path end to end on one event loop: frames from a device with
// offloads (super-packets, partial checksums, broken frames) reach the server side as exactly
// the packets that a plain device read one at a time delivers; packets from the server are
// written to the device coalesced and stand for exactly what was sent.
#include <arpa/inet.h>
#include <event2/event.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "common/log_capture.h"
#include "common/offload_packets.h"
#include "common/packet_pair.h"
#include "hostnet/tun/tun_batch.h"
#include "hostnet/tun/tun_device_linux.h"
#include "hostnet/udp/udp_batch_linux.h"
#include "protocol/crypto.h"
#include "protocol/server_key.h"
#include "support/clock.h"
#include "tools/peer/udp_peer.h"
#include "vpn/tunnel_transport.h"

using namespace offload_packets;

namespace {

constexpr uint8_t kPacketInfo[4] = {0x00, 0x00, 0x08, 0x00};

class TunnelOffload : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_unique<Client>();
    client->eventBase = event_base_new();
    client->serverAddress = "127.0.0.1";
    client->osDeviceIdMap = "{\"mac\":\"00:11:22:33:44:55\"}";
    client->clientUniqueId = "unique";
    client->userName = "alice";
    client->password = "secret";
    client->rsaModulus = builtinServerRsaModulus();
    client->rsaExponent = builtinServerRsaExponent();
    SecureRandom random;
    ASSERT_EQ(0, random.create());
    client->sessionKey.assign(16, 0);
    ASSERT_EQ(0, random.fill(client->sessionKey.data(), 16));
    client->keyBlock.assign(132, 0);
    memcpy(client->keyBlock.data(), "OAEP", 4);
    ASSERT_EQ(0, rsaEncryptOaep(client->rsaModulus.c_str(), client->rsaExponent.c_str(), client->sessionKey,
                                client->keyBlock.data() + 4));
    client->encryptContext->setKeyEnc(client->sessionKey.data(), 128);
    client->decryptContext->setKeyDec(client->sessionKey.data(), 128);
    client->serverIp4 = inet_addr("127.0.0.1");
    client->switchState(StatePrepared);
    client->sessionStartTime = clockNow();

    UdpPeerConfig config;
    config.cip = "10.9.0.2";
    config.sip = "10.9.0.1";
    config.listenAddress = "127.0.0.1";
    config.keyPath = std::string(NORVANE_SOURCE_DIR) + "/tests/fixtures/server_rsa1024.pem";
    config.recordPackets = true;
    peer = std::make_unique<UdpPeer>(client->eventBase, config);
    ASSERT_TRUE(peer->start());
    client->serverPort = peer->boundPort();
    auto transport = std::make_shared<TunnelTransport>(*client);
    client->transport = transport;
    ASSERT_TRUE(transport->startTransport());
    ASSERT_TRUE(pumpUntil([&] { return client->getState() == StateConnected; }));

    ASSERT_EQ(0, packetPair(fds));
    framing.emplace(fds[0]);
    ASSERT_TRUE(client->attachDev(std::make_shared<TunDev>(fds[0])));
  }

  void TearDown() override {
    framing.reset();
    client->transport->implClean();
    client->transport.reset();
    peer.reset();
    client.reset();  // closes fds[0] with the device
    close(fds[1]);
  }

  // Runs the loop in short passes until the condition holds; the bound is generous, for a
  // sanitizer build on a loaded machine.
  bool pumpUntil(const std::function<bool()>& condition) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      struct timeval pass = {0, 5000};
      event_base_loopexit(client->eventBase, &pass);
      event_base_dispatch(client->eventBase);
    }
    return condition();
  }

  TunnelTransport& vpn() { return *static_cast<TunnelTransport*>(client->transport.get()); }

  void writeFrame(const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> bytes(kPacketInfo, kPacketInfo + 4);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fds[1], bytes.data(), bytes.size()));
  }

  TestClock clock{1700000000};  // first member: pinned before the client exists, released after it goes
  std::unique_ptr<Client> client;
  std::unique_ptr<UdpPeer> peer;
  int fds[2] = {-1, -1};
  std::optional<TunVnetFraming> framing;  // fds[0] framed as an offloading device while set
};

TEST_F(TunnelOffload, OffloadedFramesReachTheServerAsPlainReadsWould) {
  std::vector<uint8_t> udp = udpPacket("10.9.0.2", "10.9.0.53", 301);
  std::vector<uint8_t> udpPartial = udpPacket("10.9.0.2", "10.9.0.53", 77);
  std::vector<uint8_t> super = tcpPacket("10.9.0.2", "10.9.0.1", 4242, 0x80 | 0x18 | 0x01, 3 * 1348 + 999);
  std::vector<uint8_t> last = tcpPacket("10.9.0.2", "10.9.0.1", 9000, 0x10, 10);
  std::vector<uint8_t> truncated = vnetFrame(super, 1, kVnetGsoTcpV4, 1348);
  truncated.resize(6);

  std::vector<std::vector<uint8_t>> expected = {udp, udpPartial};
  for (auto& s : kernelSegments(super, 1348)) expected.push_back(s);
  expected.push_back(last);
  for (const auto& p : expected) ASSERT_TRUE(checksumsHold(p));

  writeFrame(vnetFrame(udp, 0, kVnetGsoNone, 0));
  writeFrame(vnetFrame(partialTcp(udpPartial), kVnetFlagNeedsCsum, kVnetGsoNone, 0, 20, 6));
  writeFrame(truncated);                                        // dropped
  writeFrame(vnetFrame(super, kVnetFlagNeedsCsum, kVnetGsoTcpV4, 0));  // segment size 0: dropped
  writeFrame(vnetFrame(partialTcp(super), kVnetFlagNeedsCsum, kVnetGsoTcpV4, 1348, 20, 16));
  writeFrame(vnetFrame(udp, 0, kVnetGsoUdp, 100));              // not TCP/IPv4: dropped
  writeFrame(vnetFrame(last, 0, kVnetGsoNone, 0));
  ASSERT_TRUE(pumpUntil([&] { return peer->recordedPackets().size() >= expected.size(); }));
  std::vector<std::vector<uint8_t>> offloaded = peer->recordedPackets();
  EXPECT_EQ(expected, offloaded);
  EXPECT_EQ(3u, client->devBatch->dropped());
  EXPECT_EQ(StateConnected, client->getState());

  // The same packets through a plain device, one read each.
  framing.reset();
  peer->recordedPackets().clear();
  for (const auto& p : expected) {
    std::vector<uint8_t> bytes(kPacketInfo, kPacketInfo + 4);
    bytes.insert(bytes.end(), p.begin(), p.end());
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fds[1], bytes.data(), bytes.size()));
  }
  ASSERT_TRUE(pumpUntil([&] { return peer->recordedPackets().size() >= expected.size(); }));
  EXPECT_EQ(offloaded, peer->recordedPackets());
}

TEST_F(TunnelOffload, PacketsFromTheServerAreWrittenCoalescedAndStandForWhatWasSent) {
  std::vector<std::vector<uint8_t>> sent = kernelSegments(tcpPacket("10.9.0.1", "10.9.0.2", 77, 0x18, 20 * 1300), 1300);
  sent.push_back(udpPacket("10.9.0.1", "10.9.0.2", 40));
  UdpPeer::Session* session = peer->latestSession();
  ASSERT_NE(nullptr, session);
  for (const auto& p : sent) peer->sendPacket(*session, p.data(), p.size(), false);

  std::vector<std::vector<uint8_t>> arrived;
  size_t frames = 0;
  std::vector<uint8_t> buffer(70000);
  ASSERT_TRUE(pumpUntil([&] {
    ssize_t n;
    while ((n = recv(fds[1], buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
      ++frames;
      EXPECT_EQ(0, memcmp(buffer.data(), kPacketInfo, 4));
      std::vector<uint8_t> out(tunSplitRoom(static_cast<size_t>(n), 48));
      std::vector<TunSegment> segments(64);
      size_t count = 0;
      EXPECT_EQ(OffloadResult::Ok, tunSplitFrame(buffer.data() + 4, static_cast<size_t>(n) - 4, out.data(), out.size(),
                                                 segments.data(), segments.size(), count));
      for (size_t i = 0; i < count; ++i) {
        arrived.emplace_back(out.begin() + static_cast<long>(segments[i].offset),
                             out.begin() + static_cast<long>(segments[i].offset + segments[i].length));
      }
    }
    return arrived.size() >= sent.size();
  }));
  EXPECT_EQ(sent, arrived);
  EXPECT_LT(frames, sent.size());  // at least some segments went out together
}

// Refuses the first segmented send it sees with EIO; passes everything else on.
bool refusedOnce = false;
int refuseFirstSegmented(int fd, struct mmsghdr* headers, unsigned int count, int flags) {
  for (unsigned int i = 0; i < count && !refusedOnce; ++i) {
    if (headers[i].msg_hdr.msg_controllen != 0) {
      if (i > 0) return sendmmsg(fd, headers, i, flags);  // what comes before it goes
      refusedOnce = true;
      errno = EIO;
      return -1;
    }
  }
  return sendmmsg(fd, headers, count, flags);
}

// Full-size packets through a plain device: the transport sends runs of equal datagrams as one
// buffer and the server's socket hands them over coalesced; what the server decodes is exactly
// what was read. A refused segmented send turns the offload off with one line, and nothing of
// that batch is lost.
TEST_F(TunnelOffload, FullSizePacketsGoSegmentedAndArriveWhole) {
  framing.reset();
  ASSERT_TRUE(vpn().segmentationOn()) << "this kernel offers no UDP_SEGMENT";
  // Written 40 at a time (the stand-in device's buffer holds no more), each group read in one
  // wake-up and sent in one batch.
  auto writePackets = [&](size_t count, uint8_t mark) {
    std::vector<std::vector<uint8_t>> packets;
    for (size_t i = 0; i < count; ++i) {
      if (i > 0 && i % 40 == 0) {
        size_t target = peer->recordedPackets().size() + 40;
        EXPECT_TRUE(pumpUntil([&] { return peer->recordedPackets().size() >= target; }));
      }
      std::vector<uint8_t> p = udpPacket("10.9.0.2", "10.9.0.53", 1372);  // 1400 bytes
      p.back() = static_cast<uint8_t>(i);
      p[p.size() - 2] = mark;
      std::vector<uint8_t> bytes(kPacketInfo, kPacketInfo + 4);
      bytes.insert(bytes.end(), p.begin(), p.end());
      EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(fds[1], bytes.data(), bytes.size()));
      packets.push_back(p);
    }
    return packets;
  };
  // With a random junk length of 8 to 15 bytes, equal neighbours in five batches of 40 datagrams
  // are all but sure (a batch has none with a chance of (7/8)^39, 0.5 %).
  std::vector<std::vector<uint8_t>> sent = writePackets(200, 1);
  ASSERT_TRUE(pumpUntil([&] { return peer->recordedPackets().size() >= sent.size(); }));
  EXPECT_EQ(sent, peer->recordedPackets());
  EXPECT_GT(vpn().segmentedSends(), 0u);
  EXPECT_GT(peer->counters().coalescedReceives, 0u);
  EXPECT_TRUE(vpn().segmentationOn());

  LogCapture capture;
  refusedOnce = false;
  peer->recordedPackets().clear();
  uint64_t segmented = vpn().segmentedSends();
  {
    UdpSendMmsgOverride refuse(refuseFirstSegmented);
    sent = writePackets(200, 2);
    ASSERT_TRUE(pumpUntil([&] { return peer->recordedPackets().size() >= sent.size(); }));
  }
  EXPECT_TRUE(refusedOnce);
  EXPECT_EQ(sent, peer->recordedPackets());
  EXPECT_FALSE(vpn().segmentationOn());
  EXPECT_EQ(segmented, vpn().segmentedSends());
  EXPECT_EQ(1, capture.count("udp segmentation offload refused (Input/output error)"));
  EXPECT_EQ(StateConnected, client->getState());
}

// Full-size packets from the server in one batch: sent as runs, received coalesced by the
// transport, taken apart, and written to the device as exactly the packets sent, in order.
TEST_F(TunnelOffload, CoalescedRunsFromTheServerReachTheDeviceWhole) {
  framing.reset();  // plain writes: one packet per device frame
  UdpPeer::Session* session = peer->latestSession();
  ASSERT_NE(nullptr, session);
  std::vector<std::vector<uint8_t>> sent;
  std::vector<std::vector<uint8_t>> arrived;
  std::vector<uint8_t> buffer(70000);
  auto drain = [&] {
    ssize_t n;
    while ((n = recv(fds[1], buffer.data(), buffer.size(), MSG_DONTWAIT)) > 4) {
      arrived.emplace_back(buffer.begin() + 4, buffer.begin() + n);
    }
    return arrived.size() >= sent.size();
  };
  // Five batches of 40 (the stand-in device's buffer holds no more at once).
  for (int batch = 0; batch < 5; ++batch) {
    peer->beginPacketBatch();
    for (int i = 0; i < 40; ++i) {
      std::vector<uint8_t> p = udpPacket("10.9.0.1", "10.9.0.2", 1372);
      p[p.size() - 1] = static_cast<uint8_t>(i);
      p[p.size() - 2] = static_cast<uint8_t>(batch);
      peer->sendPacket(*session, p.data(), p.size(), false);
      sent.push_back(p);
    }
    peer->endPacketBatch();
    ASSERT_TRUE(pumpUntil(drain));
  }
  EXPECT_EQ(sent, arrived);
  EXPECT_GT(vpn().coalescedReceives(), 0u);
}

}  // namespace
