// One direction of the AES-128-CTR body stream of a proxy connection. The state runs on across
// every read (or every write) of the connection and is never reset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/crypto.h"

struct CtrStream {
  size_t offset = 0;                 // position inside streamBlock, 0 to 15
  uint8_t counter[16] = {0};         // 128-bit big-endian counter block
  uint8_t streamBlock[16] = {0};     // current key-stream block
  const AesContext* cipher = nullptr;  // not owned; the session's encryption context

  CtrStream() = default;
  CtrStream(const AesContext* aes, const uint8_t nonce[16]) { start(aes, nonce); }

  // A new stream: offset 0, counter = the connection's 16-byte nonce.
  void start(const AesContext* aes, const uint8_t nonce[16]);

  // Encrypts or decrypts (the same operation) n bytes; in and out may be the same buffer.
  // Does nothing without a cipher.
  void apply(const uint8_t* in, uint8_t* out, size_t n);
  void apply(uint8_t* data, size_t n) { apply(data, data, n); }
};
