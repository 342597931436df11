// NAT tables and context lifetime, the device packet NAT and the UDP relay.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>

#include "common/checksums.h"
#include "common/log_capture.h"
#include "common/packet_pair.h"
#include "hostnet/tun/tun_device.h"
#include "proxy/relay_limits.h"
#include "proxy/udp_frame.h"
#include "proxy_fixture.h"
#include "support/clock.h"
#include "support/packet_view.h"

namespace {

Relay* makeContext(ProxyTransport* transport, uint16_t port, int mode) {
  Relay* c = mode == ModeUdp ? static_cast<Relay*>(new UdpRelay()) : new TcpRelay();
  initRelay(c, transport);
  c->local = mode == ModeUdp ? static_cast<LocalSide*>(new LocalUdpSide()) : new LocalTcpSide();
  c->remote = new RemoteSide();
  c->local->setUp(c);
  c->remote->setUp(c);
  c->local->port = htons(port);
  c->local->mode = mode;
  return c;
}

// A device flow's context, held by the tcpNat item of its port as the accept path holds it.
void holdDeviceFlow(ProxyState* data, Relay* context) {
  NatEntry& item = data->tcpNat.getOrCreate(ntohs(context->local->port));
  item.context = context;
  item.activeTime = clockNow();
}

std::vector<uint8_t> packet(uint8_t protocol, const char* src, uint16_t sport, const char* dst, uint16_t dport,
                            uint8_t tcpFlags, const std::string& payload) {
  size_t th = protocol == 6 ? 20 : 8;
  std::vector<uint8_t> p(20 + th + payload.size(), 0);
  p[0] = 0x45;
  writeBe16(&p[2], static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = protocol;
  uint32_t s = inet_addr(src), d = inet_addr(dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  writeBe16(&p[20], sport);
  writeBe16(&p[22], dport);
  if (protocol == 6) {
    p[32] = 0x50;
    p[33] = tcpFlags;
  } else {
    writeBe16(&p[24], static_cast<uint16_t>(8 + payload.size()));
  }
  std::memcpy(&p[20 + th], payload.data(), payload.size());
  PacketView v = parsePacket(p.data(), p.size());
  uint16_t t = transportChecksum(v);
  std::memcpy(&p[20 + (protocol == 6 ? 16 : 6)], &t, 2);
  uint16_t i = ipHeaderChecksum(v);
  std::memcpy(&p[10], &i, 2);
  return p;
}

class DeviceTest : public ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    clock.pin(2000000);
    ASSERT_EQ(packetPair(pair_), 0);
    fcntl(pair_[1], F_SETFL, O_NONBLOCK);
    client->tunDev = std::make_shared<TunDev>(pair_[0]);
    client->serverIp4 = inet_addr("192.0.2.10");
    data->fakeAddress = inet_addr("10.8.0.1");
    data->tunAddress = inet_addr("10.8.0.2");
    data->listenPort = 1080;
  }
  void TearDown() override {
    ProxyFixture::TearDown();
    close(pair_[1]);
  }
  // Packets written to the device, without the family header.
  std::vector<std::vector<uint8_t>> written() {
    std::vector<std::vector<uint8_t>> out;
    uint8_t buf[70000];
    ssize_t n;
    while ((n = recv(pair_[1], buf, sizeof(buf), 0)) > 0) out.emplace_back(buf + 4, buf + n);
    return out;
  }
  TestClock clock;  // pinned in SetUp, released after the tear-down
  int pair_[2] = {-1, -1};
};

}  // namespace

