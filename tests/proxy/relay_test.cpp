// The relay on a real event loop against a scripted server: local handshakes, the remote
// handshake, back-pressure, half-close and the close of a context.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <tuple>

#include "common/log_capture.h"
#include "proxy/local_request.h"
#include "proxy/relay_io.h"
#include "proxy_fixture.h"

namespace {

const std::string kGreeting = bytes({0x05, 0x02, 0x00, 0x02});
const std::string kConnect443 = bytes({0x05, 0x01, 0x00, 0x01, 0xC6, 0x33, 0x64, 0x07, 0x01, 0xBB});
const std::string kSocksOk = bytes({0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0});

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

}  // namespace

TEST_F(ProxyFixture, Socks5RelaysTheApplicationsRequestUnchangedBothWays) {
  listen();
  server->afterAccept = kSocksOk + "from-destination";
  int app = connectApp();
  sendAll(app, kGreeting);
  std::string got;
  ASSERT_TRUE(runUntil([&] { drain(app, got); return got.size() >= 2; }));
  EXPECT_EQ(got, bytes({0x05, 0x00}));
  sendAll(app, kConnect443 + "payload");
  ASSERT_TRUE(runUntil([&] { return !server->conns.empty() && server->conns[0]->received.size() >= 17; }));
  EXPECT_EQ(server->conns[0]->received, kConnect443 + "payload");
  EXPECT_EQ(server->conns[0]->request.s, "S1");
  ASSERT_TRUE(runUntil([&] { drain(app, got); return got.size() >= 2 + 10 + 16; }));
  EXPECT_EQ(got, bytes({0x05, 0x00}) + kSocksOk + "from-destination");
  EXPECT_EQ(data->localClients.size(), 1u);
  EXPECT_EQ(client->rxBytes.load(), 26);
  close(app);
}

TEST_F(ProxyFixture, GreetingInTwoReadsAndHttpRequestsAreRelayedRaw) {
  listen();
  int app = connectApp();
  sendAll(app, bytes({0x05, 0x03, 0x00}));
  std::string got;
  runUntil([&] { drain(app, got); return false; }, 100);
  EXPECT_TRUE(got.empty());
  sendAll(app, bytes({0x01, 0x02}));
  ASSERT_TRUE(runUntil([&] { drain(app, got); return got.size() >= 2; }));
  EXPECT_EQ(got, bytes({0x05, 0x00}));

  int http = connectApp();
  const std::string get = "GET http://198.51.100.7/ HTTP/1.1\r\nHost: x\r\n\r\n";
  sendAll(http, get);
  ASSERT_TRUE(runUntil([&] {
    for (auto& c : server->conns) if (c->received == get) return true;
    return false;
  }));
  close(app);
  close(http);
}

TEST_F(ProxyFixture, Socks4GetsItsAnswerOnlyAfterTheServersReply) {
  listen();
  server->afterAccept = kSocksOk + "DATA";
  int app = connectApp();
  sendAll(app, bytes({0x04, 0x01, 0x00, 0x50, 0xC6, 0x33, 0x64, 0x07, 0x41, 0x42, 0x00}));
  std::string got;
  ASSERT_TRUE(runUntil([&] { drain(app, got); return got.size() >= 12; }));
  EXPECT_EQ(got, bytes({0x00, 0x5A, 0, 0, 0, 0, 0, 0}) + "DATA");
  EXPECT_EQ(server->conns[0]->received, bytes({0x05, 0x01, 0x00, 0x01, 0xC6, 0x33, 0x64, 0x07, 0x00, 0x50}));
  close(app);
}

TEST_F(ProxyFixture, Socks4aNamesTheDomainInTheRecord) {
  listen();
  int app = connectApp();
  // The domain arrives in two pieces; nothing is sent before it is complete.
  sendAll(app, bytes({0x04, 0x01, 0x01, 0xBB, 0, 0, 0, 1, 0x00}) + "example");
  runUntil([&] { return !server->conns.empty() && !server->conns[0]->received.empty(); }, 150);
  EXPECT_TRUE(server->conns.empty() || server->conns[0]->received.empty());
  sendAll(app, std::string(".org") + '\0');
  ASSERT_TRUE(runUntil([&] { return !server->conns.empty() && server->conns[0]->received.size() >= 18; }));
  EXPECT_EQ(server->conns[0]->received, bytes({0x05, 0x01, 0x00, 0x03, 11}) + "example.org" + bytes({0x01, 0xBB}));
  close(app);
}

