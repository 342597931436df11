#include "protocol/payload_chain.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

// The word loops run on little-endian hosts (the byte at the lowest address is the lowest byte
// of a word); the byte loops finish what is left.
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// The backward chain over b[0..end), b[end] being final already.
void backwardBelow(uint8_t* b, size_t end) {
  if (kLittleEndian) {
    // carry: the new value of the byte just past the word. Each word's own chain does not
    // depend on it, so only one XOR per word waits for the word before.
    uint64_t carry = b[end];
    while (end >= 8) {
      uint64_t w = load64(b + end - 8);
      w ^= w >> 8;
      w ^= w >> 16;
      w ^= w >> 32;
      store64(b + end - 8, w ^ (carry * 0x0101010101010101ULL));
      carry ^= w & 0xFF;
      end -= 8;
    }
  }
  for (size_t k = end; k-- > 0;) {
    b[k] ^= b[k + 1];
  }
}

// The forward chain from byte k on.
void forwardFrom(uint8_t* b, size_t k, size_t n) {
  if (kLittleEndian) {
    for (; k + 9 <= n; k += 8) {
      store64(b + k, load64(b + k) ^ load64(b + k + 1));
    }
  }
  for (; k + 1 < n; ++k) {
    b[k] ^= b[k + 1];
  }
}

#if defined(__x86_64__)

bool processorHasSsse3() {
  static const bool has = [] {
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_SSSE3) != 0;
  }();
  return has;
}

__attribute__((target("ssse3"))) void backwardVector(uint8_t* b, size_t n) {
  size_t end = n - 1;
  const __m128i zero = _mm_setzero_si128();
  __m128i carry = _mm_set1_epi8(static_cast<char>(b[end]));
  while (end >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + end - 16));
    v = _mm_xor_si128(v, _mm_srli_si128(v, 1));
    v = _mm_xor_si128(v, _mm_srli_si128(v, 2));
    v = _mm_xor_si128(v, _mm_srli_si128(v, 4));
    v = _mm_xor_si128(v, _mm_srli_si128(v, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + end - 16), _mm_xor_si128(v, carry));
    carry = _mm_xor_si128(carry, _mm_shuffle_epi8(v, zero));
    end -= 16;
  }
  backwardBelow(b, end);
}

void forwardVector(uint8_t* b, size_t n) {
  size_t k = 0;
  // A store covers bytes the following loads no longer read.
  for (; k + 17 <= n; k += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k + 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + k), _mm_xor_si128(v, next));
  }
  forwardFrom(b, k, n);
}

#elif defined(__aarch64__)

void backwardVector(uint8_t* b, size_t n) {
  size_t end = n - 1;
  const uint8x16_t zero = vdupq_n_u8(0);
  uint8x16_t carry = vdupq_n_u8(b[end]);
  while (end >= 16) {
    uint8x16_t v = vld1q_u8(b + end - 16);
    v = veorq_u8(v, vextq_u8(v, zero, 1));
    v = veorq_u8(v, vextq_u8(v, zero, 2));
    v = veorq_u8(v, vextq_u8(v, zero, 4));
    v = veorq_u8(v, vextq_u8(v, zero, 8));
    vst1q_u8(b + end - 16, veorq_u8(v, carry));
    carry = veorq_u8(carry, vdupq_laneq_u8(v, 0));
    end -= 16;
  }
  backwardBelow(b, end);
}

void forwardVector(uint8_t* b, size_t n) {
  size_t k = 0;
  // A store covers bytes the following loads no longer read.
  for (; k + 17 <= n; k += 16) {
    vst1q_u8(b + k, veorq_u8(vld1q_u8(b + k), vld1q_u8(b + k + 1)));
  }
  forwardFrom(b, k, n);
}

#endif

}  // namespace

void xorChainBackward(uint8_t* bytes, size_t n) {
  if (n == 0) {
    return;
  }
#if defined(__x86_64__)
  if (processorHasSsse3()) {
    backwardVector(bytes, n);
    return;
  }
#elif defined(__aarch64__)
  backwardVector(bytes, n);
  return;
#endif
  backwardBelow(bytes, n - 1);
}

void xorChainForward(uint8_t* bytes, size_t n) {
  if (n == 0) {
    return;
  }
#if defined(__x86_64__)
  forwardVector(bytes, n);  // SSE2 is every x86-64's
  return;
#elif defined(__aarch64__)
  forwardVector(bytes, n);
  return;
#endif
  forwardFrom(bytes, 0, n);
}
