/*
 * Converts between wire bytes and the server's view of them, for UDP datagrams and for the TCP
 * proxy handshake. An opening datagram yields the session key that ServerSessionKeys expands into
 * its two schedules. For later datagrams readClientDatagramHeader runs first, because openPayload
 * needs the decrypt context of the session named in the header. On TCP, fetchProxyRequest peeks at
 * the input until a request is whole, parseProxyRequest decodes it, and the handshakeKey it
 * extracts encrypts the reply. Nothing is remembered between calls; state lives in the arguments.
 */
#include "protocol/server_codec.h"

#include <event2/buffer.h>

#include <cstring>

#include "protocol/proxy_request_header.h"

namespace {

constexpr size_t kObscurePrefix = 36;  // masked key, mask, CRC
const uint8_t kKeyBlockMagic[4] = {'O', 'A', 'E', 'P'};

// CTR mode XORs data with a keystream, so this one call both encrypts and decrypts, and cipher
// needs the encryption schedule in either case. Counter and offset are local: each call restarts
// at the first keystream byte, so data must begin where the encrypted stream begins.
void ctrFromZero(const AesContext& cipher, uint8_t* data, size_t length) {
  uint8_t counter[16] = {0};
  uint8_t stream[16] = {0};
  size_t offset = 0;
  cipher.cryptCtr(length, &offset, counter, stream, data, data);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits of either case are accepted. A bad digit late in the text leaves the earlier bytes of out
// already written, so out counts only when the result is true.
bool decodeNonce(const std::string& hex, uint8_t out[16]) {
  if (hex.size() != 32) {
    return false;
  }
  for (size_t i = 0; i < 16; ++i) {
    int hi = hexDigit(hex[2 * i]);
    int lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    // For the pair "4f", hi is 4 and lo is 15, giving 4 * 16 + 15 = 79.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool parseBodyLength(const std::string& text, int& value) {
  // Five digits keep v at 99999 or less, so the sum below cannot overflow. "65535" passes, "65536"
  // fails the range check, and "000080" is refused here for its length.
  if (text.empty() || text.size() > 5) {
    return false;
  }
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + (c - '0');
  }
  if (v > 0xFFFF) {
    return false;
  }
  value = v;
  return true;
}

}  // namespace

bool ServerSessionKeys::setKey(const std::vector<uint8_t>& key) {
  // A key of the wrong size leaves the previous key and both schedules as they were.
  if (key.size() != kCipherKeySize) {
    return false;
  }
  std::memcpy(sessionKey, key.data(), kCipherKeySize);
  return encryptContext.setKeyEnc(sessionKey, 128) == 0 && decryptContext.setKeyDec(sessionKey, 128) == 0;
}

bool unwrapKeyBlock(const uint8_t* block, size_t length, RsaPrivateKey& privateKey, std::vector<uint8_t>& sessionKey) {
  sessionKey.clear();
  size_t modulus = privateKey.modulusLength();
  // The order matters: the exact length is established before memcmp reads the magic. With a
  // 1024-bit key the block must be 4 + 128 = 132 bytes.
  if (block == nullptr || modulus == 0 || length != sizeof(kKeyBlockMagic) + modulus ||
      std::memcmp(block, kKeyBlockMagic, sizeof(kKeyBlockMagic)) != 0) {
    return false;
  }
  std::vector<uint8_t> plain;
  if (privateKey.decryptOaep(block + sizeof(kKeyBlockMagic), modulus, plain) != 0 ||
      plain.size() != kCipherKeySize) {
    return false;
  }
  sessionKey.swap(plain);
  return true;
}

ObscureResult openObscurePacket(const uint8_t* datagram, size_t length, RsaPrivateKey& privateKey,
                                OpenedObscurePacket& out) {
  out = OpenedObscurePacket();
  // At least 36 + 4 = 40 bytes, which covers the CRC read at offsets 32 to 35 and the marker
  // comparison after decryption.
  if (datagram == nullptr || length < kObscurePrefix + 4) {
    return ObscureResult::NotObscure;
  }
  // The CRC covers the key bytes as sent, still masked, so an ordinary datagram is normally turned
  // away before any AES or RSA work.
  uint32_t crc = computeCrc32(datagram, kCipherKeySize);
  uint32_t sent = static_cast<uint32_t>(datagram[32]) << 24 | static_cast<uint32_t>(datagram[33]) << 16 |
                  static_cast<uint32_t>(datagram[34]) << 8 | datagram[35];
  if (crc != sent) {
    return ObscureResult::NotObscure;
  }
  uint8_t key[kCipherKeySize];
  for (size_t i = 0; i < kCipherKeySize; ++i) {
    // XOR with the mask undoes the masking: a sent byte 0xAA with mask byte 0x0F gives 0xA5.
    key[i] = datagram[i] ^ datagram[kCipherKeySize + i];
  }
  AesContext obscure;
  obscure.setKeyEnc(key, 128);
  // Decryption works on a copy, because after NotObscure the caller still has to read the
  // untouched datagram as a regular one. The element pointers set below point into this vector, so
  // it must not be resized.
  std::vector<uint8_t> body(datagram + kObscurePrefix, datagram + length);
  ctrFromZero(obscure, body.data(), body.size());
  if (std::memcmp(body.data(), "OPV2", 4) != 0) {
    return ObscureResult::NotObscure;
  }

  // Elements: type, 2-byte length, value; until the terminator.
  const uint8_t* keyBlock = nullptr;
  size_t keyBlockLength = 0;
  const uint8_t* sealed = nullptr;
  size_t sealedLength = 0;
  size_t p = 4;
  bool terminated = false;
  while (p < body.size()) {
    uint8_t type = body[p++];
    // The terminator is a lone type byte without a length; whatever follows it is ignored.
    if (type == kElementTerminator) {
      terminated = true;
      break;
    }
    // p never exceeds body.size() here, so the subtraction cannot wrap, and comparing the
    // remainder avoids computing an end position past the buffer.
    if (body.size() - p < 2) {
      return ObscureResult::Bad;
    }
    // High byte first: 0x00 0x84 is 132, the size of a key block for a 1024-bit key.
    size_t n = static_cast<size_t>(body[p]) << 8 | body[p + 1];
    p += 2;
    if (body.size() - p < n) {
      return ObscureResult::Bad;
    }
    // Other types are skipped by their length, and when a type repeats, the last one wins.
    if (type == 0x01) {
      keyBlock = body.data() + p;
      keyBlockLength = n;
    } else if (type == 0x02) {
      sealed = body.data() + p;
      sealedLength = n;
    }
    p += n;
  }
  if (!terminated || keyBlock == nullptr || sealed == nullptr) {
    return ObscureResult::Bad;
  }
  std::vector<uint8_t> sessionKey;
  if (!unwrapKeyBlock(keyBlock, keyBlockLength, privateKey, sessionKey)) {
    return ObscureResult::Bad;
  }
  AesContext session;
  session.setKeyEnc(sessionKey.data(), 128);
  std::vector<uint8_t> text(sealed, sealed + sealedLength);
  ctrFromZero(session, text.data(), text.size());

  // out is filled only after the last check, so on any failure it stays in the reset state set at
  // the top.
  out.sessionKey = sessionKey;
  out.keyBlock.assign(keyBlock, keyBlock + keyBlockLength);
  out.text.assign(text.begin(), text.end());
  out.message = decodeMessageMap(out.text);
  return ObscureResult::Ok;
}

bool readClientDatagramHeader(uint8_t* datagram, size_t length, std::string& sessionId, size_t& payloadOffset) {
  std::optional<size_t> offset = parseDatagramHeader(datagram, length, &sessionId);
  if (!offset) {
    return false;
  }
  payloadOffset = *offset;
  return true;
}

OpenedPayload openPayload(uint8_t* payload, size_t length, const AesContext& decryptContext) {
  OpenedPayload result;
  // Decryption overwrites payload, so this must run once per datagram, and body stays valid only
  // as long as the caller's buffer.
  decryptPayload(payload, length, decryptContext);
  result.kind = classifyPayload(payload, length);
  if (result.kind == PayloadKind::Raw) {
    result.body = payload;
    result.bodyLength = length;
  } else {
    result.body = payload + kCommandHeaderSize;
    result.bodyLength = length - kCommandHeaderSize;
  }
  return result;
}

MessageMap decodeControlBody(const uint8_t* body, size_t length) {
  if (body == nullptr || length == 0) {
    return MessageMap();
  }
  // For the bytes "ab", 0, "cd" the text is "ab"; without a zero byte the whole body is text.
  const void* zero = std::memchr(body, 0, length);
  size_t textLength = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - body) : length;
  return decodeMessageMap(std::string(reinterpret_cast<const char*>(body), textLength));
}

