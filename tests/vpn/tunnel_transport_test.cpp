// The tunnel transport against the peer's UDP side on loopback, one real libevent loop for
// both, protocol time moved through the clock seam.
#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "client/client.h"
#include "hostnet/tun/tun_device.h"
#include "protocol/crypto.h"
#include "protocol/datagram.h"
#include "protocol/server_codec.h"
#include "protocol/server_key.h"
#include "support/clock.h"
#include "vpn/tunnel_transport.h"
// The peer's UDP side runs beside the transport on the same event loop.
#include "tools/peer/udp_peer.h"

#include "common/packet_pair.h"

namespace {

// Drives a TunnelTransport through opening, authentication, connected use and stop, mostly against
// a UdpPeer on loopback. The fixture fills in a Client by hand, starts the peer to learn its port,
// then starts the transport; peer and transport share the client's event base. A test pumps that
// loop until the client state or a peer counter changes, and moves protocol time itself by
// advancing the pinned clock and calling the transport's timer. Tests of single payloads skip the
// socket and hand datagrams straight to receiveDatagram(). In the comments below, states 101, 102
// and 200 are StateUpgrading, StateAuthenticating and StateConnected.
constexpr time_t kT0 = 1700000000;

// Only the fields the tests depend on are real: 0x45 (version 4, five header words, so 20 bytes)
// and the two addresses. The rest, length field and checksum included, stays 0xAB. The length must
// be at least 20, because the destination fills bytes 16 to 19.
std::vector<uint8_t> ipv4Packet(const char* source, const char* destination, size_t length) {
  std::vector<uint8_t> packet(length, 0xAB);
  packet[0] = 0x45;
  inet_pton(AF_INET, source, packet.data() + 12);
  inet_pton(AF_INET, destination, packet.data() + 16);
  return packet;
}

class TunnelTransportTest : public ::testing::Test {
 protected:
  TestClock clock{kT0};  // first member: pinned before the client exists, released after it goes
  void SetUp() override {
    client = std::make_unique<Client>();
    client->eventBase = event_base_new();
    client->serverAddress = "127.0.0.1";
    client->osDeviceIdMap = "{\"mac\":\"00:11:22:33:44:55\"}";
    client->clientUniqueId = "unique";
    client->userName = "alice";
    client->password = "secret";
    // This public key has to pair with server_rsa1024.pem, the private key the peer loads;
    // otherwise the peer cannot recover the session key from an opening.
    client->rsaModulus = builtinServerRsaModulus();
    client->rsaExponent = builtinServerRsaExponent();
    prepareKeys();
  }

  // The order matters: the transport is cleaned and dropped while the client it refers to still
  // exists, and the peer goes before the client because it was given the client's event base.
  void TearDown() override {
    if (client->transport) {
      client->transport->implClean();
      client->transport.reset();
    }
    peer.reset();
    client.reset();
  }

  // The key material that preparation makes, without the rest of preparation.
  void prepareKeys() {
    SecureRandom random;
    ASSERT_EQ(0, random.create());
    client->sessionKey.assign(16, 0);
    ASSERT_EQ(0, random.fill(client->sessionKey.data(), 16));
    // 4 bytes of tag plus the 128 bytes that a 1024-bit RSA encryption yields make 132.
    client->keyBlock.assign(132, 0);
    memcpy(client->keyBlock.data(), "OAEP", 4);
    ASSERT_EQ(0, rsaEncryptOaep(client->rsaModulus.c_str(), client->rsaExponent.c_str(), client->sessionKey,
                                client->keyBlock.data() + 4));
    // Both directions use the one 16-byte session key, so a test can also build "server" datagrams
    // with the client's encryptContext and read the client's own with decryptContext.
    client->encryptContext->setKeyEnc(client->sessionKey.data(), 128);
    client->decryptContext->setKeyDec(client->sessionKey.data(), 128);
    client->keepAliveInterval = 8;
    client->keepAliveTimeout = 40;
    client->serverIp4 = inet_addr(client->serverAddress.c_str());
    // startTransport() is called on a prepared client; a test that starts a second transport on
    // the same client has to switch back to this state first.
    client->switchState(StatePrepared);
    client->sessionStartTime = clockNow();
  }

