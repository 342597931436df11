// The arm64 AES lanes (protocol/aes_lanes.cpp), run under qemu-aarch64 by the macOS cross stage:
// nothing here runs a Mac binary, but the same code built for aarch64 Linux runs under an
// emulator. Known answers (FIPS-197 key schedule, SP 800-38A CBC both ways) with 1..17 chains
// side by side, ragged batches against one-chain-at-a-time runs of the same code, and every
// block count up to 40 decrypted back; and the payload cipher's byte chains (protocol/
// payload_chain.cpp) against their byte loops.
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "protocol/aes_lanes.h"
#include "protocol/payload_chain.h"

namespace {

std::vector<uint8_t> fromHex(const char* text) {
  std::vector<uint8_t> bytes;
  for (; text[0] != 0 && text[1] != 0; text += 2) {
    unsigned value = 0;
    sscanf(text, "%2x", &value);
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

}  // namespace

int main() {
  int failures = 0;
  uint8_t schedule[kAesLanesScheduleSize];
  std::vector<uint8_t> key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
  if (!aesLanesExpandKey(key.data(), 128, schedule)) {
    printf("aes_lanes_check: this build has no lanes\n");
    return 2;
  }
  std::vector<uint8_t> lastRoundKey = fromHex("d014f9a8c9ee2589e13f0cc8b6630ca6");  // FIPS-197 A.1
  if (memcmp(schedule + 160, lastRoundKey.data(), 16) != 0) {
    printf("aes_lanes_check: key schedule wrong\n");
    ++failures;
  }
  // SP 800-38A F.2.1 with the IV folded into the first block, so that a zero IV gives the
  // published cipher text.
  std::vector<uint8_t> plain = fromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  for (int i = 0; i < 16; ++i) plain[static_cast<size_t>(i)] ^= static_cast<uint8_t>(i);
  std::vector<uint8_t> cipher = fromHex(
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
  for (int copies = 1; copies <= 17; ++copies) {
    std::vector<std::vector<uint8_t>> chains(static_cast<size_t>(copies), plain);
    std::vector<CbcJob> jobs;
    for (auto& c : chains) jobs.push_back({c.data(), c.size()});
    aesLanesEncryptCbc(schedule, jobs.data(), jobs.size());
    for (const auto& c : chains) {
      if (c != cipher) {
        printf("aes_lanes_check: SP 800-38A cipher text wrong with %d chains\n", copies);
        ++failures;
        break;
      }
    }
  }
  std::mt19937 generator(5);
  for (int round = 0; round < 200; ++round) {
    size_t count = 1 + generator() % 70;
    std::vector<std::vector<uint8_t>> chains;
    for (size_t i = 0; i < count; ++i) {
      std::vector<uint8_t> c((generator() % 90) * 16);
      for (auto& b : c) b = static_cast<uint8_t>(generator());
      chains.push_back(c);
    }
    std::vector<std::vector<uint8_t>> alone = chains;
    for (auto& c : alone) {
      CbcJob job{c.data(), c.size()};
      aesLanesEncryptCbc(schedule, &job, 1);
    }
    std::vector<CbcJob> jobs;
    for (auto& c : chains) jobs.push_back({c.data(), c.size()});
    aesLanesEncryptCbc(schedule, jobs.data(), jobs.size());
    if (chains != alone) {
      printf("aes_lanes_check: ragged batch %d differs from one chain at a time\n", round);
      ++failures;
    }
  }
  // Decryption: SP 800-38A F.2.2 with its IV, in place, and the ragged batches' chains back.
  uint8_t decryptSchedule[kAesLanesScheduleSize];
  if (!aesLanesExpandDecryptKey(key.data(), 128, decryptSchedule)) {
    printf("aes_lanes_check: no decryption lanes\n");
    return 2;
  }
  std::vector<uint8_t> published = fromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  std::vector<uint8_t> text = cipher;
  uint8_t iv[16];
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(i);
  aesLanesDecryptCbc(decryptSchedule, iv, text.data(), text.data(), text.size() / 16);
  if (text != published || memcmp(iv, cipher.data() + cipher.size() - 16, 16) != 0) {
    printf("aes_lanes_check: SP 800-38A decryption wrong\n");
    ++failures;
  }
  for (size_t blocks = 1; blocks <= 40; ++blocks) {
    std::vector<uint8_t> original(blocks * 16);
    for (auto& b : original) b = static_cast<uint8_t>(generator());
    std::vector<uint8_t> sealed = original;
    CbcJob job{sealed.data(), sealed.size()};
    aesLanesEncryptCbc(schedule, &job, 1);
    uint8_t zero[16] = {0};
    std::vector<uint8_t> opened(sealed.size());
    aesLanesDecryptCbc(decryptSchedule, zero, sealed.data(), opened.data(), blocks);
    if (opened != original) {
      printf("aes_lanes_check: %zu blocks do not decrypt back\n", blocks);
      ++failures;
    }
  }
  // The payload cipher's byte chains (NEON) against their byte loops.
  for (size_t n = 1; n <= 200; ++n) {
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(generator());
    std::vector<uint8_t> backward = bytes;
    for (size_t k = n - 1; k-- > 0;) backward[k] ^= backward[k + 1];
    std::vector<uint8_t> forward = bytes;
    for (size_t k = 0; k + 1 < n; ++k) forward[k] ^= bytes[k + 1];
    std::vector<uint8_t> got = bytes;
    xorChainBackward(got.data(), n);
    if (got != backward) {
      printf("aes_lanes_check: backward chain of %zu bytes wrong\n", n);
      ++failures;
    }
    got = bytes;
    xorChainForward(got.data(), n);
    if (got != forward) {
      printf("aes_lanes_check: forward chain of %zu bytes wrong\n", n);
      ++failures;
    }
  }
  printf("aes_lanes_check: %s\n", failures == 0 ? "arm64 lanes agree" : "FAILED");
  return failures == 0 ? 0 : 1;
}
