// The same table runs against whichever crypto backend the build links: the answers come from an
// independent implementation (tests/protocol/make_ctr_vectors.py), so both builds passing means
// both backends give identical bytes for the same key, counter and chunking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/crypto.h"
#include "protocol/ctr_stream.h"
#include "protocol/proxy_request_header.h"
#include "protocol/server_key.h"
#include "protocol/protocol_test_util.h"

namespace {

struct CtrCase {
  const char* name;
  const char* counter;
  const char* short80;    // the first 80 bytes of cipher text
  uint32_t longCrc;       // CRC-32 of the whole kLong bytes of cipher text
  const char* endCounter;  // the counter block after kLong bytes
};

const CtrCase kCases[] = {
    {"zero", "00000000000000000000000000000000",
     "7a7d669c092e802f21e0d5ef92b565db60a840807777f773e12633619cac0e22f0d543033b8f9bfe0015b138b4fc8e9dd186e2ebd6f3708d1b2a7ea1c03760c14d36fafdaf68066e963c2ba235acc068",
     0xDF255808u, "000000000000000000000000000030d5"},
    {"nonce", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "eb06d2e38bf6652ced7033ddc1309050019141fc24b518af5772220fa78e124a0dc6ae880b7f4eb3c1b64d139cb4fd507f86a4bf53d731ea7b3884e3ae526aba77478aa8c7dc48522f0ad5ff7b255476",
     0x02891537u, "f0f1f2f3f4f5f6f7f8f9fafbfcfe2fd4"},
    {"wrap32", "0000000000000000000000fffffffffe",
     "f036788f125a0c96a061f90a2e32287bc02d5728e325784f3c569f2578ed8b5956ef625936cff7f0328fac8e5f6bd4ad6d0dd6656433d7e393ec6887d713e7542e9fedbf7454c3eb4b0235949fda9d70",
     0x51CEEAB5u, "000000000000000000000100000030d3"},
    {"wrap128", "fffffffffffffffffffffffffffffffe",
     "d63d1926e863e66d3738cb8267e0dc17bd48bbc10131cf3846e229c264a0cb481a1d06fc694ee04f4140754f3215c57bc008e0609797179301c6d3817c4cae825075e3a39b2f3b5ea075d158d49ceefd",
     0x7D87B43Au, "000000000000000000000000000030d3"},
};

constexpr size_t kShort = 80;
constexpr size_t kLong = 200003;

std::vector<uint8_t> plainText(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(131 * i + 7);
  return p;
}

class CtrTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
    ASSERT_EQ(aes.setKeyEnc(key.data(), 128), 0);
  }
  CtrStream streamFor(const CtrCase& c) {
    std::vector<uint8_t> nonce = fromHex(c.counter);
    return CtrStream(&aes, nonce.data());
  }
  AesContext aes;
};

TEST_F(CtrTableTest, WholeBufferInOneCall) {
  std::vector<uint8_t> plain = plainText(kShort);
  for (const CtrCase& c : kCases) {
    CtrStream s = streamFor(c);
    std::vector<uint8_t> out(kShort);
    s.apply(plain.data(), out.data(), out.size());
    EXPECT_EQ(toHex(out), c.short80) << c.name;
    EXPECT_EQ(s.offset, 0u) << c.name;
    // Five blocks used: the stream block is the last one's key stream.
    uint8_t lastKey[16];
    for (int k = 0; k < 16; ++k) lastKey[k] = out[64 + k] ^ plain[64 + k];
    EXPECT_EQ(toHex(s.streamBlock, 16), toHex(lastKey, 16)) << c.name;
  }
}

// Three calls split at every pair of points over the first five blocks: every offset of a block
// as a start and as an end, empty pieces included, in place and out of place.
TEST_F(CtrTableTest, StreamSplitAtEveryOffset) {
  std::vector<uint8_t> plain = plainText(kShort);
  for (const CtrCase& c : kCases) {
    for (size_t a = 0; a <= kShort; ++a) {
      for (size_t b = a; b <= kShort; ++b) {
        CtrStream s = streamFor(c);
        std::vector<uint8_t> out = plain;
        bool inPlace = (a + b) % 2 == 0;
        const uint8_t* src = inPlace ? out.data() : plain.data();
        s.apply(src, out.data(), a);
        ASSERT_EQ(s.offset, a % 16) << c.name << " " << a;
        s.apply(src + a, out.data() + a, b - a);
        ASSERT_EQ(s.offset, b % 16) << c.name << " " << a << " " << b;
        s.apply(src + b, out.data() + b, kShort - b);
        ASSERT_EQ(toHex(out), c.short80) << c.name << " split " << a << " " << b;
      }
    }
  }
}

