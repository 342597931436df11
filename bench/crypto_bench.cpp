// The crypto module's costs on the data path and per connection: the relay's CTR stream over
// chunks of the sizes the relay moves, the tunnel's CBC payload cipher, a random draw (one per
// connection's handshake key), a fresh handshake key schedule with its first request, and the
// small encoders. Run it against both backends (build with -DNORVANE_CRYPTO=openssl|mbedtls).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "protocol/crypto.h"
#include "protocol/ctr_stream.h"

namespace {

const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// In place over one chunk; the argument is the chunk size. A stream that is not block aligned
// (a 5-byte head first) shows the cost of the carried stream block.
void BM_CtrStream(benchmark::State& state) {
  AesContext aes;
  aes.setKeyEnc(kKey, 128);
  uint8_t nonce[16] = {0xf0};
  CtrStream stream(&aes, nonce);
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)), 0x5a);
  uint8_t head[5] = {0};
  stream.apply(head, sizeof(head));
  for (auto _ : state) {
    stream.apply(buffer.data(), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CtrStream)->Arg(64)->Arg(1460)->Arg(16384)->Arg(65536);

void BM_CbcEncrypt(benchmark::State& state) {
  AesContext aes;
  aes.setKeyEnc(kKey, 128);
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)), 0x5a);
  uint8_t iv[16] = {0};
  for (auto _ : state) {
    aes.encryptCbc(buffer.size(), iv, buffer.data(), buffer.data());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CbcEncrypt)->Arg(1408)->Arg(16384);

void BM_CbcDecrypt(benchmark::State& state) {
  AesContext aes;
  aes.setKeyDec(kKey, 128);
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)), 0x5a);
  uint8_t iv[16] = {0};
  for (auto _ : state) {
    aes.decryptCbc(buffer.size(), iv, buffer.data(), buffer.data());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CbcDecrypt)->Arg(1408)->Arg(16384);

// What a relayed connection draws: one handle, one 16-byte key.
void BM_SecureRandomKey(benchmark::State& state) {
  for (auto _ : state) {
    SecureRandom random;
    uint8_t key[16];
    if (random.create() != 0 || random.fill(key, sizeof(key)) != 0) {
      state.SkipWithError("random draw failed");
      break;
    }
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_SecureRandomKey);

// A connection's handshake: a fresh key schedule and a request of about 300 bytes from counter 0.
void BM_HandshakeKeyAndRequest(benchmark::State& state) {
  std::vector<uint8_t> request(300, 0x61);
  for (auto _ : state) {
    AesContext aes;
    aes.setKeyEnc(kKey, 128);
    uint8_t counter[16] = {0};
    uint8_t block[16] = {0};
    size_t offset = 0;
    aes.cryptCtr(request.size(), &offset, counter, block, request.data(), request.data());
    benchmark::DoNotOptimize(request.data());
  }
}
BENCHMARK(BM_HandshakeKeyAndRequest);

void BM_Base64KeyBlock(benchmark::State& state) {
  std::vector<uint8_t> block(132, 0x42);
  for (auto _ : state) {
    std::string text = base64Encode(block);
    std::vector<uint8_t> back;
    base64Decode(text, back);
    benchmark::DoNotOptimize(back.data());
  }
}
BENCHMARK(BM_Base64KeyBlock);

void BM_Crc32(benchmark::State& state) {
  std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    benchmark::DoNotOptimize(computeCrc32(bytes.data(), bytes.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(16)->Arg(1408);

}  // namespace

BENCHMARK_MAIN();