TEST_F(ProxyFixture, IdleContextsExpireAtTwentyMinutesAndTheirItemOnTheNextPass) {
  time_t t0 = 3000000;
  TestClock clock(t0);
  Relay* a = makeContext(transport.get(), 100, ModeNat);
  holdDeviceFlow(data, a);
  data->tcpNat.find(100)->dstAddress = inet_addr("198.51.100.7");
  scheduleClose(a);  // scheduled and then expired in the same pass: destroyed once
  Relay* b = makeContext(transport.get(), 200, ModeNat);
  holdDeviceFlow(data, b);
  b->lastActive = t0 + 1;
  closeTimedOutRelays(data, t0 + 1199, data->tcpNat);
  EXPECT_EQ(data->tcpNat.find(100)->context, a);
  closeTimedOutRelays(data, t0 + 1200, data->tcpNat);
  NatEntry* item = data->tcpNat.find(100);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->context, nullptr);
  EXPECT_EQ(item->dstAddress, inet_addr("198.51.100.7"));  // still translates late packets
  EXPECT_EQ(item->activeTime, t0 + 1200 - 1195);
  EXPECT_TRUE(data->closingRelays.empty());
  EXPECT_EQ(data->tcpNat.find(200)->context, b);  // the walk stops at the first fresh context
  closeTimedOutRelays(data, t0 + 1200, data->tcpNat);
  EXPECT_EQ(data->tcpNat.find(100), nullptr);
  // The deferred close event still fires with an empty set and destroys nothing.
  runUntil([] { return false; }, 50);
  EXPECT_EQ(data->tcpNat.find(200)->context, b);
}

// A SYN through the device makes an item without a context; the listener accepts its
// connection a moment later. A clean-up pass in between must not take the item away, or the
// accepted connection finds no translation and is refused; one that was never accepted goes on
// a later pass.
TEST_F(ProxyFixture, CleanUpKeepsTheItemOfAConnectionNotYetAccepted) {
  time_t t0 = 3000000;
  NatEntry& pending = data->tcpNat.getOrCreate(300);
  pending.activeTime = t0;
  pending.dstAddress = inet_addr("198.51.100.9");
  closeTimedOutRelays(data, t0, data->tcpNat);
  ASSERT_NE(data->tcpNat.find(300), nullptr);
  closeTimedOutRelays(data, t0 + 4, data->tcpNat);
  ASSERT_NE(data->tcpNat.find(300), nullptr);
  closeTimedOutRelays(data, t0 + 19, data->tcpNat);
  EXPECT_EQ(data->tcpNat.find(300), nullptr);
}

TEST_F(ProxyFixture, MarkActiveGranularityAndListOrder) {
  NatTable& map = data->tcpNat;
  map.getOrCreate(1);
  map.getOrCreate(2);
  markActive(map, 1, 500);  // activeTime 0: only the time, same place
  EXPECT_EQ(map.order().front(), 1);
  EXPECT_EQ(map.find(1)->activeTime, 500);
  markActive(map, 1, 505);
  EXPECT_EQ(map.order().front(), 1);
  EXPECT_EQ(map.find(1)->activeTime, 500);
  markActive(map, 1, 509);
  EXPECT_EQ(map.order().back(), 1);
  EXPECT_EQ(map.find(1)->activeTime, 509);
  markActive(map, 7, 600);  // no item: logged, nothing changes
  EXPECT_EQ(map.size(), 2u);
}

TEST_F(ProxyFixture, DeferredCloseTreatsUdpAndTcpItemsDifferently) {
  Relay* tcp = makeContext(transport.get(), 300, ModeNat);
  holdDeviceFlow(data, tcp);
  Relay* udp = makeContext(transport.get(), 300, ModeUdp);
  data->udpNat.getOrCreate(300).context = udp;
  scheduleClose(tcp);
  scheduleClose(tcp);
  scheduleClose(udp);
  EXPECT_EQ(data->closingRelays.size(), 2u);
  runUntil([&] { return data->closingRelays.empty() && data->udpNat.size() == 0; });
  EXPECT_EQ(data->udpNat.find(300), nullptr);
  ASSERT_NE(data->tcpNat.find(300), nullptr);
  EXPECT_EQ(data->tcpNat.find(300)->context, nullptr);

  // A local client on the same port is kept apart from the device flow's item; a context whose
  // item was taken over leaves the item to the newer one.
  Relay* old = makeContext(transport.get(), 300, ModeSocks5);
  registerTcpRelay(data, old);
  scheduleClose(old);
  Relay* newer = makeContext(transport.get(), 300, ModeSocks5);
  registerTcpRelay(data, newer);  // destroys old, which leaves the closing set first
  EXPECT_TRUE(data->closingRelays.empty());
  NatTable::Key key = localClientKey(0, htons(300));
  EXPECT_EQ(data->localClients.find(key)->context, newer);
  EXPECT_EQ(data->tcpNat.find(300)->context, nullptr);
  // A local client's item goes with its context: it translates nothing.
  scheduleClose(newer);
  runUntil([&] { return data->localClients.size() == 0; });
  EXPECT_EQ(data->localClients.size(), 0u);
  EXPECT_NE(data->tcpNat.find(300), nullptr);
}

