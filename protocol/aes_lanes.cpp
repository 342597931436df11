/*
 * Encrypts independent CBC messages side by side with the processor's AES instructions, and
 * decrypts one CBC message eight blocks at a time, for 128-bit keys. Each block of a CBC
 * encryption needs the one before, so the parallel work comes from running up to eight messages at
 * once; decryption needs just the cipher blocks, so one message can fill the lanes. An x86-64, an
 * ARMv8 or an empty set of functions is compiled in behind the same four entry points. A key must
 * be expanded successfully before the matching encrypt or decrypt call.
 */
#include "protocol/aes_lanes.h"

namespace {

constexpr int kLanes = 8;

// Hands the jobs to the lanes: all lanes run together for as many blocks as the shortest chain
// has left, then every finished chain gives its lane to the next job. Kernel::run<N> works N
// chains for a number of blocks; Kernel::zero() is the zero IV.
template <typename Vector, typename Kernel>
void scheduleLanes(const Vector* rk, CbcJob* jobs, size_t count) {
  uint8_t* p[kLanes];
  size_t left[kLanes];
  Vector chain[kLanes];
  int active = 0;
  size_t next = 0;
  for (;;) {
    while (active < kLanes && next < count) {
      const CbcJob& job = jobs[next++];
      // Whole blocks alone count: a job of 40 bytes gives 2 blocks and leaves its last 8 bytes
      // untouched; one under 16 bytes takes no lane.
      if (job.length >= 16) {
        p[active] = job.data;
        left[active] = job.length / 16;
        chain[active] = Kernel::zero();
        ++active;
      }
    }
    if (active == 0) {
      break;
    }
    // With 5, 3 and 9 blocks left, three steps are run, the second chain ends, and the others go
    // on with 2 and 6. A live chain has at least one block, so each round makes progress.
    size_t steps = left[0];
    for (int l = 1; l < active; ++l) {
      steps = left[l] < steps ? left[l] : steps;
    }
    // The lane count has to be a template argument for the loops in runLanes to unroll, hence a
    // case per count.
    switch (active) {
      case 1: Kernel::template run<1>(rk, p, chain, steps); break;
      case 2: Kernel::template run<2>(rk, p, chain, steps); break;
      case 3: Kernel::template run<3>(rk, p, chain, steps); break;
      case 4: Kernel::template run<4>(rk, p, chain, steps); break;
      case 5: Kernel::template run<5>(rk, p, chain, steps); break;
      case 6: Kernel::template run<6>(rk, p, chain, steps); break;
      case 7: Kernel::template run<7>(rk, p, chain, steps); break;
      default: Kernel::template run<kLanes>(rk, p, chain, steps); break;
    }
    for (int l = 0; l < active; ++l) {
      left[l] -= steps;
    }
    // Finished chains leave; the last lane takes the place of each.
    for (int l = 0; l < active;) {
      if (left[l] == 0) {
        // l does not advance here, since the lane moved in may be finished as well.
        --active;
        p[l] = p[active];
        left[l] = left[active];
        chain[l] = chain[active];
      } else {
        ++l;
      }
    }
  }
}

}  // namespace

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

namespace {

bool processorHasAes() {
  // Asked once and kept; the initialisation of a local static is thread-safe.
  static const bool has = [] {
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
      return false;
    }
    return (c & bit_AES) != 0;
  }();
  return has;
}

// Allows AES instructions in the marked functions alone, so the rest can still run on a processor
// without them.
#define NORVANE_AES_TARGET __attribute__((target("aes,sse2")))

NORVANE_AES_TARGET inline __m128i expandStep(__m128i key, __m128i assist) {
  // Word 3 of the assist value holds the key's last word, substituted, rotated and mixed with the
  // round constant; it is spread to all four columns.
  assist = _mm_shuffle_epi32(assist, 0xFF);
  // Three shift-and-xor steps turn words a, b, c, d into a, a^b, a^b^c, a^b^c^d, the running xor
  // of the key schedule.
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

NORVANE_AES_TARGET void expand128(const uint8_t* key, uint8_t* schedule) {
  __m128i k[11];
  k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  // The round constant must be an immediate.
  k[1] = expandStep(k[0], _mm_aeskeygenassist_si128(k[0], 0x01));
  k[2] = expandStep(k[1], _mm_aeskeygenassist_si128(k[1], 0x02));
  k[3] = expandStep(k[2], _mm_aeskeygenassist_si128(k[2], 0x04));
  k[4] = expandStep(k[3], _mm_aeskeygenassist_si128(k[3], 0x08));
  k[5] = expandStep(k[4], _mm_aeskeygenassist_si128(k[4], 0x10));
  k[6] = expandStep(k[5], _mm_aeskeygenassist_si128(k[5], 0x20));
  k[7] = expandStep(k[6], _mm_aeskeygenassist_si128(k[6], 0x40));
  k[8] = expandStep(k[7], _mm_aeskeygenassist_si128(k[7], 0x80));
  // Doubling 0x80 in the AES field wraps to 0x1B, and the next doubling gives 0x36.
  k[9] = expandStep(k[8], _mm_aeskeygenassist_si128(k[8], 0x1B));
  k[10] = expandStep(k[9], _mm_aeskeygenassist_si128(k[9], 0x36));
  for (int i = 0; i < 11; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(schedule + 16 * i), k[i]);
  }
}

