// Coalescing of received TCP/IPv4 segments before they are written to a tun device with
// offloads: consecutive segments of one flow, in order, become one super-packet behind a
// virtio-net header that asks the kernel to treat it as the segments it came from (as its own
// receive offload would). Anything else passes one packet at a time, unchanged and in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hostnet/tun/tun_offload.h"

class TunCoalescer {
 public:
  // Receives every frame to write: its virtio-net header and the packet.
  using Sink = void (*)(void* context, const VnetHeader& header, const uint8_t* packet, size_t length);

  TunCoalescer(Sink sink, void* context);

  // One IPv4 packet. A TCP segment with payload whose checksums do not hold is dropped here
  // (the kernel would drop it too; merged, its fault would be hidden).
  void add(const uint8_t* packet, size_t length);
  // Hands on what is held.
  void flush();

  uint64_t droppedBadChecksum() const { return droppedBadChecksum_; }
  uint64_t merged() const { return merged_; }

 private:
  bool appendable(const uint8_t* packet, size_t length, size_t ipLength, size_t tcpLength) const;
  void startWith(const uint8_t* packet, size_t length, size_t ipLength, size_t tcpLength);
  void passThrough(const uint8_t* packet, size_t length);

  Sink sink_;
  void* context_;
  std::vector<uint8_t> held_;  // the first segment's headers, then every payload so far
  size_t heldLength_ = 0;
  size_t headers_ = 0;         // IPv4 + TCP header bytes
  size_t ipLength_ = 0;
  size_t segmentSize_ = 0;     // payload of the first segment: every one but the last has it
  size_t segments_ = 0;
  uint32_t nextSequence_ = 0;
  uint16_t lastId_ = 0;
  bool closed_ = false;        // a shorter segment or PSH ended the run
  uint64_t droppedBadChecksum_ = 0;
  uint64_t merged_ = 0;
};
