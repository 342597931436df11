// Datagram receive path on arbitrary bytes: header walk (client and server forms), payload
// decryption and classification, control body decoding, and the server's opening-datagram
// reader (its element walk; the key block never unwraps without a private key loaded).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/datagram.h"
#include "protocol/server_codec.h"

namespace {
struct Keys {
  AesContext enc;
  AesContext dec;
  RsaPrivateKey unloaded;
  Keys() {
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0x30 + i);
    enc.setKeyEnc(key, 128);
    dec.setKeyDec(key, 128);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Keys* keys = new Keys();
  std::vector<uint8_t> copy(data, data + size);

  OpenedObscurePacket opened;
  if (openObscurePacket(copy.data(), copy.size(), keys->unloaded, opened) == ObscureResult::Ok) {
    abort();  // impossible without a private key
  }

  std::optional<size_t> offset = parseDatagramHeader(copy.data(), copy.size());
  std::vector<uint8_t> second(data, data + size);
  std::string sessionId;
  size_t serverOffset = 0;
  bool serverOk = readClientDatagramHeader(second.data(), second.size(), sessionId, serverOffset);
  if (offset.has_value() != serverOk || (serverOk && *offset != serverOffset) || (offset && *offset > size)) {
    abort();
  }
  if (offset) {
    OpenedPayload payload = openPayload(copy.data() + *offset, size - *offset, keys->dec);
    if (payload.kind == PayloadKind::Ctrl) {
      decodeControlBody(payload.body, payload.bodyLength);
    }
  }

  // Encrypt/decrypt round trip of the input as a payload.
  std::vector<uint8_t> plain(data, data + size);
  std::vector<uint8_t> cipher(size);
  encryptPayload(plain.data(), cipher.data(), size, keys->enc);
  if (size >= 16) {
    decryptPayload(cipher.data(), size, keys->dec);
    if (cipher != plain) {
      abort();
    }
  }
  return 0;
}