  // Must run before startTransport(), since port 0 lets the kernel choose and the client learns
  // the result only from boundPort(). The listen address, port and key path of the passed config
  // are overwritten; the other settings are kept.
  void startPeer(UdpPeerConfig config = UdpPeerConfig()) {
    config.listenAddress = "127.0.0.1";
    config.port = 0;
    config.keyPath = std::string(NORVANE_SOURCE_DIR) + "/tests/fixtures/server_rsa1024.pem";
    peer = std::make_unique<UdpPeer>(client->eventBase, config);
    ASSERT_TRUE(peer->start());
    client->serverPort = peer->boundPort();
  }

  // The client holds the transport before it is started, so vpn() and TearDown() can reach it even
  // if the start fails. The check is an EXPECT because a gtest ASSERT cannot be used in a function
  // that returns a value.
  TunnelTransport& startTransport() {
    auto transport = std::make_shared<TunnelTransport>(*client);
    client->transport = transport;
    EXPECT_TRUE(transport->startTransport());
    return *transport;
  }

  // The cast is unchecked and needs a transport stored by startTransport(); tests that build a
  // TunnelTransport on the stack must not use it.
  TunnelTransport& vpn() { return *static_cast<TunnelTransport*>(client->transport.get()); }

  // Runs the loop in short passes until the condition holds; bounded in passes and time.
  bool pumpUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 400; ++i) {
      if (condition()) return true;
      // A pass lasts about 5 ms, so 400 passes give up after roughly 2 s of real time; the
      // protocol clock does not move meanwhile.
      struct timeval pass = {0, 5000};
      // The exit is scheduled before dispatching, as dispatch would otherwise keep running while
      // events are registered.
      event_base_loopexit(client->eventBase, &pass);
      event_base_dispatch(client->eventBase);
    }
    // The last pass may have made the condition true, so it is tested once more.
    return condition();
  }
  // Lets datagrams in flight arrive (for checks that nothing happened).
  void settleBriefly() {
    // Ten passes of 5 ms give a datagram about 50 ms to show up.
    for (int i = 0; i < 10; ++i) {
      struct timeval pass = {0, 5000};
      event_base_loopexit(client->eventBase, &pass);
      event_base_dispatch(client->eventBase);
    }
  }

  // The timer runs once per call, however many seconds are skipped: advance(7) allows one retry,
  // not several. Tests that need the client's timer to stay quiet use clock.advance() alone.
  void advance(int seconds) {
    clock.advance(seconds);
    vpn().onTimer();
  }

  UdpPeerConfig keepAliveConfig() {
    UdpPeerConfig config;
    config.ka = "8";
    config.kat = "40";
    config.cip = "10.9.0.2";
    config.sip = "10.9.0.1";
    config.dns = "10.9.0.53";
    return config;
  }

  // Waiting for the client's state alone is not enough: its "con" may still be in flight. Once the
  // peer has counted it, a test can silence the peer or compare counters without that datagram
  // disturbing the numbers.
  void connect(UdpPeerConfig config) {
    startPeer(config);
    startTransport();
    ASSERT_TRUE(pumpUntil([&] { return client->getState() == StateConnected; }));
    ASSERT_TRUE(pumpUntil([&] { return peer->counters().cons == 1; }));
  }

  std::unique_ptr<Client> client;
  std::unique_ptr<UdpPeer> peer;
};

