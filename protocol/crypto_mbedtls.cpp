// The mbedTLS backend of the crypto module (the Apple default, and the second Linux build).
// It builds against both the 2.28 and the 3.x generations; the few API differences are guarded
// by MBEDTLS_VERSION_NUMBER here.
#include "protocol/crypto.h"

#include <mbedtls/version.h>

#if MBEDTLS_VERSION_NUMBER >= 0x03000000
#include <mbedtls/build_info.h>
#endif

#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <cstdio>
#include <cstring>

#include "protocol/crypto_backend.h"
#include "support/logger.h"

// ---------------------------------------------------------------------------------------------
// AesContext

struct AesContext::Impl {
  mbedtls_aes_context ctx;
};

// Only AesUse::Datagrams allocates the lane keys. For other uses lanes_ stays null, and the
// methods that test it fall back to the mbedTLS context.
AesContext::AesContext(AesUse use)
    : impl_(new Impl), lanes_(use == AesUse::Datagrams ? new LaneKeys : nullptr) {
  mbedtls_aes_init(&impl_->ctx);
}

AesContext::~AesContext() {
  mbedtls_aes_free(&impl_->ctx);
  dropLanes();
}

// The one mbedTLS context holds a single key schedule, so this call replaces whatever setKeyDec
// stored, and the reverse. encryptBlock, encryptCbc and cryptCtr rely on the encryption schedule
// being the latest one set.
int AesContext::setKeyEnc(const uint8_t* key, unsigned bits) {
  int result = mbedtls_aes_setkey_enc(&impl_->ctx, key, bits);
  // Dropped even when the library refused the key, so lane keys from an earlier key cannot outlive
  // it. dropLanes also clears decryptReady, which a previous setKeyDec may have set.
  dropLanes();
  if (result == 0) {
    keyLanes(key, bits);
  }
  return result;
}

int AesContext::setKeyDec(const uint8_t* key, unsigned bits) {
  dropLanes();
  int result = mbedtls_aes_setkey_dec(&impl_->ctx, key, bits);
  if (result == 0) {
    keyDecryptLanes(key, bits);
  }
  return result;
}

void AesContext::encryptBlock(const uint8_t in[16], uint8_t out[16]) const {
  mbedtls_aes_crypt_ecb(&impl_->ctx, MBEDTLS_AES_ENCRYPT, in, out);
}

// CBC decryption of one block is the block cipher's output XORed with the IV, so a zero IV turns
// the lane routine into a plain single-block decryption.
void AesContext::decryptBlock(const uint8_t in[16], uint8_t out[16]) const {
  if (lanes_ && lanes_->decryptReady) {
    uint8_t zero[16] = {0};
    aesLanesDecryptCbc(lanes_->decrypt, zero, in, out, 1);
    return;
  }
  mbedtls_aes_crypt_ecb(&impl_->ctx, MBEDTLS_AES_DECRYPT, in, out);
}

// The library writes the last cipher block back into iv, so consecutive calls continue one chain.
// An empty input leaves iv as it was.
void AesContext::encryptCbc(size_t length, uint8_t iv[16], const uint8_t* in, uint8_t* out) const {
  if (length == 0) {
    return;
  }
  mbedtls_aes_crypt_cbc(&impl_->ctx, MBEDTLS_AES_ENCRYPT, length, iv, in, out);
}

void AesContext::decryptCbc(size_t length, uint8_t iv[16], const uint8_t* in, uint8_t* out) const {
  if (length == 0) {
    return;
  }
  // The lane routine counts in blocks, so only whole blocks may go there: 48 bytes become 3. Other
  // lengths fall through to mbedTLS, which refuses them.
  if (lanes_ && lanes_->decryptReady && length % 16 == 0) {
    aesLanesDecryptCbc(lanes_->decrypt, iv, in, out, length / 16);
    return;
  }
  mbedtls_aes_crypt_cbc(&impl_->ctx, MBEDTLS_AES_DECRYPT, length, iv, in, out);
}

namespace {

// Going through memcpy lets the buffers have any alignment. Both inputs are loaded before anything
// is stored, so out may be the same buffer as in.
void xorBlock(uint8_t* out, const uint8_t* in, const uint8_t* stream) {
  uint64_t a[2];
  uint64_t b[2];
  std::memcpy(a, in, 16);
  std::memcpy(b, stream, 16);
  a[0] ^= b[0];
  a[1] ^= b[1];
  std::memcpy(out, a, 16);
}

// Treats the counter as one big-endian number: a byte that wraps to zero carries into the byte
// before it. An ending of 00 ff becomes 01 00, and sixteen ff bytes wrap to all zeros.
void incrementCounter(uint8_t counter[16]) {
  for (int i = 15; i >= 0; --i) {
    if (++counter[i] != 0) {
      break;
    }
  }
}

}  // namespace