TEST_F(ProxyFixture, RejectedLocalRequestsCloseWithoutAnswer) {
  listen();
  for (const std::string& first : {bytes({0x16, 0x03, 0x01}), std::string("get / HTTP/1.1\r\n"),
                                    bytes({0x04, 0x02, 0x00, 0x50, 1, 2, 3, 4, 0x00})}) {
    int app = connectApp();
    sendAll(app, first);
    std::string got;
    ASSERT_TRUE(runUntil([&] { return drain(app, got); })) << first.size();
    EXPECT_TRUE(got.empty());
    close(app);
  }
  EXPECT_EQ(client->getState(), StateConnected);
}

TEST_F(ProxyFixture, ApplicationCloseFlushesEverythingToTheServerThenClosesOnce) {
  listen();
  int app = connectApp();
  const std::string body = pattern(300000);
  sendAll(app, kGreeting);
  std::string got;
  ASSERT_TRUE(runUntil([&] { drain(app, got); return got.size() >= 2; }));
  size_t sent = 0;
  ASSERT_TRUE(runUntil([&] {
    ssize_t n = ::send(app, body.data() + sent, body.size() - sent, kAppSendFlags);
    if (n > 0) sent += static_cast<size_t>(n);
    return sent == body.size();
  }, 20000));
  shutdown(app, SHUT_WR);
  ASSERT_TRUE(runUntil([&] { return !server->conns.empty() && server->conns[0]->eof; }, 20000));
  EXPECT_TRUE(server->conns[0]->received == body);
  ASSERT_TRUE(runUntil([&] { return drain(app, got); }));
  // The deferred close removed the local client's item and emptied the set.
  EXPECT_EQ(data->localClients.size(), 0u);
  EXPECT_EQ(data->relayCount, 0u);
  EXPECT_TRUE(data->closingRelays.empty());
  close(app);
}

TEST_F(ProxyFixture, ServerCloseFirstStillDeliversEverythingQueued) {
  listen();
  const std::string reply = pattern(20 * 1024);
  server->onData = [&](FakeServer::Conn& c) {
    if (c.received.size() >= 3) {
      c.send(reply);
      c.closeAfterFlush();
      server->onData = nullptr;
    }
  };
  int app = connectApp();
  sendAll(app, kGreeting + "abc");
  std::string got;
  ASSERT_TRUE(runUntil([&] { return drain(app, got); }, 10000));
  EXPECT_TRUE(got == bytes({0x05, 0x00}) + reply);
  close(app);
}