TEST_F(TunnelTransportTest, OpensAuthenticatesAndConnects) {
  startPeer(keepAliveConfig());
  startTransport();
  EXPECT_EQ(StateUpgrading, client->getState());
  // Read before the loop has run, so it covers just what startTransport() sent itself: two
  // datagrams of varying size, 192 to 671 bytes each, or 384 to 1342 together.
  int64_t openingBytes = client->txBytes.load();
  EXPECT_GE(openingBytes, 2 * 192);
  EXPECT_LE(openingBytes, 2 * 671);

  ASSERT_TRUE(pumpUntil([&] { return client->getState() != StateUpgrading; }));
  EXPECT_EQ(StateAuthenticating, client->getState());
  EXPECT_EQ(2u, peer->counters().openings);  // both opening datagrams, one session
  EXPECT_EQ(1u, peer->sessionCount());
  ASSERT_NE(nullptr, peer->latestSession());
  EXPECT_EQ(peer->latestSession()->id, client->sessionId);

  ASSERT_TRUE(pumpUntil([&] { return client->getState() == StateConnected; }));
  ASSERT_TRUE(pumpUntil([&] { return peer->counters().cons == 1; }));
  EXPECT_EQ(1u, peer->counters().authRequests);
  // The cip, sip and dns values of the peer's config end up in these client fields.
  EXPECT_EQ("10.9.0.2", client->clientTunnelIp);
  EXPECT_EQ("10.9.0.1", client->serverTunnelIp);
  EXPECT_EQ(std::vector<std::string>{"10.9.0.53"}, client->dnsServers);
  EXPECT_EQ(8, client->keepAliveInterval);
  EXPECT_EQ(40, client->keepAliveTimeout);
  EXPECT_GT(client->rxBytes.load(), 0);
  EXPECT_EQ(kT0, client->lastRecvTime);
}

// Timeline in seconds since preparation: two openings at 0, none at 1, two at 2, two at 9, stop at
// 10. A silent peer counts arriving datagrams as dropped, which makes the sends visible without
// answering them.
TEST_F(TunnelTransportTest, OpeningIsResentEveryTwoSecondsUntilTheConnectTimeout) {
  UdpPeerConfig config;
  config.silent = true;
  startPeer(config);
  startTransport();
  ASSERT_TRUE(pumpUntil([&] { return peer->counters().dropped == 2; }));

  advance(1);  // too early for a retry
  settleBriefly();
  EXPECT_EQ(2u, peer->counters().dropped);
  advance(1);
  ASSERT_TRUE(pumpUntil([&] { return peer->counters().dropped == 4; }));
  EXPECT_EQ(StateUpgrading, client->getState());
  advance(7);  // 9 s since preparation: retry, no time-out yet
  ASSERT_TRUE(pumpUntil([&] { return peer->counters().dropped == 6; }));
  EXPECT_EQ(StateUpgrading, client->getState());
  advance(1);
  EXPECT_EQ(StateStopped, client->getState());
  EXPECT_EQ("timeout", client->getStopReason());
  EXPECT_EQ("client connect auth timeout", client->getStopDetail());
  EXPECT_TRUE(client->retriable.load());
  // The session never got past StateUpgrading, unlike the authentication failure test, where a
  // stop in StateAuthenticating leaves this flag true.
  EXPECT_FALSE(client->wasActive);
}

TEST_F(TunnelTransportTest, LostAuthenticationIsResentAfterFiveSeconds) {
  startPeer(keepAliveConfig());
  startTransport();
  ASSERT_TRUE(pumpUntil([&] { return client->getState() == StateAuthenticating; }));
  peer->setSilent(true);  // the first "au" is lost
  settleBriefly();
  EXPECT_EQ(0u, peer->counters().authRequests);
  peer->setSilent(false);
  // The peer listens again, so a resend at 4 s would be answered and move the client on; staying
  // in StateAuthenticating shows that none was sent.
  advance(4);
  settleBriefly();
  EXPECT_EQ(StateAuthenticating, client->getState());
  advance(1);
  ASSERT_TRUE(pumpUntil([&] { return client->getState() == StateConnected; }));
  // The lost request was never counted, so this one is the resend.
  EXPECT_EQ(1u, peer->counters().authRequests);
}

// The peer's failFt becomes the stop reason and failFm the detail. A refusal by the server is not
// retriable, whereas a time-out is.
TEST_F(TunnelTransportTest, AuthenticationFailureStopsWithTheServersReason) {
  UdpPeerConfig config;
  config.failFt = "auth.password";
  config.failFm = "wrong password";
  startPeer(config);
  startTransport();
  ASSERT_TRUE(pumpUntil([&] { return client->getState() == StateStopped; }));
  EXPECT_EQ("auth.password", client->getStopReason());
  EXPECT_EQ("wrong password", client->getStopDetail());
  EXPECT_FALSE(client->retriable.load());
  EXPECT_TRUE(client->wasActive);  // stopped in state 102: the session says "off"
  // Sending must still work after the stop, so the socket has to outlive the change to
  // StateStopped. One call yields two datagrams.
  vpn().sendOff();
  ASSERT_TRUE(pumpUntil([&] { return peer->counters().offsReceived == 2; }));
}