TEST_F(DeviceTest, SynIsRewrittenToTheListenerAndTheAnswerBack) {
  auto syn = packet(6, "10.8.0.2", 50000, "198.51.100.7", 443, 0x02, "");
  transport->devInput(syn.data(), syn.size());
  auto out = written();
  ASSERT_EQ(out.size(), 1u);
  auto expected = packet(6, "10.8.0.1", 50000, "10.8.0.2", 1080, 0x02, "");
  EXPECT_EQ(out[0], expected);
  EXPECT_TRUE(checksums::checksumsHold(out[0]));
  NatEntry* item = data->tcpNat.find(50000);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->dstAddress, inet_addr("198.51.100.7"));
  EXPECT_EQ(item->dstPort, htons(443));

  auto synAck = packet(6, "10.8.0.2", 1080, "10.8.0.1", 50000, 0x12, "xyz");
  transport->devInput(synAck.data(), synAck.size());
  out = written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], packet(6, "198.51.100.7", 443, "10.8.0.2", 50000, 0x12, "xyz"));

  // A later segment without SYN is rewritten the same way; a retransmitted SYN rewrites the item.
  auto ack = packet(6, "10.8.0.2", 50000, "198.51.100.7", 443, 0x10, "data");
  transport->devInput(ack.data(), ack.size());
  out = written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], packet(6, "10.8.0.1", 50000, "10.8.0.2", 1080, 0x10, "data"));
}

TEST_F(DeviceTest, PacketsThatAreNotHandledAreDropped) {
  std::vector<std::vector<uint8_t>> drops = {
      packet(6, "10.8.0.2", 50001, "192.0.2.10", 443, 0x02, ""),  // to the server itself
      packet(6, "10.8.0.2", 1080, "10.8.0.1", 50002, 0x14, ""),   // answer without item
      packet(17, "10.8.0.9", 53000, "198.51.100.53", 53, 0, "q"), // UDP not from the tunnel address
      packet(17, "10.8.0.2", 53000, "198.51.100.53", 443, 0, "q"), // QUIC
  };
  auto icmp = packet(17, "10.8.0.2", 1, "198.51.100.1", 2, 0, "ping");
  icmp[9] = 1;
  drops.push_back(icmp);
  // Fragments: the bytes after the IPv4 header of a later fragment only look like a header
  // (these would pass as a SYN and as a complete datagram); a first fragment is incomplete.
  for (uint16_t fragmentField : {0x00b9, 0x2000}) {
    auto tcpFragment = packet(6, "10.8.0.2", 50003, "198.51.100.7", 443, 0x02, "");
    auto udpFragment = packet(17, "10.8.0.2", 53001, "198.51.100.53", 53, 0, "q");
    writeBe16(&tcpFragment[6], fragmentField);
    writeBe16(&udpFragment[6], fragmentField);
    drops.push_back(tcpFragment);
    drops.push_back(udpFragment);
  }
  for (auto& p : drops) transport->devInput(p.data(), p.size());
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(data->tcpNat.size(), 0u);
  EXPECT_EQ(data->udpNat.size(), 0u);
  EXPECT_TRUE(server->conns.empty());
}

