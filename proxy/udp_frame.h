// UDP frames carried inside a UDP flow's relay stream, and the IPv4/UDP packets built from
// them for the device. Pure; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t kUdpFrameHeaderSize = 12;
constexpr size_t kUdpMaxPayload = 65507;
// Bytes a UDP flow may hold queued towards the server; a datagram that would go beyond is dropped.
constexpr size_t kUdpQueueLimit = 256 * 1024;

// Frame header: 05 81 00 01, IPv4 address (4), port (2), payload length (2, big-endian).
// address and port in network order.
void buildUdpFrameHeader(uint8_t header[kUdpFrameHeaderSize], uint32_t address, uint16_t port, uint16_t length);

enum class UdpFrameCheck { Incomplete, Invalid, Overflow, Complete };

// Judges the front of a byte stream: Incomplete while fewer than 12 bytes, or fewer than
// 12 + N, are available; Invalid for a header not 05 81 .. 01; Overflow for N > 65507.
// On Complete, payloadLength holds N.
UdpFrameCheck checkUdpFrame(const uint8_t* bytes, size_t available, size_t* payloadLength);

// The IPv4/UDP packet for one received frame: source = the frame's address and port,
// destination = the application's (network order); both checksums filled in.
std::vector<uint8_t> buildUdpDevicePacket(const uint8_t header[kUdpFrameHeaderSize], const uint8_t* payload,
                                          size_t payloadLength, uint32_t dstAddress, uint16_t dstPort);