// Timeline in seconds after connecting: nothing at 7, ping at 8, nothing at 9, second ping at 16,
// stop at 40 (7+1+1+7+24). The silent peer counts pings as dropped and sends no "pong" that would
// restart the silence.
TEST_F(TunnelTransportTest, KeepAlivePingsOncePerIntervalAndTimesOut) {
  connect(keepAliveConfig());
  peer->setSilent(true);
  advance(7);
  settleBriefly();
  advance(1);  // 8 s of silence, last refresh 8 s ago: ping
  ASSERT_TRUE(pumpUntil([&] { return peer->counters().dropped == 1; }));
  advance(1);  // still silent, but a ping went out 1 s ago
  settleBriefly();
  EXPECT_EQ(1u, peer->counters().dropped);
  advance(7);
  ASSERT_TRUE(pumpUntil([&] { return peer->counters().dropped == 2; }));
  advance(24);  // 40 s of silence
  EXPECT_EQ(StateStopped, client->getState());
  EXPECT_EQ("timeout", client->getStopReason());
  EXPECT_EQ("client keep alive timeout", client->getStopDetail());
  EXPECT_TRUE(client->retriable.load());
}

TEST_F(TunnelTransportTest, AnswerToPingResetsTheSilence) {
  connect(keepAliveConfig());
  advance(8);
  ASSERT_TRUE(pumpUntil([&] { return peer->counters().pings == 1; }));
  ASSERT_TRUE(pumpUntil([&] { return client->lastRecvTime == kT0 + 8; }));  // the "pong"
  // This is 47 s after connecting, beyond the 40 s limit, so the client is still connected only
  // because the "pong" at 8 s restarted the count.
  advance(39);  // 39 s after the pong: pings, no time-out
  EXPECT_EQ(StateConnected, client->getState());
}

TEST_F(TunnelTransportTest, ServerPingIsAnsweredAndOffEndsTheSession) {
  connect(keepAliveConfig());
  UdpPeer::Session* session = peer->latestSession();
  ASSERT_NE(nullptr, session);
  peer->sendControl(*session, MessageMap{{"c", "ping"}});
  ASSERT_TRUE(pumpUntil([&] { return peer->counters().pongs == 1; }));
  // The wait leaves room for a surplus second "pong" to arrive before the count is checked again.
  settleBriefly();
  EXPECT_EQ(1u, peer->counters().pongs);  // exactly one answer

  // "ft" turns into the stop reason and "fm" into the detail, as with a failed authentication.
  peer->sendControl(*session, MessageMap{{"c", "off"}, {"ft", "auth.off"}, {"fm", "kicked"}});
  ASSERT_TRUE(pumpUntil([&] { return client->getState() == StateStopped; }));
  EXPECT_EQ("auth.off", client->getStopReason());
  EXPECT_EQ("kicked", client->getStopDetail());
  EXPECT_FALSE(client->retriable.load());
}

TEST_F(TunnelTransportTest, OffFromThePeerAfterADelay) {
  UdpPeerConfig config = keepAliveConfig();
  config.offAfter = 5;
  config.offFt = "session.timeout";
  config.offFm = "session over";
  connect(config);
  // The clock is moved without the client's timer, and the peer's tick() is called by hand, so the
  // stop can come only from the peer's "off": not at 4 s, but at 5 s.
  clock.advance(4);
  peer->tick();
  settleBriefly();
  EXPECT_EQ(StateConnected, client->getState());
  clock.advance(1);
  peer->tick();
  ASSERT_TRUE(pumpUntil([&] { return client->getState() == StateStopped; }));
  EXPECT_EQ("session.timeout", client->getStopReason());
  EXPECT_EQ("session over", client->getStopDetail());
}

