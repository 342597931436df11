/*
 * Checks tunnel datagrams against layouts worked out by hand, and the payload cipher against slow
 * bytewise loops. A datagram is a scrambled header (seed byte, junk element, session element, zero
 * terminator) followed by the payload, so a test builds one, lets parseDatagramHeader unscramble
 * it in place and return the payload offset, then decrypts from there. Random choices come from
 * the Mt19937 the caller passes in; a second generator with the same seed lets a test predict
 * lengths, the seed byte and the number of draws. The opening datagram has its own layout and is
 * taken apart step by step.
 */
#include "protocol/datagram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/payload_chain.h"
#include "protocol/protocol_test_util.h"

namespace {

// gtest builds a new fixture for each test, so key schedules are not shared between tests.
// Encrypting and decrypting payloads need different AES schedules under the same key, hence two
// contexts.
class DatagramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> key = fromHex("101112131415161718191a1b1c1d1e1f");
    // A fatal failure here makes gtest skip the test body, so no test runs on a context without a
    // key. 128 is the key length in bits, matching the 16 bytes above.
    ASSERT_EQ(enc.setKeyEnc(key.data(), 128), 0);
    ASSERT_EQ(dec.setKeyDec(key.data(), 128), 0);
  }
  // As the tunnel holds them: the processor's own schedules where it has them.
  AesContext enc{AesUse::Datagrams};
  AesContext dec{AesUse::Datagrams};
};

// Scrambles a plain header the way the wire carries it (seed byte first, sent unchanged).
std::vector<uint8_t> scramble(std::vector<uint8_t> h) {
  // h[i - 1] is already scrambled when it is used, so the upward order is part of the format.
  // Undoing it means subtracting the addend first and then XORing with the neighbour in its
  // scrambled form.
  for (size_t i = 1; i < h.size(); ++i) h[i] = static_cast<uint8_t>((h[i - 1] ^ h[i]) + kHeaderScrambleAddend);
  return h;
}

// The same n and seed give the same bytes. It uses its own generator, so making a payload does not
// shift the draws of the generator under test.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  Mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(g.next());
  return v;
}

TEST_F(DatagramTest, TwentyBytePayloadWithShortestJunk) {
  // Find a generator whose first draw gives J = 8 for a 20-byte payload (m = 91).
  uint32_t seed = 1;
  while (Mt19937(seed).next() % 91 != 0) ++seed;
  Mt19937 draws(seed);
  draws.next();
  // The seed byte comes from the second draw, after the junk length. Modulo 255 plus 1 keeps it in
  // 1 to 255, never zero.
  uint8_t expectedSeedByte = static_cast<uint8_t>(1 + draws.next() % 255);

  std::vector<uint8_t> payload = pattern(20, 9);
  Mt19937 g(seed);
  std::vector<uint8_t> out;
  buildDatagram(payload.data(), payload.size(), g, "", enc, out);
  // Header 1 + 3 + 8 + 3 + 0 + 1 = 16 bytes, plus 20 of payload; encryption does not lengthen the
  // payload.
  ASSERT_EQ(out.size(), 36u);

  // Unscramble by hand: seed, junk element (type, 00 08, 8 bytes), session element (10 00 00), terminator.
  std::vector<uint8_t> header(out.begin(), out.begin() + 16);
  // Runs from the end down so that header[i - 1] is still scrambled when byte i needs it. Stopping
  // at 1 leaves the seed byte alone and keeps the unsigned index from wrapping.
  for (size_t i = 15; i >= 1; --i) {
    header[i] = static_cast<uint8_t>(static_cast<uint8_t>(header[i] - kHeaderScrambleAddend) ^ header[i - 1]);
  }
  EXPECT_EQ(header[0], expectedSeedByte);
  // The junk type has its top bit set, which keeps it apart from the session type 0x10 and the
  // terminator 0.
  EXPECT_GE(header[1], 0x80);
  EXPECT_EQ(header[2], 0x00);
  EXPECT_EQ(header[3], 0x08);
  EXPECT_EQ(toHex(header.data() + 12, 4), "10000000");

  std::vector<uint8_t> payloadPart(out.begin() + 16, out.end());
  decryptPayload(payloadPart.data(), 20, dec);
  EXPECT_EQ(toHex(payloadPart), toHex(payload));

  // A receiver never finishes an element of length 0, so this datagram (empty session
  // identifier) is dropped by parseDatagramHeader: a peer must always name a session.
  EXPECT_FALSE(parseDatagramHeader(out.data(), out.size()).has_value());
}

