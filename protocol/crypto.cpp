// The only file that includes the crypto library's headers. It builds against both the 2.28
// and the 3.x generations; the few API differences are guarded by MBEDTLS_VERSION_NUMBER here.
#include "protocol/crypto.h"

#include <mbedtls/version.h>

#if MBEDTLS_VERSION_NUMBER >= 0x03000000
#include <mbedtls/build_info.h>
#endif

#include <mbedtls/aes.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "support/logger.h"

// ---------------------------------------------------------------------------------------------
// AesContext

struct AesContext::Impl {
  // Holds one key schedule at a time: setKeyEnc and setKeyDec both write into it, so the later
  // call replaces the earlier key. A caller that needs both directions keeps two contexts.
  mbedtls_aes_context ctx;
};

AesContext::AesContext() : impl_(new Impl) { mbedtls_aes_init(&impl_->ctx); }

// Lets the library clear and release the key schedule before unique_ptr frees the Impl that holds
// it.
AesContext::~AesContext() { mbedtls_aes_free(&impl_->ctx); }

int AesContext::setKeyEnc(const uint8_t* key, unsigned bits) { return mbedtls_aes_setkey_enc(&impl_->ctx, key, bits); }

int AesContext::setKeyDec(const uint8_t* key, unsigned bits) { return mbedtls_aes_setkey_dec(&impl_->ctx, key, bits); }

void AesContext::encryptBlock(const uint8_t in[16], uint8_t out[16]) const {
  mbedtls_aes_crypt_ecb(&impl_->ctx, MBEDTLS_AES_ENCRYPT, in, out);
}

// Works only after setKeyDec, because ECB decryption runs on the inverse schedule.
void AesContext::decryptBlock(const uint8_t in[16], uint8_t out[16]) const {
  mbedtls_aes_crypt_ecb(&impl_->ctx, MBEDTLS_AES_DECRYPT, in, out);
}

void AesContext::encryptCbc(size_t length, uint8_t iv[16], const uint8_t* in, uint8_t* out) const {
  // An empty run ends here, with iv left exactly as the caller passed it.
  if (length == 0) {
    return;
  }
  mbedtls_aes_crypt_cbc(&impl_->ctx, MBEDTLS_AES_ENCRYPT, length, iv, in, out);
}

void AesContext::decryptCbc(size_t length, uint8_t iv[16], const uint8_t* in, uint8_t* out) const {
  if (length == 0) {
    return;
  }
  mbedtls_aes_crypt_cbc(&impl_->ctx, MBEDTLS_AES_DECRYPT, length, iv, in, out);
}

// CTR encrypts the counter and XORs the result with the data, so both directions need the
// setKeyEnc schedule. The caller keeps offset, counter and streamBlock between calls: 20 bytes
// from offset 0 leave offset at 4, and the next call first uses up the remaining 12 bytes of
// streamBlock.
void AesContext::cryptCtr(size_t length, size_t* offset, uint8_t counter[16], uint8_t streamBlock[16],
                          const uint8_t* in, uint8_t* out) const {
  if (length == 0) {
    return;
  }
  mbedtls_aes_crypt_ctr(&impl_->ctx, length, offset, counter, streamBlock, in, out);
}

// ---------------------------------------------------------------------------------------------
// SecureRandom

struct SecureRandom::Impl {
  // The generator keeps a pointer to this after seeding and draws on it again to reseed, so it
  // must live as long as drbg.
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  // Serialises create() and fill(), which both change the generator's state.
  std::mutex lock;
  // Follows the result of the latest create(); while it is false, fill() refuses to draw.
  bool seeded = false;
};

namespace {

// Spelled as single characters so that there is no terminating zero and sizeof gives exactly the
// 10 bytes mixed into the seed.
const unsigned char kPersonalisation[] = {'R', 'A', 'N', 'D', 'O', 'M', '_', 'G', 'E', 'N'};

// The random callback handed to RSA operations: a locked draw from a SecureRandom.
int secureRandomCallback(void* p, unsigned char* buffer, size_t length) {
  // p must point to a live SecureRandom. A non-zero result goes back to the library, which then
  // gives up the operation that asked for the bytes.
  return static_cast<SecureRandom*>(p)->fill(buffer, length);
}

}  // namespace

SecureRandom::SecureRandom() : impl_(new Impl) {
  std::memset(&impl_->entropy, 0, sizeof(impl_->entropy));
  std::memset(&impl_->drbg, 0, sizeof(impl_->drbg));
  mbedtls_entropy_init(&impl_->entropy);
  mbedtls_ctr_drbg_init(&impl_->drbg);
}

