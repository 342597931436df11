#include "protocol/crypto.h"

#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <cstring>
#include <string>
#include <vector>

#include "protocol/mt19937.h"
#include "protocol/server_key.h"
#include "protocol/protocol_test_util.h"

namespace {

const std::string kFixtureKey = std::string(NORVANE_SOURCE_DIR) + "/tests/fixtures/server_rsa1024.pem";

TEST(Mt19937Test, DefaultSeedWarnsOnceAndMatchesReference) {
  LogCapture capture;
  Mt19937 generator(5489u);
  EXPECT_EQ(generator.next(), 3499211612u);
  auto lines = capture.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LOG_W);
  EXPECT_EQ(lines[0].tag, "tqlib_random");
  EXPECT_EQ(lines[0].text, "mt19937 is using default seed: 5489");
}

TEST(Mt19937Test, OtherSeedIsSilentAndMatchesIndependentImplementation) {
  LogCapture capture;
  Mt19937 generator;
  generator.seed(20240607u);
  // Values from tests/protocol/make_vectors.py, including one after the state regenerates.
  EXPECT_EQ(generator.next(), 3927203813u);
  EXPECT_EQ(generator.next(), 797035803u);
  EXPECT_EQ(generator.next(), 1730091802u);
  uint32_t last = 0;
  for (int i = 3; i < 1000; ++i) last = generator.next();
  EXPECT_EQ(last, 1525728958u);
  EXPECT_TRUE(capture.take().empty());
}

TEST(Crc32Test, KnownValues) {
  struct Case {
    const char* input;
    uint32_t crc;
  } cases[] = {
      {"", 0u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computeCrc32(reinterpret_cast<const uint8_t*>(c.input), std::strlen(c.input)), c.crc) << c.input;
  }
}

TEST(Base64Test, EncodesRfcVectorsAndDecodesThemBack) {
  struct Case {
    std::string plain;
    std::string encoded;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.encoded);
    EXPECT_EQ(base64Encode(std::vector<uint8_t>(c.plain.begin(), c.plain.end())), c.encoded);
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(base64Decode(c.encoded, decoded)) << c.encoded;
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.plain);
  }
}

TEST(Base64Test, DecodeRejectsMalformedText) {
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!A==", "=Zm9", "Zg==Zg==", "Zm\n9v"}) {
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_FALSE(base64Decode(bad, out)) << bad;
    EXPECT_TRUE(out.empty());
  }
}

