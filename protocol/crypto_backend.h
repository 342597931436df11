// The few entry points each crypto backend (crypto_openssl.cpp, crypto_mbedtls.cpp) provides to
// the library-free code in crypto_common.cpp. Not for use outside the crypto module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace crypto_backend {

// Standard base64 with "=" padding and no line breaks.
std::string base64Encode(const uint8_t* bytes, size_t length);
// Decodes text that has already passed the strict checks of base64Decode; out holds the
// decoded bytes (padding removed). False when the library refuses the text.
bool base64Decode(const std::string& text, std::vector<uint8_t>& out);

// True while a SecureRandomOutage lives.
bool randomFailing();

}  // namespace crypto_backend

// The largest draw SecureRandom::fill accepts, on every backend.
constexpr size_t kSecureRandomMaxDraw = 1024;

// Big-endian 128-bit counter block plus blocks, wrapping at 2^128 as the CTR mode does.
inline void addToCounter(uint8_t counter[16], uint64_t blocks) {
  unsigned carry = 0;
  for (int i = 15; i >= 0; --i) {
    unsigned sum = counter[i] + static_cast<unsigned>(blocks & 0xFF) + carry;
    counter[i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
    blocks >>= 8;
    if (blocks == 0 && carry == 0) {
      break;
    }
  }
}
