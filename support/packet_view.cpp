#include "support/packet_view.h"

#include <cstring>

namespace {

// Sum of 16-bit words as stored (native loads of big-endian data sum correctly in either
// byte order thanks to the end-around carry), an odd last byte padded with zero.
uint32_t sumWords(const uint8_t* data, size_t length, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < length; i += 2) {
    uint16_t w;
    std::memcpy(&w, data + i, 2);
    sum += w;
    if (sum & 0x80000000u) {
      sum = (sum & 0xffff) + (sum >> 16);
    }
  }
  if (i < length) {
    uint8_t last[2] = {data[i], 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    sum += w;
  }
  return sum;
}

uint16_t fold(uint32_t sum) {
  while (sum >> 16) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum & 0xffff);
}

}  // namespace

void parsePacket(PacketView& view, uint8_t* buffer, size_t length, size_t offset) {
  view = PacketView();
  if (buffer == nullptr || length < offset + 20) {
    return;
  }
  uint8_t* ip = buffer + offset;
  uint8_t protocol = ip[9];
  size_t headerLength = static_cast<size_t>(ip[0] & 0x0f) * 4;
  size_t transport = offset + headerLength;
  size_t end = offset + readBe16(ip + 2);
  // A header shorter than the minimum, or one reaching past the buffer, is not usable: the
  // header checksum reads all of it.
  if (headerLength < 20 || length < transport) {
    return;
  }
  view.ip = ip;
  if (protocol == 6 && length >= transport + 20) {
    view.tcp = buffer + transport;
    size_t tcpHeaderLength = static_cast<size_t>(view.tcp[12] >> 4) * 4;
    if (length >= end && end >= transport + tcpHeaderLength) {
      view.payload = view.tcp + tcpHeaderLength;
      view.payloadLength = static_cast<uint16_t>(end - (transport + tcpHeaderLength));
      return;
    }
    view = PacketView();
    return;
  }
  if (protocol == 1) {
    return;
  }
  if (protocol == 17 && length >= transport + 8) {
    view.udp = buffer + transport;
    size_t udpLength = readBe16(view.udp + 4);
    if (length >= end && end >= transport + udpLength && udpLength >= 8) {
      view.payload = view.udp + 8;
      view.payloadLength = static_cast<uint16_t>(udpLength - 8);
      return;
    }
    view = PacketView();
    return;
  }
  view = PacketView();
}

uint16_t ipHeaderChecksum(const PacketView& view) {
  if (view.ip == nullptr) {
    return 0xffff;
  }
  size_t headerLength = static_cast<size_t>(view.ip[0] & 0x0f) * 4;
  uint32_t sum = sumWords(view.ip, headerLength < 10 ? headerLength : 10, 0);
  if (headerLength > 12) {
    sum = sumWords(view.ip + 12, headerLength - 12, sum);
  }
  return fold(sum);
}

uint16_t transportChecksum(const PacketView& view) {
  if (view.ip == nullptr || (view.tcp == nullptr && view.udp == nullptr)) {
    return 0;
  }
  const uint8_t* segment = view.tcp != nullptr ? view.tcp : view.udp;
  size_t checksumOffset = view.tcp != nullptr ? 16 : 6;
  uint8_t protocol = view.tcp != nullptr ? 6 : 17;
  size_t headerLength = static_cast<size_t>(view.ip[0] & 0x0f) * 4;
  size_t total = readBe16(view.ip + 2);
  size_t segmentLength = total > headerLength ? total - headerLength : 0;

  uint8_t pseudo[12];
  std::memcpy(pseudo, view.ip + 12, 8);
  pseudo[8] = 0;
  pseudo[9] = protocol;
  writeBe16(pseudo + 10, static_cast<uint16_t>(segmentLength));
  uint32_t sum = sumWords(pseudo, 12, 0);
  // The segment without its checksum field: the part before it, then the part after it.
  size_t before = segmentLength < checksumOffset ? segmentLength : checksumOffset;
  sum = sumWords(segment, before, sum);
  if (segmentLength > checksumOffset + 2) {
    // checksumOffset is even, so word alignment is kept across the gap.
    sum = sumWords(segment + checksumOffset + 2, segmentLength - checksumOffset - 2, sum);
  }
  return fold(sum);
}

uint16_t checksumAdjust(uint16_t storedChecksum, const uint8_t* oldBytes, const uint8_t* newBytes, size_t length) {
  // ~HC + sum(~m) + sum(m'), folded with end-around carry and complemented. The stored
  // checksum of a nonzero sum is never 0xFFFF, so ~HC starts the sum nonzero, and a
  // one's-complement sum that starts nonzero never folds to +0: the result lands in the same
  // range (0x0000..0xFFFE) as a full computation, and both are the same residue.
  uint32_t sum = static_cast<uint16_t>(~storedChecksum);
  for (size_t i = 0; i + 1 < length; i += 2) {
    uint16_t before;
    uint16_t after;
    std::memcpy(&before, oldBytes + i, 2);
    std::memcpy(&after, newBytes + i, 2);
    sum += static_cast<uint16_t>(~before);
    sum += after;
  }
  return fold(sum);
}
