/*
 * Runs client and server code against each other in memory, to check that each side opens what the
 * other writes. The fixture gives the client a session key wrapped for the server's built-in RSA
 * key, and gives the server the private key. Data then takes two routes: datagrams, where an
 * opening one hands over the wrapped key, and a proxy connection, where a handshake is followed by
 * a body in counter mode. On both routes the two sides need the same session key before a payload
 * can be read. Two further tests feed hand-made bytes to the parsers alone.
 */
#include "protocol/server_codec.h"

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/ctr_stream.h"
#include "protocol/proxy_request_header.h"
#include "protocol/protocol_test_util.h"
#include "protocol/server_key.h"
#include "support/strings.h"

namespace {

// Private half of the pair whose public half is built in. Replace both together, or the tests that
// unwrap a key block fail.
const std::string kFixtureKey = std::string(NORVANE_SOURCE_DIR) + "/tests/fixtures/server_rsa1024.pem";

// What the client holds after preparation: a session key, its key block and both contexts.
struct ClientKeys {
  std::vector<uint8_t> sessionKey = fromHex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
  // 132 is the 4-byte tag plus 128 bytes of RSA output (1024 bits). It is sized here because the
  // constructor writes through raw pointers, which cannot grow the vector.
  std::vector<uint8_t> keyBlock = std::vector<uint8_t>(132);
  AesContext enc;
  AesContext dec;
  ClientKeys() {
    std::memcpy(keyBlock.data(), "OAEP", 4);
    // OAEP padding is random, so the block differs from run to run; tests compare with
    // client.keyBlock, not with a constant.
    rsaEncryptOaep(builtinServerRsaModulus(), builtinServerRsaExponent(), sessionKey, keyBlock.data() + 4);
    enc.setKeyEnc(sessionKey.data(), 128);
    dec.setKeyDec(sessionKey.data(), 128);
  }
};

// GoogleTest builds a new fixture, and so new ClientKeys, for each test. If the private key does
// not load, the fatal failure in SetUp keeps the test body from running.
class ServerCodecTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(privateKey.loadPem(kFixtureKey)); }

  // Takes the generator by reference, so whatever the test builds next continues from the draws
  // made here.
  std::vector<uint8_t> openingDatagram(Mt19937& g) {
    std::vector<uint8_t> k(16), v(16), out;
    for (size_t i = 0; i < 16; ++i) {
      k[i] = static_cast<uint8_t>(g.next());
      v[i] = static_cast<uint8_t>(g.next());
    }
    buffer_obscure_packet(g, out, k, v, client.keyBlock, client.enc, {{"c", "obs"}, {"pv", "2"}});
    return out;
  }

  RsaPrivateKey privateKey;
  ClientKeys client;
};

TEST_F(ServerCodecTest, OpensTheClientsOpeningDatagram) {
  Mt19937 g(5);
  std::vector<uint8_t> datagram = openingDatagram(g);
  OpenedObscurePacket opened;
  ASSERT_EQ(openObscurePacket(datagram.data(), datagram.size(), privateKey, opened), ObscureResult::Ok);
  EXPECT_EQ(opened.sessionKey, client.sessionKey);
  EXPECT_EQ(opened.keyBlock, client.keyBlock);
  EXPECT_EQ(opened.message.at("c"), "obs");
  EXPECT_EQ(opened.message.at("pv"), "2");
}

