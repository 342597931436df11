/*
 * Carries UDP datagrams over a byte stream: outgoing payloads get a fixed header, the front of the
 * incoming stream is judged without consuming it, and a complete frame is rebuilt as a raw IPv4
 * packet.
 */
#include "proxy/udp_frame.h"

#include <cstring>

#include "support/packet_view.h"

void buildUdpFrameHeader(uint8_t header[kUdpFrameHeaderSize], uint32_t address, uint16_t port, uint16_t length) {
  header[0] = 0x05;
  header[1] = 0x81;
  header[2] = 0x00;
  header[3] = 0x01;
  // Both are already in network order, so their bytes are copied unswapped; only the length needs
  // converting.
  std::memcpy(header + 4, &address, 4);
  std::memcpy(header + 8, &port, 2);
  writeBe16(header + 10, length);
}

UdpFrameCheck checkUdpFrame(const uint8_t* bytes, size_t available, size_t* payloadLength) {
  if (available < kUdpFrameHeaderSize) {
    return UdpFrameCheck::Incomplete;
  }
  if (bytes[0] != 0x05 || bytes[1] != 0x81 || bytes[3] != 0x01) {
    return UdpFrameCheck::Invalid;
  }
  size_t n = readBe16(bytes + 10);
  // A length field of 100 needs 112 bytes here.
  if (available < n + kUdpFrameHeaderSize) {
    return UdpFrameCheck::Incomplete;
  }
  if (n > kUdpMaxPayload) {
    return UdpFrameCheck::Overflow;
  }
  *payloadLength = n;
  return UdpFrameCheck::Complete;
}

std::vector<uint8_t> buildUdpDevicePacket(const uint8_t header[kUdpFrameHeaderSize], const uint8_t* payload,
                                          size_t payloadLength, uint32_t dstAddress, uint16_t dstPort) {
  // 28 is 20 bytes of IPv4 header plus 8 of UDP header. The zero fill leaves both checksum fields
  // at zero while the sums are computed.
  std::vector<uint8_t> packet(payloadLength + 28, 0);
  uint8_t* p = packet.data();
  p[0] = 0x45;
  writeBe16(p + 2, static_cast<uint16_t>(payloadLength + 28));
  p[8] = 64;
  p[9] = 17;
  std::memcpy(p + 12, header + 4, 4);
  std::memcpy(p + 16, &dstAddress, 4);
  std::memcpy(p + 20, header + 8, 2);
  std::memcpy(p + 22, &dstPort, 2);
  writeBe16(p + 24, static_cast<uint16_t>(payloadLength + 8));
  if (payloadLength > 0) {
    std::memcpy(p + 28, payload, payloadLength);
  }
  // Checksums come last because they cover fields written above.
  PacketView view = parsePacket(p, packet.size(), 0);
  uint16_t ipSum = ipHeaderChecksum(view);
  std::memcpy(p + 10, &ipSum, 2);
  uint16_t udpSum = transportChecksum(view);
  std::memcpy(p + 26, &udpSum, 2);
  return packet;
}