SecureRandom::~SecureRandom() {
  // The generator goes first because it refers to the entropy context.
  mbedtls_ctr_drbg_free(&impl_->drbg);
  mbedtls_entropy_free(&impl_->entropy);
}

int SecureRandom::create() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  int rc = mbedtls_ctr_drbg_seed(&impl_->drbg, mbedtls_entropy_func, &impl_->entropy, kPersonalisation,
                                 sizeof(kPersonalisation));
  // A create() that fails after an earlier success also closes the generator to further draws.
  impl_->seeded = rc == 0;
  return rc;
}

int SecureRandom::fill(uint8_t* buffer, size_t length) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  if (!impl_->seeded) {
    // An unseeded generator hands out nothing: its bytes would not be random.
    return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
  }
  // The library refuses a request above its per-call maximum with an error instead of splitting
  // it, so larger draws must be divided by the caller.
  return mbedtls_ctr_drbg_random(&impl_->drbg, buffer, length);
}

// ---------------------------------------------------------------------------------------------
// RSA

namespace {

// Picks the base from the prefix: "0x10001" is read as hex 10001 and "65537" as decimal, both
// giving 65537. Only a lower-case x counts; "0X" falls through to the decimal reader, which
// rejects it.
int readNumber(mbedtls_mpi* x, const char* text) {
  if (text == nullptr) {
    return MBEDTLS_ERR_MPI_BAD_INPUT_DATA;
  }
  if (text[0] == '0' && text[1] == 'x') {
    return mbedtls_mpi_read_string(x, 16, text + 2);
  }
  return mbedtls_mpi_read_string(x, 10, text);
}

// Sets up an empty context for OAEP with SHA-1. The two library generations differ in whether init
// takes the padding mode, hence the two branches.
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

int rsaEncryptOaep(const char* modulusText, const char* exponentText, const std::vector<uint8_t>& input,
                   uint8_t* output) {
  // Seeded before any RSA state exists, so the early return has nothing to release.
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

  // The three null arguments are P, Q and D: only the public half is imported. The library copies
  // n and e, which is why both are still freed below.
  if (mbedtls_rsa_import(&rsa, &n, nullptr, nullptr, nullptr, &e) != 0) {
    logAbort("mbedtls_rsa_import failed");
  }
  if (mbedtls_rsa_complete(&rsa) != 0) {
    logAbort("mbedtls_rsa_complete failed");
  }

#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  // OAEP with SHA-1 takes 2 * 20 + 2 = 42 bytes of the modulus, so a 128-byte modulus carries at
  // most 86 bytes of input; a longer input comes back as an error. output must have room for a
  // full modulus length.
  rc = mbedtls_rsa_rsaes_oaep_encrypt(&rsa, secureRandomCallback, &random, nullptr, 0, input.size(), input.data(),
                                      output);
#else
  rc = mbedtls_rsa_rsaes_oaep_encrypt(&rsa, secureRandomCallback, &random, MBEDTLS_RSA_PUBLIC, nullptr, 0,
                                      input.size(), input.data(), output);
#endif

  // Reached on success and on failure of the encryption alike, so rc is handed back only after
  // everything is released.
  mbedtls_rsa_free(&rsa);
  mbedtls_mpi_free(&n);
  mbedtls_mpi_free(&e);
  return rc;
}

struct RsaPrivateKey::Impl {
  mbedtls_pk_context pk;
  // Becomes true only at the end of loadPemText, once the key has parsed, proved to be RSA and
  // been set to OAEP. The other methods test this rather than pk.
  bool loaded = false;
};

RsaPrivateKey::RsaPrivateKey() : impl_(new Impl) { mbedtls_pk_init(&impl_->pk); }

RsaPrivateKey::~RsaPrivateKey() { mbedtls_pk_free(&impl_->pk); }

bool RsaPrivateKey::loadPem(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    logError(rootLogger, "RsaPrivateKey: cannot open %s", path.c_str());
    return false;
  }
  std::string text;
  char chunk[4096];
  // The size is tested after each read, so the chunk read once text holds 1 MiB is dropped, and
  // what was gathered before it still goes to the parser.
  size_t got;
  // A PEM private key is a few kilobytes; anything far larger is not one.
  while ((got = std::fread(chunk, 1, sizeof(chunk), f)) > 0 && text.size() < (1u << 20)) {
    text.append(chunk, got);
  }
  std::fclose(f);
  return loadPemText(text);
}