void buildControlDatagram(const MessageMap& message, Mt19937& generator, const std::string& sessionId,
                          const AesContext& encryptContext, std::vector<uint8_t>& out, int targetSize) {
  std::vector<uint8_t> payload = buildCommandPayload(CommandCode_Ctrl, encodeMessageMap(message, generator, targetSize));
  buildDatagram(payload.data(), payload.size(), generator, sessionId, encryptContext, out);
}

void buildPacketDatagram(const uint8_t* packet, size_t length, bool asCommand, Mt19937& generator,
                         const std::string& sessionId, const AesContext& encryptContext, std::vector<uint8_t>& out) {
  if (!asCommand) {
    buildDatagram(packet, length, generator, sessionId, encryptContext, out);
    return;
  }
  // Zero filling supplies the marker bytes in front of the command code and whatever else of the
  // header is not set below.
  std::vector<uint8_t> payload(kCommandHeaderSize + length, 0);
  payload[kCommandMarkerSize] = CommandCode_NetPkt;
  if (length > 0) {
    std::memcpy(payload.data() + kCommandHeaderSize, packet, length);
  }
  buildDatagram(payload.data(), payload.size(), generator, sessionId, encryptContext, out);
}

int parseProxyRequest(const uint8_t* data, size_t length, ProxyServerRequest& out, size_t* consumed) {
  if (consumed != nullptr) {
    *consumed = 0;
  }
  if (data == nullptr || length < kProxyRequestPrefixSize) {
    return ProxyRequestIncomplete;
  }
  AesContext cipher;
  cipher.setKeyEnc(data, 128);
  uint8_t prefix[4];
  // Only a copy of the four bytes after the 16-byte clear key is decrypted, enough to check the
  // two zero bytes and learn the text length.
  std::memcpy(prefix, data + 16, sizeof(prefix));
  ctrFromZero(cipher, prefix, sizeof(prefix));
  if (prefix[0] != 0 || prefix[1] != 0) {
    return ProxyRequestBad;
  }
  size_t textLength = static_cast<size_t>(prefix[2]) << 8 | prefix[3];
  // Decrypted bytes 00 00 01 2C mean 300 bytes of text, added to the prefix that holds the key and
  // these four bytes.
  size_t total = kProxyRequestPrefixSize + textLength;
  if (length < total) {
    return ProxyRequestIncomplete;
  }
  // Starts again at byte 16 rather than at the text, since the keystream restarts with each call;
  // the text then begins at offset 4 of plain.
  std::vector<uint8_t> plain(data + 16, data + total);
  ctrFromZero(cipher, plain.data(), plain.size());

  ProxyServerRequest request;
  std::memcpy(request.handshakeKey, data, kCipherKeySize);
  request.fields = decodeMessageMap(std::string(reinterpret_cast<const char*>(plain.data()) + 4, textLength));
  // A missing field reads as empty, which is acceptable for s and k but makes decodeNonce fail for
  // n.
  auto field = [&request](const char* key) {
    auto it = request.fields.find(key);
    return it == request.fields.end() ? std::string() : it->second;
  };
  request.s = field("s");
  request.n = field("n");
  request.k = field("k");
  if (!decodeNonce(request.n, request.nonce)) {
    return ProxyRequestBad;
  }
  // Presence is tested separately: without "l" the length stays -1, while an empty "l" is Bad.
  if (request.fields.count("l") != 0 && !parseBodyLength(field("l"), request.bodyLength)) {
    return ProxyRequestBad;
  }
  out = request;
  if (consumed != nullptr) {
    *consumed = total;
  }
  return ProxyRequestComplete;
}