TEST_F(ServerCodecTest, OpeningDatagramFailures) {
  Mt19937 g(6);
  std::vector<uint8_t> good = openingDatagram(g);
  OpenedObscurePacket opened;

  // A regular datagram is not an opening one.
  std::vector<uint8_t> regular;
  std::vector<uint8_t> payload(64, 0x45);
  buildDatagram(payload.data(), payload.size(), g, "sid", client.enc, regular);
  EXPECT_EQ(openObscurePacket(regular.data(), regular.size(), privateKey, opened), ObscureResult::NotObscure);

  // NotObscure means the bytes are not recognised as an opening datagram; Bad means they are, but
  // cannot be opened. Offsets count from the start of the whole datagram: a bit changed at 37
  // hides the marker, while one at 100 only spoils the RSA data, so the unwrap fails. Cases that
  // cut the datagram flip nothing, which keeps flipAt in range.
  struct Case {
    const char* name;
    size_t flipAt;  // byte to damage; SIZE_MAX: none
    size_t cutTo;   // length to keep
    ObscureResult expected;
  } cases[] = {
      {"crc damaged", 33, good.size(), ObscureResult::NotObscure},
      {"marker damaged", 37, good.size(), ObscureResult::NotObscure},
      {"key block damaged", 100, good.size(), ObscureResult::Bad},
      {"key block length damaged", 42, good.size(), ObscureResult::Bad},
      {"terminator missing", SIZE_MAX, good.size() - 1, ObscureResult::Bad},
      {"cut inside the key block", SIZE_MAX, 120, ObscureResult::Bad},
      {"only the prefix", SIZE_MAX, 36, ObscureResult::NotObscure},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> d(good.begin(), good.begin() + c.cutTo);
    if (c.flipAt != SIZE_MAX) d[c.flipAt] ^= 0x01;
    EXPECT_EQ(openObscurePacket(d.data(), d.size(), privateKey, opened), c.expected) << c.name;
  }
}

TEST_F(ServerCodecTest, ControlExchangeBothWays) {
  // Client -> server: "au" as the transport sends it.
  Mt19937 clientRandom(8);
  std::vector<uint8_t> payload = buildCommandPayload(
      CommandCode_Ctrl, encodeMessageMap({{"c", "au"}, {"u", "alice"}, {"p", "secret"}}, clientRandom));
  std::vector<uint8_t> datagram;
  buildDatagram(payload.data(), payload.size(), clientRandom, "S-1", client.enc, datagram);

  std::string sessionId;
  size_t offset = 0;
  ASSERT_TRUE(readClientDatagramHeader(datagram.data(), datagram.size(), sessionId, offset));
  EXPECT_EQ(sessionId, "S-1");
  // Keyed directly with the client's session key; this test does not go through a key block.
  ServerSessionKeys server;
  ASSERT_TRUE(server.setKey(client.sessionKey));
  OpenedPayload opened = openPayload(datagram.data() + offset, datagram.size() - offset, server.decryptContext);
  ASSERT_EQ(opened.kind, PayloadKind::Ctrl);
  MessageMap au = decodeControlBody(opened.body, opened.bodyLength);
  EXPECT_EQ(au["c"], "au");
  EXPECT_EQ(au["u"], "alice");

  // Server -> client: "aur", read the way the client reads it.
  Mt19937 serverRandom(9);
  std::vector<uint8_t> reply;
  buildControlDatagram({{"c", "aur"}, {"r", "ok"}, {"sid", "S-1"}}, serverRandom, "S-1", server.encryptContext, reply);
  std::optional<size_t> at = parseDatagramHeader(reply.data(), reply.size());
  ASSERT_TRUE(at.has_value());
  uint8_t* p = reply.data() + *at;
  size_t n = reply.size() - *at;
  // Decrypts in place, so classifyPayload must come after it: until then p points at ciphertext.
  decryptPayload(p, n, client.dec);
  ASSERT_EQ(classifyPayload(p, n), PayloadKind::Ctrl);
  // The message text starts 16 bytes into a control payload; a payload of 200 bytes would hold 184
  // bytes of text.
  MessageMap aur = decodeMessageMap(std::string(reinterpret_cast<char*>(p) + 16, n - 16));
  EXPECT_EQ(aur["r"], "ok");

  // Server -> client packets, raw and as a NetPkt command.
  std::vector<uint8_t> ip(60, 0);
  // 0x45 starts an IPv4 header of five 32-bit words. The non-zero last byte exposes a packet that
  // loses its end or has it zeroed.
  ip[0] = 0x45;
  ip[59] = 0x99;
  for (bool asCommand : {false, true}) {
    // reply still holds the previous datagram, so the checks below need the builder to replace the
    // contents, not append to them.
    buildPacketDatagram(ip.data(), ip.size(), asCommand, serverRandom, "S-1", server.encryptContext, reply);
    at = parseDatagramHeader(reply.data(), reply.size());
    ASSERT_TRUE(at.has_value());
    OpenedPayload packet = openPayload(reply.data() + *at, reply.size() - *at, client.dec);
    EXPECT_EQ(packet.kind, asCommand ? PayloadKind::NetPkt : PayloadKind::Raw);
    EXPECT_EQ(std::vector<uint8_t>(packet.body, packet.body + packet.bodyLength), ip);
  }
  EXPECT_FALSE(server.setKey(std::vector<uint8_t>(15, 1)));
}