TEST_F(ProxyFixture, BackPressureHoldsBothBuffersNearTheLimit) {
  listen();
  server->onData = [](FakeServer::Conn& c) { c.stopReading(); };
  int app = connectApp();
  sendAll(app, kGreeting);
  std::string got;
  ASSERT_TRUE(runUntil([&] { drain(app, got); return got.size() >= 2; }));
  // More than the kernel's socket buffers on both hops can absorb.
  const std::string body = pattern(24 << 20);
  size_t sent = 0;
  Relay* context = nullptr;
  size_t maxRemoteOut = 0, maxLocalIn = 0;
  // Until nothing moves any more (the same state over many loop passes and a second): the
  // kernel's buffers on both hops are full.
  size_t stillPasses = 0;
  std::tuple<size_t, size_t, size_t> lastState;
  auto stillSince = std::chrono::steady_clock::now();
  ASSERT_TRUE(runUntil([&] {
    ssize_t n = ::send(app, body.data() + sent, body.size() - sent, kAppSendFlags);
    if (n > 0) sent += static_cast<size_t>(n);
    if (context == nullptr && data->localClients.size() == 1) context = data->localClients.items().begin()->second.context;
    if (context == nullptr) return false;
    size_t remoteOut = evbuffer_get_length(context->remote->output);
    size_t localIn = evbuffer_get_length(context->local->input);
    maxRemoteOut = std::max(maxRemoteOut, remoteOut);
    maxLocalIn = std::max(maxLocalIn, localIn);
    auto state = std::make_tuple(sent, remoteOut, localIn);
    stillPasses = n <= 0 && state == lastState ? stillPasses + 1 : 0;
    lastState = state;
    if (stillPasses == 0) stillSince = std::chrono::steady_clock::now();
    return stillPasses >= 500 && std::chrono::steady_clock::now() - stillSince >= std::chrono::seconds(1);
  }, 60000)) << "sent " << sent << ", remote output " << maxRemoteOut << ", local input " << maxLocalIn;
  EXPECT_LT(sent, body.size());  // the application is held back
  // Bytes wait for the server (reads sized to the room its socket has leave them in the kernel
  // rather than in the relay); each buffer holds at most the limit plus one read.
  EXPECT_LT(server->conns[0]->received.size(), sent);
  EXPECT_LE(maxRemoteOut, MAX_CONN_BUFFER_SIZE + kRelayReadChunk);
  EXPECT_LE(maxLocalIn, MAX_CONN_BUFFER_SIZE - 1 + kRelayReadChunk);
  // The stopped reader holds the application back for good, and the relay's buffers stay
  // where they were: nothing grows while the reader does not read.
  size_t sentWhileStopped = sent;
  size_t laterMax = 0;
  runUntil([&] {
    ssize_t n = ::send(app, body.data() + sent, body.size() - sent, kAppSendFlags);
    if (n > 0) sent += static_cast<size_t>(n);
    laterMax = std::max(laterMax, evbuffer_get_length(context->remote->output) + evbuffer_get_length(context->local->input));
    return false;
  }, 1000);
  EXPECT_EQ(sent, sentWhileStopped) << "moved " << (sent - sentWhileStopped) << " of " << sent;
  EXPECT_LE(laterMax, 2 * MAX_CONN_BUFFER_SIZE + 2 * kRelayReadChunk);
  // Once the server reads again, every byte arrives in order.
  server->onData = nullptr;
  server->conns[0]->startReading();
  ASSERT_TRUE(runUntil([&] {
    ssize_t n = ::send(app, body.data() + sent, body.size() - sent, kAppSendFlags);
    if (n > 0) sent += static_cast<size_t>(n);
    return server->conns[0]->received.size() == body.size();
  }, 60000));
  EXPECT_TRUE(server->conns[0]->received == body);
  close(app);
}


// Both directions at full speed at once, far beyond the buffers and the read chunk: every byte
// arrives once and in order (the hashes of what was sent and what arrived agree).
TEST_F(ProxyFixture, FiftyMegabytesEachWayArriveIntactAtOnce) {
  constexpr uint64_t kTotal = 50ull << 20;
  constexpr uint64_t kUpSeed = 11, kDownSeed = 29;
  StreamHash upExpected, downExpected, upGot, downGot;
  std::string piece;
  for (uint64_t at = 0; at < kTotal; at += 1 << 20) {
    fillStream(kUpSeed, at, piece, 1 << 20);
    upExpected.add(piece.data(), piece.size());
    fillStream(kDownSeed, at, piece, 1 << 20);
    downExpected.add(piece.data(), piece.size());
  }
  listen();
  server->onData = [&](FakeServer::Conn& c) {
    upGot.add(c.received.data(), c.received.size());
    c.received.clear();
  };
  int app = connectApp();
  sendAll(app, kGreeting);
  std::string got;
  ASSERT_TRUE(runUntil([&] { drain(app, got); return got.size() >= 2; }));
  ASSERT_EQ(got, bytes({0x05, 0x00}));
  got.clear();
  uint64_t upSent = 0, downQueued = 0;
  std::string upChunk, downChunk;
  char buf[1 << 16];
  // Bounded by progress, not by a total time: the run fails when nothing arrives for 30 s.
  uint64_t arrived = 0;
  auto lastArrival = std::chrono::steady_clock::now();
  bool stalled = false;
  ASSERT_TRUE(runUntil([&] {
    // The application: send the next piece of its stream, take what came back.
    if (upSent < kTotal) {
      if (upChunk.empty()) fillStream(kUpSeed, upSent, upChunk, static_cast<size_t>(std::min<uint64_t>(256 << 10, kTotal - upSent)));
      ssize_t n = ::send(app, upChunk.data(), upChunk.size(), kAppSendFlags);
      if (n > 0) {
        upSent += static_cast<uint64_t>(n);
        upChunk.erase(0, static_cast<size_t>(n));
      }
    }
    for (int k = 0; k < 16; ++k) {
      ssize_t n = ::recv(app, buf, sizeof(buf), 0);
      if (n <= 0) break;
      downGot.add(buf, static_cast<size_t>(n));
    }
    // The server: keep about a megabyte queued towards the relay.
    if (!server->conns.empty() && server->conns[0]->handshaken && server->conns[0]->bev != nullptr &&
        downQueued < kTotal && evbuffer_get_length(bufferevent_get_output(server->conns[0]->bev)) < (1 << 20)) {
      fillStream(kDownSeed, downQueued, downChunk, static_cast<size_t>(std::min<uint64_t>(256 << 10, kTotal - downQueued)));
      server->conns[0]->send(downChunk);
      downQueued += downChunk.size();
    }
    auto now = std::chrono::steady_clock::now();
    if (upGot.length + downGot.length != arrived) {
      arrived = upGot.length + downGot.length;
      lastArrival = now;
    }
    stalled = now - lastArrival > std::chrono::seconds(30);
    return stalled || (upGot.length >= kTotal && downGot.length >= kTotal);
  }, 3600 * 1000));
  ASSERT_FALSE(stalled) << "nothing arrived for 30 s: up " << upGot.length << ", down " << downGot.length;
  EXPECT_EQ(upGot.length, kTotal);
  EXPECT_EQ(upGot.value, upExpected.value);
  EXPECT_EQ(downGot.length, kTotal);
  EXPECT_EQ(downGot.value, downExpected.value);
  // The greeting is answered locally: only the flow's bytes count.
  EXPECT_EQ(client->txBytes.load(), static_cast<int64_t>(kTotal));
  EXPECT_EQ(client->rxBytes.load(), static_cast<int64_t>(kTotal));
  close(app);
}

