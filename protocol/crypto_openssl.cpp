// The OpenSSL 3 backend of the crypto module (the Linux default). AES runs through EVP
// contexts that are keyed once per key and reused for every call; random bytes come from the
// library's own generator, seeded once from the operating system and reseeded as it decides.
#include "protocol/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "protocol/crypto_backend.h"
#include "support/logger.h"

namespace {

// Error codes handed back where the API asks for a negative library error.
constexpr int kErrBadInput = -0x0004;
constexpr int kErrKeyLength = -0x0020;
constexpr int kErrRandom = -0x0034;
constexpr int kErrRandomTooBig = -0x0036;
constexpr int kErrRsa = -0x4080;

enum class Mode { Ecb, Cbc, Ctr };

// Fetched once per process: handing EVP a fetched cipher avoids a provider lookup per call.
const EVP_CIPHER* fetchedCipher(unsigned bits, Mode mode) {
  struct Table {
    EVP_CIPHER* ciphers[3][3] = {};
    Table() {
      const char* names[3][3] = {{"AES-128-ECB", "AES-128-CBC", "AES-128-CTR"},
                                 {"AES-192-ECB", "AES-192-CBC", "AES-192-CTR"},
                                 {"AES-256-ECB", "AES-256-CBC", "AES-256-CTR"}};
      for (int k = 0; k < 3; ++k) {
        for (int m = 0; m < 3; ++m) {
          ciphers[k][m] = EVP_CIPHER_fetch(nullptr, names[k][m], nullptr);
          if (ciphers[k][m] == nullptr) {
            logAbort(names[k][m]);
          }
        }
      }
    }
  };
  static const Table table;
  int k = bits == 128 ? 0 : bits == 192 ? 1 : 2;
  return table.ciphers[k][static_cast<int>(mode)];
}

void clearOpenSslErrors() { ERR_clear_error(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// AesContext

// The key is kept and each EVP context is keyed on its first use, so a key that only ever
// encrypts CTR streams costs one key schedule. Contexts are mutable scratch: every call sets
// the IV it needs, so a call's result depends only on its arguments and the key.
struct AesContext::Impl {
  uint8_t key[32] = {0};
  unsigned bits = 128;
  EVP_CIPHER_CTX* ecbEnc = nullptr;
  EVP_CIPHER_CTX* ecbDec = nullptr;
  EVP_CIPHER_CTX* cbcEnc = nullptr;
  EVP_CIPHER_CTX* cbcDec = nullptr;
  EVP_CIPHER_CTX* ctr = nullptr;
  bool ecbEncKeyed = false;
  bool ecbDecKeyed = false;
  bool cbcEncKeyed = false;
  bool cbcDecKeyed = false;
  bool ctrKeyed = false;

  ~Impl() {
    for (EVP_CIPHER_CTX* c : {ecbEnc, ecbDec, cbcEnc, cbcDec, ctr}) {
      EVP_CIPHER_CTX_free(c);
    }
    OPENSSL_cleanse(key, sizeof(key));
  }

  int setKey(const uint8_t* k, unsigned b) {
    if (b != 128 && b != 192 && b != 256) {
      return kErrKeyLength;
    }
    std::memcpy(key, k, b / 8);
    bits = b;
    ecbEncKeyed = ecbDecKeyed = cbcEncKeyed = cbcDecKeyed = ctrKeyed = false;
    return 0;
  }

  // The context for mode and direction, keyed with the current key.
  EVP_CIPHER_CTX* keyed(EVP_CIPHER_CTX*& ctx, bool& isKeyed, Mode mode, bool encrypt) {
    if (isKeyed) {
      return ctx;
    }
    if (ctx == nullptr) {
      ctx = EVP_CIPHER_CTX_new();
      if (ctx == nullptr) {
        logAbort("EVP_CIPHER_CTX_new failed");
      }
    }
    if (EVP_CipherInit_ex(ctx, fetchedCipher(bits, mode), nullptr, key, nullptr, encrypt ? 1 : 0) != 1) {
      logAbort("EVP_CipherInit_ex failed");
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    isKeyed = true;
    return ctx;
  }
};

namespace {

// EVP takes int lengths; larger buffers go through in pieces that keep block alignment.
constexpr size_t kEvpPiece = size_t{1} << 30;

void evpUpdate(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t length) {
  while (length > 0) {
    size_t piece = length < kEvpPiece ? length : kEvpPiece;
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(piece)) != 1 ||
        static_cast<size_t>(written) != piece) {
      logAbort("EVP_CipherUpdate failed");
    }
    out += piece;
    in += piece;
    length -= piece;
  }
}

void setIv(EVP_CIPHER_CTX* ctx, const uint8_t iv[16], bool encrypt) {
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, encrypt ? 1 : 0) != 1) {
    logAbort("EVP_CipherInit_ex failed");
  }
}

}  // namespace

