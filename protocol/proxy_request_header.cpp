/*
 * Builds the client's upgrade request and reads the server's response. generateKey or setKey has
 * to come first, because both directions use handshakeCipher. fetch looks at the response in an
 * evbuffer, removes it once it is complete and leaves the decoding to fetchBytes. Decryption
 * restarts at counter zero on every attempt, so an incomplete response can simply be tried again
 * from its first byte when more has arrived.
 */
#include "protocol/proxy_request_header.h"

#include <event2/buffer.h>

#include <cstring>

#include "support/logger.h"

namespace {

// Works in place and serves both directions, as CTR encryption and decryption are the same
// operation. data must begin where the key stream begins, or the bytes come out wrong.
void ctrFromZero(const AesContext& cipher, uint8_t* data, size_t length) {
  uint8_t counter[16] = {0};
  uint8_t stream[16] = {0};
  size_t offset = 0;
  cipher.cryptCtr(length, &offset, counter, stream, data, data);
}

bool containsAccept(const std::string& text) { return text.find("code=200") != std::string::npos; }

}  // namespace

int ProxyRequestHeader::generateKey() {
  SecureRandom random;
  int rc = random.create();
  if (rc == 0) {
    rc = random.fill(handshakeKey, sizeof(handshakeKey));
  }
  if (rc != 0) {
    // Leaves no partly filled key behind; handshakeCipher is not rekeyed on this path.
    std::memset(handshakeKey, 0, sizeof(handshakeKey));
    return rc;
  }
  return handshakeCipher.setKeyEnc(handshakeKey, 128);
}

int ProxyRequestHeader::setKey(const uint8_t key[kCipherKeySize]) {
  std::memcpy(handshakeKey, key, sizeof(handshakeKey));
  return handshakeCipher.setKeyEnc(handshakeKey, 128);
}

std::vector<uint8_t> ProxyRequestHeader::buildRequest(const std::string& s, const std::string& k,
                                                        const std::string& n, int bodyLength,
                                                        Mt19937& padding) const {
  std::vector<uint8_t> buffer;
  buffer.reserve(512);
  buffer.insert(buffer.end(), handshakeKey, handshakeKey + sizeof(handshakeKey));
  // Two fixed zero bytes, then two that hold the place of the text length until it is known.
  buffer.insert(buffer.end(), 4, 0x00);
  auto append = [&buffer](const std::string& text) { buffer.insert(buffer.end(), text.begin(), text.end()); };
  append("s=");
  append(s);
  append("\n");
  append("n=");
  append(n);
  append("\n");
  append("k=");
  append(k);
  append("\n");
  if (bodyLength > 0) {
    append("l=");
    append(std::to_string(bodyLength));
    append("\n");
  }
  append("_=");
  uint32_t count = padding.next() % 200;
  for (uint32_t i = 0; i < count; ++i) {
    buffer.push_back(static_cast<uint8_t>('a' + padding.next() % 26));
  }
  // The length counts the padding too and must be stored before encryption. A text of 300 bytes is
  // stored as 0x01 0x2C.
  size_t textLength = buffer.size() - kProxyRequestPrefixSize;
  buffer[18] = static_cast<uint8_t>((textLength >> 8) & 0xFF);
  buffer[19] = static_cast<uint8_t>(textLength & 0xFF);
  // The first 16 bytes stay clear because the server needs the key to read the rest.
  ctrFromZero(handshakeCipher, buffer.data() + 16, buffer.size() - 16);
  return buffer;
}

void ProxyRequestHeader::write(int version, evbuffer* output, const std::string& s, const std::string& k,
                                 const std::string& n, int bodyLength) {
  (void)version;  // always 2: the framed form
  Mt19937 padding(millisecondSeed());
  std::vector<uint8_t> request = buildRequest(s, k, n, bodyLength, padding);
  if (output != nullptr) {
    evbuffer_add(output, request.data(), request.size());
  }
}

int ProxyRequestHeader::fetchBytes(const uint8_t* data, size_t length, MessageMap* response, size_t* consumed) {
  if (consumed != nullptr) {
    *consumed = 0;
  }
  if (data == nullptr || length < kProxyResponsePrefixSize) {
    return FetchIncomplete;
  }
  uint8_t prefix[kProxyResponsePrefixSize];
  // Decrypts a copy, so the caller's bytes stay encrypted for the next attempt.
  std::memcpy(prefix, data, sizeof(prefix));
  ctrFromZero(handshakeCipher, prefix, sizeof(prefix));
  if (prefix[0] != 0 || prefix[1] != 0) {
    return FetchBad;
  }
  // Prefix bytes 0x01 0x2C give 300, so the response takes 304 bytes.
  size_t textLength = static_cast<size_t>(prefix[2]) << 8 | prefix[3];
  size_t total = kProxyResponsePrefixSize + textLength;
  if (length < total) {
    return FetchIncomplete;
  }
  std::vector<uint8_t> plain(data, data + total);
  // Decrypts the prefix again along with the text, since the text's key stream starts at byte 4
  // and not at byte 0.
  ctrFromZero(handshakeCipher, plain.data(), plain.size());
  std::string text(reinterpret_cast<const char*>(plain.data()) + kProxyResponsePrefixSize, textLength);
  logTagged(rootLogger, LOG_D, "TqProxy", "TqProxyRequestHeader::fetch %s", text.c_str());
  int result = containsAccept(text) ? FetchAccepted : FetchRefused;
  if (response != nullptr) {
    *response = decodeMessageMap(text);
  }
  if (consumed != nullptr) {
    *consumed = total;
  }
  return result;
}

int ProxyRequestHeader::fetch(int version, evbuffer* input, MessageMap* response) {
  (void)version;
  if (input == nullptr) {
    return FetchBad;
  }
  uint8_t prefix[kProxyResponsePrefixSize];
  // Copies without removing, so input is unchanged if the response is incomplete or malformed.
  ev_ssize_t copied = evbuffer_copyout(input, prefix, sizeof(prefix));
  if (copied < 0) {
    return FetchBad;
  }
  if (static_cast<size_t>(copied) < sizeof(prefix)) {
    return FetchIncomplete;
  }
  ctrFromZero(handshakeCipher, prefix, sizeof(prefix));
  if (prefix[0] != 0 || prefix[1] != 0) {
    return FetchBad;
  }
  size_t textLength = static_cast<size_t>(prefix[2]) << 8 | prefix[3];
  size_t total = kProxyResponsePrefixSize + textLength;
  if (evbuffer_get_length(input) < total) {
    return FetchIncomplete;
  }
  // Takes exactly the response; bytes already received behind it stay in input for whoever reads
  // next.
  std::vector<uint8_t> bytes(total);
  int removed = evbuffer_remove(input, bytes.data(), total);
  if (removed < 0 || static_cast<size_t>(removed) != total) {
    return FetchBad;
  }
  size_t consumed = 0;
  // The bytes are still encrypted here, as only the local prefix was decrypted.
  return fetchBytes(bytes.data(), bytes.size(), response, &consumed);
}