TEST_F(ProxyFixture, RefusedRelayStopsTheSessionWithTheServersReason) {
  struct Case { MessageMap response; const char* reason; const char* detail; };
  std::vector<Case> cases = {
      {{{"code", "403"}, {"ft", "session.kick"}, {"fm", "kicked"}}, "session.kick", "kicked"},
      {{{"code", "403"}}, "auth.off", "connection disconnected"},
  };
  bool first = true;
  for (auto& c : cases) {
    if (!first) {
      TearDown();
      SetUp();
    }
    first = false;
    listen();
    server->relayResponse = c.response;
    int app = connectApp();
    sendAll(app, kGreeting);
    ASSERT_TRUE(runUntil([&] { return client->getState() == StateStopped; }));
    EXPECT_EQ(client->getStopReason(), c.reason);
    EXPECT_EQ(client->getStopDetail(), c.detail);
    close(app);
  }
}

TEST_F(ProxyFixture, BadSocksReplyOrOversizedResponseFailsOnlyTheFlow) {
  listen();
  server->afterAccept = bytes({0x05, 0x05, 0, 1, 0, 0, 0, 0, 0, 0});
  int app = connectApp();
  sendAll(app, bytes({0x04, 0x01, 0x00, 0x50, 0xC6, 0x33, 0x64, 0x07, 0x00}));
  std::string got;
  ASSERT_TRUE(runUntil([&] { return drain(app, got); }));
  EXPECT_TRUE(got.empty());
  close(app);

  // A well-formed response header announcing 65535 bytes, of which 8193 arrive: the flow
  // fails at the next read and the session goes on.
  server->afterAccept.clear();
  server->customResponse = [](FakeServer::Conn& c) {
    return handshakeEncrypt(c.request.handshakeKey, bytes({0, 0, 0xff, 0xff}) + std::string(8189, 'z'));
  };
  int second = connectApp();
  sendAll(second, kGreeting);
  got.clear();
  ASSERT_TRUE(runUntil([&] { return drain(second, got); }));
  EXPECT_EQ(got, bytes({0x05, 0x00}));
  EXPECT_EQ(client->getState(), StateConnected);

  // A response whose first decrypted bytes are not 00 00 is malformed: the session stops.
  server->customResponse = [](FakeServer::Conn& c) { return handshakeEncrypt(c.request.handshakeKey, bytes({0, 1, 0, 0})); };
  int third = connectApp();
  sendAll(third, kGreeting);
  ASSERT_TRUE(runUntil([&] { return client->getState() == StateStopped; }));
  EXPECT_EQ(client->getStopReason(), "net");
  EXPECT_EQ(client->getStopDetail(), "connection aborted");
  close(third);
  close(second);
}

