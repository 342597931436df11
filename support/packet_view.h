// A bounds-checked view of an IPv4 packet's headers and payload, and the Internet checksums
// needed when the proxy transport rewrites or builds packets.
#pragma once

#include <cstddef>
#include <cstdint>

struct PacketView {
  uint8_t* ip = nullptr;
  uint8_t* tcp = nullptr;
  uint8_t* udp = nullptr;
  uint8_t* payload = nullptr;
  uint16_t payloadLength = 0;
};

// Fills view from the IPv4 packet at buffer + offset; every field stays empty when the
// packet is not usable (see the rules in the .cpp).
void parsePacket(PacketView& view, uint8_t* buffer, size_t length, size_t offset);
inline PacketView parsePacket(uint8_t* buffer, size_t length, size_t offset = 0) {
  PacketView view;
  parsePacket(view, buffer, length, offset);
  return view;
}

// RFC 1071 checksum of the IPv4 header with its checksum field counted as zero; in stored
// byte order, ready to be copied into bytes 10-11. The packet is left unchanged.
uint16_t ipHeaderChecksum(const PacketView& view);

// TCP (when view.tcp) or UDP (when view.udp) checksum with the pseudo-header, in stored
// byte order; 0 when the view has neither. The packet is left unchanged.
uint16_t transportChecksum(const PacketView& view);

// Incremental update of a stored checksum (RFC 1624, eqn. 3) after the bytes of a field
// changed from oldBytes to newBytes (length even, both at an even offset of the checksummed
// data, both in stored order). For a checksum that was right before the change the result
// equals a full recomputation, byte for byte; a checksum that was wrong stays wrong by the
// same amount.
uint16_t checksumAdjust(uint16_t storedChecksum, const uint8_t* oldBytes, const uint8_t* newBytes, size_t length);

// Reads and writes of big-endian fields.
inline uint16_t readBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void writeBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