TEST_F(CtrTableTest, LongStreamInUnevenChunks) {
  const std::vector<uint8_t> plain = plainText(kLong);
  const std::vector<std::vector<size_t>> patterns = {
      {kLong}, {1}, {15, 17}, {16}, {4096}, {16384 + 5, 3}, {65536}, {1500, 9000, 7}, {33, 16 * 1024 * 4}};
  for (const CtrCase& c : kCases) {
    for (const auto& pattern : patterns) {
      CtrStream s = streamFor(c);
      std::vector<uint8_t> out(kLong);
      size_t done = 0;
      for (size_t k = 0; done < kLong; ++k) {
        size_t n = std::min(pattern[k % pattern.size()], kLong - done);
        s.apply(plain.data() + done, out.data() + done, n);
        done += n;
      }
      std::string label = std::string(c.name) + " chunks " + std::to_string(pattern[0]);
      EXPECT_EQ(computeCrc32(out.data(), out.size()), c.longCrc) << label;
      EXPECT_EQ(toHex(s.counter, 16), c.endCounter) << label;
      EXPECT_EQ(s.offset, kLong % 16) << label;
    }
  }
}

TEST_F(CtrTableTest, OffsetOutOfRangeLeavesEverythingAlone) {
  uint8_t counter[16] = {0};
  uint8_t stream[16] = {0};
  size_t offset = 16;
  uint8_t data[20];
  std::memset(data, 0xAB, sizeof(data));
  aes.cryptCtr(sizeof(data), &offset, counter, stream, data, data);
  EXPECT_EQ(offset, 16u);
  EXPECT_EQ(toHex(data, 20), toHex(std::vector<uint8_t>(20, 0xAB)));
  EXPECT_EQ(toHex(counter, 16), std::string(32, '0'));
}

// Each thread has a generator of its own; handles on several threads at once all draw, and no two
// draws repeat.
TEST(SecureRandomThreadsTest, HandlesOnSeveralThreadsDrawDistinctBytes) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 50;
  std::vector<std::vector<std::string>> draws(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&draws, t] {
      for (int d = 0; d < kDraws; ++d) {
        SecureRandom random;
        uint8_t key[16];
        if (random.create() != 0 || random.fill(key, sizeof(key)) != 0) {
          draws[t].push_back("failed");
          continue;
        }
        draws[t].push_back(toHex(key, sizeof(key)));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> all;
  for (const auto& d : draws) all.insert(all.end(), d.begin(), d.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kDraws));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::count(all.begin(), all.end(), "failed"), 0);
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end()) << "a draw repeated";
}

// A failed draw fails whatever needed it: no key, no nonce, no OAEP seed is made from its bytes.
TEST(SecureRandomFailureTest, FailedDrawsFailTheirOperations) {
  SecureRandom created;
  ASSERT_EQ(created.create(), 0);
  uint8_t key[16];
  std::vector<uint8_t> sessionKey(16, 0x11);
  uint8_t block[128];
  ProxyRequestHeader header;

  {
    SecureRandomOutage outage;
    EXPECT_LT(created.fill(key, sizeof(key)), 0) << "a created handle";
    SecureRandom fresh;
    EXPECT_LT(fresh.create(), 0);
    EXPECT_LT(fresh.fill(key, sizeof(key)), 0);

    EXPECT_LT(rsaEncryptOaep(builtinServerRsaModulus(), builtinServerRsaExponent(), sessionKey, block), 0);

    EXPECT_NE(header.generateKey(), 0);
    EXPECT_EQ(toHex(header.handshakeKey, 16), std::string(32, '0'));
  }

  EXPECT_EQ(created.fill(key, sizeof(key)), 0);
  EXPECT_EQ(header.generateKey(), 0);
  EXPECT_NE(toHex(header.handshakeKey, 16), std::string(32, '0'));
  EXPECT_EQ(rsaEncryptOaep(builtinServerRsaModulus(), builtinServerRsaExponent(), sessionKey, block), 0);
}

}  // namespace