// The library's own CTR walks the key stream one byte at a time; whole blocks here go through a
// word-wide XOR. The result, the counter, the stream block and the offset are the same as the
// library's.
void AesContext::cryptCtr(size_t length, size_t* offset, uint8_t counter[16], uint8_t streamBlock[16],
                          const uint8_t* in, uint8_t* out) const {
  // The offset indexes the 16-byte stream block, so a value above 15 would read past it. Such a
  // call returns with the output and all state untouched.
  if (length == 0 || *offset > 15) {
    return;
  }
  // n is the position of the next unused byte in streamBlock, and 0 means a new block is needed.
  // With offset 14 and length 40, the first loop uses bytes 14 and 15, the second handles two
  // whole blocks, and the tail takes 6 bytes of a third. The counter has then advanced by 3 and
  // the offset is 6.
  size_t n = *offset;
  size_t i = 0;
  while (n != 0 && i < length) {
    out[i] = in[i] ^ streamBlock[n];
    ++i;
    n = (n + 1) & 15;
  }
  while (length - i >= 16) {
    mbedtls_aes_crypt_ecb(&impl_->ctx, MBEDTLS_AES_ENCRYPT, counter, streamBlock);
    incrementCounter(counter);
    xorBlock(out + i, in + i, streamBlock);
    i += 16;
  }
  // Bytes can remain only if the first loop ended with n at 0, so the tail starts at the beginning
  // of a fresh stream block. What it leaves unused stays in streamBlock for the next call.
  if (i < length) {
    mbedtls_aes_crypt_ecb(&impl_->ctx, MBEDTLS_AES_ENCRYPT, counter, streamBlock);
    incrementCounter(counter);
    while (i < length) {
      out[i] = in[i] ^ streamBlock[n];
      ++i;
      ++n;
    }
  }
  *offset = n;
}

// ---------------------------------------------------------------------------------------------
// SecureRandom

namespace {

// Written as single characters so that sizeof gives the ten letters without a terminating zero.
const unsigned char kPersonalisation[] = {'R', 'A', 'N', 'D', 'O', 'M', '_', 'G', 'E', 'N'};

// One CTR-DRBG per thread, seeded from the system's entropy on its first use and reseeded by the
// library on its own schedule afterwards. Seeding once per thread instead of once per draw keeps
// entropy gathering off the connection path.
class ThreadDrbg {
 public:
  ThreadDrbg() { init(); }
  ~ThreadDrbg() { release(); }
  // Once seeded, drbg_ holds a pointer to entropy_ in the same object, so a copy would draw its
  // entropy from another object's member.
  ThreadDrbg(const ThreadDrbg&) = delete;
  ThreadDrbg& operator=(const ThreadDrbg&) = delete;

  int ensureSeeded() {
    if (seeded_) {
      return 0;
    }
    int rc = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, kPersonalisation,
                                   sizeof(kPersonalisation));
    if (rc != 0) {
      // Start the next attempt from fresh contexts.
      release();
      init();
      return rc;
    }
    seeded_ = true;
    return 0;
  }

  // Checks the seed itself, so a thread that never ran SecureRandom::create() still gets a seeded
  // generator, or the seeding error.
  int draw(uint8_t* buffer, size_t length) {
    int rc = ensureSeeded();
    if (rc != 0) {
      return rc;
    }
    return mbedtls_ctr_drbg_random(&drbg_, buffer, length);
  }

 private:
  void init() {
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
  }
  // The generator refers to the entropy context, so it is freed first.
  void release() {
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
    seeded_ = false;
  }

  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  bool seeded_ = false;
};

ThreadDrbg& threadDrbg() {
  // Built on each thread's first call and destroyed when that thread ends. No two threads share a
  // generator, so draws need no lock.
  static thread_local ThreadDrbg drbg;
  return drbg;
}

// The random callback handed to RSA operations: a draw from a SecureRandom.
int secureRandomCallback(void* p, unsigned char* buffer, size_t length) {
  // A nonzero result from fill() makes the RSA operation fail instead of continuing with a buffer
  // that was not filled.
  return static_cast<SecureRandom*>(p)->fill(buffer, length);
}

}  // namespace

struct SecureRandom::Impl {
  // Records only that create() succeeded. The generator state belongs to the thread, not to this
  // object.
  bool created = false;
};