TEST_F(DeviceTest, UdpDatagramsAreFramedAndAnswersWrittenToTheDevice) {
  std::string query(30, 'q');
  auto dns = packet(17, "10.8.0.2", 53000, "198.51.100.53", 53, 0, query);
  transport->devInput(dns.data(), dns.size());
  EXPECT_EQ(data->udpNat.size(), 1u);
  EXPECT_EQ(client->txBytes.load(), 42);
  ASSERT_TRUE(runUntil([&] { return !server->conns.empty() && server->conns[0]->received.size() >= 42; }));
  EXPECT_TRUE(server->conns[0]->request.s == "S1");
  EXPECT_EQ(server->conns[0]->received,
            bytes({0x05, 0x81, 0x00, 0x01, 0xC6, 0x33, 0x64, 0x35, 0x00, 0x35, 0x00, 0x1E}) + query);

  // A second datagram from the same port reuses the flow, whatever its destination.
  auto other = packet(17, "10.8.0.2", 53000, "198.51.100.54", 5353, 0, "x");
  transport->devInput(other.data(), other.size());
  ASSERT_TRUE(runUntil([&] { return server->conns[0]->received.size() >= 42 + 13; }));
  EXPECT_EQ(server->conns.size(), 1u);

  // Answers: two frames in one write, then one split across two writes, then an empty one.
  auto frame = [](const std::string& payload) {
    return bytes({0x05, 0x81, 0x00, 0x01, 0xC6, 0x33, 0x64, 0x35, 0x00, 0x35, 0, static_cast<int>(payload.size())}) +
           payload;
  };
  server->conns[0]->send(frame("one") + frame("two"));
  std::string split = frame("three");
  server->conns[0]->send(split.substr(0, 8));
  std::vector<std::vector<uint8_t>> got;
  runUntil([&] { auto w = written(); got.insert(got.end(), w.begin(), w.end()); return got.size() >= 2; });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], packet(17, "198.51.100.53", 53, "10.8.0.2", 53000, 0, "one"));
  EXPECT_EQ(got[1], packet(17, "198.51.100.53", 53, "10.8.0.2", 53000, 0, "two"));
  server->conns[0]->send(split.substr(8) + frame(""));
  runUntil([&] { auto w = written(); got.insert(got.end(), w.begin(), w.end()); return got.size() >= 4; });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], packet(17, "198.51.100.53", 53, "10.8.0.2", 53000, 0, "three"));
  EXPECT_EQ(got[3].size(), 28u);
  EXPECT_TRUE(checksums::checksumsHold(got[3]));

  // An invalid frame closes the flow and removes its item.
  server->conns[0]->send(bytes({0x05, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(runUntil([&] { return data->udpNat.size() == 0; }));
}

TEST_F(DeviceTest, LargestAnswerFrameReachesTheDevice) {
  // A frame larger than the relay's buffer limit still completes: the flow's local side hands
  // complete frames to the device at once, so waiting for the rest of a frame must not stop
  // the server side from being read.
  auto dns = packet(17, "10.8.0.2", 53000, "198.51.100.53", 53, 0, "q");
  transport->devInput(dns.data(), dns.size());
  ASSERT_TRUE(runUntil([&] { return !server->conns.empty() && server->conns[0]->received.size() >= 13; }));
  std::string payload(65507, 'a');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::string frame = bytes({0x05, 0x81, 0x00, 0x01, 0xC6, 0x33, 0x64, 0x35, 0x00, 0x35, 0xFF, 0xE3}) + payload;
  server->conns[0]->send(frame + frame.substr(0, 12 + 5).replace(10, 2, bytes({0, 5})));
  std::vector<std::vector<uint8_t>> got;
  runUntil([&] { auto w = written(); got.insert(got.end(), w.begin(), w.end()); return got.size() >= 2; });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], packet(17, "198.51.100.53", 53, "10.8.0.2", 53000, 0, payload));
  EXPECT_EQ(readBe16(&got[0][2]), 65535);
  EXPECT_EQ(got[1], packet(17, "198.51.100.53", 53, "10.8.0.2", 53000, 0, payload.substr(0, 5)));
  EXPECT_EQ(data->udpNat.size(), 1u);
}

TEST_F(DeviceTest, ServerEndingMidFrameClosesTheUdpFlow) {
  // The unfinished frame can never complete once the server side has ended; the flow must go
  // so that the next datagram from the port opens a new one instead of being abandoned.
  auto dns = packet(17, "10.8.0.2", 53000, "198.51.100.53", 53, 0, "q");
  transport->devInput(dns.data(), dns.size());
  ASSERT_TRUE(runUntil([&] { return !server->conns.empty() && server->conns[0]->received.size() >= 13; }));
  server->conns[0]->send(bytes({0x05, 0x81, 0x00, 0x01, 0xC6, 0x33, 0x64, 0x35}));
  server->conns[0]->closeAfterFlush();
  ASSERT_TRUE(runUntil([&] { return data->udpNat.size() == 0; }));
  EXPECT_TRUE(written().empty());
  transport->devInput(dns.data(), dns.size());
  ASSERT_TRUE(runUntil([&] { return server->conns.size() == 2 && server->conns[1]->received.size() >= 13; }));
}