TEST_F(DatagramTest, SessionIdAndDrawCount) {
  std::vector<uint8_t> payload = pattern(300, 4);
  Mt19937 g(77);
  std::vector<uint8_t> out;
  buildDatagram(payload.data(), payload.size(), g, "session-xyz", enc, out);

  // 1 + 1 + 1 + J draws were made.
  Mt19937 ref(77);
  // 300 * 92 / 1400 is 19 in integer division, so m is 73 and the junk length lies between 8 and
  // 80.
  uint32_t m = 92 - 300 * 92 / 1400;
  uint32_t junk = 8 + ref.next() % m;
  for (uint32_t i = 0; i < 2 + junk; ++i) ref.next();
  // Equal next values show both generators stand at the same place. One draw more or less in
  // buildDatagram would change every later datagram made from that generator.
  EXPECT_EQ(g.next(), ref.next());

  std::string sessionId;
  std::optional<size_t> offset = parseDatagramHeader(out.data(), out.size(), &sessionId);
  ASSERT_TRUE(offset.has_value());
  // Seed byte, junk element head and value, session element head, the 11 characters of the
  // identifier, terminator.
  EXPECT_EQ(*offset, 1 + 3 + junk + 3 + 11 + 1);
  EXPECT_EQ(sessionId, "session-xyz");
  ASSERT_EQ(out.size() - *offset, 300u);
  decryptPayload(out.data() + *offset, 300, dec);
  EXPECT_EQ(toHex(out.data() + *offset, 300), toHex(payload));
}

TEST_F(DatagramTest, JunkLengthShrinksWithPayload) {
  struct Case {
    size_t payload;
    // The largest junk is 8 + m - 1. For 1000 bytes m = 92 - 65 = 27, giving 34; for 1279 bytes m
    // = 92 - 84 = 8, giving 15. At 9000 bytes the subtraction would go below zero, and the maximum
    // is expected to stay at 15.
    size_t maxJunk;
  } cases[] = {{0, 99}, {1000, 34}, {1278, 16}, {1279, 15}, {9000, 15}};
  for (const auto& c : cases) {
    std::vector<uint8_t> payload(c.payload, 0x45);
    // Both start beyond any expected length, so the first datagram replaces them.
    size_t lo = 1000, hi = 0;
    std::vector<uint8_t> out;
    // Nearly 3000 seeds are enough for both ends of a range of at most 92 values to turn up.
    for (uint32_t seed = 1; seed < 3000; ++seed) {
      Mt19937 g(seed);
      buildDatagram(payload.data(), payload.size(), g, "s", enc, out);
      ASSERT_TRUE(parseDatagramHeader(out.data(), out.size()).has_value());
      // The length bytes are readable only because the parse above has unscrambled the header in
      // place; before that call they are still wire bytes.
      size_t junk = static_cast<size_t>(out[2]) << 8 | out[3];
      lo = std::min(lo, junk);
      hi = std::max(hi, junk);
    }
    EXPECT_EQ(lo, 8u) << c.payload;
    EXPECT_EQ(hi, c.maxJunk) << c.payload;
  }
}

TEST_F(DatagramTest, ReusedOutputBufferKeepsItsCapacity) {
  std::vector<uint8_t> big(1400, 1);
  std::vector<uint8_t> small(40, 2);
  std::vector<uint8_t> out;
  Mt19937 g(1);
  buildDatagram(big.data(), big.size(), g, "s", enc, out);
  size_t capacity = out.capacity();
  const uint8_t* storage = out.data();
  // The small datagram is at most 146 bytes (106 of header, 40 of payload) and the first one is
  // over 1400, so it fits the old storage. A changed pointer would mean the buffer was reallocated
  // or swapped.
  buildDatagram(small.data(), small.size(), g, "s", enc, out);
  EXPECT_EQ(out.capacity(), capacity);
  EXPECT_EQ(out.data(), storage);
}