TEST_F(TunnelTransportTest, StartSendsTwoOpeningsAndSendOffTwoDistinctOffs) {
  // A plain socket stands in for the server to catch every datagram.
  int catcher = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(catcher, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)));
  // The bind used port 0, so the chosen port has to be read back.
  socklen_t length = sizeof(address);
  getsockname(catcher, reinterpret_cast<struct sockaddr*>(&address), &length);
  client->serverPort = ntohs(address.sin_port);
  // The catcher never answers, so no "ob" will supply a session id; it is set here for sendOff()
  // to put in the header.
  client->sessionId = "s-42";
  // Drains the socket without blocking and stops at the first receive that yields nothing.
  auto receiveAll = [&] {
    std::vector<std::vector<uint8_t>> datagrams;
    for (;;) {
      std::vector<uint8_t> buffer(4096);
      ssize_t n = recv(catcher, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      buffer.resize(static_cast<size_t>(n));
      datagrams.push_back(buffer);
    }
    return datagrams;
  };

  TunnelTransport& transport = startTransport();
  // The loop is not run in this test: both openings are sent within startTransport(), and the
  // pause only lets loopback deliver them.
  usleep(20000);
  std::vector<std::vector<uint8_t>> openings = receiveAll();
  ASSERT_EQ(2u, openings.size());
  RsaPrivateKey key;
  ASSERT_TRUE(key.loadPem(std::string(NORVANE_SOURCE_DIR) + "/tests/fixtures/server_rsa1024.pem"));
  for (const auto& datagram : openings) {
    OpenedObscurePacket opened;
    ASSERT_EQ(ObscureResult::Ok, openObscurePacket(datagram.data(), datagram.size(), key, opened));
    // Each opening carries the full session key, so either one is enough if the other is lost.
    EXPECT_EQ(client->sessionKey, opened.sessionKey);
    EXPECT_EQ("obs", opened.message["c"]);
    EXPECT_EQ("2", opened.message["pv"]);
  }
  // The same message sent twice must still differ in its bytes.
  EXPECT_NE(openings[0], openings[1]);
  // txBytes counts whole datagrams, header and encryption included.
  EXPECT_EQ(static_cast<int64_t>(openings[0].size() + openings[1].size()), client->txBytes.load());

  transport.sendOff();
  usleep(20000);
  std::vector<std::vector<uint8_t>> offs = receiveAll();
  close(catcher);
  ASSERT_EQ(2u, offs.size());
  EXPECT_NE(offs[0], offs[1]);
  for (auto& datagram : offs) {
    std::string sid;
    size_t offset = 0;
    // Yields the session id and sets offset to where the encrypted payload begins.
    ASSERT_TRUE(readClientDatagramHeader(datagram.data(), datagram.size(), sid, offset));
    EXPECT_EQ("s-42", sid);
    OpenedPayload payload = openPayload(datagram.data() + offset, datagram.size() - offset, *client->decryptContext);
    ASSERT_EQ(PayloadKind::Ctrl, payload.kind);
    MessageMap message = decodeControlBody(payload.body, payload.bodyLength);
    // The value of "_" is not fixed by this test, so the entry is removed to allow an exact
    // comparison of the rest.
    message.erase("_");
    EXPECT_EQ((MessageMap{{"c", "off"}}), message);
  }
}

// Covers the filter between device and tunnel: a refused packet must leave both the peer's packet
// count and txBytes unchanged, and an accepted one must arrive byte for byte.
TEST_F(TunnelTransportTest, DeviceInputFiltersWhatItSends) {
  connect(keepAliveConfig());
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool sent;
  };
  std::vector<uint8_t> ipv6(60, 0);
  ipv6[0] = 0x60;
  std::vector<Case> cases = {
      {"15 bytes", std::vector<uint8_t>(15, 0x45), false},
      {"IPv6", ipv6, false},
      {"foreign source", ipv4Packet("10.9.0.3", "192.0.2.1", 60), false},
      {"to the server", ipv4Packet("10.9.0.2", "127.0.0.1", 60), false},
      {"short IPv4 header", std::vector<uint8_t>{0x45, 0, 0, 16, 0, 0, 0, 0, 64, 1, 0, 0, 10, 9, 0, 2}, false},
      {"routed packet", ipv4Packet("10.9.0.2", "192.0.2.1", 60), true},
      {"large packet", ipv4Packet("10.9.0.2", "192.0.2.1", 1400), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters run on across cases, so each case compares with its own starting values.
    uint64_t before = peer->counters().packetsIn;
    int64_t txBefore = client->txBytes.load();
    vpn().devInput(c.packet.data(), c.packet.size());
    if (c.sent) {
      ASSERT_TRUE(pumpUntil([&] { return peer->counters().packetsIn == before + 1; }));
      EXPECT_EQ(c.packet, peer->lastPacket());
      // Strictly more than the packet size, because the datagram adds its own header.
      EXPECT_GT(client->txBytes.load(), txBefore + static_cast<int64_t>(c.packet.size()));
    } else {
      settleBriefly();
      EXPECT_EQ(before, peer->counters().packetsIn);
      EXPECT_EQ(txBefore, client->txBytes.load());
    }
  }
}

