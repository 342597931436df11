// Packets for the tun offload tests, built and checked independently of hostnet/tun/tun_offload:
// the tests' own checksums (checksums.h) and a field-by-field segmentation as the kernel does it.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/checksums.h"

namespace offload_packets {

using checksums::checksumsHold;
using checksums::fillChecksums;
using checksums::get16;
using checksums::ipChecksum;
using checksums::set16;

inline void set32(uint8_t* p, uint32_t v) {
  set16(p, v >> 16);
  set16(p + 2, v & 0xFFFF);
}
inline uint32_t get32(const uint8_t* p) { return (static_cast<uint32_t>(get16(p)) << 16) | get16(p + 2); }

inline std::vector<uint8_t> ipv4(const char* source, const char* destination, uint8_t protocol, size_t transportLength,
                                 uint16_t id) {
  std::vector<uint8_t> packet(20 + transportLength, 0);
  packet[0] = 0x45;
  set16(packet.data() + 2, static_cast<uint32_t>(packet.size()));
  set16(packet.data() + 4, id);
  packet[6] = 0x40;  // DF
  packet[8] = 64;
  packet[9] = protocol;
  inet_pton(AF_INET, source, packet.data() + 12);
  inet_pton(AF_INET, destination, packet.data() + 16);
  return packet;
}

// TCP over IPv4 with a 12-byte option block (timestamps), payload bytes counting up from seed.
inline std::vector<uint8_t> tcpPacket(const char* source, const char* destination, uint32_t sequence, uint8_t flags,
                                      size_t payload, uint8_t seed = 1) {
  const size_t tcpLength = 32;
  std::vector<uint8_t> packet = ipv4(source, destination, 6, tcpLength + payload, 0x1234);
  uint8_t* tcp = packet.data() + 20;
  set16(tcp, 40000);
  set16(tcp + 2, 5201);
  set32(tcp + 4, sequence);
  set32(tcp + 8, 0xA0B0C0D0);
  tcp[12] = (tcpLength / 4) << 4;
  tcp[13] = flags;
  set16(tcp + 14, 502);
  tcp[20] = 1;
  tcp[21] = 1;
  tcp[22] = 8;
  tcp[23] = 10;
  set32(tcp + 24, 0x01020304);
  set32(tcp + 28, 0x05060708);
  for (size_t i = 0; i < payload; ++i) packet[20 + tcpLength + i] = static_cast<uint8_t>(seed + i * 7);
  fillChecksums(packet);
  return packet;
}

inline std::vector<uint8_t> udpPacket(const char* source, const char* destination, size_t payload) {
  std::vector<uint8_t> packet = ipv4(source, destination, 17, 8 + payload, 0x0777);
  uint8_t* udp = packet.data() + 20;
  set16(udp, 53000);
  set16(udp + 2, 53);
  set16(udp + 4, static_cast<uint32_t>(8 + payload));
  for (size_t i = 0; i < payload; ++i) udp[8 + i] = static_cast<uint8_t>(0xF0 - i);
  fillChecksums(packet);
  return packet;
}

// What the kernel sends for a TCP super-packet cut at mss: per segment the total length, the
// IP identifier counting up, the sequence number advanced, FIN and PSH only on the last, CWR
// only on the first, both checksums computed afresh.
inline std::vector<std::vector<uint8_t>> kernelSegments(const std::vector<uint8_t>& super, size_t mss) {
  size_t ihl = (super[0] & 0x0F) * 4u;
  size_t thl = (super[ihl + 12] >> 4) * 4u;
  size_t headers = ihl + thl;
  size_t payload = super.size() - headers;
  size_t count = payload == 0 ? 1 : (payload + mss - 1) / mss;
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < count; ++i) {
    size_t chunk = std::min(mss, payload - i * mss);
    std::vector<uint8_t> p(super.begin(), super.begin() + static_cast<long>(headers));
    p.insert(p.end(), super.begin() + static_cast<long>(headers + i * mss),
             super.begin() + static_cast<long>(headers + i * mss + chunk));
    set16(p.data() + 2, static_cast<uint32_t>(p.size()));
    set16(p.data() + 4, static_cast<uint16_t>(get16(super.data() + 4) + i));
    set32(p.data() + ihl + 4, get32(super.data() + ihl + 4) + static_cast<uint32_t>(i * mss));
    uint8_t& flags = p[ihl + 13];
    if (i + 1 < count) flags &= static_cast<uint8_t>(~0x09);  // FIN, PSH
    if (i > 0) flags &= static_cast<uint8_t>(~0x80);           // CWR
    fillChecksums(p);
    out.push_back(p);
  }
  return out;
}

// A frame as an offloading tun device hands it over: the 10-byte virtio-net header (little
// endian), then the packet.
inline std::vector<uint8_t> vnetFrame(const std::vector<uint8_t>& packet, uint8_t flags, uint8_t gsoType,
                                      uint16_t gsoSize, uint16_t csumStart = 0, uint16_t csumOffset = 0) {
  std::vector<uint8_t> frame(10, 0);
  frame[0] = flags;
  frame[1] = gsoType;
  size_t headers = packet.size() >= 20 ? (packet[0] & 0x0F) * 4u : 0;
  if (packet.size() >= headers + 13 && packet.size() > 9 && packet[9] == 6) headers += (packet[headers + 12] >> 4) * 4u;
  frame[2] = static_cast<uint8_t>(headers);
  frame[3] = static_cast<uint8_t>(headers >> 8);
  frame[4] = static_cast<uint8_t>(gsoSize);
  frame[5] = static_cast<uint8_t>(gsoSize >> 8);
  frame[6] = static_cast<uint8_t>(csumStart);
  frame[7] = static_cast<uint8_t>(csumStart >> 8);
  frame[8] = static_cast<uint8_t>(csumOffset);
  frame[9] = static_cast<uint8_t>(csumOffset >> 8);
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

// The super-packet as the kernel hands it with the checksum left partial: the IPv4 header
// checksum over the whole, the TCP field holding only the pseudo-header sum.
inline std::vector<uint8_t> partialTcp(std::vector<uint8_t> packet) {
  size_t ihl = checksums::ipHeaderLength(packet);
  set16(packet.data() + 10, ipChecksum(packet));
  set16(packet.data() + checksums::transportField(packet), checksums::pseudoSum(packet, packet.size() - ihl));
  return packet;
}

}  // namespace offload_packets
