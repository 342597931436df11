// UDP frames received from the server inside a UDP flow's stream.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "proxy/udp_frame.h"

// Walks the input as back-to-back frames, building a device packet from each complete one and
// stopping at the first that is not.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    size_t n = 0;
    UdpFrameCheck check = checkUdpFrame(data + at, size - at, &n);
    if (check != UdpFrameCheck::Complete) break;
    // Must come before the build, which is handed n payload bytes to read.
    if (at + kUdpFrameHeaderSize + n > size) __builtin_trap();
    std::vector<uint8_t> packet =
        buildUdpDevicePacket(data + at, data + at + kUdpFrameHeaderSize, n, htonl(0x0a080002), htons(53000));
    // 28 is a 20-byte IPv4 header plus 8 bytes of UDP header.
    if (packet.size() != n + 28) __builtin_trap();
    at += kUdpFrameHeaderSize + n;
  }
  return 0;
}