// Datagrams appended back to back are the bytes buildDatagram makes one at a time.
TEST_F(DatagramTest, AppendedDatagramsAreTheSingleOnesBackToBack) {
  Mt19937 single(9);
  Mt19937 batch(9);
  std::vector<uint8_t> expected = {0xEE};  // what the buffer held before stays
  std::vector<uint8_t> appended = {0xEE};
  std::vector<uint8_t> one;
  for (size_t length : {1400u, 1400u, 17u, 0u, 1300u}) {
    std::vector<uint8_t> payload = pattern(length, static_cast<uint32_t>(length));
    // buildDatagram replaces what was in its buffer, so each datagram is copied out before the
    // next round; appendDatagram keeps the earlier bytes.
    buildDatagram(payload.data(), payload.size(), single, "sess", enc, one);
    expected.insert(expected.end(), one.begin(), one.end());
    appendDatagram(payload.data(), payload.size(), batch, "sess", enc, appended);
  }
  EXPECT_EQ(expected, appended);
}

// Datagrams queued with plain payloads and encrypted as one batch are the bytes appendDatagram
// writes one at a time, from the same draws: every payload length class, and more than one
// chunk of 64.
TEST_F(DatagramTest, BatchEncryptedPayloadsAreTheSingleDatagrams) {
  std::vector<size_t> lengths = {0, 5, 15, 16, 17, 31, 32, 100, 1399, 1400, 1400, 1400, 1500, 9000};
  // Adds lengths 1400, 1393 and 1386 in turn, which leave tails of 8, 1 and 10 bytes after the
  // full 16-byte blocks.
  for (size_t i = 0; i < 60; ++i) lengths.push_back(1400 - (i % 3) * 7);
  Mt19937 single(4242u);
  Mt19937 batched(4242u);
  std::vector<uint8_t> expected;
  std::vector<uint8_t> out;
  std::vector<PlainPayload> spans;
  std::vector<size_t> starts;
  for (size_t i = 0; i < lengths.size(); ++i) {
    std::vector<uint8_t> payload = pattern(lengths[i], static_cast<uint32_t>(i + 1));
    appendDatagram(payload.data(), payload.size(), single, "sess", enc, expected);
    // The returned span's offset counts from the start of its own datagram, so that start has to
    // be noted before the append moves the end of out.
    starts.push_back(out.size());
    spans.push_back(appendPlainDatagram(payload.data(), payload.size(), batched, "sess", out));
    // Payloads under 16 bytes are not encrypted and report length 0, which the loop below uses to
    // leave them out of the batch.
    EXPECT_EQ(spans.back().length, lengths[i] < 16 ? 0u : lengths[i]) << lengths[i];
  }
  // Pointers into out are formed only now that it has stopped growing; taken during the appends,
  // they would dangle after a reallocation.
  std::vector<ByteSpan> parts;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].length > 0) parts.push_back({out.data() + starts[i] + spans[i].offset, spans[i].length});
  }
  // 74 payloads less the three under 16 bytes leave 71, so the batch does cross the chunk limit.
  ASSERT_GT(parts.size(), 64u);
  encryptPayloads(parts.data(), parts.size(), enc);
  EXPECT_EQ(toHex(out), toHex(expected));
}

TEST_F(DatagramTest, PayloadCipherRoundTripsEveryLength) {
  for (size_t n = 0; n <= 300; ++n) {
    std::vector<uint8_t> plain = pattern(n, static_cast<uint32_t>(n + 1));
    // Zero filled, so that bytes the cipher leaves unwritten can be recognised below.
    std::vector<uint8_t> cipher(n);
    encryptPayload(plain.data(), cipher.data(), n, enc);
    if (n < 16) {
      EXPECT_EQ(cipher, std::vector<uint8_t>(n, 0)) << "nothing is written below 16 bytes";
      continue;
    }
    EXPECT_NE(cipher, plain) << n;
    // In place gives the same ciphertext.
    std::vector<uint8_t> inPlace = plain;
    encryptPayload(inPlace.data(), inPlace.data(), n, enc);
    ASSERT_EQ(inPlace, cipher) << n;
    decryptPayload(cipher.data(), n, dec);
    ASSERT_EQ(cipher, plain) << n;
  }
  // A received payload under 16 bytes is left as it is.
  std::vector<uint8_t> shortOne = pattern(15, 3);
  std::vector<uint8_t> copy = shortOne;
  decryptPayload(copy.data(), copy.size(), dec);
  EXPECT_EQ(copy, shortOne);
}

