// Tun offloads: with a virtio-net header in front of every packet, the kernel may hand over a
// TCP/IPv4 super-packet of up to 64 KiB (segmentation left to us) or a packet whose transport
// checksum is only partly computed. These pure functions turn such a frame into the plain IPv4
// packets the kernel would have sent without offloads: same bytes, same lengths, IP
// identifiers, sequence numbers, flags and checksums.
#pragma once

#include <cstddef>
#include <cstdint>

// The virtio-net header (legacy layout, little-endian fields): 10 bytes.
constexpr size_t kVnetHeaderSize = 10;
constexpr uint8_t kVnetFlagNeedsCsum = 0x01;
constexpr uint8_t kVnetFlagDataValid = 0x02;
constexpr uint8_t kVnetGsoNone = 0;
constexpr uint8_t kVnetGsoTcpV4 = 1;
constexpr uint8_t kVnetGsoUdp = 3;
constexpr uint8_t kVnetGsoTcpV6 = 4;
constexpr uint8_t kVnetGsoEcn = 0x80;

struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gsoType = kVnetGsoNone;
  uint16_t headerLength = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
};

// False when fewer than kVnetHeaderSize bytes are given.
bool parseVnetHeader(const uint8_t* bytes, size_t length, VnetHeader& header);
void writeVnetHeader(const VnetHeader& header, uint8_t* out);

// Where one output packet lies in the output buffer.
struct TunSegment {
  size_t offset;
  size_t length;
};

enum class OffloadResult {
  Ok,
  TruncatedHeader,   // fewer bytes than a virtio-net header
  BadChecksumSpan,   // the partial checksum's start or field lies outside the packet
  NotTcpIpv4,        // a super-packet of another kind than TCP over IPv4
  BadGsoSize,        // a super-packet with a segment size of 0
  Malformed,         // IPv4/TCP headers or lengths that do not hold together
  BadIpChecksum,     // the super-packet's IPv4 header checksum is wrong
  TooManySegments,   // more segments than the caller has room for
  NoRoom,            // the output buffer is too small
};
const char* offloadResultText(OffloadResult result);

// Splits one frame (virtio-net header, then the packet) into plain IPv4 packets written one
// after another into out, described by segments. count receives their number. Nothing is read
// outside frame[0, frameLength) or written outside out[0, outSize).
OffloadResult tunSplitFrame(const uint8_t* frame, size_t frameLength, uint8_t* out, size_t outSize,
                            TunSegment* segments, size_t maxSegments, size_t& count);

// Completes a partly computed transport checksum in place (the flags ask for it); Ok and
// nothing changed otherwise.
OffloadResult tunCompleteChecksum(uint8_t* packet, size_t length, const VnetHeader& header);

// Room an output buffer needs for a frame of this length split into segments of at least
// minPayload bytes each (headers repeated per segment).
size_t tunSplitRoom(size_t frameLength, size_t minPayload);

// Internet checksum helpers (RFC 1071), exposed for tests of other packet code.
uint32_t checksumAdd(const uint8_t* data, size_t length, uint32_t sum);
uint16_t checksumFold(uint32_t sum);
