/*
 * Frames and encrypts the tunnel's UDP datagrams and takes them apart again. When sending,
 * writeHeader lays down the scrambled header and leaves room behind it, which appendDatagram fills
 * at once with ciphertext and appendPlainDatagram with plain bytes for encryptPayloads to work on
 * later. When receiving, parseDatagramHeader finds where the payload begins, decryptPayload
 * restores it in place and classifyPayload tells what it holds. buffer_obscure_packet builds the
 * opening datagram separately, with a layout of its own.
 */
#include "protocol/datagram.h"

#include <cstring>

#include "protocol/payload_chain.h"
#include "support/logger.h"

namespace {

// The largest value the two-byte length field of a header element can hold.
constexpr size_t kMaxElementLength = 0xFFFF;

void putBe16(uint8_t* p, size_t value) {
  p[0] = static_cast<uint8_t>((value >> 8) & 0xFF);
  p[1] = static_cast<uint8_t>(value & 0xFF);
}

void appendBe16(std::vector<uint8_t>& out, size_t value) {
  out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<uint8_t>(value & 0xFF));
}

}  // namespace

void buildDatagram(const uint8_t* payload, size_t length, Mt19937& generator, const std::string& sessionId,
                   const AesContext& encryptContext, std::vector<uint8_t>& out) {
  out.clear();
  appendDatagram(payload, length, generator, sessionId, encryptContext, out);
}

namespace {

// Resizes out for the datagram behind what it holds, writes the scrambled header and returns its
// length; the payload's room follows it. Draws 3 + J values from generator.
size_t writeHeader(size_t length, Mt19937& generator, const std::string& sessionId, std::vector<uint8_t>& out) {
  // An offset and not a pointer, because the resize below may move the storage.
  size_t start = out.size();

  // Longer payloads get less junk. Length 0 gives m = 92 and 8 to 99 junk bytes, 700 gives m = 46
  // and 8 to 53, and 1400 gives u = 92 and the floor m = 8. Without the floor, 92 - u would reach
  // zero there and the modulus below would divide by it.
  size_t u = length * 92 / 1400;
  uint32_t m = u <= 84 ? static_cast<uint32_t>(92 - u) : 8u;
  size_t junkLength = 8 + generator.next() % m;
  uint8_t seed = static_cast<uint8_t>(1 + generator.next() % 255);
  // The set high bit keeps the junk type apart from kElementTerminator and kElementSession, so the
  // parser skips the element by its length.
  uint8_t junkType = static_cast<uint8_t>((generator.next() & 0xFF) | 0x80);

  size_t sessionLength = sessionId.size() > kMaxElementLength ? kMaxElementLength : sessionId.size();
  // Seed, junk type and length, junk, session type and length, session, terminator: 8 junk bytes
  // and a 10-byte session make 1 + 3 + 8 + 3 + 10 + 1 = 26.
  size_t headerLength = 1 + 3 + junkLength + 3 + sessionLength + 1;
  out.resize(start + headerLength + length);
  uint8_t* h = out.data() + start;

  size_t p = 0;
  h[p++] = seed;
  h[p++] = junkType;
  putBe16(h + p, junkLength);
  p += 2;
  for (size_t i = 0; i < junkLength; ++i) {
    h[p++] = static_cast<uint8_t>(generator.next() & 0xFF);
  }
  h[p++] = kElementSession;
  putBe16(h + p, sessionLength);
  p += 2;
  if (sessionLength > 0) {
    std::memcpy(h + p, sessionId.data(), sessionLength);
    p += sessionLength;
  }
  h[p++] = kElementTerminator;

  // Runs upwards because each byte is mixed with its predecessor's scrambled value; the seed
  // itself stays as it is. Seed 0x01 followed by type 0x80 gives (0x01 ^ 0x80) + 0x4E = 0xCF.
  for (size_t i = 1; i < headerLength; ++i) {
    h[i] = static_cast<uint8_t>((h[i - 1] ^ h[i]) + kHeaderScrambleAddend);
  }
  return headerLength;
}

}  // namespace

// payload must not point into out, whose storage can move when writeHeader resizes it.
void appendDatagram(const uint8_t* payload, size_t length, Mt19937& generator, const std::string& sessionId,
                    const AesContext& encryptContext, std::vector<uint8_t>& out) {
  size_t start = out.size();
  size_t headerLength = writeHeader(length, generator, sessionId, out);
  if (length > 0) {
    uint8_t* body = out.data() + start + headerLength;
    if (length < 16) {
      // Too short for the cipher: it travels as it stands.
      std::memcpy(body, payload, length);
    } else {
      encryptPayload(payload, body, length, encryptContext);
    }
  }
}

PlainPayload appendPlainDatagram(const uint8_t* payload, size_t length, Mt19937& generator,
                                 const std::string& sessionId, std::vector<uint8_t>& out) {
  size_t start = out.size();
  size_t headerLength = writeHeader(length, generator, sessionId, out);
  if (length > 0) {
    std::memcpy(out.data() + start + headerLength, payload, length);
  }
  // An offset stays valid when later appends move out's storage. Length 0 makes encryptPayloads
  // pass over a short payload, matching what appendDatagram does with it.
  return PlainPayload{headerLength, length < 16 ? 0 : length};
}