TEST_F(TunnelTransportTest, PacketsFromTheServerReachTheDevice) {
  connect(keepAliveConfig());
  // A connected pair replaces the tun device: TunDev gets one end, and the test reads from the
  // other what would reach the system.
  int pair[2];
  ASSERT_EQ(0, packetPair(pair));
  client->tunDev = std::make_shared<TunDev>(pair[0]);
  UdpPeer::Session* session = peer->latestSession();
  ASSERT_NE(nullptr, session);

  std::vector<uint8_t> packet = ipv4Packet("192.0.2.1", "10.9.0.2", 100);
  // The peer can send a packet bare or wrapped in a NetPkt command; the device must see the same
  // bytes either way.
  for (bool asCommand : {false, true}) {
    SCOPED_TRACE(asCommand ? "NetPkt command" : "raw packet");
    peer->sendPacket(*session, packet.data(), packet.size(), asCommand);
    uint8_t received[256];
    ssize_t n = -1;
    ASSERT_TRUE(pumpUntil([&] {
      n = recv(pair[1], received, sizeof(received), MSG_DONTWAIT);
      return n > 0;
    }));
    ASSERT_EQ(104, n);  // the device's 4-byte header and the packet
    EXPECT_EQ(0, memcmp(received + 4, packet.data(), packet.size()));
  }
  close(pair[1]);
}

TEST_F(TunnelTransportTest, ReceivedPayloadsAreDispatchedByTheirCommandCode) {
  connect(keepAliveConfig());
  int pair[2];
  ASSERT_EQ(0, packetPair(pair));
  client->tunDev = std::make_shared<TunDev>(pair[0]);
  // A fixed seed keeps the built datagrams the same from run to run.
  Mt19937 generator(7);
  // Calls the receiver directly, so there is no sender address to satisfy and no loop to pump: the
  // effects can be checked as soon as it returns.
  auto deliver = [&](const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> datagram;
    buildDatagram(payload.data(), payload.size(), generator, client->sessionId, *client->encryptContext, datagram);
    vpn().receiveDatagram(datagram.data(), datagram.size());
  };
  auto deviceRead = [&]() -> ssize_t {
    uint8_t buffer[256];
    return recv(pair[1], buffer, sizeof(buffer), MSG_DONTWAIT);
  };

  // A NetPkt payload of 100 bytes: 84 bytes reach the device.
  std::vector<uint8_t> netPkt(100, 0x11);
  // A command payload starts with 15 zero bytes and the command code at index 15; the body follows
  // from index 16, which leaves 100 - 16 = 84 bytes.
  memset(netPkt.data(), 0, 15);
  netPkt[15] = CommandCode_NetPkt;
  deliver(netPkt);
  EXPECT_EQ(4 + 84, deviceRead());
  // A plain IPv4 packet goes to the device whole.
  std::vector<uint8_t> raw = ipv4Packet("192.0.2.1", "10.9.0.2", 40);
  deliver(raw);
  EXPECT_EQ(4 + 40, deviceRead());
  // Command code 7: ignored, but it still counts as received data.
  std::vector<uint8_t> unknown(32, 0);
  unknown[15] = 7;
  clock.advance(2);
  int64_t rxBefore = client->rxBytes.load();
  deliver(unknown);
  EXPECT_EQ(-1, deviceRead());
  // rxBytes grows by the 32 bytes of payload, not by the larger datagram, whereas txBytes counts
  // whole datagrams.
  EXPECT_EQ(rxBefore + 32, client->rxBytes.load());
  EXPECT_EQ(kT0 + 2, client->lastRecvTime);
  // "ob" in state 200 is ignored; so is an unknown command.
  std::string sid = client->sessionId;
  // Naming a different sid makes a wrongly accepted "ob" visible as a changed sessionId.
  deliver(buildCommandPayload(CommandCode_Ctrl, "c=ob\nsid=other\n"));
  deliver(buildCommandPayload(CommandCode_Ctrl, "c=bogus\n"));
  EXPECT_EQ(sid, client->sessionId);
  EXPECT_EQ(StateConnected, client->getState());
  close(pair[1]);
}