int fetchProxyRequest(evbuffer* input, ProxyServerRequest& out) {
  if (input == nullptr) {
    return ProxyRequestBad;
  }
  uint8_t prefix[kProxyRequestPrefixSize];
  // Copying leaves the bytes in the buffer, so an Incomplete result can simply be retried when
  // more arrive.
  ev_ssize_t copied = evbuffer_copyout(input, prefix, sizeof(prefix));
  if (copied < 0) {
    return ProxyRequestBad;
  }
  if (static_cast<size_t>(copied) < sizeof(prefix)) {
    return ProxyRequestIncomplete;
  }
  // The prefix alone tells the full length; only then is the whole request linearised.
  AesContext cipher;
  cipher.setKeyEnc(prefix, 128);
  ctrFromZero(cipher, prefix + 16, 4);
  if (prefix[16] != 0 || prefix[17] != 0) {
    return ProxyRequestBad;
  }
  size_t total = kProxyRequestPrefixSize + (static_cast<size_t>(prefix[18]) << 8 | prefix[19]);
  if (evbuffer_get_length(input) < total) {
    return ProxyRequestIncomplete;
  }
  std::vector<uint8_t> bytes(total);
  if (evbuffer_copyout(input, bytes.data(), total) != static_cast<ev_ssize_t>(total)) {
    return ProxyRequestBad;
  }
  size_t consumed = 0;
  int result = parseProxyRequest(bytes.data(), bytes.size(), out, &consumed);
  // Only the request itself is removed; body bytes behind it stay in input for the next reader,
  // and a Bad request is not drained.
  if (result == ProxyRequestComplete) {
    evbuffer_drain(input, consumed);
  }
  return result;
}