TEST(AesContextTest, Fips197BlockAndCtrContinuation) {
  std::vector<uint8_t> key = fromHex("000102030405060708090a0b0c0d0e0f");
  std::vector<uint8_t> plain = fromHex("00112233445566778899aabbccddeeff");
  AesContext enc;
  AesContext dec;
  ASSERT_EQ(enc.setKeyEnc(key.data(), 128), 0);
  ASSERT_EQ(dec.setKeyDec(key.data(), 128), 0);
  uint8_t block[16];
  std::memcpy(block, plain.data(), 16);
  enc.encryptBlock(block, block);
  EXPECT_EQ(toHex(block, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
  dec.decryptBlock(block, block);
  EXPECT_EQ(toHex(block, 16), toHex(plain));

  // CTR keystream of a zero counter is E(0), E(1), ...; a call split mid-block continues it.
  uint8_t counter[16] = {0};
  uint8_t stream[16];
  size_t offset = 0;
  uint8_t zeros[20] = {0};
  uint8_t out[20];
  enc.cryptCtr(5, &offset, counter, stream, zeros, out);
  enc.cryptCtr(15, &offset, counter, stream, zeros + 5, out + 5);
  uint8_t e0[16] = {0};
  uint8_t e1[16] = {0};
  e1[15] = 1;
  enc.encryptBlock(e0, e0);
  enc.encryptBlock(e1, e1);
  EXPECT_EQ(toHex(out, 16), toHex(e0, 16));
  EXPECT_EQ(toHex(out + 16, 4), toHex(e1, 4));
  EXPECT_EQ(offset, 4u);
}

TEST(AesContextTest, Sp800_38aCbcInOneCallAndInPieces) {
  // SP 800-38A F.2.1 / F.2.2, CBC-AES128.
  std::vector<uint8_t> key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
  std::vector<uint8_t> plain = fromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string cipherHex =
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
  AesContext enc;
  AesContext dec(AesUse::Datagrams);  // decryption on the processor's own instructions
  ASSERT_EQ(enc.setKeyEnc(key.data(), 128), 0);
  ASSERT_EQ(dec.setKeyDec(key.data(), 128), 0);
  for (size_t split : {size_t{0}, size_t{16}, size_t{48}, size_t{64}}) {
    uint8_t iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> out(plain.size());
    enc.encryptCbc(split, iv, plain.data(), out.data());
    enc.encryptCbc(plain.size() - split, iv, plain.data() + split, out.data() + split);
    EXPECT_EQ(toHex(out), cipherHex) << "split " << split;
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(i);
    dec.decryptCbc(split, iv, out.data(), out.data());
    dec.decryptCbc(out.size() - split, iv, out.data() + split, out.data() + split);
    EXPECT_EQ(toHex(out), toHex(plain)) << "split " << split;
  }
}

// Chains worked side by side give what one library call per chain gives.
TEST(AesContextTest, CbcChainsSideBySideMatchOneCallEach) {
  AesContext enc(AesUse::Datagrams);
  std::vector<uint8_t> key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
  ASSERT_EQ(enc.setKeyEnc(key.data(), 128), 0);
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_AES) != 0) {
    EXPECT_TRUE(enc.encryptsSideBySide()) << "this processor has AES instructions";
  }
#endif
  // SP 800-38A F.2.1 with the IV folded into the first block, so that a zero IV gives the
  // published cipher text; nine copies fill every lane and leave one for a lane of its own.
  std::vector<uint8_t> first = fromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  for (int i = 0; i < 16; ++i) first[static_cast<size_t>(i)] ^= static_cast<uint8_t>(i);
  std::vector<std::vector<uint8_t>> copies(9, first);
  std::vector<CbcJob> jobs;
  for (auto& c : copies) jobs.push_back({c.data(), c.size()});
  enc.encryptCbcEach(jobs.data(), jobs.size());
  for (const auto& c : copies) {
    EXPECT_EQ(toHex(c),
              "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
              "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
  }

  // Ragged batches: chains end at different blocks, empty jobs are skipped, lanes refill.
  struct Case {
    const char* name;
    std::vector<size_t> blocks;
  } cases[] = {
      {"one", {87}},
      {"eight equal", std::vector<size_t>(8, 87)},
      {"a split super-packet", {87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87, 23}},
      {"ragged", {1, 87, 0, 5, 2, 87, 1, 40, 3, 3, 64, 0, 1, 9, 87, 2, 1}},
      {"sixty-four mixed", [] {
         std::vector<size_t> b;
         for (size_t i = 0; i < 64; ++i) b.push_back((i * 37) % 90);
         return b;
       }()},
  };
  Mt19937 generator;
  generator.seed(77u);
  for (const auto& c : cases) {
    std::vector<uint8_t> k(16);
    for (auto& b : k) b = static_cast<uint8_t>(generator.next());
    AesContext lanes(AesUse::Datagrams);
    AesContext reference;  // a context for streams: the library, one chain at a time
    ASSERT_EQ(lanes.setKeyEnc(key.data(), 128), 0);
    ASSERT_EQ(lanes.setKeyEnc(k.data(), 128), 0);  // a second key replaces the first
    ASSERT_EQ(reference.setKeyEnc(k.data(), 128), 0);
    std::vector<std::vector<uint8_t>> data;
    for (size_t n : c.blocks) {
      std::vector<uint8_t> d(n * 16);
      for (auto& b : d) b = static_cast<uint8_t>(generator.next());
      data.push_back(d);
    }
    std::vector<std::vector<uint8_t>> expected = data;
    for (auto& d : expected) {
      uint8_t iv[16] = {0};
      reference.encryptCbc(d.size(), iv, d.data(), d.data());
    }
    std::vector<CbcJob> each;
    for (auto& d : data) each.push_back({d.data(), d.size()});
    lanes.encryptCbcEach(each.data(), each.size());
    for (size_t i = 0; i < data.size(); ++i) {
      EXPECT_EQ(toHex(data[i]), toHex(expected[i])) << c.name << ", chain " << i;
    }
  }

  // A decryption key takes the lanes away; encryption then goes through the library.
  AesContext dec(AesUse::Datagrams);
  ASSERT_EQ(dec.setKeyEnc(key.data(), 128), 0);
  ASSERT_EQ(dec.setKeyDec(key.data(), 128), 0);
  EXPECT_FALSE(dec.encryptsSideBySide());
  // A context for streams keeps no schedules of its own.
  AesContext streams;
  ASSERT_EQ(streams.setKeyEnc(key.data(), 128), 0);
  EXPECT_FALSE(streams.encryptsSideBySide());
  ASSERT_EQ(streams.setKeyDec(key.data(), 128), 0);
  EXPECT_FALSE(streams.decryptsWithLanes());
}

// Decryption on the processor's own instructions undoes the library's encryption: every count
// of blocks around the eight in flight, in place and apart, with the IV carried on.
TEST(AesContextTest, CbcDecryptionUndoesTheLibrarysEncryption) {
  std::vector<uint8_t> key = fromHex("000102030405060708090a0b0c0d0e0f");
  AesContext enc;  // the library's encryption
  AesContext dec(AesUse::Datagrams);
  ASSERT_EQ(enc.setKeyEnc(key.data(), 128), 0);
  ASSERT_EQ(dec.setKeyDec(key.data(), 128), 0);
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_AES) != 0) {
    EXPECT_TRUE(dec.decryptsWithLanes()) << "this processor has AES instructions";
  }