// steps blocks of each of N chains; p[] advance, chain[] carry each chain's last cipher block.
template <int N>
NORVANE_AES_TARGET void runLanes(const __m128i* rk, uint8_t** p, __m128i* chain, size_t steps) {
  __m128i c[N];
  uint8_t* q[N];
  // Every loop over the lanes or rounds is unrolled, so that the chains stay in registers.
#pragma GCC unroll 8
  for (int l = 0; l < N; ++l) {
    c[l] = chain[l];
    q[l] = p[l];
  }
  for (size_t s = 0; s < steps; ++s) {
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q[l]));
      // CBC mixes in the previous cipher block. The first round key goes in at the same time, as
      // aesenc adds its key at the end of a round.
      c[l] = _mm_xor_si128(_mm_xor_si128(block, c[l]), rk[0]);
    }
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r) {
#pragma GCC unroll 8
      for (int l = 0; l < N; ++l) {
        c[l] = _mm_aesenc_si128(c[l], rk[r]);
      }
    }
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) {
      c[l] = _mm_aesenclast_si128(c[l], rk[10]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q[l]), c[l]);
      q[l] += 16;
    }
  }
#pragma GCC unroll 8
  for (int l = 0; l < N; ++l) {
    chain[l] = c[l];
    p[l] = q[l];
  }
}

// A wrapper without the target attribute, through which the baseline-compiled scheduleLanes can
// call runLanes.
struct AesNiKernel {
  static __m128i zero() { return _mm_setzero_si128(); }
  template <int N>
  static void run(const __m128i* rk, uint8_t** p, __m128i* chain, size_t steps) {
    runLanes<N>(rk, p, chain, steps);
  }
};

NORVANE_AES_TARGET void encryptLanes(const uint8_t* schedule, CbcJob* jobs, size_t count) {
  __m128i rk[11];
  for (int i = 0; i < 11; ++i) {
    rk[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule + 16 * i));
  }
  scheduleLanes<__m128i, AesNiKernel>(rk, jobs, count);
}

NORVANE_AES_TARGET void expandDecrypt128(const uint8_t* key, uint8_t* schedule) {
  uint8_t forward[kAesLanesScheduleSize];
  expand128(key, forward);
  for (int i = 0; i < 11; ++i) {
    __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(forward + 16 * (10 - i)));
    // aesdec follows the equivalent inverse cipher: round keys in reverse order, with
    // InvMixColumns applied to all but the first and last.
    if (i != 0 && i != 10) {
      k = _mm_aesimc_si128(k);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(schedule + 16 * i), k);
  }
  // Written through a volatile pointer so that the compiler keeps the stores, though forward is
  // not read again.
  volatile uint8_t* wipe = forward;
  for (size_t i = 0; i < sizeof(forward); ++i) {
    wipe[i] = 0;
  }
}

template <int N>
NORVANE_AES_TARGET inline void decryptBlocks(const __m128i* dk, __m128i* x) {
#pragma GCC unroll 8
  for (int b = 0; b < N; ++b) {
    x[b] = _mm_xor_si128(x[b], dk[0]);
  }
#pragma GCC unroll 9
  for (int r = 1; r < 10; ++r) {
#pragma GCC unroll 8
    for (int b = 0; b < N; ++b) {
      x[b] = _mm_aesdec_si128(x[b], dk[r]);
    }
  }
#pragma GCC unroll 8
  for (int b = 0; b < N; ++b) {
    x[b] = _mm_aesdeclast_si128(x[b], dk[10]);
  }
}