std::vector<uint8_t> buildProxyResponse(const uint8_t handshakeKey[kCipherKeySize], const MessageMap& response,
                                        Mt19937& generator, int targetSize) {
  std::string text = encodeMessageMap(response, generator, targetSize);
  if (text.size() > 0xFFFF) {
    text.resize(0xFFFF);  // the length field has 16 bits; the service's answers are far shorter
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(kProxyResponsePrefixSize + text.size());
  bytes.push_back(0);
  bytes.push_back(0);
  bytes.push_back(static_cast<uint8_t>(text.size() >> 8));
  bytes.push_back(static_cast<uint8_t>(text.size() & 0xFF));
  bytes.insert(bytes.end(), text.begin(), text.end());
  AesContext cipher;
  cipher.setKeyEnc(handshakeKey, 128);
  ctrFromZero(cipher, bytes.data(), bytes.size());
  return bytes;
}

void writeProxyResponse(evbuffer* output, const uint8_t handshakeKey[kCipherKeySize], const MessageMap& response,
                        Mt19937& generator, int targetSize) {
  std::vector<uint8_t> bytes = buildProxyResponse(handshakeKey, response, generator, targetSize);
  if (output != nullptr) {
    evbuffer_add(output, bytes.data(), bytes.size());
  }
}

ProxyKeyKind classifyProxyKey(const std::string& k, std::vector<uint8_t>& keyBlock, std::string& sessionId) {
  keyBlock.clear();
  sessionId.clear();
  std::vector<uint8_t> bytes;
  if (!base64Decode(k, bytes)) {
    return ProxyKeyKind::Bad;
  }
  // Only the magic is tested here; unwrapKeyBlock checks the exact length later. Four bytes of
  // magic with nothing behind them count as a session identifier.
  if (bytes.size() > sizeof(kKeyBlockMagic) && std::memcmp(bytes.data(), kKeyBlockMagic, sizeof(kKeyBlockMagic)) == 0) {
    keyBlock.swap(bytes);
    return ProxyKeyKind::KeyBlock;
  }
  sessionId.assign(bytes.begin(), bytes.end());
  return ProxyKeyKind::SessionId;
}