#endif
  Mt19937 generator;
  generator.seed(91u);
  for (size_t blocks = 1; blocks <= 40; ++blocks) {
    for (bool inPlace : {true, false}) {
      std::vector<uint8_t> plain(blocks * 16);
      for (auto& x : plain) x = static_cast<uint8_t>(generator.next());
      uint8_t iv[16];
      for (auto& x : iv) x = static_cast<uint8_t>(generator.next());
      uint8_t encryptIv[16];
      uint8_t decryptIv[16];
      std::memcpy(encryptIv, iv, 16);
      std::memcpy(decryptIv, iv, 16);
      std::vector<uint8_t> cipher(plain.size());
      enc.encryptCbc(plain.size(), encryptIv, plain.data(), cipher.data());
      std::vector<uint8_t> out(plain.size());
      if (inPlace) {
        out = cipher;
        dec.decryptCbc(out.size(), decryptIv, out.data(), out.data());
      } else {
        dec.decryptCbc(cipher.size(), decryptIv, cipher.data(), out.data());
      }
      EXPECT_EQ(toHex(plain), toHex(out)) << blocks << " blocks, in place " << inPlace;
      EXPECT_EQ(0, std::memcmp(decryptIv, cipher.data() + cipher.size() - 16, 16)) << blocks << " blocks";
    }
  }
  uint8_t block[16];
  uint8_t back[16];
  for (auto& x : block) x = static_cast<uint8_t>(generator.next());
  uint8_t sealed[16];
  enc.encryptBlock(block, sealed);
  dec.decryptBlock(sealed, back);
  EXPECT_EQ(0, std::memcmp(block, back, 16));
}

TEST(SecureRandomTest, DrawsAfterSeedingAndRefusesOtherwise) {
  SecureRandom random;
  uint8_t buffer[16];
  EXPECT_NE(random.fill(buffer, sizeof(buffer)), 0) << "an unseeded generator must not hand out bytes";
  ASSERT_EQ(random.create(), 0);
  uint8_t a[16] = {0};
  uint8_t b[16] = {0};
  ASSERT_EQ(random.fill(a, sizeof(a)), 0);
  ASSERT_EQ(random.fill(b, sizeof(b)), 0);
  EXPECT_NE(std::memcmp(a, b, 16), 0);
  std::vector<uint8_t> big(1025);
  EXPECT_NE(random.fill(big.data(), big.size()), 0);
}

class RsaTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(privateKey.loadPem(kFixtureKey)); }
  RsaPrivateKey privateKey;
};