AesContext::AesContext(AesUse use)
    : impl_(new Impl), lanes_(use == AesUse::Datagrams ? new LaneKeys : nullptr) {}

AesContext::~AesContext() { dropLanes(); }

int AesContext::setKeyEnc(const uint8_t* key, unsigned bits) {
  int result = impl_->setKey(key, bits);
  dropLanes();
  if (result == 0) {
    keyLanes(key, bits);
  }
  return result;
}

int AesContext::setKeyDec(const uint8_t* key, unsigned bits) {
  dropLanes();
  int result = impl_->setKey(key, bits);
  if (result == 0) {
    keyDecryptLanes(key, bits);
  }
  return result;
}

void AesContext::encryptBlock(const uint8_t in[16], uint8_t out[16]) const {
  evpUpdate(impl_->keyed(impl_->ecbEnc, impl_->ecbEncKeyed, Mode::Ecb, true), out, in, 16);
}

void AesContext::decryptBlock(const uint8_t in[16], uint8_t out[16]) const {
  if (lanes_ && lanes_->decryptReady) {
    uint8_t zero[16] = {0};
    aesLanesDecryptCbc(lanes_->decrypt, zero, in, out, 1);
    return;
  }
  evpUpdate(impl_->keyed(impl_->ecbDec, impl_->ecbDecKeyed, Mode::Ecb, false), out, in, 16);
}

void AesContext::encryptCbc(size_t length, uint8_t iv[16], const uint8_t* in, uint8_t* out) const {
  if (length == 0 || length % 16 != 0) {
    return;
  }
  EVP_CIPHER_CTX* ctx = impl_->keyed(impl_->cbcEnc, impl_->cbcEncKeyed, Mode::Cbc, true);
  setIv(ctx, iv, true);
  evpUpdate(ctx, out, in, length);
  std::memcpy(iv, out + length - 16, 16);
}

void AesContext::decryptCbc(size_t length, uint8_t iv[16], const uint8_t* in, uint8_t* out) const {
  if (length == 0 || length % 16 != 0) {
    return;
  }
  if (lanes_ && lanes_->decryptReady) {
    aesLanesDecryptCbc(lanes_->decrypt, iv, in, out, length / 16);
    return;
  }
  EVP_CIPHER_CTX* ctx = impl_->keyed(impl_->cbcDec, impl_->cbcDecKeyed, Mode::Cbc, false);
  setIv(ctx, iv, false);
  // The next IV is the last cipher block, which an in-place call overwrites.
  uint8_t nextIv[16];
  std::memcpy(nextIv, in + length - 16, 16);
  evpUpdate(ctx, out, in, length);
  std::memcpy(iv, nextIv, 16);
}

constexpr size_t kShortCtr = 64;

