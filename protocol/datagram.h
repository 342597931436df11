// UDP datagram framing of the tunnel: a scrambled header (seed, junk element, session element,
// terminator), the data-plane payload cipher, the 16-byte command header, and the "OPV2"
// opening datagram that carries the RSA-wrapped session key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/crypto.h"
#include "protocol/message_map.h"
#include "protocol/mt19937.h"
#include "support/byte_span.h"

// The one-byte addend of the header scrambling. A constant of the deployment shared with the
// server: every scrambled header byte has it added, and the receiver subtracts it again.
constexpr uint8_t kHeaderScrambleAddend = 0x4E;

// Header element types.
constexpr uint8_t kElementTerminator = 0x00;
constexpr uint8_t kElementSession = 0x10;

// Command header: 15 zero bytes (the marker), then the command code.
constexpr uint8_t CommandCode_NetPkt = 0;
constexpr uint8_t CommandCode_Ctrl = 1;
constexpr size_t kCommandMarkerSize = 15;
constexpr size_t kCommandHeaderSize = 16;

// Padding target of the opening message: 800 minus what precedes it and the key block.
constexpr int kObscurePacketBudget = 800;

// Writes header + encrypted payload into out (emptied first; its capacity is kept, so a reused
// buffer allocates nothing once it has grown). Draws 3 + J values from generator.
// A session identifier longer than 65535 bytes is cut to 65535 so the header stays well-formed.
void buildDatagram(const uint8_t* payload, size_t length, Mt19937& generator, const std::string& sessionId,
                   const AesContext& encryptContext, std::vector<uint8_t>& out);
// The same datagram appended behind what out already holds (a batch of datagrams in one buffer).
void appendDatagram(const uint8_t* payload, size_t length, Mt19937& generator, const std::string& sessionId,
                    const AesContext& encryptContext, std::vector<uint8_t>& out);

// The same datagram with its payload still plain, for a batch that is encrypted together
// (encryptPayloads) before it is sent: the bytes are those of appendDatagram once the span
// returned is encrypted. The span is where the payload sits, counted from the datagram's first
// byte; its length is 0 when the payload travels plain (shorter than 16 bytes).
struct PlainPayload {
  size_t offset;
  size_t length;
};
PlainPayload appendPlainDatagram(const uint8_t* payload, size_t length, Mt19937& generator,
                                 const std::string& sessionId, std::vector<uint8_t>& out);

// Unscrambles the header in place and returns the offset at which the payload begins; nothing
// when the datagram is to be dropped (shorter than 2 bytes, no terminator, or an element of
// length 0, which never ends). Note that the last rule also drops a datagram built with an
// empty session identifier: a sender that wants to be heard always names a session.
std::optional<size_t> parseDatagramHeader(uint8_t* datagram, size_t length);

// Same walk, also returning the value of the session element (type 0x10) when one is present
// (empty otherwise). The server uses it to find the session a datagram belongs to.
std::optional<size_t> parseDatagramHeader(uint8_t* datagram, size_t length, std::string* sessionId);

// The data-plane cipher (CBC with a zero IV over whole blocks, the tail as one overlapping
// block, then a backward XOR chain). Nothing happens below 16 bytes. plain and cipher may be
// the same buffer. encryptContext carries the encryption key schedule, decryptContext the
// decryption key schedule of the same key.
void encryptPayload(const uint8_t* plain, uint8_t* cipher, size_t length, const AesContext& encryptContext);
void decryptPayload(uint8_t* buffer, size_t length, const AesContext& decryptContext);
// encryptPayload in place over many payloads at once, their chains worked side by side where
// the processor can.
void encryptPayloads(ByteSpan* payloads, size_t count, const AesContext& encryptContext);
// encryptPayloads with the context as an untyped key, as a send queue's sealer calls it.
void sealPayloads(const void* encryptContext, ByteSpan* payloads, size_t count);

// What a decrypted payload holds.
enum class PayloadKind {
  Raw,      // an IP packet as it stands (shorter than 16 bytes or no command marker)
  NetPkt,   // command 0: an IP packet after the 16-byte command header
  Ctrl,     // command 1: a message text after the 16-byte command header
  Ignored,  // any other command code
};
PayloadKind classifyPayload(const uint8_t* payload, size_t length);

// 15 zero bytes, the code, then body.
std::vector<uint8_t> buildCommandPayload(uint8_t code, const std::string& body);

// Appends one opening datagram to out. key and mask must be kCipherKeySize bytes each,
// otherwise the process ends (a programming error). The message is padded against
// 800 - (out size before the message element) - (key block size) with generator.
void buffer_obscure_packet(Mt19937& generator, std::vector<uint8_t>& out, const std::vector<uint8_t>& key,
                           const std::vector<uint8_t>& mask, const std::vector<uint8_t>& keyBlock,
                           const AesContext& encryptContext, const MessageMap& message);