TEST_F(RsaTest, BuiltinKeyIsTheFixturesPublicHalf) {
  EXPECT_EQ(std::strlen(builtinServerRsaModulus()), 309u);
  EXPECT_EQ(privateKey.modulusLength(), 128u);
  std::vector<uint8_t> sessionKey = fromHex("00112233445566778899aabbccddeeff");

  // The key block as preparation builds it: "OAEP" then the ciphertext.
  std::vector<uint8_t> keyBlock(132);
  std::memcpy(keyBlock.data(), "OAEP", 4);
  ASSERT_EQ(rsaEncryptOaep(builtinServerRsaModulus(), builtinServerRsaExponent(), sessionKey, keyBlock.data() + 4), 0);
  std::vector<uint8_t> recovered;
  ASSERT_EQ(privateKey.decryptOaep(keyBlock.data() + 4, 128, recovered), 0);
  EXPECT_EQ(recovered, sessionKey);

  // A fresh OAEP seed every call.
  std::vector<uint8_t> again(128);
  ASSERT_EQ(rsaEncryptOaep(builtinServerRsaModulus(), builtinServerRsaExponent(), sessionKey, again.data()), 0);
  EXPECT_NE(toHex(again), toHex(keyBlock.data() + 4, 128));

  // A damaged ciphertext does not decrypt.
  keyBlock[50] ^= 1;
  EXPECT_NE(privateKey.decryptOaep(keyBlock.data() + 4, 128, recovered), 0);
  EXPECT_TRUE(recovered.empty());
}

TEST_F(RsaTest, HexTextsAndInputLimit) {
  // The same key written in hexadecimal after "0x".
  std::string modulusHex = "0x";
  {
    // Convert the decimal modulus by long division into hex digits.
    std::string dec = builtinServerRsaModulus();
    std::string hex;
    while (!(dec.size() == 1 && dec[0] == '0')) {
      std::string quotient;
      int rem = 0;
      for (char c : dec) {
        int cur = rem * 10 + (c - '0');
        if (!quotient.empty() || cur / 16 != 0) quotient.push_back(static_cast<char>('0' + cur / 16));
        rem = cur % 16;
      }
      hex.insert(hex.begin(), "0123456789ABCDEF"[rem]);
      dec = quotient.empty() ? "0" : quotient;
    }
    modulusHex += hex;
  }
  std::vector<uint8_t> input(86, 0x42);
  uint8_t out[128];
  ASSERT_EQ(rsaEncryptOaep(modulusHex.c_str(), "0x10001", input, out), 0);
  std::vector<uint8_t> recovered;
  ASSERT_EQ(privateKey.decryptOaep(out, 128, recovered), 0);
  EXPECT_EQ(recovered, input);

  input.push_back(0x42);  // 87 bytes: more than OAEP with SHA-1 fits in 1024 bits
  EXPECT_LT(rsaEncryptOaep(builtinServerRsaModulus(), builtinServerRsaExponent(), input, out), 0);
}

TEST(RsaPrivateKeyTest, RejectsMissingOrForeignInput) {
  RsaPrivateKey key;
  LogCapture capture;
  EXPECT_FALSE(key.loadPem("/nonexistent/key.pem"));
  EXPECT_FALSE(key.loadPemText("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"));
  EXPECT_FALSE(key.loaded());
  std::vector<uint8_t> out;
  uint8_t cipher[128] = {0};
  EXPECT_NE(key.decryptOaep(cipher, sizeof(cipher), out), 0);
}

TEST(RsaDeathTest, UnusableKeyEndsTheProcess) {
  std::vector<uint8_t> input(16, 1);
  uint8_t out[128];
  auto run = [&](const char* modulus, const char* exponent) {
    setLogSink(rootLogger, serviceLogSink);
    rsaEncryptOaep(modulus, exponent, input, out);
  };
  EXPECT_DEATH(run("not a number", "65537"), "ABORT: mbedtls_rsa_(import|complete) failed");
  EXPECT_DEATH(run(builtinServerRsaModulus(), "0"), "ABORT: mbedtls_rsa_(import|complete) failed");
}

}  // namespace