// The EVP context keeps a counter of its own; here the caller's state is the only state. Each
// call finishes the current stream block, starts EVP at the caller's counter for the whole blocks
// in one pass, and leaves the key stream of a final partial block in streamBlock with its offset,
// exactly as a block-at-a-time CTR would.
void AesContext::cryptCtr(size_t length, size_t* offset, uint8_t counter[16], uint8_t streamBlock[16],
                          const uint8_t* in, uint8_t* out) const {
  if (length == 0 || *offset > 15) {
    return;
  }
  size_t n = *offset;
  size_t i = 0;
  while (n != 0 && i < length) {
    out[i] = in[i] ^ streamBlock[n];
    ++i;
    n = (n + 1) & 15;
  }
  size_t rest = length - i;
  if (rest == 0) {
    *offset = n;
    return;
  }
  if (rest <= kShortCtr) {
    // Short pieces (handshakes, small reads): the counter blocks through ECB in one call, which
    // needs no IV set-up.
    uint8_t stream[kShortCtr];
    size_t blocks = (rest + 15) / 16;
    for (size_t b = 0; b < blocks; ++b) {
      std::memcpy(stream + 16 * b, counter, 16);
      addToCounter(counter, 1);
    }
    evpUpdate(impl_->keyed(impl_->ecbEnc, impl_->ecbEncKeyed, Mode::Ecb, true), stream, stream, blocks * 16);
    for (size_t k = 0; k < rest; ++k) {
      out[i + k] = in[i + k] ^ stream[k];
    }
    std::memcpy(streamBlock, stream + 16 * (blocks - 1), 16);
    *offset = rest & 15;
    return;
  }
  EVP_CIPHER_CTX* ctx = impl_->keyed(impl_->ctr, impl_->ctrKeyed, Mode::Ctr, true);
  setIv(ctx, counter, true);
  // Every block but the last goes through EVP in one pass; the last one's key stream lands in
  // streamBlock (the cipher over zeros continues the counter), as block-at-a-time CTR leaves it.
  size_t bulk = (rest - 1) & ~size_t{15};
  if (bulk > 0) {
    evpUpdate(ctx, out + i, in + i, bulk);
    i += bulk;
  }
  static const uint8_t kZeros[16] = {0};
  evpUpdate(ctx, streamBlock, kZeros, 16);
  addToCounter(counter, bulk / 16 + 1);
  size_t last = length - i;  // 1 to 16
  for (size_t k = 0; k < last; ++k) {
    out[i + k] = in[i + k] ^ streamBlock[k];
  }
  *offset = last & 15;
}

// ---------------------------------------------------------------------------------------------
// SecureRandom

struct SecureRandom::Impl {
  bool created = false;
};

SecureRandom::SecureRandom() : impl_(new Impl) {}

SecureRandom::~SecureRandom() = default;

int SecureRandom::create() {
  // The library seeds its generators from the operating system on first use; RAND_status
  // reports whether that succeeded.
  impl_->created = !crypto_backend::randomFailing() && RAND_status() == 1;
  if (!impl_->created) {
    clearOpenSslErrors();
    return kErrRandom;
  }
  return 0;
}

int SecureRandom::fill(uint8_t* buffer, size_t length) {
  if (!impl_->created) {
    // A generator that was never created hands out nothing: its bytes would not be random.
    return kErrRandom;
  }
  if (length > kSecureRandomMaxDraw) {
    return kErrRandomTooBig;
  }
  if (length == 0 && !crypto_backend::randomFailing()) {
    return 0;
  }
  if (crypto_backend::randomFailing() || RAND_bytes(buffer, static_cast<int>(length)) != 1) {
    clearOpenSslErrors();
    return kErrRandom;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// RSA

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Decimal, or hexadecimal after "0x". Reading stops at the first character that is not a digit
// of the radix; a text with no digit at all reads as zero.
BnPtr readNumber(const char* text) {
  BIGNUM* x = BN_new();
  if (x == nullptr) {
    logAbort("BN_new failed");
  }
  if (text != nullptr) {
    BIGNUM* parsed = x;
    if (text[0] == '0' && text[1] == 'x') {
      if (BN_hex2bn(&parsed, text + 2) == 0) BN_zero(x);
    } else {
      if (BN_dec2bn(&parsed, text) == 0) BN_zero(x);
    }
  }
  clearOpenSslErrors();
  return BnPtr(x);
}

// The configuration RSAES-OAEP needs on a key context: SHA-1 as the hash and in MGF1, no label.
bool setOaep(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) == 1;
}

}  // namespace