TEST(ParseDatagramHeaderTest, DropsMalformedHeaders) {
  struct Case {
    const char* name;
    std::vector<uint8_t> plain;  // before scrambling
    bool accepted;
    // Bytes before the payload, counting the seed byte and terminator: "element then terminator"
    // is 1 + 3 + 2 + 1 = 7. An offset equal to the size is accepted and means an empty payload.
    // Not compared for dropped headers.
    size_t offset;
  } cases[] = {
      {"single byte", {0x05}, false, 0},
      {"empty header then payload", {0x05, 0x00, 0xAA}, true, 2},
      {"element then terminator", {0x07, 0x90, 0x00, 0x02, 0x11, 0x22, 0x00, 0x45}, true, 7},
      {"no terminator", {0x07, 0x90, 0x00, 0x02, 0x11, 0x22}, false, 0},
      {"zero-length element", {0x07, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00}, false, 0},
      {"value runs past the end", {0x07, 0x90, 0x00, 0x09, 0x11, 0x00}, false, 0},
      {"length cut short", {0x07, 0x90, 0x00}, false, 0},
      {"terminator is last byte", {0x07, 0x90, 0x00, 0x01, 0x33, 0x00}, true, 6},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> wire = scramble(c.plain);
    std::optional<size_t> offset = parseDatagramHeader(wire.data(), wire.size());
    EXPECT_EQ(offset.has_value(), c.accepted) << c.name;
    // Testing offset as well avoids reading an empty optional when the expectation above has
    // already failed.
    if (c.accepted && offset) {
      EXPECT_EQ(*offset, c.offset) << c.name;
      // The header has been unscrambled in place.
      EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + *offset),
                std::vector<uint8_t>(c.plain.begin(), c.plain.begin() + *offset))
          << c.name;
    }
  }
}

TEST(ClassifyPayloadTest, CommandMarkerAndCodes) {
  // A command payload is 15 zero bytes, the code at index 15, then the body.
  auto command = [](uint8_t code, size_t bodyLength) {
    std::vector<uint8_t> v(16 + bodyLength, 0);
    v[15] = code;
    return v;
  };
  std::vector<uint8_t> ipv4(40, 0);
  ipv4[0] = 0x45;
  // A single non-zero byte among the first 15 breaks the marker, so this counts as raw although
  // its code byte is 1.
  std::vector<uint8_t> almost = command(1, 4);
  almost[7] = 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    PayloadKind kind;
  } cases[] = {
      {"ctrl", command(1, 10), PayloadKind::Ctrl},
      {"netpkt", command(0, 20), PayloadKind::NetPkt},
      {"code 7", command(7, 3), PayloadKind::Ignored},
      {"bare header", command(1, 0), PayloadKind::Ctrl},
      {"ipv4", ipv4, PayloadKind::Raw},
      {"15 zero bytes only", std::vector<uint8_t>(15, 0), PayloadKind::Raw},
      {"non-zero marker byte", almost, PayloadKind::Raw},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyPayload(c.payload.data(), c.payload.size()), c.kind) << c.name;
  }
  // The 7 characters follow the 16-byte header directly, with no closing zero, for 23 bytes in
  // all.
  EXPECT_EQ(buildCommandPayload(CommandCode_Ctrl, "c=ping\n"), [] {
    std::vector<uint8_t> v(16, 0);
    v[15] = 1;
    for (char ch : std::string("c=ping\n")) v.push_back(static_cast<uint8_t>(ch));
    return v;
  }());
}