std::optional<size_t> parseDatagramHeader(uint8_t* datagram, size_t length) {
  return parseDatagramHeader(datagram, length, nullptr);
}

// Walks the elements with a small state machine, unscrambling one byte per step. Bytes behind the
// terminator are untouched, but a failed walk has already altered the bytes it passed, so the same
// buffer can't be parsed a second time.
std::optional<size_t> parseDatagramHeader(uint8_t* datagram, size_t length, std::string* sessionId) {
  if (sessionId != nullptr) {
    sessionId->clear();
  }
  if (datagram == nullptr || length < 2) {
    return std::nullopt;
  }
  enum { ExpectType, ReadLengthHigh, ReadLengthLow, SkipValue } state = ExpectType;
  uint8_t type = 0;
  size_t valueLength = 0;
  size_t valueStart = 0;
  size_t remaining = 0;
  uint8_t previous = datagram[0];
  for (size_t i = 1; i < length; ++i) {
    uint8_t scrambled = datagram[i];
    // Subtracts first, then XORs, the reverse of writeHeader: 0xCF - 0x4E = 0x81, and 0x81 ^ 0x01
    // = 0x80. The predecessor must be its scrambled value, which previous keeps because the buffer
    // already holds the plain one.
    uint8_t plain = static_cast<uint8_t>(static_cast<uint8_t>(scrambled - kHeaderScrambleAddend) ^ previous);
    datagram[i] = plain;
    previous = scrambled;
    switch (state) {
      case ExpectType:
        if (plain == kElementTerminator) {
          return i + 1;
        }
        type = plain;
        state = ReadLengthHigh;
        break;
      case ReadLengthHigh:
        valueLength = static_cast<size_t>(plain) << 8;
        state = ReadLengthLow;
        break;
      case ReadLengthLow:
        valueLength |= plain;
        if (valueLength == 0) {
          // A zero-length element is never finished: the datagram is dropped.
          return std::nullopt;
        }
        valueStart = i + 1;
        remaining = valueLength;
        state = SkipValue;
        break;
      case SkipValue:
        if (--remaining == 0) {
          if (type == kElementSession && sessionId != nullptr) {
            // The value is plain by now. A later session element replaces an earlier one, and the
            // string stays set even if the walk then fails, so the return value has to be checked
            // first.
            sessionId->assign(reinterpret_cast<const char*>(datagram + valueStart), valueLength);
          }
          state = ExpectType;
        }
        break;
    }
  }
  return std::nullopt;
}

// For n = 20, CBC covers bytes 0 to 15, then one block over bytes 4 to 19 encrypts the 4-byte tail
// together with 12 bytes of ciphertext. The length therefore stays the same without padding.
void encryptPayload(const uint8_t* plain, uint8_t* cipher, size_t n, const AesContext& e) {
  if (n < 16 || plain == nullptr || cipher == nullptr) {
    return;
  }
  // The full blocks are CBC with a zero IV, in one call.
  size_t blocks = n / 16;
  uint8_t iv[16] = {0};
  e.encryptCbc(blocks * 16, iv, plain, cipher);
  uint8_t block[16];
  size_t r = n % 16;
  if (r != 0) {
    // The CBC call wrote only whole blocks, so with separate buffers the tail has to be brought
    // over before the overlapping block reads it.
    if (plain != cipher) {
      std::memcpy(cipher + n - r, plain + n - r, r);
    }
    std::memcpy(block, cipher + n - 16, 16);
    e.encryptBlock(block, cipher + n - 16);
  }
  xorChainBackward(cipher, n);
}

void encryptPayloads(ByteSpan* payloads, size_t count, const AesContext& e) {
  constexpr size_t kChunk = 64;
  // Bounds the job list on the stack: 130 payloads are handled as 64, 64 and 2.
  CbcJob jobs[kChunk];
  for (size_t first = 0; first < count; first += kChunk) {
    size_t n = count - first < kChunk ? count - first : kChunk;
    ByteSpan* chunk = payloads + first;
    // The whole blocks of every payload, then every tail as one more block over the end (a
    // one-block chain with a zero IV is that block encrypted on its own), then the XOR chains.
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      if (chunk[i].length >= 16 && chunk[i].data != nullptr) {
        jobs[k++] = CbcJob{chunk[i].data, chunk[i].length / 16 * 16};
      }
    }
    e.encryptCbcEach(jobs, k);
    k = 0;
    for (size_t i = 0; i < n; ++i) {
      if (chunk[i].length >= 16 && chunk[i].data != nullptr && chunk[i].length % 16 != 0) {
        jobs[k++] = CbcJob{chunk[i].data + chunk[i].length - 16, 16};
      }
    }
    // Needs a call of its own after the first: each tail block rereads 1 to 15 bytes of ciphertext
    // that the first call produced.
    e.encryptCbcEach(jobs, k);
    for (size_t i = 0; i < n; ++i) {
      if (chunk[i].length >= 16 && chunk[i].data != nullptr) {
        xorChainBackward(chunk[i].data, chunk[i].length);
      }
    }
  }
}