bool RsaPrivateKey::loadPemText(const std::string& pem) {
  // Discards any earlier key first, so a failed reload leaves the object unloaded instead of still
  // using the old key.
  mbedtls_pk_free(&impl_->pk);
  mbedtls_pk_init(&impl_->pk);
  impl_->loaded = false;

  // The PEM parser wants the terminating zero counted in the length.
  std::string buffer(pem.c_str());
  // The copy was made through c_str() and so ends at the first zero byte; size() + 1 therefore
  // counts exactly one terminator.
  const unsigned char* key = reinterpret_cast<const unsigned char*>(buffer.c_str());
  size_t keyLength = buffer.size() + 1;
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  // The 3.x parser requires a random source; it is needed only during the call, so a local one is
  // enough.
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
    logError(rootLogger, "RsaPrivateKey: key does not parse: -0x%04x", static_cast<unsigned>(-rc));
    return false;
  }
  // The parser also accepts other key types, such as elliptic curve, and mbedtls_pk_rsa below is
  // meaningful only for RSA.
  if (mbedtls_pk_get_type(&impl_->pk) != MBEDTLS_PK_RSA) {
    logError(rootLogger, "RsaPrivateKey: not an RSA key");
    return false;
  }
  // Borrowed from pk, which keeps ownership; it must not be freed separately.
  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(impl_->pk);
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  // A parsed key starts out with PKCS#1 v1.5 padding, so without this step decryptOaep would be
  // refused or use the wrong scheme.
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

int RsaPrivateKey::decryptOaep(const uint8_t* in, size_t length, std::vector<uint8_t>& out) {
  // Emptied before any check, so every error return leaves out empty.
  out.clear();
  if (!impl_->loaded) {
    return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
  }
  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(impl_->pk);
  size_t modulus = mbedtls_rsa_get_len(rsa);
  // RSA works on exactly one modulus-sized block: a 1024-bit key takes 128 bytes, no more and no
  // fewer.
  if (in == nullptr || length != modulus) {
    return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
  }
  // The private operation uses random bytes to blind its timing; they do not affect the plain
  // text.
  SecureRandom random;
  int rc = random.create();
  if (rc != 0) {
    return rc;
  }
  // The plain text is always shorter than the modulus, so this size suffices; plainLength then
  // trims it.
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

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Of(const uint8_t* bytes, size_t length) {
  std::string out;
  // Rounds up to whole groups: 4 input bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indices: "Man" is 0x4D616E, giving 19, 22, 5,
    // 46, or "TWFu".
    uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  size_t rest = length - i;
  if (rest == 1) {
    // One byte left over fills two characters, the second padded with zero bits: "M" becomes
    // "TQ==".
    uint32_t v = uint32_t(bytes[i]) << 16;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    // Two bytes left over fill three characters: "Ma" becomes "TWE=".
    uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

struct Crc32Table {
  uint32_t entries[256];
  // Precomputes the effect of eight bit steps for each byte value, low bit first. For n = 128,
  // seven plain shifts bring the set bit down to 1 and the eighth step yields 0xEDB88320.
  Crc32Table() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
      }
      entries[n] = c;
    }
  }
};

}  // namespace

std::string base64Encode(const std::vector<uint8_t>& bytes) { return base64Of(bytes.data(), bytes.size()); }

std::string base64Encode(const std::string& bytes) {
  return base64Of(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool base64Decode(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  // Empty text passes this test, skips the loop and decodes successfully to no bytes.
  if (text.size() % 4 != 0) {
    return false;
  }
  auto value = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // "=" lands here too, which is how padding anywhere but at the end is rejected.
    return -1;
  };
  std::vector<uint8_t> result;
  result.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    // Only the final group may be padded: "TQ==" has pad 2 and "TWE=" pad 1, while "T=Q=" has pad
    // 1 and then fails on its second character.
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') {
      pad = text[i + 2] == '=' ? 2 : 1;
    }
    uint32_t v = 0;
    for (int j = 0; j < 4; ++j) {
      int d = 0;
      if (j < 4 - pad) {
        d = value(static_cast<unsigned char>(text[i + j]));
        if (d < 0) {
          return false;
        }
      }
      // Padded positions shift in zeros so the real bits keep their place: "TQ==" gives 0x4D0000,
      // and only the top byte, 0x4D, is pushed.
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    result.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) result.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) result.push_back(static_cast<uint8_t>(v));
  }
  // out receives the bytes only after the whole text has been accepted, so a failure midway leaves
  // it empty.
  out.swap(result);
  return true;
}

uint32_t computeCrc32(const uint8_t* bytes, size_t length) {
  // Built once, on the first call; C++ makes this initialisation safe across threads.
  static const Crc32Table table;
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    // The low byte of the running value, mixed with the input byte, selects the table entry that
    // stands for eight single-bit steps.
    c = table.entries[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  }
  // The final inversion undoes the starting value when there is no input, so length 0 gives 0; the
  // nine bytes "123456789" give 0xCBF43926.
  return c ^ 0xFFFFFFFFu;
}