TEST_F(DatagramTest, OpeningDatagramLayout) {
  std::vector<uint8_t> keyBlock(132, 0x77);
  std::memcpy(keyBlock.data(), "OAEP", 4);
  size_t shortest = 10000, longest = 0;
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    Mt19937 g(seed);
    std::vector<uint8_t> k(16), v(16);
    for (size_t i = 0; i < 16; ++i) {
      k[i] = static_cast<uint8_t>(g.next());
      v[i] = static_cast<uint8_t>(g.next());
    }
    std::vector<uint8_t> out = {0xEE, 0xEE};  // bytes already in the buffer stay in front
    buffer_obscure_packet(g, out, k, v, keyBlock, enc, {{"c", "obs"}, {"pv", "2"}});
    ASSERT_EQ(out[0], 0xEE);
    const uint8_t* d = out.data() + 2;
    size_t size = out.size() - 2;
    shortest = std::min(shortest, size);
    longest = std::max(longest, size);
    ASSERT_GE(size, 192u);
    ASSERT_LE(size, 671u);

    uint8_t key[16];
    // The key is not sent as such: the first two 16-byte groups XOR to it.
    for (size_t i = 0; i < 16; ++i) key[i] = d[i] ^ d[16 + i];
    ASSERT_EQ(toHex(key, 16), toHex(k));
    // The checksum covers only the first 16 bytes and is stored high byte first.
    uint32_t crc = computeCrc32(d, 16);
    ASSERT_EQ(toHex(d + 32, 4), toHex(std::vector<uint8_t>{uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8),
                                                           uint8_t(crc)}));
    AesContext obscure;
    obscure.setKeyEnc(key, 128);
    std::vector<uint8_t> rest(d + 36, d + size);
    uint8_t counter[16] = {0}, stream[16];
    size_t offset = 0;
    // CTR decrypts with the encrypting schedule, and restoring the text in place is fine because
    // input and output positions match.
    obscure.cryptCtr(rest.size(), &offset, counter, stream, rest.data(), rest.data());
    ASSERT_EQ(std::string(rest.begin(), rest.begin() + 4), "OPV2");
    ASSERT_EQ(toHex(rest.data() + 4, 3), "010084");
    // Index 139 is 4 bytes of tag, 3 of element head (0x0084 = 132) and the 132-byte key block.
    ASSERT_EQ(rest[139], 0x02);
    size_t m = static_cast<size_t>(rest[140]) << 8 | rest[141];
    // 36 bytes in front, 142 before the message and 1 terminator. The size limits of 192 and 671
    // therefore mean a message of 13 to 492 bytes.
    ASSERT_EQ(size, 178 + m + 1);
    ASSERT_EQ(rest.back(), 0x00);

    // The message itself is a CTR stream under the session key from a zero counter.
    std::vector<uint8_t> text(rest.begin() + 142, rest.begin() + 142 + m);
    uint8_t c2[16] = {0};
    // The first cryptCtr call moved offset, and this stream starts anew under another key, so it
    // needs a zero offset and its own counter.
    offset = 0;
    enc.cryptCtr(text.size(), &offset, c2, stream, text.data(), text.data());
    MessageMap message = decodeMessageMap(std::string(text.begin(), text.end()));
    ASSERT_EQ(message["c"], "obs");
    ASSERT_EQ(message["pv"], "2");
  }
  // The entries are the same in each round, so the spread in size comes from padding. Without
  // these two checks a fixed padding length would pass.
  EXPECT_LT(shortest, 300u);
  EXPECT_GT(longest, 550u);
}

TEST_F(DatagramTest, OpeningDatagramWithWrongKeySizeAborts) {
  std::vector<uint8_t> keyBlock(132, 0);
  std::vector<uint8_t> good(16, 1);
  std::vector<uint8_t> bad(15, 1);
  auto run = [&](const std::vector<uint8_t>& k, const std::vector<uint8_t>& v) {
    // EXPECT_DEATH runs this in a child process and matches its stderr, so the sink is set here,
    // where the abort happens, and the parent's sink stays as it was.
    setLogSink(rootLogger, serviceLogSink);
    Mt19937 g(1);
    std::vector<uint8_t> out;
    buffer_obscure_packet(g, out, k, v, keyBlock, enc, {{"c", "obs"}});
  };
  EXPECT_DEATH(run(bad, good), "ABORT: buffer_obscure_packet key size must be Tq_CipherKeySize");
  EXPECT_DEATH(run(good, std::vector<uint8_t>(17, 1)), "ABORT: buffer_obscure_packet key size must be Tq_CipherKeySize");
}

}  // namespace

