// The crypto module's codecs on arbitrary bytes, against whichever backend the build links:
// base64Decode against a plain reference decoder (same verdict, same bytes, and the re-encoding
// decodes back), AES-CTR split at fuzzer-chosen points against one block at a time from the raw
// block cipher, and the CBC round trip in place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/crypto.h"

namespace {

int letterValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard base64: length a multiple of 4, "=" only as the last one or two characters.
bool referenceDecode(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int j = 0; j < 4; ++j) {
      int d = 0;
      if (j < 4 - pad) {
        d = letterValue(static_cast<unsigned char>(text[i + j]));
        if (d < 0) return false;
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

void incrementCounter(uint8_t counter[16]) {
  for (int i = 15; i >= 0; --i) {
    if (++counter[i] != 0) break;
  }
}

struct Keys {
  AesContext enc;
  AesContext dec;
  Keys() {
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0xA0 + 3 * i);
    enc.setKeyEnc(key, 128);
    dec.setKeyDec(key, 128);
  }
};

void checkBase64(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> got = {0x55};
  std::vector<uint8_t> want;
  bool ok = base64Decode(text, got);
  bool wantOk = referenceDecode(text, want);
  if (ok != wantOk) abort();
  if (!ok) {
    if (!got.empty()) abort();
    return;
  }
  if (got != want) abort();
  std::string again = base64Encode(got);
  if (again.size() != text.size()) abort();
  std::vector<uint8_t> back;
  if (!base64Decode(again, back) || back != got) abort();
}

void checkCtr(const Keys& keys, const uint8_t* data, size_t size) {
  if (size < 19) return;
  uint8_t nonce[16];
  std::memcpy(nonce, data, 16);
  size_t a = data[16];
  size_t b = a + data[17] * 16 + data[18];
  const uint8_t* body = data + 19;
  size_t n = size - 19;
  if (a > n) a = n;
  if (b > n) b = n;

  // Reference: one block of key stream at a time from the raw block cipher.
  std::vector<uint8_t> want(body, body + n);
  uint8_t counter[16];
  std::memcpy(counter, nonce, 16);
  for (size_t i = 0; i < n; i += 16) {
    uint8_t stream[16];
    keys.enc.encryptBlock(counter, stream);
    incrementCounter(counter);
    for (size_t k = 0; k < 16 && i + k < n; ++k) want[i + k] ^= stream[k];
  }

  std::vector<uint8_t> got(body, body + n);
  uint8_t c[16];
  std::memcpy(c, nonce, 16);
  uint8_t stream[16] = {0};
  size_t offset = 0;
  keys.enc.cryptCtr(a, &offset, c, stream, got.data(), got.data());
  keys.enc.cryptCtr(b - a, &offset, c, stream, got.data() + a, got.data() + a);
  keys.enc.cryptCtr(n - b, &offset, c, stream, got.data() + b, got.data() + b);
  if (got != want) abort();
  if (offset != n % 16 || std::memcmp(c, counter, 16) != 0) abort();

  // CBC over the whole blocks, in place, both ways.
  size_t whole = n & ~size_t{15};
  std::vector<uint8_t> cbc(body, body + whole);
  uint8_t iv[16];
  std::memcpy(iv, nonce, 16);
  keys.enc.encryptCbc(whole, iv, cbc.data(), cbc.data());
  if (whole > 0 && std::memcmp(iv, cbc.data() + whole - 16, 16) != 0) abort();
  std::memcpy(iv, nonce, 16);
  keys.dec.decryptCbc(whole, iv, cbc.data(), cbc.data());
  // Without a whole block cbc is empty and its data() may be null.
  if (cbc != std::vector<uint8_t>(body, body + whole)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Keys* keys = new Keys();
  checkBase64(data, size);
  checkCtr(*keys, data, size);
  return 0;
}