TEST(LocalRequest, ParsesTheDocumentedForms) {
  struct Case {
    std::string input;
    LocalRequestKind kind;
    size_t consumed;
  };
  std::vector<Case> cases = {
      {bytes({0x05}), LocalRequestKind::Wait, 0},
      {bytes({0x05, 0x03, 0x00}), LocalRequestKind::Wait, 0},
      {bytes({0x05, 0x02, 0x00, 0x02, 0x05}), LocalRequestKind::Socks5, 4},
      {bytes({0x04, 0x01, 0x00, 0x50, 0xC6, 0x33, 0x64, 0x07, 0x41, 0x42, 0x00}), LocalRequestKind::Socks4, 11},
      {bytes({0x04, 0x01, 0x00, 0x50, 0xC6, 0x33, 0x64, 0x07}), LocalRequestKind::Fail, 0},  // 8 bytes
      {bytes({0x04, 0x01, 0x00, 0x50, 0xC6, 0x33, 0x64, 0x07, 0x41}), LocalRequestKind::Wait, 0},
      {bytes({0x04, 0x01, 0x01, 0xBB, 0, 0, 0, 9, 0x00}), LocalRequestKind::Wait, 0},
      {bytes({0x04, 0x02, 0x00, 0x50, 1, 2, 3, 4, 0}), LocalRequestKind::Fail, 0},
      {"CONNECT a:443 HTTP/1.1\r\n", LocalRequestKind::Http, 0},
      {bytes({0x16, 0x03}), LocalRequestKind::Fail, 0},
      {"get", LocalRequestKind::Fail, 0},
      // A user id that has not ended within the scanned bytes can never complete.
      {bytes({0x04, 0x01, 0x00, 0x50, 1, 2, 3, 4}) + std::string(300, 'u'), LocalRequestKind::Fail, 0},
  };
  for (auto& c : cases) {
    auto* p = reinterpret_cast<const uint8_t*>(c.input.data());
    LocalRequest r = parseLocalRequest(p, std::min(c.input.size(), kSocks4ScanLimit), c.input.size());
    EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(c.kind)) << testing::PrintToString(c.input);
    EXPECT_EQ(r.consumed, c.consumed) << testing::PrintToString(c.input);
  }
  std::string s4a = bytes({0x04, 0x01, 0x01, 0xBB, 0, 0, 0, 1, 'A', 0x00}) + "example.org" + std::string(1, '\0');
  LocalRequest r = parseLocalRequest(reinterpret_cast<const uint8_t*>(s4a.data()), s4a.size(), s4a.size());
  EXPECT_EQ(r.kind, LocalRequestKind::Socks4);
  EXPECT_TRUE(r.hasDomain);
  EXPECT_EQ(r.domain, "example.org");
  EXPECT_EQ(r.consumed, s4a.size());
  EXPECT_EQ(ntohs(r.port), 443);
}

