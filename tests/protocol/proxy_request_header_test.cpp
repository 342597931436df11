/*
 * Checks both directions of the proxy handshake at byte level. A request is the 16-byte handshake
 * key in clear, followed by a CTR stream under that key holding two zero bytes, a two-byte text
 * length and key=value lines; a response has the same stream without the leading key. The tests
 * decrypt what write produces, read it back with the server's fetchProxyRequest, and feed fetch
 * with framed responses to see what it accepts and how much input it consumes. CtrStream is tested
 * on its own for splitting data into pieces.
 */
#include "protocol/proxy_request_header.h"

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/ctr_stream.h"
#include "protocol/protocol_test_util.h"
#include "protocol/server_codec.h"

namespace {

using EvBuffer = std::unique_ptr<evbuffer, decltype(&evbuffer_free)>;
// The deleter is a function pointer, so an EvBuffer has to be created with evbuffer_free named;
// the evbuffer is freed when its block ends, also after a failed ASSERT.
EvBuffer newBuffer() { return EvBuffer(evbuffer_new(), &evbuffer_free); }

// Removes the bytes it returns, leaving the evbuffer empty.
std::vector<uint8_t> drain(evbuffer* b) {
  std::vector<uint8_t> out(evbuffer_get_length(b));
  evbuffer_remove(b, out.data(), out.size());
  return out;
}

// The same call encrypts and decrypts, since CTR only XORs a key stream. Each call starts that
// stream from zero, so a message must be passed whole; a second call for its remainder would use
// the wrong part of the stream.
void ctrZero(const uint8_t key[16], uint8_t* data, size_t n) {
  AesContext aes;
  aes.setKeyEnc(key, 128);
  uint8_t counter[16] = {0}, stream[16];
  size_t offset = 0;
  aes.cryptCtr(n, &offset, counter, stream, data, data);
}

// A response framed by hand: prefix bytes as given, then the text, all under the key.
std::vector<uint8_t> response(const uint8_t key[16], uint8_t first, uint8_t second, const std::string& text) {
  // The length goes high byte first and counts the text alone, not these four bytes.
  std::vector<uint8_t> bytes = {first, second, uint8_t(text.size() >> 8), uint8_t(text.size())};
  bytes.insert(bytes.end(), text.begin(), text.end());
  ctrZero(key, bytes.data(), bytes.size());
  return bytes;
}

class ProxyRequestHeaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(header.generateKey(), 0); }
  ProxyRequestHeader header;
};

