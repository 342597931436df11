// The library-independent half of the crypto module: the strict base64 checks around the
// backend's decoder, CRC-32 from zlib, and reading a key file.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>

#include "protocol/crypto.h"
#include "protocol/crypto_backend.h"
#include "support/logger.h"

namespace {

std::atomic<bool> randomFailure{false};

bool isBase64Letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// A length that is a multiple of 4, only alphabet letters, and "=" only as the last one or two
// characters. The decoders of both libraries are more lenient (white space, line breaks).
bool strictBase64(const std::string& text) {
  if (text.size() % 4 != 0) {
    return false;
  }
  size_t pad = 0;
  if (!text.empty() && text[text.size() - 1] == '=') {
    pad = text[text.size() - 2] == '=' ? 2 : 1;
  }
  for (size_t i = 0; i + pad < text.size(); ++i) {
    if (!isBase64Letter(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string base64Encode(const std::vector<uint8_t>& bytes) {
  return crypto_backend::base64Encode(bytes.data(), bytes.size());
}

std::string base64Encode(const std::string& bytes) {
  return crypto_backend::base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool base64Decode(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  if (!strictBase64(text)) {
    return false;
  }
  std::vector<uint8_t> result;
  if (!crypto_backend::base64Decode(text, result)) {
    return false;
  }
  out.swap(result);
  return true;
}

uint32_t computeCrc32(const uint8_t* bytes, size_t length) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (length > 0) {
    uInt piece = static_cast<uInt>(std::min<size_t>(length, UINT_MAX));
    crc = crc32(crc, bytes, piece);
    bytes += piece;
    length -= piece;
  }
  return static_cast<uint32_t>(crc);
}

SecureRandomOutage::SecureRandomOutage() { randomFailure.store(true); }
SecureRandomOutage::~SecureRandomOutage() { randomFailure.store(false); }

bool crypto_backend::randomFailing() { return randomFailure.load(std::memory_order_relaxed); }

// Reading the file is the same for every backend; parsing is the backend's.
bool RsaPrivateKey::loadPem(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    logError(rootLogger, "RsaPrivateKey: cannot open %s", path.c_str());
    return false;
  }
  std::string text;
  char chunk[4096];
  size_t got;
  // A PEM private key is a few kilobytes; anything far larger is not one.
  while ((got = std::fread(chunk, 1, sizeof(chunk), f)) > 0 && text.size() < (1u << 20)) {
    text.append(chunk, got);
  }
  std::fclose(f);
  return loadPemText(text);
}

// ---------------------------------------------------------------------------------------------
// AesContext: chains side by side

void AesContext::keyLanes(const uint8_t* key, unsigned bits) {
  if (lanes_) {
    lanes_->encryptReady = aesLanesExpandKey(key, bits, lanes_->encrypt);
  }
}

void AesContext::keyDecryptLanes(const uint8_t* key, unsigned bits) {
  if (lanes_) {
    lanes_->decryptReady = aesLanesExpandDecryptKey(key, bits, lanes_->decrypt);
  }
}

void AesContext::dropLanes() {
  if (!lanes_) {
    return;
  }
  volatile uint8_t* bytes = reinterpret_cast<volatile uint8_t*>(lanes_.get());
  for (size_t i = 0; i < sizeof(LaneKeys); ++i) {
    bytes[i] = 0;
  }
  lanes_->encryptReady = false;
  lanes_->decryptReady = false;
}

void AesContext::encryptCbcEach(CbcJob* jobs, size_t count) const {
  if (lanes_ && lanes_->encryptReady) {
    aesLanesEncryptCbc(lanes_->encrypt, jobs, count);
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    if (jobs[i].length >= 16 && jobs[i].length % 16 == 0) {
      uint8_t iv[16] = {0};
      encryptCbc(jobs[i].length, iv, jobs[i].data, jobs[i].data);
    }
  }
}