TEST(UdpFrame, BoundsOfThePayloadLength) {
  uint8_t h[12];
  buildUdpFrameHeader(h, inet_addr("198.51.100.53"), htons(53), 65507);
  std::vector<uint8_t> stream(h, h + 12);
  size_t n = 0;
  EXPECT_EQ(checkUdpFrame(stream.data(), stream.size(), &n), UdpFrameCheck::Incomplete);
  stream.resize(12 + 65507, 0);
  ASSERT_EQ(checkUdpFrame(stream.data(), stream.size(), &n), UdpFrameCheck::Complete);
  std::vector<uint8_t> p = buildUdpDevicePacket(h, stream.data() + 12, n, inet_addr("10.8.0.2"), htons(53000));
  EXPECT_EQ(p.size(), 65535u);
  EXPECT_EQ(readBe16(&p[2]), 65535);
  EXPECT_TRUE(checksums::checksumsHold(p));
  writeBe16(h + 10, 65508);
  std::vector<uint8_t> over(h, h + 12);
  over.resize(12 + 65508, 0);
  EXPECT_EQ(checkUdpFrame(over.data(), over.size(), &n), UdpFrameCheck::Overflow);
  h[3] = 0x03;
  EXPECT_EQ(checkUdpFrame(h, 12, &n), UdpFrameCheck::Invalid);
}

TEST_F(DeviceTest, UdpQueueTowardsASlowServerIsBounded) {
  // Nothing reaches the server while the loop does not run: every datagram queues in the flow.
  const size_t sent = 2 * kUdpQueueLimit / 1000;
  for (size_t i = 0; i < sent; ++i) {
    std::string payload(988, static_cast<char>('a' + i % 26));
    std::memcpy(&payload[0], std::to_string(100000 + i).data(), 6);  // 6-digit index at the front
    auto d = packet(17, "10.8.0.2", 53000, "198.51.100.53", 7000, 0, payload);
    transport->devInput(d.data(), d.size());
  }
  ASSERT_EQ(data->udpNat.size(), 1u);
  const size_t kept = static_cast<size_t>(client->txBytes.load()) / 1000;
  EXPECT_GT(kept, kUdpQueueLimit / 1000 - 2);
  EXPECT_LE(kept * 1000, kUdpQueueLimit);
  EXPECT_EQ(data->udpDatagramsDropped, sent - kept);

  // The kept datagrams arrive whole and in order: the dropped ones never touched the stream.
  ASSERT_TRUE(runUntil([&] { return !server->conns.empty() && server->conns[0]->received.size() >= kept * 1000; }));
  const std::string& got = server->conns[0]->received;
  ASSERT_EQ(got.size(), kept * 1000);
  for (size_t i = 0; i < kept; ++i) {
    ASSERT_EQ(got.substr(i * 1000, 4), bytes({0x05, 0x81, 0x00, 0x01})) << i;
    ASSERT_EQ(got.substr(i * 1000 + 12, 6), std::to_string(100000 + i)) << i;
  }
  // Once the queue has drained, datagrams are taken again.
  auto again = packet(17, "10.8.0.2", 53000, "198.51.100.53", 7000, 0, "again");
  transport->devInput(again.data(), again.size());
  ASSERT_TRUE(runUntil([&] { return server->conns[0]->received.size() == kept * 1000 + 17; }));
  EXPECT_EQ(data->udpDatagramsDropped, sent - kept);
}

namespace {

int lowestFreeDescriptor() {
  int fd = dup(0);
  close(fd);
  return fd;
}

// The test process's soft open-files limit, lowered for a while; the session reads it again
// each time.
class SoftLimit {
 public:
  explicit SoftLimit(ProxyState* data) : data_(data) { getrlimit(RLIMIT_NOFILE, &saved_); }
  ~SoftLimit() { restore(); }
  bool lower(long limit) {
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    bool done = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    refreshOpenFilesLimit(data_);
    return done;
  }
  void restore() {
    setrlimit(RLIMIT_NOFILE, &saved_);
    refreshOpenFilesLimit(data_);
  }