int rsaEncryptOaep(const char* modulusText, const char* exponentText, const std::vector<uint8_t>& input,
                   uint8_t* output) {
  SecureRandom random;
  int rc = random.create();
  if (rc != 0) {
    return rc;
  }
  BnPtr n = readNumber(modulusText);
  BnPtr e = readNumber(exponentText);
  // A public key needs a positive odd modulus and a positive exponent.
  if (BN_is_zero(n.get()) || !BN_is_odd(n.get()) || BN_is_zero(e.get())) {
    logAbort("mbedtls_rsa_complete failed");
  }

  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  if (build == nullptr || OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      (params = OSSL_PARAM_BLD_to_param(build)) == nullptr) {
    logAbort("mbedtls_rsa_import failed");
  }
  OSSL_PARAM_BLD_free(build);
  PkeyCtxPtr fromData(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!fromData || EVP_PKEY_fromdata_init(fromData.get()) != 1 ||
      EVP_PKEY_fromdata(fromData.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    OSSL_PARAM_free(params);
    logAbort("mbedtls_rsa_import failed");
  }
  OSSL_PARAM_free(params);
  PkeyPtr key(raw);

  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  size_t written = modulus;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || !setOaep(ctx.get()) ||
      EVP_PKEY_encrypt(ctx.get(), output, &written, input.data(), input.size()) != 1 || written != modulus) {
    clearOpenSslErrors();
    return kErrRsa;
  }
  return 0;
}

struct RsaPrivateKey::Impl {
  PkeyPtr key;
};

RsaPrivateKey::RsaPrivateKey() : impl_(new Impl) {}

RsaPrivateKey::~RsaPrivateKey() = default;

namespace {

// Keys are unencrypted: a key that asks for a pass phrase gets none instead of a prompt.
int noPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

bool RsaPrivateKey::loadPemText(const std::string& pem) {
  impl_->key.reset();
  // The text ends at its first zero byte, as a C string would.
  std::string buffer(pem.c_str());
  BIO* bio = BIO_new_mem_buf(buffer.data(), static_cast<int>(buffer.size()));
  if (bio == nullptr) {
    logError(rootLogger, "RsaPrivateKey: out of memory");
    return false;
  }
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, nullptr);
  BIO_free(bio);
  if (raw == nullptr) {
    unsigned long err = ERR_peek_last_error();
    clearOpenSslErrors();
    logError(rootLogger, "RsaPrivateKey: key does not parse: %s",
             err != 0 ? ERR_reason_error_string(err) != nullptr ? ERR_reason_error_string(err) : "unknown"
                      : "no key");
    return false;
  }
  PkeyPtr key(raw);
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    logError(rootLogger, "RsaPrivateKey: not an RSA key");
    return false;
  }
  impl_->key = std::move(key);
  return true;
}

bool RsaPrivateKey::loaded() const { return impl_->key != nullptr; }

size_t RsaPrivateKey::modulusLength() const {
  if (!impl_->key) {
    return 0;
  }
  return static_cast<size_t>(EVP_PKEY_get_size(impl_->key.get()));
}

int RsaPrivateKey::decryptOaep(const uint8_t* in, size_t length, std::vector<uint8_t>& out) {
  out.clear();
  if (!impl_->key) {
    return kErrBadInput;
  }
  size_t modulus = modulusLength();
  if (in == nullptr || length != modulus) {
    return kErrBadInput;
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
  std::vector<uint8_t> plain(modulus);
  size_t plainLength = plain.size();
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || !setOaep(ctx.get()) ||
      EVP_PKEY_decrypt(ctx.get(), plain.data(), &plainLength, in, length) != 1) {
    clearOpenSslErrors();
    return kErrRsa;
  }
  plain.resize(plainLength);
  out.swap(plain);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Encoders

namespace crypto_backend {

std::string base64Encode(const uint8_t* bytes, size_t length) {
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  // Pieces that are a multiple of 3 bytes join seamlessly.
  constexpr size_t kStep = 3 * 1024;
  unsigned char buffer[4 * 1024 + 1];
  while (length > 0) {
    size_t step = length < kStep ? length : kStep;
    int written = EVP_EncodeBlock(buffer, bytes, static_cast<int>(step));
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(written));
    bytes += step;
    length -= step;
  }
  return out;
}

bool base64Decode(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  if (text.empty()) {
    return true;
  }
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    return false;
  }
  // EVP_DecodeBlock writes three bytes for every four characters, padding included.
  out.assign(text.size() / 4 * 3, 0);
  int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (written < 0 || static_cast<size_t>(written) != out.size()) {
    out.clear();
    return false;
  }
  size_t pad = text[text.size() - 1] == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
  out.resize(out.size() - pad);
  return true;
}

}  // namespace crypto_backend