TEST_F(ProxyRequestHeaderTest, RequestLayout) {
  struct Case {
    int bodyLength;
    // A body length of -1 or 0 produces no l line.
    std::string lLine;
  } cases[] = {{-1, ""}, {0, ""}, {37, "l=37\n"}, {1360, "l=1360\n"}};
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  for (const auto& c : cases) {
    EvBuffer out = newBuffer();
    header.write(2, out.get(), "sid-7", "a2V5", nonce, c.bodyLength);
    std::vector<uint8_t> request = drain(out.get());
    ASSERT_GE(request.size(), 20u);
    EXPECT_EQ(toHex(request.data(), 16), toHex(header.handshakeKey, 16));
    // The stream begins after the clear key, so the counter is zero at byte 16, not at byte 0.
    ctrZero(header.handshakeKey, request.data() + 16, request.size() - 16);
    EXPECT_EQ(request[16], 0);
    EXPECT_EQ(request[17], 0);
    EXPECT_EQ(static_cast<size_t>(request[18]) << 8 | request[19], request.size() - 20);
    std::string text(request.begin() + 20, request.end());
    std::string fixed = "s=sid-7\nn=" + nonce + "\nk=a2V5\n" + c.lLine + "_=";
    ASSERT_EQ(text.compare(0, fixed.size(), fixed), 0) << text;
    std::string letters = text.substr(fixed.size());
    // The padding length is random, so only its upper limit and its alphabet can be checked.
    EXPECT_LE(letters.size(), 199u);
    EXPECT_EQ(letters.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  }
}

TEST_F(ProxyRequestHeaderTest, AuthenticationRequestCarriesTheKeyBlock) {
  std::vector<uint8_t> keyBlock(132, 0xA5);
  std::memcpy(keyBlock.data(), "OAEP", 4);
  std::string k = base64Encode(keyBlock);
  // 132 is divisible by 3, so base64 gives 132 / 3 * 4 = 176 characters without "=" padding.
  EXPECT_EQ(k.size(), 176u);
  EvBuffer out = newBuffer();
  header.write(2, out.get(), "", k, "ffffffffffffffffffffffffffffffff", 300);

  ProxyServerRequest request;
  ASSERT_EQ(fetchProxyRequest(out.get(), request), ProxyRequestComplete);
  // The server takes exactly the request, padding included; leftovers would be read as the start
  // of the body.
  EXPECT_EQ(evbuffer_get_length(out.get()), 0u);
  EXPECT_EQ(request.s, "");
  EXPECT_EQ(request.k, k);
  EXPECT_EQ(request.bodyLength, 300);
  std::vector<uint8_t> block;
  std::string sessionId;
  EXPECT_EQ(classifyProxyKey(request.k, block, sessionId), ProxyKeyKind::KeyBlock);
  EXPECT_EQ(block, keyBlock);
  // The same field can carry a key block or a session identifier: the decoded bytes decide which,
  // and text that is not base64 is Bad.
  EXPECT_EQ(classifyProxyKey(base64Encode(std::string("sid-9")), block, sessionId), ProxyKeyKind::SessionId);
  EXPECT_EQ(sessionId, "sid-9");
  EXPECT_EQ(classifyProxyKey("not base64!", block, sessionId), ProxyKeyKind::Bad);
}

TEST_F(ProxyRequestHeaderTest, FetchWaitsRejectsAndConsumesExactly) {
  const uint8_t* key = header.handshakeKey;
  std::vector<uint8_t> accept = response(key, 0, 0, "code=200\n_=xyz");

  {  // 3 bytes: incomplete, nothing consumed
    EvBuffer in = newBuffer();
    // Even the four-byte prefix is not complete, so the length is still unknown.
    evbuffer_add(in.get(), accept.data(), 3);
    EXPECT_EQ(header.fetch(2, in.get(), nullptr), FetchIncomplete);
    EXPECT_EQ(evbuffer_get_length(in.get()), 3u);
  }
  {  // L = 10 announced, 12 bytes present
    std::vector<uint8_t> ten = response(key, 0, 0, "code=200\n_");
    EvBuffer in = newBuffer();
    // The text "code=200\n_" is 10 bytes and the frame 14, so two are missing.
    evbuffer_add(in.get(), ten.data(), 12);
    EXPECT_EQ(header.fetch(2, in.get(), nullptr), FetchIncomplete);
    EXPECT_EQ(evbuffer_get_length(in.get()), 12u);
    evbuffer_add(in.get(), ten.data() + 12, 2);
    // This call decrypts again from the first byte, which works only because the incomplete
    // attempt left the input as it was.
    EXPECT_EQ(header.fetch(2, in.get(), nullptr), FetchAccepted);
    EXPECT_EQ(evbuffer_get_length(in.get()), 0u);
  }
  {  // decrypted 00 01: bad, nothing consumed
    std::vector<uint8_t> bad = response(key, 0, 1, "code=200");
    EvBuffer in = newBuffer();
    evbuffer_add(in.get(), bad.data(), bad.size());
    EXPECT_EQ(header.fetch(2, in.get(), nullptr), FetchBad);
    EXPECT_EQ(evbuffer_get_length(in.get()), bad.size());
  }
  {  // "code=2000" contains "code=200"; body bytes after the response stay in input
    std::vector<uint8_t> bytes = response(key, 0, 0, "code=2000\n");
    const char body[] = "BODY";
    EvBuffer in = newBuffer();
    evbuffer_add(in.get(), bytes.data(), bytes.size());
    evbuffer_add(in.get(), body, 4);
    // The stale entry shows that fetch replaces the map's contents rather than adding to them.
    MessageMap map = {{"stale", "1"}};
    EXPECT_EQ(header.fetch(2, in.get(), &map), FetchAccepted);
    EXPECT_EQ(map, (MessageMap{{"code", "2000"}}));
    EXPECT_EQ(evbuffer_get_length(in.get()), 4u);
  }
  {  // refused with ft/fm, from the server side's own writer (padded)
    Mt19937 g(31);
    EvBuffer in = newBuffer();
    writeProxyResponse(in.get(), key, {{"ft", "auth.expired"}, {"fm", "account expired"}}, g);
    MessageMap map;
    EXPECT_EQ(header.fetch(2, in.get(), &map), FetchRefused);
    EXPECT_EQ(map["ft"], "auth.expired");
    EXPECT_EQ(map["fm"], "account expired");
    EXPECT_EQ(map.count("_"), 1u);
    // ft, fm and the padding entry "_", which fetch leaves in the map.
    EXPECT_EQ(map.size(), 3u);
    // A refused response is consumed like an accepted one; only incomplete and bad input stays in
    // the buffer.
    EXPECT_EQ(evbuffer_get_length(in.get()), 0u);
  }
  {  // a response under another key is malformed (or, rarely, a different length): never accepted
    uint8_t other[16] = {9};
    std::vector<uint8_t> foreign = response(other, 0, 0, "code=200");
    EvBuffer in = newBuffer();
    evbuffer_add(in.get(), foreign.data(), foreign.size());
    EXPECT_NE(header.fetch(2, in.get(), nullptr), FetchAccepted);
  }
}

TEST(CtrStreamTest, PiecewiseEqualsWhole) {
  AesContext aes;
  std::vector<uint8_t> key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
  aes.setKeyEnc(key.data(), 128);
  uint8_t nonce[16];
  for (int i = 0; i < 16; ++i) nonce[i] = static_cast<uint8_t>(0xF8 + i);  // the counter carries across bytes

  std::vector<uint8_t> plain(1000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31);
  std::vector<uint8_t> whole = plain;
  CtrStream one(&aes, nonce);
  one.apply(whole.data(), whole.size());

  std::vector<uint8_t> pieces(plain.size());
  CtrStream many(&aes, nonce);
  Mt19937 sizes(3);
  for (size_t done = 0; done < plain.size();) {
    // Sizes run from 0 to 39, so pieces end inside 16-byte blocks and the stream must remember its
    // place between calls. An empty piece must not move it.
    size_t n = std::min<size_t>(sizes.next() % 40, plain.size() - done);  // includes empty pieces
    many.apply(plain.data() + done, pieces.data() + done, n);
    done += n;
  }
  EXPECT_EQ(pieces, whole);
  // Without this check, a stream that changed nothing would pass the comparison above.
  EXPECT_NE(whole, plain);

  // Decrypting takes a new stream from the same nonce, because the other two have already advanced
  // past these bytes.
  CtrStream back(&aes, nonce);
  back.apply(pieces.data(), pieces.size());
  EXPECT_EQ(pieces, plain);

  CtrStream none;  // no cipher: leaves bytes alone
  std::vector<uint8_t> untouched = plain;
  none.apply(untouched.data(), untouched.size());
  EXPECT_EQ(untouched, plain);
}

}  // namespace