void sealPayloads(const void* encryptContext, ByteSpan* payloads, size_t count) {
  // The cast is unchecked, so the pointer must be that of an AesContext holding the encryption key
  // schedule.
  encryptPayloads(payloads, count, *static_cast<const AesContext*>(encryptContext));
}

void decryptPayload(uint8_t* buffer, size_t n, const AesContext& d) {
  if (n < 16 || buffer == nullptr) {
    return;
  }
  // Undoes encryptPayload's steps in reverse. For n = 20, after the chain, decrypting bytes 4 to
  // 19 yields the plain tail and gives back the ciphertext of bytes 4 to 15, which the CBC pass
  // over bytes 0 to 15 needs.
  xorChainForward(buffer, n);
  uint8_t block[16];
  size_t r = n % 16;
  if (r != 0) {
    std::memcpy(block, buffer + n - 16, 16);
    d.decryptBlock(block, buffer + n - 16);
  }
  size_t blocks = n / 16;
  uint8_t iv[16] = {0};
  d.decryptCbc(blocks * 16, iv, buffer, buffer);
}

PayloadKind classifyPayload(const uint8_t* payload, size_t length) {
  if (payload == nullptr || length < kCommandHeaderSize) {
    return PayloadKind::Raw;
  }
  // An IP packet starts with its version number, 4 or 6, so its first byte is not zero and it
  // leaves as Raw on the first round.
  for (size_t i = 0; i < kCommandMarkerSize; ++i) {
    if (payload[i] != 0) {
      return PayloadKind::Raw;
    }
  }
  switch (payload[kCommandMarkerSize]) {
    case CommandCode_NetPkt: return PayloadKind::NetPkt;
    case CommandCode_Ctrl: return PayloadKind::Ctrl;
    default: return PayloadKind::Ignored;
  }
}

std::vector<uint8_t> buildCommandPayload(uint8_t code, const std::string& body) {
  // The zero fill supplies the marker, so only the code and the body are written afterwards.
  std::vector<uint8_t> payload(kCommandHeaderSize + body.size(), 0);
  payload[kCommandMarkerSize] = code;
  if (!body.empty()) {
    std::memcpy(payload.data() + kCommandHeaderSize, body.data(), body.size());
  }
  return payload;
}

void buffer_obscure_packet(Mt19937& generator, std::vector<uint8_t>& out, const std::vector<uint8_t>& key,
                           const std::vector<uint8_t>& mask, const std::vector<uint8_t>& keyBlock,
                           const AesContext& encryptContext, const MessageMap& message) {
  if (key.size() != kCipherKeySize || mask.size() != kCipherKeySize) {
    logAbort("buffer_obscure_packet key size must be Tq_CipherKeySize");
  }
  size_t b = out.size();
  // XORing this block with the mask appended after it gives the key back.
  for (size_t i = 0; i < kCipherKeySize; ++i) {
    out.push_back(static_cast<uint8_t>(key[i] ^ mask[i]));
  }
  out.insert(out.end(), mask.begin(), mask.end());
  // Covers the masked key alone, not the mask; b skips whatever out held before.
  uint32_t crc = computeCrc32(out.data() + b, kCipherKeySize);
  out.push_back(static_cast<uint8_t>(crc >> 24));
  out.push_back(static_cast<uint8_t>(crc >> 16));
  out.push_back(static_cast<uint8_t>(crc >> 8));
  out.push_back(static_cast<uint8_t>(crc));
  // The part encrypted under key starts here. What precedes it stays outside, since the receiver
  // needs it to recover that key.
  size_t c = out.size();

  static const uint8_t kMagic[4] = {'O', 'P', 'V', '2'};
  out.insert(out.end(), kMagic, kMagic + 4);
  out.push_back(0x01);
  appendBe16(out, keyBlock.size());
  out.insert(out.end(), keyBlock.begin(), keyBlock.end());

  int target = kObscurePacketBudget - static_cast<int>(out.size()) - static_cast<int>(keyBlock.size());
  std::string text = encodeMessageMap(message, generator, target);
  std::vector<uint8_t> sealed(text.begin(), text.end());
  {
    // The message gets its own CTR layer under encryptContext, starting at counter zero, before
    // its length and bytes are appended.
    uint8_t counter[16] = {0};
    uint8_t stream[16] = {0};
    size_t offset = 0;
    encryptContext.cryptCtr(sealed.size(), &offset, counter, stream, sealed.data(), sealed.data());
  }
  out.push_back(0x02);
  appendBe16(out, sealed.size());
  out.insert(out.end(), sealed.begin(), sealed.end());
  out.push_back(kElementTerminator);

  // The second layer, under key, runs from the magic to the terminator, so the message is
  // encrypted twice and the receiver removes this layer first.
  AesContext obscure;
  obscure.setKeyEnc(key.data(), 128);
  uint8_t counter[16] = {0};
  uint8_t stream[16] = {0};
  size_t offset = 0;
  obscure.cryptCtr(out.size() - c, &offset, counter, stream, out.data() + c, out.data() + c);
}