TEST(ControlBodyTest, StopsAtZeroByte) {
  const char body[] = "c=off\nft=auth.off\0c=ping\n";
  // The zero byte sits at index 17 of 25. sizeof minus the literal's own terminator passes all 25,
  // where strlen would stop at 17 and the "c=ping" behind the zero would never be put to the
  // decoder.
  MessageMap m = decodeControlBody(reinterpret_cast<const uint8_t*>(body), sizeof(body) - 1);
  EXPECT_EQ(m, (MessageMap{{"c", "off"}, {"ft", "auth.off"}}));
  EXPECT_TRUE(decodeControlBody(nullptr, 0).empty());
}

// Two symmetric keys are at work: the handshake key covers the request and the response, the
// session key covers the bodies after them. The server gets the second by unwrapping the key block
// carried in the request.
TEST_F(ServerCodecTest, ProxyAuthenticationConnectionEndToEnd) {
  // Client side: handshake, then the encrypted "au" body under the session key from the nonce.
  ProxyRequestHeader header;
  ASSERT_EQ(header.generateKey(), 0);
  uint8_t nonce[16];
  for (int i = 0; i < 16; ++i) nonce[i] = static_cast<uint8_t>(0xA0 + i);
  Mt19937 g(10);
  std::string body = encodeMessageMap({{"c", "au"}, {"u", "bob"}}, g);
  std::vector<uint8_t> sealed(body.begin(), body.end());
  // Counter mode encrypts and decrypts with the same operation, so both sides use their encryption
  // contexts here, even for reading.
  CtrStream clientOut(&client.enc, nonce);
  clientOut.apply(sealed.data(), sealed.size());

  // The deleter frees the buffer also when a failing ASSERT returns from the test early.
  std::unique_ptr<evbuffer, decltype(&evbuffer_free)> wire(evbuffer_new(), &evbuffer_free);
  header.write(2, wire.get(), "", base64Encode(client.keyBlock), hexEncode(nonce, 16), static_cast<int>(sealed.size()));
  evbuffer_add(wire.get(), sealed.data(), sealed.size());
  std::vector<uint8_t> all(evbuffer_get_length(wire.get()));
  evbuffer_remove(wire.get(), all.data(), all.size());

  // Server side, fed one byte at a time: incomplete until the request is whole.
  std::unique_ptr<evbuffer, decltype(&evbuffer_free)> in(evbuffer_new(), &evbuffer_free);
  ProxyServerRequest request;
  int result = ProxyRequestIncomplete;
  size_t fed = 0;
  // Each byte is added once, so an incomplete call must not lose what came before. The bound on
  // fed ends the loop if the request never completes.
  while (result == ProxyRequestIncomplete && fed < all.size()) {
    evbuffer_add(in.get(), all.data() + fed++, 1);
    result = fetchProxyRequest(in.get(), request);
  }
  ASSERT_EQ(result, ProxyRequestComplete);
  ASSERT_EQ(evbuffer_get_length(in.get()), 0u);
  // The request completes on its own last byte, before any of the body is fed. That is why
  // received is cut from the end of all and not read from in.
  EXPECT_EQ(fed, all.size() - sealed.size());
  EXPECT_EQ(request.bodyLength, static_cast<int>(sealed.size()));
  EXPECT_EQ(toHex(request.nonce, 16), toHex(nonce, 16));

  std::vector<uint8_t> keyBlock;
  std::string sid;
  ASSERT_EQ(classifyProxyKey(request.k, keyBlock, sid), ProxyKeyKind::KeyBlock);
  std::vector<uint8_t> sessionKey;
  ASSERT_TRUE(unwrapKeyBlock(keyBlock.data(), keyBlock.size(), privateKey, sessionKey));
  ServerSessionKeys server;
  ASSERT_TRUE(server.setKey(sessionKey));
  std::vector<uint8_t> received(all.end() - sealed.size(), all.end());
  CtrStream serverIn(&server.encryptContext, request.nonce);
  serverIn.apply(received.data(), received.size());
  EXPECT_EQ(decodeMessageMap(std::string(received.begin(), received.end()))["u"], "bob");

  // The server's response and reply body come back and the client reads them.
  std::unique_ptr<evbuffer, decltype(&evbuffer_free)> back(evbuffer_new(), &evbuffer_free);
  Mt19937 sg(11);
  writeProxyResponse(back.get(), request.handshakeKey, {{"code", "200"}}, sg);
  std::string replyText = encodeMessageMap({{"c", "aur"}, {"r", "ok"}}, sg);
  std::vector<uint8_t> reply(replyText.begin(), replyText.end());
  CtrStream serverOut(&server.encryptContext, request.nonce);
  serverOut.apply(reply.data(), reply.size());
  evbuffer_add(back.get(), reply.data(), reply.size());

  MessageMap accepted;
  // fetch must take out the response and leave the body, since what remains in the buffer is
  // decrypted as the reply text.
  ASSERT_EQ(header.fetch(2, back.get(), &accepted), FetchAccepted);
  std::vector<uint8_t> rest(evbuffer_get_length(back.get()));
  evbuffer_remove(back.get(), rest.data(), rest.size());
  CtrStream clientIn(&client.enc, nonce);
  clientIn.apply(rest.data(), rest.size());
  EXPECT_EQ(decodeMessageMap(std::string(rest.begin(), rest.end()))["c"], "aur");
}