NORVANE_AES_TARGET void decryptCbc(const uint8_t* schedule, uint8_t* iv, const uint8_t* in, uint8_t* out,
                                   size_t blocks) {
  __m128i dk[11];
  for (int i = 0; i < 11; ++i) {
    dk[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule + 16 * i));
  }
  // Each plain block is the decrypted block xored with the cipher block before it; for the first,
  // that is iv.
  __m128i previous = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  size_t i = 0;
  // Eight cipher blocks are read before any plain block is written, so in and out may be one.
  for (; i + 8 <= blocks; i += 8) {
    __m128i c[8];
    __m128i x[8];
#pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) {
      c[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (i + b)));
      x[b] = c[b];
    }
    decryptBlocks<8>(dk, x);
#pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) {
      // Taken from the saved copy c, because in place the store for block b - 1 has already
      // replaced the cipher text.
      __m128i chain = b == 0 ? previous : c[b - 1];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (i + b)), _mm_xor_si128(x[b], chain));
    }
    previous = c[7];
  }
  for (; i < blocks; ++i) {
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
    __m128i x[1] = {c};
    decryptBlocks<1>(dk, x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_xor_si128(x[0], previous));
    previous = c;
  }
  // Hands back the last cipher block, so that a following call continues the same message; with 0
  // blocks iv is unchanged.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), previous);
}

bool lanesAvailable() { return processorHasAes(); }

}  // namespace

#elif defined(__aarch64__) && (defined(__ARM_FEATURE_AES) || defined(__ARM_FEATURE_CRYPTO))

// ARMv8 with the cryptography extension, which every Apple processor has: chosen when the
// compiler targets it, so no check at run time.
#include <arm_neon.h>

#include <cstring>

namespace {

uint32_t subWord(uint32_t w) {
  // AESE with a zero key is ShiftRows(SubBytes(x)); with the same word in every column the rows
  // are constant, so ShiftRows leaves them be and each column holds SubWord(w).
  uint8x16_t x = vreinterpretq_u8_u32(vdupq_n_u32(w));
  return vgetq_lane_u32(vreinterpretq_u32_u8(vaeseq_u8(x, vdupq_n_u8(0))), 0);
}

void expand128(const uint8_t* key, uint8_t* schedule) {
  // Words as they sit in memory, read little-endian: RotWord is a rotation right by eight bits
  // and the round constant goes into the lowest byte.
  static const uint8_t rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};
  uint32_t w[44];
  std::memcpy(w, key, 16);
  for (int i = 4; i < 44; ++i) {
    uint32_t t = w[i - 1];
    // The 44 words make 11 round keys of 16 bytes. Every fourth word takes the extra step, from
    // rcon[0] at i = 4 to rcon[9] at i = 40.
    if (i % 4 == 0) {
      t = subWord((t >> 8) | (t << 24)) ^ rcon[i / 4 - 1];
    }
    w[i] = w[i - 4] ^ t;
  }
  std::memcpy(schedule, w, sizeof(w));
}

template <int N>
void runLanes(const uint8x16_t* rk, uint8_t** p, uint8x16_t* chain, size_t steps) {
  uint8x16_t c[N];
  uint8_t* q[N];
  // Every loop over the lanes or rounds is unrolled, so that the chains stay in registers.
#pragma GCC unroll 8
  for (int l = 0; l < N; ++l) {
    c[l] = chain[l];
    q[l] = p[l];
  }
  for (size_t s = 0; s < steps; ++s) {
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) {
      c[l] = veorq_u8(vld1q_u8(q[l]), c[l]);
    }
#pragma GCC unroll 9
    // AESE adds its key before SubBytes and ShiftRows, unlike aesenc, so round keys 0 to 8 go
    // through this loop with no separate first xor.
    for (int r = 0; r < 9; ++r) {
#pragma GCC unroll 8
      for (int l = 0; l < N; ++l) {
        c[l] = vaesmcq_u8(vaeseq_u8(c[l], rk[r]));
      }
    }
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) {
      // The final round has no MixColumns, and the last key is added by a plain xor because AESE
      // adds none at its end.
      c[l] = veorq_u8(vaeseq_u8(c[l], rk[9]), rk[10]);
      vst1q_u8(q[l], c[l]);
      q[l] += 16;
    }
  }
#pragma GCC unroll 8
  for (int l = 0; l < N; ++l) {
    chain[l] = c[l];
    p[l] = q[l];
  }
}

struct NeonKernel {
  static uint8x16_t zero() { return vdupq_n_u8(0); }
  template <int N>
  static void run(const uint8x16_t* rk, uint8_t** p, uint8x16_t* chain, size_t steps) {
    runLanes<N>(rk, p, chain, steps);
  }
};

void encryptLanes(const uint8_t* schedule, CbcJob* jobs, size_t count) {
  uint8x16_t rk[11];
  for (int i = 0; i < 11; ++i) {
    rk[i] = vld1q_u8(schedule + 16 * i);
  }
  scheduleLanes<uint8x16_t, NeonKernel>(rk, jobs, count);
}

