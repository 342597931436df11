// Datagrams gathered for one destination and sent in one batch. They sit back to back in one
// buffer, so that where the system offers segmentation offload a run of equal-size datagrams
// (the last of a run may be shorter) goes out as one buffer: one pass through the network stack
// instead of one per datagram. The bytes and the order on the wire are the same either way.
//
// A datagram may be queued with a part still to be sealed (encrypted in place): the queue hands
// the parts of a batch to their sealer together, just before the batch is sent, so that they
// can be sealed side by side; consecutive datagrams with the same sealer and key go in one call.
//
// When the system refuses a segmented send (a device without the offload answers EIO, for
// instance), the queue stops segmenting for good and sends that run and the rest datagram by
// datagram: nothing queued is lost to the refusal.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hostnet/udp/udp_batch.h"
#include "support/byte_span.h"

class UdpSendQueue {
 public:
  // Datagrams and bytes held before the owner must flush.
  static constexpr size_t kMaxDatagrams = 64;
  static constexpr size_t kFullBytes = 256 * 1024;

  UdpSendQueue();

  // The socket to send on and whether segmented sends are tried on it. Forgets what is queued.
  void attach(int fd, bool segmentation);
  void detach();

  // Append one datagram to buffer(), then commit() it. commit() returns true when the queue is
  // full and must be flushed before the next one.
  std::vector<uint8_t>& buffer() { return buffer_; }
  bool commit(const struct sockaddr_storage& to, socklen_t toLength);
  // The same, with the part of the datagram (offset from its first byte, length) that sealer
  // seals with key before it is sent; a length of 0 seals nothing. A part that does not lie
  // within the datagram drops the datagram (it is never sent unsealed).
  using Sealer = void (*)(const void* key, ByteSpan* parts, size_t count);
  bool commit(const struct sockaddr_storage& to, socklen_t toLength, Sealer sealer, const void* key,
              size_t offset, size_t length);

  // Sends what is queued. Bytes of the datagrams the system took, with those of sends that
  // commit() made on its own since the last flush.
  size_t flush();

  size_t pending() const { return count_; }
  bool segmentation() const { return segmentation_; }
  // The error of the segmented send that turned segmentation off, once (0 otherwise); the
  // owner logs it.
  int takeRefusal();
  // Sends made so far with more than one datagram in them (tests, counters).
  uint64_t segmentedSends() const { return segmentedSends_; }

 private:
  size_t sendFrom(size_t first);
  void sealQueued();
  size_t begin(size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }
  size_t length(size_t i) const { return ends_[i] - begin(i); }

  int fd_ = -1;
  bool segmentation_ = false;
  int refusal_ = 0;
  std::vector<uint8_t> buffer_;
  size_t ends_[kMaxDatagrams];
  size_t count_ = 0;
  size_t carried_ = 0;  // bytes sent by commit() itself, reported by the next flush()
  struct sockaddr_storage to_;
  socklen_t toLength_ = 0;
  UdpMessage messages_[kMaxDatagrams];
  size_t firstDatagram_[kMaxDatagrams];
  struct Seal {
    Sealer sealer;
    const void* key;
    size_t offset;
    size_t length;
  };
  Seal seals_[kMaxDatagrams];
  uint64_t segmentedSends_ = 0;
};
