// The one module that talks to a crypto library. Two backends implement this API, chosen at
// configure time: OpenSSL 3 (crypto_openssl.cpp, the Linux default) and mbedTLS 2.28 or 3.6
// (crypto_mbedtls.cpp, the Apple default). No other file includes either library's headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/aes_lanes.h"

constexpr size_t kCipherKeySize = 16;

// What a context is for. A context that works datagrams keeps the processor's own key schedules
// beside the library's (about 370 bytes more, on the heap), so that it can work chains side by
// side (encryptCbcEach) and decrypt without the library's per-call set-up; a context for streams
// (one per relay, for instance) keeps nothing more.
enum class AesUse { Streams, Datagrams };

// An AES context (128-bit keys in this protocol). Allocated at construction with an empty key.
class AesContext {
 public:
  explicit AesContext(AesUse use = AesUse::Streams);
  ~AesContext();
  AesContext(const AesContext&) = delete;
  AesContext& operator=(const AesContext&) = delete;

  // Key schedules; bits is 128 here. Return 0 or a negative library error.
  int setKeyEnc(const uint8_t* key, unsigned bits);
  int setKeyDec(const uint8_t* key, unsigned bits);

  // One 16-byte block; in and out may be the same buffer.
  void encryptBlock(const uint8_t in[16], uint8_t out[16]) const;
  void decryptBlock(const uint8_t in[16], uint8_t out[16]) const;

  // AES-CBC over whole blocks: length is a multiple of 16, iv is updated to the last cipher
  // block (encrypt) or the last input block (decrypt). in and out may be the same buffer.
  // Encryption needs the encryption key schedule, decryption the decryption one.
  void encryptCbc(size_t length, uint8_t iv[16], const uint8_t* in, uint8_t* out) const;
  void decryptCbc(size_t length, uint8_t iv[16], const uint8_t* in, uint8_t* out) const;

  // Several independent AES-CBC encryptions with a zero IV, each in place over whole blocks
  // (every length a multiple of 16): the same bytes as one encryptCbc per job, worked side by
  // side where the processor can (aes_lanes.h). Needs the encryption key schedule.
  void encryptCbcEach(CbcJob* jobs, size_t count) const;
  // Whether encryptCbcEach works the jobs side by side (tests, counters).
  bool encryptsSideBySide() const { return lanes_ && lanes_->encryptReady; }
  // Whether decryption runs on the processor's own AES instructions (tests, counters).
  bool decryptsWithLanes() const { return lanes_ && lanes_->decryptReady; }

  // AES-CTR with a big-endian 128-bit counter block, a stream-block scratch and an offset 0..15.
  // Same operation both ways; needs the encryption key schedule.
  void cryptCtr(size_t length, size_t* offset, uint8_t counter[16], uint8_t streamBlock[16],
                const uint8_t* in, uint8_t* out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  // The processor's own schedules of the keys, for a context that works datagrams.
  struct LaneKeys {
    alignas(16) uint8_t encrypt[kAesLanesScheduleSize];
    alignas(16) uint8_t decrypt[kAesLanesScheduleSize];
    bool encryptReady = false;
    bool decryptReady = false;
  };
  std::unique_ptr<LaneKeys> lanes_;
  void keyLanes(const uint8_t* key, unsigned bits);
  void keyDecryptLanes(const uint8_t* key, unsigned bits);
  void dropLanes();
};

// A handle on the process's cryptographic generator: one generator per thread (mbedTLS: a
// CTR-DRBG personalised "RANDOM_GEN"; OpenSSL: the library's own), seeded once from the
// operating system on first use and reseeded as the library decides. A handle is cheap.
class SecureRandom {
 public:
  SecureRandom();
  ~SecureRandom();
  SecureRandom(const SecureRandom&) = delete;
  SecureRandom& operator=(const SecureRandom&) = delete;

  // Makes sure the generator is seeded; 0 or a negative library error. Called once after
  // construction; a handle that was not created successfully refuses every draw.
  int create();
  // At most 1024 bytes per call; 0 or a negative library error. Bytes of a failed draw are not
  // random and must not be used.
  int fill(uint8_t* buffer, size_t length);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A test's broken entropy source: while one lives, creating a SecureRandom and every draw fail
// with a library error; its destruction mends it. One at a time per process; thread-safe.
class SecureRandomOutage {
 public:
  SecureRandomOutage();
  ~SecureRandomOutage();
  SecureRandomOutage(const SecureRandomOutage&) = delete;
  SecureRandomOutage& operator=(const SecureRandomOutage&) = delete;
};

// RSAES-OAEP (SHA-1) of input under the public key given as decimal (or "0x" hex) text.
// Writes one modulus length of ciphertext to output. Returns 0 or a negative library error.
// A key that cannot be imported or completed ends the process through logAbort.
int rsaEncryptOaep(const char* modulusText, const char* exponentText, const std::vector<uint8_t>& input,
                   uint8_t* output);

std::string base64Encode(const std::vector<uint8_t>& bytes);
std::string base64Encode(const std::string& bytes);
// Strict standard base64 with "=" padding (the server side of base64Encode). False, with out
// emptied, on a length that is not a multiple of 4, a character outside the alphabet or
// misplaced padding.
bool base64Decode(const std::string& text, std::vector<uint8_t>& out);

uint32_t computeCrc32(const uint8_t* bytes, size_t length);

// The server's half of the key exchange: an RSA private key read from a PEM file (PKCS#1 or
// PKCS#8, unencrypted). Used by the peer to recover the session key from a key block.
class RsaPrivateKey {
 public:
  RsaPrivateKey();
  ~RsaPrivateKey();
  RsaPrivateKey(const RsaPrivateKey&) = delete;
  RsaPrivateKey& operator=(const RsaPrivateKey&) = delete;

  // False (and logged) when the file cannot be read or holds no RSA private key.
  bool loadPem(const std::string& path);
  bool loadPemText(const std::string& pem);
  bool loaded() const;
  // Modulus length in bytes (128 for a 1024-bit key); 0 before a key is loaded.
  size_t modulusLength() const;
  // RSAES-OAEP (SHA-1, empty label) decryption of one modulus length of ciphertext.
  // Returns 0 with the plain bytes in out, or a negative library error (out left empty).
  int decryptOaep(const uint8_t* in, size_t length, std::vector<uint8_t>& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