TEST(ProxyServerRequestTest, RejectsMalformedRequests) {
  uint8_t key[16] = {1, 2, 3};
  // Builds a request as the 16-byte key in clear, then a 4-byte prefix and the text, both
  // encrypted. The prefix ends in the text length, high byte first: the 46-byte text of the first
  // case gives 0, 0, 0, 46 and 66 bytes in total.
  auto frame = [&](uint8_t first, const std::string& text) {
    std::vector<uint8_t> bytes(key, key + 16);
    std::vector<uint8_t> tail = {first, 0, uint8_t(text.size() >> 8), uint8_t(text.size())};
    tail.insert(tail.end(), text.begin(), text.end());
    AesContext aes;
    aes.setKeyEnc(key, 128);
    uint8_t counter[16] = {0}, stream[16];
    size_t offset = 0;
    aes.cryptCtr(tail.size(), &offset, counter, stream, tail.data(), tail.data());
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  };
  const std::string n = "n=000102030405060708090a0b0c0d0e0f\n";
  // The nonce takes 32 hex digits: "0011" is too short, while the "zz" one has the right length
  // and fails on its digits. 19 bytes is one less than key plus prefix, so the text length is not
  // yet known and the result is Incomplete, not Bad.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int expected;
  } cases[] = {
      {"valid", frame(0, "s=x\n" + n + "k=\n_=ab"), ProxyRequestComplete},
      {"valid with l", frame(0, "s=\n" + n + "k=QQ==\nl=12\n_="), ProxyRequestComplete},
      {"non-zero prefix", frame(1, "s=x\n" + n + "k=\n_="), ProxyRequestBad},
      {"short nonce", frame(0, "s=x\nn=0011\nk=\n_="), ProxyRequestBad},
      {"nonce not hex", frame(0, "s=x\nn=zz0102030405060708090a0b0c0d0e0f\nk=\n_="), ProxyRequestBad},
      {"no nonce", frame(0, "s=x\nk=\n_="), ProxyRequestBad},
      {"l not a number", frame(0, "s=x\n" + n + "l=-5\n"), ProxyRequestBad},
      {"l too large", frame(0, "s=x\n" + n + "l=70000\n"), ProxyRequestBad},
      {"19 bytes", std::vector<uint8_t>(19, 0), ProxyRequestIncomplete},
  };
  for (const auto& c : cases) {
    ProxyServerRequest out;
    // Starts at 99 so that a parser which leaves consumed untouched on failure is caught; it has
    // to write 0.
    size_t consumed = 99;
    EXPECT_EQ(parseProxyRequest(c.bytes.data(), c.bytes.size(), out, &consumed), c.expected) << c.name;
    EXPECT_EQ(consumed, c.expected == ProxyRequestComplete ? c.bytes.size() : 0u) << c.name;
  }
  // A valid request cut short is incomplete.
  std::vector<uint8_t> whole = frame(0, "s=x\n" + n + "k=\n_=ab");
  ProxyServerRequest out;
  EXPECT_EQ(parseProxyRequest(whole.data(), whole.size() - 1, out, nullptr), ProxyRequestIncomplete);
}

}  // namespace
