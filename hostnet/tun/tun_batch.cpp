/*
 * Turns each frame read from a tun device into a list of packets, and sends outgoing packets
 * straight to the device or through the coalescer. After a read fills frame_, a take method sets
 * base_, segments_ and count_, from which packet() and length() answer. The coalescer hands
 * finished frames back through sink(), which writes them to fd_.
 */
#include "hostnet/tun/tun_batch.h"

#include <cstring>

#include "hostnet/tun/tun_device.h"

TunReadBatch::TunReadBatch()
    : frame_(kFrameSize),
      arena_(tunSplitRoom(kFrameSize, 48)),
      segments_(kMaxSegments) {}

void TunReadBatch::takePlain(size_t length) {
  base_ = frame_.data();
  segments_[0] = TunSegment{0, length};
  count_ = 1;
}

bool TunReadBatch::takeOffloaded(size_t length) {
  // Cleared first, so a dropped frame leaves no packets of the previous one on offer.
  count_ = 0;
  VnetHeader header;
  OffloadResult result;
  if (!parseVnetHeader(frame_.data(), length, header)) {
    result = OffloadResult::TruncatedHeader;
  } else if ((header.gsoType & ~kVnetGsoEcn) == kVnetGsoNone) {
    // A single packet: its checksum, when asked for, is completed where it lies.
    uint8_t* packet = frame_.data() + kVnetHeaderSize;
    size_t packetLength = length - kVnetHeaderSize;
    result = tunCompleteChecksum(packet, packetLength, header);
    if (result == OffloadResult::Ok) {
      base_ = packet;
      segments_[0] = TunSegment{0, packetLength};
      count_ = 1;
      return true;
    }
  } else {
    size_t count = 0;
    result = tunSplitFrame(frame_.data(), length, arena_.data(), arena_.size(), segments_.data(), segments_.size(),
                           count);
    if (result == OffloadResult::Ok) {
      base_ = arena_.data();
      count_ = count;
      return true;
    }
  }
  ++dropped_;
  lastDrop_ = result;
  return false;
}

TunWriteBatch::TunWriteBatch() : coalescer_(&TunWriteBatch::sink, this) {}

void TunWriteBatch::sink(void* context, const VnetHeader& header, const uint8_t* packet, size_t length) {
  auto* self = static_cast<TunWriteBatch*>(context);
  if (self->fd_ >= 0) {
    writeTunFrame(self->fd_, header, packet, length);  // a failed write loses the packet, as a lost datagram would
  }
}

void TunWriteBatch::write(int fd, const uint8_t* packet, size_t length) {
  if (fd != fd_) {
    // Must come before fd_ changes: sink() writes to fd_, and what is held belongs to the old
    // device.
    flush();
    fd_ = fd;
  }
  if (!tunHasOffloads(fd)) {
    writeTunPacket(fd, packet, length);
    return;
  }
  coalescer_.add(packet, length);
}

void TunWriteBatch::flush() { coalescer_.flush(); }

void TunWriteBatch::discard() {
  // Cleared before the flush, so sink() skips the write while the coalescer still empties itself.
  fd_ = -1;
  coalescer_.flush();  // goes nowhere without a descriptor
}
