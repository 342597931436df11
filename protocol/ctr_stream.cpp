/*
 * Hands a connection's bytes to AES-CTR while offset, counter and streamBlock carry over between
 * calls, so start must precede the first apply.
 */
#include "protocol/ctr_stream.h"

#include <cstring>

void CtrStream::start(const AesContext* aes, const uint8_t nonce[16]) {
  cipher = aes;
  offset = 0;
  std::memcpy(counter, nonce, sizeof(counter));
  std::memset(streamBlock, 0, sizeof(streamBlock));
}

void CtrStream::apply(const uint8_t* in, uint8_t* out, size_t n) {
  if (cipher == nullptr || n == 0) {
    return;
  }
  cipher->cryptCtr(n, &offset, counter, streamBlock, in, out);
}