// The peer stays silent so that no genuine answer can change the state between the hand-made ones.
TEST_F(TunnelTransportTest, OutOfStateAnswersAreIgnored) {
  UdpPeerConfig config;
  config.silent = true;
  startPeer(config);
  startTransport();
  Mt19937 generator(9);
  auto deliver = [&](const std::string& text) {
    std::vector<uint8_t> payload = buildCommandPayload(CommandCode_Ctrl, text);
    std::vector<uint8_t> datagram;
    // The client made the session key itself, so its contexts already work before the server has
    // answered.
    buildDatagram(payload.data(), payload.size(), generator, "srv", *client->encryptContext, datagram);
    vpn().receiveDatagram(datagram.data(), datagram.size());
  };
  deliver("c=aur\nr=ok\nsid=x\ncip=10.9.0.2\n");  // "aur" in state 101
  EXPECT_EQ(StateUpgrading, client->getState());
  EXPECT_EQ("", client->clientTunnelIp);
  // Accepted in state 101: it stores the session id and moves the client to StateAuthenticating,
  // which makes the next "ob" out of order.
  deliver("c=ob\nsid=s1\n");
  EXPECT_EQ(StateAuthenticating, client->getState());
  deliver("c=ob\nsid=s2\n");  // "ob" in state 102
  EXPECT_EQ("s1", client->sessionId);
  EXPECT_EQ(StateAuthenticating, client->getState());
}