 private:
  ProxyState* data_;
  rlimit saved_{};
};

// The server connection whose first frame came from this application port.
FakeServer::Conn* flowConn(FakeServer& server, uint16_t port) {
  for (auto& conn : server.conns) {
    if (conn->received.find("port " + std::to_string(port)) != std::string::npos) return conn.get();
  }
  return nullptr;
}

}  // namespace

TEST(RelayLimits, TheLocalPortRangeOrTheDescriptorsWhicheverIsSmaller) {
  struct Case {
    long openFiles, localPorts;
    size_t relays, udpFlows;
  };
  const Case cases[] = {
      {65536, 28232, 28232 - 3529, (28232 - 3529) / 2},  // Linux's default range: an eighth kept
      {65536, 16384, 16384 - 2048, (16384 - 2048) / 2},  // macOS's default range
      {256, 28232, 256 - 64, 96},                        // descriptors below the reserve
      {-1, -1, 16384 - 2048, (16384 - 2048) / 2},        // nothing known: the default range
      {-1, 100, 100 - 64, 18},                           // a small range keeps at least 64
      {-1, 10, 2, 1},
  };
  for (const Case& c : cases) {
    RelayLimits limits = relayLimits(c.openFiles, c.localPorts);
    EXPECT_EQ(limits.relays, c.relays) << c.openFiles << " " << c.localPorts;
    EXPECT_EQ(limits.udpFlows, c.udpFlows) << c.openFiles << " " << c.localPorts;
  }
}

TEST_F(DeviceTest, NewUdpFlowsStayOutOfTheDescriptorReserve) {
  auto datagram = [](uint16_t port, const std::string& text) {
    return packet(17, "10.8.0.2", port, "198.51.100.53", 7000, 0, "port " + std::to_string(port) + " " + text);
  };
  auto first = datagram(41000, "one");
  transport->devInput(first.data(), first.size());
  ASSERT_EQ(data->udpNat.size(), 1u);

  LogCapture log;
  SoftLimit limit(data);
  // The reserve starts at the lowest free descriptor: any new one would come from it.
  ASSERT_TRUE(limit.lower(lowestFreeDescriptor() + 1));
  for (uint16_t port = 41001; port <= 41005; ++port) {
    auto d = datagram(port, "refused");
    transport->devInput(d.data(), d.size());
  }
  auto again = datagram(41000, "two");
  transport->devInput(again.data(), again.size());  // a flow that is open needs no descriptor
  limit.restore();
  EXPECT_EQ(data->udpNat.size(), 1u) << "no flow, and no empty item, for the refused ports";
  EXPECT_EQ(data->relayCount, 1u);
  EXPECT_EQ(data->udpFlowsRefused, 5u);
  EXPECT_EQ(log.count("new UDP flow not opened (descriptor reserve reached)"), 1) << "one line, not one per datagram";
  ASSERT_TRUE(runUntil([&] {
    FakeServer::Conn* conn = flowConn(*server, 41000);
    return conn != nullptr && conn->received.find("two") != std::string::npos;
  }));
  EXPECT_EQ(server->conns.size(), 1u);

  // With descriptors back, the port opens its flow.
  auto later = datagram(41001, "later");
  transport->devInput(later.data(), later.size());
  EXPECT_EQ(data->udpNat.size(), 2u);
  ASSERT_TRUE(runUntil([&] { return flowConn(*server, 41001) != nullptr; }));
}

