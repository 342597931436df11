// The server's side of the wire protocol, for the peer (test and demo equipment): opening the
// "OPV2" datagram, reading the client's datagrams, building the server's datagrams, and the
// server half of the proxy upgrade handshake. Everything here is pure apart from the libevent
// buffer wrappers; nothing here ever ends the process on outside input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/crypto.h"
#include "protocol/datagram.h"
#include "protocol/message_map.h"
#include "protocol/mt19937.h"

struct evbuffer;

// ----- Session keys ---------------------------------------------------------------------------

// The session key with both schedules, as the client holds it: encryptContext for block
// encryption and every CTR stream, decryptContext for block decryption.
struct ServerSessionKeys {
  uint8_t sessionKey[kCipherKeySize] = {0};
  AesContext encryptContext{AesUse::Datagrams};
  AesContext decryptContext{AesUse::Datagrams};
  // Returns false unless key holds exactly kCipherKeySize bytes.
  bool setKey(const std::vector<uint8_t>& key);
};

// Recovers the session key from a key block ("OAEP" + RSA-OAEP ciphertext of one modulus
// length). False when the block is malformed, does not decrypt, or does not hold 16 bytes.
bool unwrapKeyBlock(const uint8_t* block, size_t length, RsaPrivateKey& privateKey, std::vector<uint8_t>& sessionKey);

// ----- UDP: opening datagram ------------------------------------------------------------------

enum class ObscureResult {
  NotObscure,  // CRC or "OPV2" marker do not match: treat it as a regular datagram
  Bad,         // an opening datagram, but its elements or key block are unusable
  Ok,
};

struct OpenedObscurePacket {
  std::vector<uint8_t> sessionKey;  // 16 bytes
  std::vector<uint8_t> keyBlock;    // as sent: "OAEP" and the ciphertext
  std::string text;                 // the opening message text (padding included)
  MessageMap message;               // decoded text, e.g. {"c": "obs", "pv": "2", "_": ...}
};

// Undoes buffer_obscure_packet: unmasks the throw-away key, checks the CRC and the "OPV2"
// marker, walks the elements (0x01 key block, 0x02 message, 0x00 terminator), unwraps the
// session key and decrypts the message under it. The datagram is not modified.
ObscureResult openObscurePacket(const uint8_t* datagram, size_t length, RsaPrivateKey& privateKey,
                                OpenedObscurePacket& out);

// ----- UDP: regular datagrams -----------------------------------------------------------------

// Step 1 for a datagram from a client: unscramble the header in place, take the session
// identifier from its session element and the payload offset. False: drop the datagram.
bool readClientDatagramHeader(uint8_t* datagram, size_t length, std::string& sessionId, size_t& payloadOffset);

// Step 2, once the session is known: decrypt the payload in place and say what it holds.
// body/bodyLength point at the packet (Raw, NetPkt) or the message text (Ctrl) inside payload.
struct OpenedPayload {
  PayloadKind kind = PayloadKind::Raw;
  const uint8_t* body = nullptr;
  size_t bodyLength = 0;
};
OpenedPayload openPayload(uint8_t* payload, size_t length, const AesContext& decryptContext);

// The text of a Ctrl body as the client reads it: up to its first zero byte, then decoded.
MessageMap decodeControlBody(const uint8_t* body, size_t length);

// Datagrams towards a client (same framing as the client's). The control message is encoded
// with padding against targetSize (-1: 1360) from generator; sessionId goes into the header.
void buildControlDatagram(const MessageMap& message, Mt19937& generator, const std::string& sessionId,
                          const AesContext& encryptContext, std::vector<uint8_t>& out, int targetSize = -1);
// An IP packet, raw or (asCommand) behind a CommandCode_NetPkt header.
void buildPacketDatagram(const uint8_t* packet, size_t length, bool asCommand, Mt19937& generator,
                         const std::string& sessionId, const AesContext& encryptContext, std::vector<uint8_t>& out);

// ----- TCP: proxy upgrade handshake -----------------------------------------------------------

enum : int {
  ProxyRequestBad = 0,         // not a request: close the connection
  ProxyRequestIncomplete = 1,  // wait for more bytes; nothing consumed
  ProxyRequestComplete = 2,    // parsed and consumed; body bytes follow in the input
};

struct ProxyServerRequest {
  uint8_t handshakeKey[kCipherKeySize] = {0};
  std::string s;        // session identifier (relayed connections); empty on authentication
  std::string n;        // nonce, 32 lower-case hex digits
  std::string k;        // base64 of the key block or of the session identifier (authentication)
  int bodyLength = -1;  // "l=" value, -1 when absent
  uint8_t nonce[16] = {0};  // n decoded: the starting counter of both body streams
  MessageMap fields;    // every line of the text, padding "_" included
};

// Parses the request at the front of the bytes. A request whose decrypted bytes 16 and 17 are
// not zero, whose nonce is not 32 hex digits or whose "l=" is not a number from 0 to 65535 is
// Bad. consumed is set to the request length when Complete.
int parseProxyRequest(const uint8_t* data, size_t length, ProxyServerRequest& out, size_t* consumed);
// The same on a libevent input buffer; removes the request when Complete.
int fetchProxyRequest(evbuffer* input, ProxyServerRequest& out);

// The response: 00 00, text length, the text (a padded message map), all under AES-CTR with
// the handshake key and a zero counter. Accept with {"code": "200"}; refuse with "ft", "fm".
std::vector<uint8_t> buildProxyResponse(const uint8_t handshakeKey[kCipherKeySize], const MessageMap& response,
                                        Mt19937& generator, int targetSize = 256);
void writeProxyResponse(evbuffer* output, const uint8_t handshakeKey[kCipherKeySize], const MessageMap& response,
                        Mt19937& generator, int targetSize = 256);

// What the k of an authentication request names.
enum class ProxyKeyKind {
  Bad,        // not base64
  KeyBlock,   // a 132-byte key block: keyBlock filled
  SessionId,  // anything else: sessionId filled with the decoded bytes
};
ProxyKeyKind classifyProxyKey(const std::string& k, std::vector<uint8_t>& keyBlock, std::string& sessionId);