void expandDecrypt128(const uint8_t* key, uint8_t* schedule) {
  uint8_t forward[kAesLanesScheduleSize];
  expand128(key, forward);
  for (int i = 0; i < 11; ++i) {
    uint8x16_t k = vld1q_u8(forward + 16 * (10 - i));
    // The inner nine keys get InvMixColumns because decryptBlocks adds them after that step of the
    // round; the outer two are used without it.
    if (i != 0 && i != 10) {
      k = vaesimcq_u8(k);
    }
    vst1q_u8(schedule + 16 * i, k);
  }
  volatile uint8_t* wipe = forward;
  for (size_t i = 0; i < sizeof(forward); ++i) {
    wipe[i] = 0;
  }
}

template <int N>
inline void decryptBlocks(const uint8x16_t* dk, uint8x16_t* x) {
#pragma GCC unroll 9
  for (int r = 0; r < 9; ++r) {
#pragma GCC unroll 8
    for (int b = 0; b < N; ++b) {
      x[b] = vaesimcq_u8(vaesdq_u8(x[b], dk[r]));
    }
  }
#pragma GCC unroll 8
  for (int b = 0; b < N; ++b) {
    // AESD too adds its key first, so the last two keys are both used here, around a round without
    // InvMixColumns.
    x[b] = veorq_u8(vaesdq_u8(x[b], dk[9]), dk[10]);
  }
}

void decryptCbc(const uint8_t* schedule, uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks) {
  uint8x16_t dk[11];
  for (int i = 0; i < 11; ++i) {
    dk[i] = vld1q_u8(schedule + 16 * i);
  }
  uint8x16_t previous = vld1q_u8(iv);
  size_t i = 0;
  // Eight cipher blocks are read before any plain block is written, so in and out may be one.
  for (; i + 8 <= blocks; i += 8) {
    uint8x16_t c[8];
    uint8x16_t x[8];
#pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) {
      c[b] = vld1q_u8(in + 16 * (i + b));
      x[b] = c[b];
    }
    decryptBlocks<8>(dk, x);
#pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) {
      vst1q_u8(out + 16 * (i + b), veorq_u8(x[b], b == 0 ? previous : c[b - 1]));
    }
    previous = c[7];
  }
  for (; i < blocks; ++i) {
    uint8x16_t c = vld1q_u8(in + 16 * i);
    uint8x16_t x[1] = {c};
    decryptBlocks<1>(dk, x);
    vst1q_u8(out + 16 * i, veorq_u8(x[0], previous));
    previous = c;
  }
  vst1q_u8(iv, previous);
}

bool lanesAvailable() { return true; }

}  // namespace

#else

namespace {

// With no AES instructions to build on, both key expansions return false; that is the one sign a
// caller gets, as the encrypt and decrypt bodies below do nothing.
bool lanesAvailable() { return false; }
void expand128(const uint8_t*, uint8_t*) {}
void expandDecrypt128(const uint8_t*, uint8_t*) {}
void encryptLanes(const uint8_t*, CbcJob*, size_t) {}
void decryptCbc(const uint8_t*, uint8_t*, const uint8_t*, uint8_t*, size_t) {}

}  // namespace

#endif

bool aesLanesExpandKey(const uint8_t* key, unsigned bits, uint8_t schedule[kAesLanesScheduleSize]) {
  // On false the schedule is left unwritten, and the caller needs another AES implementation.
  if (bits != 128 || key == nullptr || !lanesAvailable()) {
    return false;
  }
  expand128(key, schedule);
  return true;
}

bool aesLanesExpandDecryptKey(const uint8_t* key, unsigned bits, uint8_t schedule[kAesLanesScheduleSize]) {
  if (bits != 128 || key == nullptr || !lanesAvailable()) {
    return false;
  }
  expandDecrypt128(key, schedule);
  return true;
}

void aesLanesEncryptCbc(const uint8_t schedule[kAesLanesScheduleSize], CbcJob* jobs, size_t count) {
  // Works in place, each job from a zero IV. No check is made here: schedule must come from a
  // successful aesLanesExpandKey.
  encryptLanes(schedule, jobs, count);
}

void aesLanesDecryptCbc(const uint8_t schedule[kAesLanesScheduleSize], uint8_t iv[16], const uint8_t* in,
                        uint8_t* out, size_t blocks) {
  // blocks counts units of 16 bytes, and in may equal out; schedule must come from a successful
  // aesLanesExpandDecryptKey.
  decryptCbc(schedule, iv, in, out, blocks);
}