TEST_F(DeviceTest, UdpFlowsAtTheirLimitMakeRoomOnlyFromTheLongestSilent) {
  const time_t t0 = clockNow();
  data->udpFlowLimit = 3;
  auto send = [&](uint16_t port) {
    auto d = packet(17, "10.8.0.2", port, "198.51.100.53", 7000, 0, "port " + std::to_string(port));
    transport->devInput(d.data(), d.size());
  };
  for (uint16_t port : {42000, 42001, 42002}) send(port);
  ASSERT_TRUE(runUntil([&] {
    return flowConn(*server, 42000) && flowConn(*server, 42001) && flowConn(*server, 42002);
  }));

  // All three have just been opened: a fourth port waits.
  send(42003);
  EXPECT_EQ(data->udpNat.size(), 3u);
  EXPECT_EQ(data->udpNat.find(42003), nullptr);
  EXPECT_EQ(data->udpFlowsRefused, 1u);

  // 30 s on, 42001 hears from its server; 42000 is the longest silent and makes room.
  clock.pin(t0 + 30);
  flowConn(*server, 42001)->send(bytes({0x05, 0x81, 0x00, 0x01, 0xC6, 0x33, 0x64, 0x35, 0x1B, 0x58, 0, 1}) + "a");
  ASSERT_TRUE(runUntil([&] { return !written().empty(); }));
  send(42003);
  EXPECT_EQ(data->udpNat.size(), 3u);
  EXPECT_EQ(data->udpNat.find(42000), nullptr);
  ASSERT_NE(data->udpNat.find(42003), nullptr);
  ASSERT_TRUE(runUntil([&] { return flowConn(*server, 42000)->eof && flowConn(*server, 42003) != nullptr; }));
  send(42004);  // 42002 is silent as long: it goes next, not 42001
  EXPECT_EQ(data->udpNat.find(42002), nullptr);
  EXPECT_NE(data->udpNat.find(42001), nullptr);
  EXPECT_EQ(data->relayCount, 3u);
}

// A local program that connects to the listener from the port of a device flow gets a relay of
// its own; the device flow's relay and translation stay as they were, and a SYN from the device
// on that port leaves the local client alone.
TEST_F(DeviceTest, LocalClientOnThePortOfADeviceFlowLeavesTheFlowIntact) {
  // The listener on 127.0.0.1, the device side's connections from 127.0.0.2 (the fake address).
  data->fakeAddress = inet_addr("127.0.0.2");
  listen();
  auto bound = [](const char* address, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  int device = -1, local = -1;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 20 && local < 0; ++attempt) {
    if (device >= 0) close(device);
    device = bound("127.0.0.2", 0);
    ASSERT_GE(device, 0);
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getsockname(device, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    local = bound("127.0.0.1", port);
  }
  ASSERT_GE(local, 0);

  // The device flow: its SYN recorded the destination, then the listener accepted it.
  NatEntry& nat = data->tcpNat.getOrCreate(port);
  nat.dstAddress = inet_addr("198.51.100.7");
  nat.dstPort = htons(443);
  nat.activeTime = clockNow();
  connectApp(device);
  ASSERT_TRUE(runUntil([&] { return data->tcpNat.find(port)->context != nullptr; }));
  Relay* flow = data->tcpNat.find(port)->context;

  connectApp(local);
  ASSERT_TRUE(runUntil([&] { return data->localClients.size() == 1; }));
  sendAll(local, bytes({0x05, 0x01, 0x00}));
  std::string answer;
  ASSERT_TRUE(runUntil([&] { drain(local, answer); return answer.size() >= 2; }));
  EXPECT_EQ(answer, bytes({0x05, 0x00})) << "the local client has a relay of its own";
  EXPECT_EQ(data->tcpNat.find(port)->context, flow);
  EXPECT_EQ(data->localClients.items().begin()->second.context->local->mode, ModeSocks5);

  // A SYN from the device on the same port rewrites the translation, not the local client.
  auto syn = packet(6, "10.8.0.2", port, "198.51.100.8", 80, 0x02, "");
  transport->devInput(syn.data(), syn.size());
  EXPECT_EQ(data->tcpNat.find(port)->dstAddress, inet_addr("198.51.100.8"));
  EXPECT_EQ(data->localClients.size(), 1u);

  // Both relays still carry their bytes: the device flow's towards its recorded destination.
  sendAll(device, "from the device");
  sendAll(local, "from the local client");
  ASSERT_TRUE(runUntil([&] {
    int seen = 0;
    for (auto& conn : server->conns) {
      seen += conn->received.find("from the device") != std::string::npos;
      seen += conn->received.find("from the local client") != std::string::npos;
    }
    return seen == 2;
  }));
  EXPECT_EQ(data->relayCount, 2u);
  close(device);
  close(local);
}
