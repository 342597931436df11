// The Internet checksums of IPv4 packets, computed by the tests themselves in the plainest way
// (a 16-bit one's-complement sum, word by word), independently of support/packet_view and
// hostnet/tun_offload. Lengths come from the IPv4 header, clipped to the bytes present.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace checksums {

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void set16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// One's-complement sum of big-endian 16-bit words (an odd last byte padded with zero), added to
// sum and folded to 16 bits; not complemented.
inline uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += get16(p + i);
  if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}
// The checksum field value for a sum: folded and complemented.
inline uint16_t finish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

inline size_t ipHeaderLength(const std::vector<uint8_t>& packet) { return (packet[0] & 0x0F) * 4u; }
inline size_t totalLength(const std::vector<uint8_t>& packet) {
  return std::min<size_t>(get16(packet.data() + 2), packet.size());
}
// Where the transport checksum field is: TCP or UDP.
inline size_t transportField(const std::vector<uint8_t>& packet) {
  return ipHeaderLength(packet) + (packet[9] == 6 ? 16 : 6);
}

// The pseudo-header sum (addresses, protocol, the given transport length), folded, not complemented.
inline uint32_t pseudoSum(const std::vector<uint8_t>& packet, size_t transportLength) {
  uint8_t pseudo[12];
  memcpy(pseudo, packet.data() + 12, 8);
  pseudo[8] = 0;
  pseudo[9] = packet[9];
  set16(pseudo + 10, static_cast<uint32_t>(transportLength));
  return sum16(pseudo, 12);
}

// The IPv4 header checksum, with the field counted as zero.
inline uint16_t ipChecksum(const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> header(packet.begin(), packet.begin() + static_cast<long>(ipHeaderLength(packet)));
  header[10] = header[11] = 0;
  return finish(sum16(header.data(), header.size()));
}

// The TCP or UDP checksum over the pseudo-header and the segment, with the field counted as zero.
// A UDP checksum that comes out 0 is sent as 0xFFFF (0 means "none"); TCP sends it as it is.
inline uint16_t transportChecksum(const std::vector<uint8_t>& packet) {
  size_t ihl = ipHeaderLength(packet);
  std::vector<uint8_t> segment(packet.begin() + static_cast<long>(ihl),
                               packet.begin() + static_cast<long>(totalLength(packet)));
  size_t field = transportField(packet) - ihl;
  segment[field] = segment[field + 1] = 0;
  uint16_t value = finish(sum16(segment.data(), segment.size(), pseudoSum(packet, segment.size())));
  return value == 0 && packet[9] == 17 ? 0xFFFF : value;
}

// True when both checksums stored in the packet verify.
inline bool checksumsHold(const std::vector<uint8_t>& packet) {
  size_t ihl = ipHeaderLength(packet);
  size_t total = totalLength(packet);
  return sum16(packet.data(), ihl) == 0xFFFF &&
         sum16(packet.data() + ihl, total - ihl, pseudoSum(packet, total - ihl)) == 0xFFFF;
}

// Stores both checksums in full.
inline void fillChecksums(std::vector<uint8_t>& packet) {
  set16(packet.data() + 10, ipChecksum(packet));
  set16(packet.data() + transportField(packet), transportChecksum(packet));
}

}  // namespace checksums
