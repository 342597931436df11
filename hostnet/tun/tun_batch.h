// Reading a tun device a frame at a time and handing out the IPv4 packets in it. A plain
// device gives one packet per read; a device with offloads (Linux) may give a TCP super-packet,
// split here into the packets the kernel would otherwise have sent.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hostnet/tun/tun_coalesce.h"
#include "hostnet/tun/tun_offload.h"

class TunReadBatch {
 public:
  // Largest frame a read takes: a 64 KiB packet behind a virtio-net header.
  static constexpr size_t kFrameSize = 65536 + kVnetHeaderSize;
  // Segments per super-packet at most (a 64 KiB packet cut at the smallest segment size the
  // kernel uses, 48 bytes).
  static constexpr size_t kMaxSegments = 1400;

  TunReadBatch();

  size_t count() const { return count_; }
  const uint8_t* packet(size_t i) const { return base_ + segments_[i].offset; }
  size_t length(size_t i) const { return segments_[i].length; }

  // Frames dropped so far and why the last one was.
  uint64_t dropped() const { return dropped_; }
  OffloadResult lastDrop() const { return lastDrop_; }

  // Where a read puts the frame.
  uint8_t* frame() { return frame_.data(); }
  // The frame just read, length bytes: a plain IPv4 packet.
  void takePlain(size_t length);
  // The frame just read, length bytes: a virtio-net header and a packet. False when it was
  // dropped (count() is 0 then).
  bool takeOffloaded(size_t length);

 private:
  std::vector<uint8_t> frame_;
  std::vector<uint8_t> arena_;
  std::vector<TunSegment> segments_;
  const uint8_t* base_ = nullptr;
  size_t count_ = 0;
  uint64_t dropped_ = 0;
  OffloadResult lastDrop_ = OffloadResult::Ok;
};

// Reads one frame from the device into batch. Bytes read after the family header; 0 when fewer
// than 4 came; the system call's own result when it returned 0 or less. The packets are in
// batch (none when the frame was dropped).
ssize_t readTunPackets(int fd, TunReadBatch& batch);

// Writes IPv4 packets to a device. On a device with offloads, consecutive TCP segments of a
// flow are held and written as one super-packet at flush() or when something else comes; on
// any other device every packet is written at once.
class TunWriteBatch {
 public:
  TunWriteBatch();
  TunWriteBatch(const TunWriteBatch&) = delete;
  TunWriteBatch& operator=(const TunWriteBatch&) = delete;

  void write(int fd, const uint8_t* packet, size_t length);
  void flush();
  // Forgets what is held (the device is going away).
  void discard();

  const TunCoalescer& coalescer() const { return coalescer_; }

 private:
  static void sink(void* context, const VnetHeader& header, const uint8_t* packet, size_t length);
  int fd_ = -1;
  TunCoalescer coalescer_;
};

// True when the device carries virtio-net headers (Linux with offloads).
bool tunHasOffloads(int fd);
// One packet behind the family header and, on a device with offloads, the given virtio-net
// header (ignored elsewhere). Packet bytes written; 0 when the headers did not all go out; the
// system call's own result when it returned 0 or less.
ssize_t writeTunFrame(int fd, const VnetHeader& header, const uint8_t* packet, size_t length);