SecureRandom::SecureRandom() : impl_(new Impl) {}

SecureRandom::~SecureRandom() = default;

int SecureRandom::create() {
  // During a simulated outage the generator is not touched at all. A later create() can succeed,
  // because created is set anew from each result.
  int rc = crypto_backend::randomFailing() ? MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED : threadDrbg().ensureSeeded();
  impl_->created = rc == 0;
  return rc;
}

int SecureRandom::fill(uint8_t* buffer, size_t length) {
  if (!impl_->created) {
    // A generator that was never created hands out nothing: its bytes would not be random.
    return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
  }
  if (length > kSecureRandomMaxDraw) {
    return MBEDTLS_ERR_CTR_DRBG_REQUEST_TOO_BIG;
  }
  // Tested again here because an outage can begin after create() has succeeded.
  if (crypto_backend::randomFailing()) {
    return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
  }
  return threadDrbg().draw(buffer, length);
}

// ---------------------------------------------------------------------------------------------
// RSA

namespace {

// The prefix picks the radix: "0x10001" and "65537" give the same number. Only a lower-case x is
// recognised.
int readNumber(mbedtls_mpi* x, const char* text) {
  if (text == nullptr) {
    return MBEDTLS_ERR_MPI_BAD_INPUT_DATA;
  }
  if (text[0] == '0' && text[1] == 'x') {
    return mbedtls_mpi_read_string(x, 16, text + 2);
  }
  return mbedtls_mpi_read_string(x, 10, text);
}

// The 3.x generation takes the padding mode in a separate call, while 2.28 takes it as arguments
// of init. Either way the context ends up with OAEP using SHA-1.
void rsaInitOaep(mbedtls_rsa_context* rsa) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  mbedtls_rsa_init(rsa);
  mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA1);
#else
  mbedtls_rsa_init(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA1);
  mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA1);
#endif
}

}  // namespace

// On success output receives as many bytes as the modulus has, so the caller must provide that
// much room. OAEP with SHA-1 takes 42 of them: a 256-byte modulus leaves at most 214 bytes of
// input, and longer input returns an error.
int rsaEncryptOaep(const char* modulusText, const char* exponentText, const std::vector<uint8_t>& input,
                   uint8_t* output) {
  SecureRandom random;
  int rc = random.create();
  if (rc != 0) {
    return rc;
  }

  mbedtls_rsa_context rsa;
  rsaInitOaep(&rsa);
  mbedtls_mpi n;
  mbedtls_mpi e;
  mbedtls_mpi_init(&n);
  mbedtls_mpi_init(&e);

  // A text that does not parse leaves the number at zero, which the import below refuses.
  readNumber(&e, exponentText);
  readNumber(&n, modulusText);

  // The three null arguments are the two primes and the private exponent, which a public key
  // lacks. The import copies n and e, so both are still freed separately below.
  if (mbedtls_rsa_import(&rsa, &n, nullptr, nullptr, nullptr, &e) != 0) {
    logAbort("mbedtls_rsa_import failed");
  }
  if (mbedtls_rsa_complete(&rsa) != 0) {
    logAbort("mbedtls_rsa_complete failed");
  }

#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  rc = mbedtls_rsa_rsaes_oaep_encrypt(&rsa, secureRandomCallback, &random, nullptr, 0, input.size(), input.data(),
                                      output);
#else
  rc = mbedtls_rsa_rsaes_oaep_encrypt(&rsa, secureRandomCallback, &random, MBEDTLS_RSA_PUBLIC, nullptr, 0,
                                      input.size(), input.data(), output);
#endif

  mbedtls_rsa_free(&rsa);
  mbedtls_mpi_free(&n);
  mbedtls_mpi_free(&e);
  return rc;
}

struct RsaPrivateKey::Impl {
  mbedtls_pk_context pk;
  // Set only as the last step of loadPemText. The other methods test it before they take the RSA
  // context out of pk.
  bool loaded = false;
};

RsaPrivateKey::RsaPrivateKey() : impl_(new Impl) { mbedtls_pk_init(&impl_->pk); }

RsaPrivateKey::~RsaPrivateKey() { mbedtls_pk_free(&impl_->pk); }