// The payload cipher's XOR chain, byte by byte as the format defines it, against the cipher's
// output for every length around the word boundaries: after the chain is undone byte by byte,
// what is left is CBC with a zero IV over the full blocks and the tail as one overlapping block.
// The vector chains against the byte-at-a-time definitions, across every tail length of the
// 16- and 8-byte steps.
TEST(PayloadCipherChain, ChainsMatchTheirByteLoops) {
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 100; ++n) lengths.push_back(n);
  for (size_t n : {1399u, 1400u, 1401u, 9000u}) lengths.push_back(n);
  for (size_t n : lengths) {
    std::vector<uint8_t> bytes = pattern(n, static_cast<uint32_t>(n));
    std::vector<uint8_t> backward = bytes;
    // Each byte takes its right neighbour after that one has changed, so byte k ends as the XOR of
    // bytes k to n - 1: 1, 2, 4 becomes 7, 6, 4. The last byte stays, and for n = 1 the loop does
    // not run.
    for (size_t k = n - 1; k-- > 0;) backward[k] ^= backward[k + 1];
    std::vector<uint8_t> forward = bytes;
    // Here the neighbour is the unchanged one, which makes this the inverse of the backward chain:
    // 7, 6, 4 gives 1, 2, 4 again.
    for (size_t k = 0; k + 1 < n; ++k) forward[k] ^= bytes[k + 1];
    std::vector<uint8_t> got = bytes;
    xorChainBackward(got.data(), n);
    ASSERT_EQ(backward, got) << "backward, " << n << " bytes";
    got = bytes;
    xorChainForward(got.data(), n);
    ASSERT_EQ(forward, got) << "forward, " << n << " bytes";
  }
}

TEST(PayloadCipherChain, MatchesTheBytewiseDefinition) {
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i * 11 + 3);
  AesContext enc;
  AesContext dec;
  enc.setKeyEnc(key, 128);
  dec.setKeyDec(key, 128);
  // Starts at 16 because shorter payloads are not encrypted; up to 90 covers each tail length from
  // 0 to 15 several times.
  for (size_t n = 16; n <= 90; ++n) {
    std::vector<uint8_t> plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 37 + n);
    std::vector<uint8_t> blocks = plain;  // the block cipher part, built here one block at a time
    uint8_t chain[16] = {0};
    for (size_t b = 0; b + 16 <= n; b += 16) {
      for (int i = 0; i < 16; ++i) blocks[b + i] ^= chain[i];
      uint8_t in[16];
      memcpy(in, blocks.data() + b, 16);
      enc.encryptBlock(in, blocks.data() + b);
      memcpy(chain, blocks.data() + b, 16);
    }
    // The tail is encrypted as the last 16 bytes, without chaining. For n = 20 that is bytes 4 to
    // 19, so bytes 4 to 15, already ciphertext, are encrypted a second time. Decryption has to
    // undo this block before the CBC part.
    if (n % 16 != 0) {
      uint8_t in[16];
      memcpy(in, blocks.data() + n - 16, 16);
      enc.encryptBlock(in, blocks.data() + n - 16);
    }
    std::vector<uint8_t> chained = blocks;
    // The chain runs last, over the finished blocks, so decryption must remove it first.
    for (size_t k = n - 1; k-- > 0;) chained[k] ^= chained[k + 1];

    std::vector<uint8_t> cipher(n);
    encryptPayload(plain.data(), cipher.data(), n, enc);
    ASSERT_EQ(chained, cipher) << n;
    decryptPayload(chained.data(), n, dec);
    ASSERT_EQ(plain, chained) << n;
  }
}