// The request relayed after the local handshake is complete at its last byte, whichever way it
// arrives; bytes after it are not looked at, and a SOCKS5 request of an unknown shape never is.
TEST(RelayedRequest, CompleteAtTheLastByteOfTheRequest) {
  struct Case {
    int mode;
    std::string request;  // complete at its last byte, or never (complete false)
    bool complete;
  };
  const Case cases[] = {
      {5, bytes({5, 1, 0, 1, 0xC6, 0x33, 0x64, 0x07, 0x01, 0xBB}), true},
      {5, bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({0, 80}), true},
      {5, bytes({5, 1, 0, 3, 0, 0, 80}), true},
      {5, bytes({5, 1, 0, 4}) + std::string(16, '\x01') + bytes({1, 0xBB}), true},
      {5, bytes({5, 1, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), false},  // unknown address type
      {5, bytes({4, 1, 0, 1, 1, 2, 3, 4, 0, 80}), false},              // not a SOCKS5 request
      {72, "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {72, "GET http://a/ HTTP/1.0\n\n", true},
      {72, "CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\nX: \r \r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.request));
    auto* p = reinterpret_cast<const uint8_t*>(c.request.data());
    // Whole, with bytes of the body behind it (that would end a head) when it is complete.
    std::string withBody = c.request + (c.complete || c.mode == 5 ? "body\r\n\r\n" : "");
    RelayedRequestScan whole;
    whole.mode = static_cast<uint8_t>(c.mode);
    EXPECT_EQ(scanRelayedRequest(whole, reinterpret_cast<const uint8_t*>(withBody.data()), withBody.size()), c.complete);
    // Byte by byte: not complete before the last byte.
    RelayedRequestScan pieces;
    pieces.mode = static_cast<uint8_t>(c.mode);
    for (size_t i = 0; i + 1 < c.request.size(); ++i) EXPECT_FALSE(scanRelayedRequest(pieces, p + i, 1)) << i;
    EXPECT_EQ(scanRelayedRequest(pieces, p + c.request.size() - 1, 1), c.complete);
  }
}

TEST(DestinationRecord, IPv4AndDomainForms) {
  uint32_t address = inet_addr("198.51.100.7");
  EXPECT_EQ(buildDestinationRecord(address, nullptr, htons(443)), kConnect443);
  std::string domain = "example.org";
  std::string record = buildDestinationRecord(0, &domain, htons(80));
  EXPECT_EQ(record.size(), 18u);
  EXPECT_EQ(record, bytes({0x05, 0x01, 0x00, 0x03, 11}) + domain + bytes({0x00, 0x50}));
  std::string empty;
  EXPECT_EQ(buildDestinationRecord(address, &empty, htons(443)), kConnect443);
}

// A side starts with small reads and moves to the large chunk only once a read fills its space
// (or brought more than the small size); a short read brings it back.
TEST(RelayReadSize, GrowsOnFullReadsAndShrinksAfterShortOnes) {
  struct Case { size_t asked; size_t got; size_t next; };
  const Case cases[] = {
      {kRelaySmallRead, 3, kRelaySmallRead},
      {kRelaySmallRead, kRelaySmallRead - 1, kRelaySmallRead},
      {kRelaySmallRead, kRelaySmallRead, kRelayReadChunk},
      {kRelayReadChunk, kRelayReadChunk, kRelayReadChunk},
      {kRelayReadChunk, kRelaySmallRead + 1, kRelayReadChunk},
      {kRelayReadChunk, kRelaySmallRead, kRelaySmallRead},
      {kRelayReadChunk, 1, kRelaySmallRead},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relayNextReadSize(c.asked, c.got), c.next) << c.asked << " " << c.got;
  }
}

// A side in bulk mode whose input is held (the other side takes nothing) while the sender
// trickles 6 KiB pieces: the reads top the input up within the chain of the first read, so the
// held bytes occupy one buffer chain rather than a fresh 256 KiB chain per piece.
TEST(RelayReadSize, HeldInputIsToppedUpInOneChain) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  evbuffer* buffer = evbuffer_new();
  std::string sent;
  size_t next = kRelayReadChunk;  // the side has been reading in bulk
  for (int reads = 0; reads < 64 && evbuffer_get_length(buffer) < 16384; ++reads) {
    int waiting = 0;
    ASSERT_EQ(ioctl(fds[1], FIONREAD, &waiting), 0);
    if (waiting == 0) {
      std::string piece(6144, static_cast<char>('a' + sent.size() / 6144));
      ASSERT_EQ(write(fds[0], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      sent += piece;
    }
    size_t asked = relayReadWant(next, evbuffer_get_length(buffer));
    ssize_t n = relayReadSocket(buffer, fds[1], asked);
    ASSERT_GT(n, 0);
    next = relayNextReadSize(asked, static_cast<size_t>(n));
  }
  EXPECT_GE(evbuffer_get_length(buffer), 16384u);
  EXPECT_EQ(evbuffer_peek(buffer, -1, nullptr, nullptr, 0), 1);
  std::string got(evbuffer_get_length(buffer), '\0');
  evbuffer_remove(buffer, &got[0], got.size());
  EXPECT_EQ(got, sent.substr(0, got.size()));
  // An empty input reads in bulk again.
  EXPECT_EQ(relayReadWant(kRelayReadChunk, 0), kRelayReadChunk);
  EXPECT_EQ(relayReadWant(kRelaySmallRead, 100), kRelaySmallRead);
  evbuffer_free(buffer);
  close(fds[0]);
  close(fds[1]);
}

// One read takes at most what was asked; the rest stays in the socket for the next read.
TEST(RelayReadSize, ReadTakesAtMostTheAskedSize) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string sent(10000, 'x');
  for (size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<char>('a' + i % 26);
  }
  ASSERT_EQ(write(fds[0], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  evbuffer* buffer = evbuffer_new();
  EXPECT_EQ(relayReadSocket(buffer, fds[1], kRelaySmallRead), static_cast<ssize_t>(kRelaySmallRead));
  EXPECT_EQ(relayReadSocket(buffer, fds[1], kRelayReadChunk), static_cast<ssize_t>(sent.size() - kRelaySmallRead));
  std::string got(evbuffer_get_length(buffer), '\0');
  evbuffer_remove(buffer, &got[0], got.size());
  EXPECT_EQ(got, sent);
  evbuffer_free(buffer);
  close(fds[0]);
  close(fds[1]);
}

namespace {

// A listening socket on a free loopback port (its address in address); -1 on failure.
int loopbackListener(int backlog, sockaddr_in& address) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// A bulk read asks for what the receiving socket takes, up to the chunk, however little that is,
// and nothing (the side waits for room) only when it takes nothing; a socket that cannot tell
// leaves the chunk as it is.
TEST(RelayReadSize, BulkReadIsCappedToTheRoomOfTheReceivingSocket) {
  struct Case { size_t want; long room; size_t asked; };
  const Case cases[] = {
      {kRelayReadChunk, -1, kRelayReadChunk},
      {kRelayReadChunk, 1L << 22, kRelayReadChunk},
      {kRelayReadChunk, 100000, 100000},
      {kRelayReadChunk, 5000, 5000},
      {kRelayReadChunk, kRelaySmallRead, kRelaySmallRead},
      {kRelayReadChunk, 3000, 3000},  // short of the small size: still read, or the side spins
      {kRelayReadChunk, 100, 100},
      {kRelayReadChunk, 0, 0},  // wait for room
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relayCapToRoom(c.want, c.room), c.asked) << c.want << " " << c.room;
  }
  // Bytes waiting in the relay, in the side's input or the other side's output, keep reads small.
  EXPECT_EQ(relayReadWant(kRelayReadChunk, 1), kRelaySmallRead);
  EXPECT_EQ(relayReadWant(kRelayReadChunk, 0), kRelayReadChunk);
}

// The room a TCP socket reports is what a write takes whole, as the socket fills up towards a
// reader that does not read, until it reports (nearly) no room.
TEST(RelaySendRoom, AWriteOfTheRoomIsTakenWhole) {
  sockaddr_in a{};
  int listener = loopbackListener(1, a);
  ASSERT_GE(listener, 0);
  int writer = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(writer, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  int reader = accept(listener, nullptr, nullptr);
  ASSERT_GE(reader, 0);
  fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) | O_NONBLOCK);
  const std::string block(kRelayReadChunk, 'r');
  long first = relaySendRoom(writer);
  ASSERT_GT(first, static_cast<long>(kRelaySmallRead));
  size_t total = 0;
  int writes = 0;
  for (; writes < 4000; ++writes) {
    long room = relaySendRoom(writer);
    ASSERT_GE(room, 0);
    if (room < static_cast<long>(kRelaySmallRead)) break;
    size_t want = std::min<size_t>(static_cast<size_t>(room), block.size());
    ssize_t n = ::send(writer, block.data(), want, kAppSendFlags);
    ASSERT_EQ(n, static_cast<ssize_t>(want)) << "room " << room << " after " << total << " bytes";
    total += want;
  }
  ASSERT_LT(writes, 4000) << "the socket should fill up";
  EXPECT_GT(total, 0u);
  close(reader);
  close(writer);
  close(listener);
}

// A receiving socket whose room stays short of the small size, as on macOS, where kqueue reports
// a socket writable at 2,048 free bytes: every wake-up of the reader reads what the socket takes,
// and the bytes arrive. (Waiting for more room instead made the reader wake at once, read
// nothing and wait again, tens of thousands of times a second, and move nothing.)
TEST_F(ProxyFixture, ShortRoomOnTheReceivingSocketStillMovesBytesEachWakeUp) {
  static size_t asks;
  asks = 0;
  transport->proxyData->sendRoom = [](int) -> long {
    ++asks;
    return 3000;
  };
  listen();
  int app = connectApp();
  sendAll(app, kGreeting);
  std::string got;
  ASSERT_TRUE(runUntil([&] { drain(app, got); return got.size() >= 2; }));
  const std::string body = pattern(1 << 20);
  size_t sent = 0;
  bool arrived = runUntil([&] {
    ssize_t n = ::send(app, body.data() + sent, body.size() - sent, kAppSendFlags);
    if (n > 0) sent += static_cast<size_t>(n);
    return !server->conns.empty() && server->conns[0]->received.size() == body.size();
  }, 30000);
  ASSERT_TRUE(arrived) << "sent " << sent << ", room asked " << asks << " times";
  EXPECT_TRUE(server->conns[0]->received == body);
  // The room is asked once per wake-up of a bulk reader that has used up what it knew of: each
  // time, about 3,000 bytes moved.
  EXPECT_LE(asks, body.size() / 1000) << "wake-ups that moved (nearly) nothing";
  close(app);
}

// Compaction keeps the bytes and their order, in chains of at most the small size.
TEST(RelayCompact, BytesStayInOrderInSmallChains) {
  evbuffer* buffer = evbuffer_new();
  std::string sent = pattern(kRelayReadChunk);
  evbuffer_iovec space;
  ASSERT_EQ(evbuffer_reserve_space(buffer, static_cast<ev_ssize_t>(sent.size()), &space, 1), 1);
  std::memcpy(space.iov_base, sent.data(), sent.size());
  space.iov_len = sent.size();
  evbuffer_commit_space(buffer, &space, 1);
  evbuffer_drain(buffer, sent.size() - 10000);  // a bulk chain of which 10,000 bytes are left
  evbuffer_add(buffer, "tail", 4);
  std::string expected = sent.substr(sent.size() - 10000) + "tail";

  relayCompact(buffer);
  int extents = evbuffer_peek(buffer, -1, nullptr, nullptr, 0);
  std::vector<evbuffer_iovec> parts(static_cast<size_t>(extents));
  evbuffer_peek(buffer, -1, nullptr, parts.data(), extents);
  for (const evbuffer_iovec& part : parts) EXPECT_LE(part.iov_len, kRelaySmallRead);
  std::string got(evbuffer_get_length(buffer), '\0');
  evbuffer_remove(buffer, &got[0], got.size());
  EXPECT_EQ(got, expected);
  evbuffer_free(buffer);
}

// A server connection that is neither made nor refused within the connect time-out closes the
// relay, and the application's connection with it, instead of being taken for connected.
TEST_F(ProxyFixture, ConnectTimeOutClosesTheRelay) {
  // A server whose accept queue is full: the system drops further connection attempts, so a
  // connect to it stays in progress.
  sockaddr_in a{};
  int blocked = loopbackListener(0, a);
  ASSERT_GE(blocked, 0);
  std::vector<int> queued;
  for (int i = 0; i < 3; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    queued.push_back(fd);
  }
  pollfd last = {queued.back(), POLLOUT, 0};
  ASSERT_EQ(poll(&last, 1, 300), 0) << "a connect to the full server should stay in progress";
  makeServerSockaddr("127.0.0.1", ntohs(a.sin_port), data->serverSockaddr, data->serverSockaddrLength);

  LogCapture log;
  listen();
  int app = connectApp();
  sendAll(app, kGreeting + kConnect443);
  std::string got;
  ASSERT_TRUE(runUntil([&] { drain(app, got); return got.size() >= 2; }));
  ASSERT_EQ(data->localClients.size(), 1u);
  Relay* context = data->localClients.items().begin()->second.context;
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(context->remote->connState, ConnConnecting);

  // The connect wait's time-out fires (the 10 s timer, made due now).
  event_active(context->remote->writeEvent, EV_TIMEOUT, 1);
  ASSERT_TRUE(runUntil([&] { return drain(app, got); })) << "the application's connection is closed";
  EXPECT_EQ(got, bytes({0x05, 0x00}));
  EXPECT_EQ(data->localClients.size(), 0u) << "the closed client leaves its table";
  EXPECT_TRUE(data->closingRelays.empty());
  EXPECT_EQ(log.count("connect to the server timed out"), 1);
  EXPECT_EQ(client->getState(), StateConnected) << "a flow's time-out does not end the session";
  close(app);
  for (int fd : queued) close(fd);
  close(blocked);
}