bool RsaPrivateKey::loadPemText(const std::string& pem) {
  // Parsing needs an empty context, so the previous key goes first. After a failed load the object
  // therefore holds no usable key, not the old one.
  mbedtls_pk_free(&impl_->pk);
  mbedtls_pk_init(&impl_->pk);
  impl_->loaded = false;

  // The PEM parser wants the terminating zero counted in the length.
  std::string buffer(pem.c_str());
  // The copy through c_str() ended at the first zero byte, so the only zero in the counted length
  // is the terminator.
  const unsigned char* key = reinterpret_cast<const unsigned char*>(buffer.c_str());
  size_t keyLength = buffer.size() + 1;
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  SecureRandom random;
  if (random.create() != 0) {
    logError(rootLogger, "RsaPrivateKey: random source failed");
    return false;
  }
  int rc = mbedtls_pk_parse_key(&impl_->pk, key, keyLength, nullptr, 0, secureRandomCallback, &random);
#else
  int rc = mbedtls_pk_parse_key(&impl_->pk, key, keyLength, nullptr, 0);
#endif
  if (rc != 0) {
    // Library errors are negative, so the sign is flipped for printing: -0x3d00 appears as
    // "-0x3d00" and not as a large unsigned value.
    logError(rootLogger, "RsaPrivateKey: key does not parse: -0x%04x", static_cast<unsigned>(-rc));
    return false;
  }
  // The parser also accepts other key types, such as elliptic curve keys, for which there is no
  // RSA context to fetch below.
  if (mbedtls_pk_get_type(&impl_->pk) != MBEDTLS_PK_RSA) {
    logError(rootLogger, "RsaPrivateKey: not an RSA key");
    return false;
  }
  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(impl_->pk);
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  // A parsed key starts out with PKCS#1 v1.5 padding, so OAEP has to be selected before
  // decryptOaep can use it.
  rc = mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA1);
  if (rc != 0) {
    return false;
  }
#else
  mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA1);
#endif
  impl_->loaded = true;
  return true;
}

bool RsaPrivateKey::loaded() const { return impl_->loaded; }

size_t RsaPrivateKey::modulusLength() const {
  if (!impl_->loaded) {
    return 0;
  }
  return mbedtls_rsa_get_len(mbedtls_pk_rsa(impl_->pk));
}

// out is cleared first and filled only by the final swap, so it is empty after every failure.
int RsaPrivateKey::decryptOaep(const uint8_t* in, size_t length, std::vector<uint8_t>& out) {
  out.clear();
  if (!impl_->loaded) {
    return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
  }
  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(impl_->pk);
  size_t modulus = mbedtls_rsa_get_len(rsa);
  // An RSA cipher text is exactly as long as the modulus: 256 bytes for a 2048-bit key.
  if (in == nullptr || length != modulus) {
    return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
  }
  // The private-key operation uses random numbers to blind its timing, so decryption needs a
  // working generator too.
  SecureRandom random;
  int rc = random.create();
  if (rc != 0) {
    return rc;
  }
  // The plain text is always shorter than the modulus, so this size suffices. The real length is
  // known only afterwards and trims the buffer.
  std::vector<uint8_t> plain(modulus);
  size_t plainLength = 0;
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  rc = mbedtls_rsa_rsaes_oaep_decrypt(rsa, secureRandomCallback, &random, nullptr, 0, &plainLength, in, plain.data(),
                                      plain.size());
#else
  rc = mbedtls_rsa_rsaes_oaep_decrypt(rsa, secureRandomCallback, &random, MBEDTLS_RSA_PRIVATE, nullptr, 0,
                                      &plainLength, in, plain.data(), plain.size());
#endif
  if (rc != 0) {
    return rc;
  }
  plain.resize(plainLength);
  out.swap(plain);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Encoders

namespace crypto_backend {

std::string base64Encode(const uint8_t* bytes, size_t length) {
  if (length == 0) {
    return std::string();
  }
  // Four characters for every three bytes begun, plus the terminating zero the library writes.
  // Five bytes need 5 + 2 = 7, 7 / 3 = 2 groups, so 9 characters of room. written is then 8, which
  // cuts the zero off again.
  std::string out((length + 2) / 3 * 4 + 1, '\0');
  size_t written = 0;
  if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(&out[0]), out.size(), &written, bytes, length) != 0) {
    logAbort("mbedtls_base64_encode failed");
  }
  out.resize(written);
  return out;
}

bool base64Decode(const std::string& text, std::vector<uint8_t>& out) {
  // An upper bound that ignores padding: "QUI=" reserves 3 bytes, the library reports 2, and the
  // resize below drops the spare one.
  out.assign(text.size() / 4 * 3, 0);
  size_t written = 0;
  int rc = mbedtls_base64_decode(out.data(), out.size(), &written,
                                 reinterpret_cast<const unsigned char*>(text.data()), text.size());
  if (rc != 0) {
    out.clear();
    return false;
  }
  out.resize(written);
  return true;
}

}  // namespace crypto_backend