TEST_F(TunnelTransportTest, GarbageAndForeignDatagramsAreDropped) {
  connect(keepAliveConfig());
  UdpPeer::Session* session = peer->latestSession();
  ASSERT_NE(nullptr, session);
  struct sockaddr_storage clientAddress;
  socklen_t length = sizeof(clientAddress);
  // Provides the transport's local port; the address is then replaced by loopback so that the
  // stranger can send to it.
  ASSERT_EQ(0, getsockname(vpn().descriptor(), reinterpret_cast<struct sockaddr*>(&clientAddress), &length));
  reinterpret_cast<struct sockaddr_in*>(&clientAddress)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int stranger = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(stranger, 0);
  auto fromStranger = [&](const std::vector<uint8_t>& bytes) {
    sendto(stranger, bytes.data(), bytes.size(), 0, reinterpret_cast<struct sockaddr*>(&clientAddress), length);
  };
  int64_t rx = client->rxBytes.load();
  // A well-formed "off" under the session key, but from another address.
  std::vector<uint8_t> off;
  // Built with the session's real id, generator and keys, so the sender's address is the only
  // thing wrong with it.
  buildControlDatagram(MessageMap{{"c", "off"}, {"ft", "auth.off"}}, session->generator, session->id,
                       session->keys.encryptContext, off);
  fromStranger(off);
  fromStranger(std::vector<uint8_t>{1, 2, 3});
  settleBriefly();
  EXPECT_EQ(StateConnected, client->getState());
  EXPECT_EQ(rx, client->rxBytes.load());
  close(stranger);

  // From the server's address: a 1-byte datagram, a header that runs to the end without a
  // terminator, an element of length 0. None of them counts as received.
  auto scramble = [](std::vector<uint8_t> header) {
    // Works in place, so header[i - 1] is already the scrambled byte and each byte depends on the
    // one before; byte 0 stays as it is. For {0x05, 0x80, ...} the second byte becomes 0x85 plus
    // the addend, modulo 256.
    for (size_t i = 1; i < header.size(); ++i) {
      header[i] = static_cast<uint8_t>((header[i - 1] ^ header[i]) + kHeaderScrambleAddend);
    }
    return header;
  };
  std::vector<std::vector<uint8_t>> garbage = {
      {0x42},
      scramble({0x05, 0x80, 0x00, 0x30, 1, 2, 3, 4, 5, 6, 7, 8}),
      scramble({0x05, 0x80, 0x00, 0x00, 0x00, 0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
  };
  // Sent from the peer's own socket to get past the address check, so the datagrams are rejected
  // for their content.
  for (const auto& bytes : garbage) peer->sendRaw(*session, bytes);
  settleBriefly();
  EXPECT_EQ(rx, client->rxBytes.load());
  EXPECT_EQ(StateConnected, client->getState());
}

// With a NAT64 prefix the IPv4 server address is embedded in an IPv6 one; without it the socket is
// plain IPv4; a host name makes the start fail. These transports are not stored in the client, so
// TearDown() does not clean them and each block calls implClean() itself after a successful start.
TEST_F(TunnelTransportTest, ServerAddressDecidesTheSocketFamily) {
  // Nothing has to listen here, as only the chosen address is examined.
  client->serverPort = 9;
  {
    client->serverNat64Prefix = "64:ff9b::";
    TunnelTransport transport(*client);
    ASSERT_TRUE(transport.startTransport());
    EXPECT_EQ(AF_INET6, transport.serverAddress().ss_family);
    EXPECT_EQ(28u, transport.serverAddressLength());
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&transport.serverAddress());
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    EXPECT_STREQ("64:ff9b::7f00:1", text);
    EXPECT_EQ(9, ntohs(in6->sin6_port));
    // A second start finds the socket: "dirty state".
    EXPECT_FALSE(transport.startTransport());
    EXPECT_EQ("internal", client->getStopReason());
    EXPECT_EQ("dirty state", client->getStopDetail());
    transport.implClean();
    EXPECT_EQ(-1, transport.descriptor());
  }
  // The refused second start left the client stopped, so it has to be prepared again.
  client->switchState(StatePrepared);
  client->serverNat64Prefix = "";
  {
    TunnelTransport transport(*client);
    ASSERT_TRUE(transport.startTransport());
    EXPECT_EQ(AF_INET, transport.serverAddress().ss_family);
    EXPECT_EQ(16u, transport.serverAddressLength());
    transport.implClean();
  }
  client->serverAddress = "vpn.example";
  client->switchState(StatePrepared);
  {
    TunnelTransport transport(*client);
    EXPECT_FALSE(transport.startTransport());
    EXPECT_EQ(StateStopped, client->getState());
    EXPECT_EQ("net", client->getStopReason());
    EXPECT_EQ("failed to connect to server", client->getStopDetail());
    // A failed start must not leave a socket behind.
    EXPECT_EQ(-1, transport.descriptor());
  }
}

// The control thread may store a new server address while a session starts; run under
// ThreadSanitizer this shows an unguarded read.
TEST_F(TunnelTransportTest, AddressStoredDuringStartIsReadWhole) {
  client->serverPort = 9;
  std::atomic<bool> done{false};
  std::thread control([&] {
    // The bound ends the thread even if the flag is never set.
    for (int i = 0; !done.load() && i < 100000; ++i) {
      // Writers hold settingsLock, so the transport has to read the address under the same lock.
      std::lock_guard<std::mutex> guard(client->settingsLock);
      client->serverAddress = (i % 2 == 0) ? "127.0.0.2" : "127.0.0.3";
    }
  });
  for (int i = 0; i < 200; ++i) {
    // Starting moves the client out of StatePrepared, so each round puts it back.
    client->switchState(StatePrepared);
    TunnelTransport transport(*client);
    ASSERT_TRUE(transport.startTransport());
    const auto* in4 = reinterpret_cast<const struct sockaddr_in*>(&transport.serverAddress());
    uint32_t host = ntohl(in4->sin_addr.s_addr);
    EXPECT_TRUE(host == 0x7F000001u || host == 0x7F000002u || host == 0x7F000003u) << std::hex << host;
    transport.implClean();
  }
  done = true;
  control.join();
}

}  // namespace
