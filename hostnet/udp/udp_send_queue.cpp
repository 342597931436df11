/*
 * Collects datagrams in one buffer, with ends_ marking where each stops, and sends them as a
 * batch. commit() closes the datagram just appended and flushes by itself when the destination
 * changes or the table is full. flush() seals the parts, lets sendFrom() group datagrams into
 * messages, and empties the queue whatever the socket took. Pointers into the buffer are formed at
 * flush time, since appending may move it.
 */
#include "hostnet/udp/udp_send_queue.h"

#include <cerrno>
#include <cstring>

namespace {

// Room kept for a full batch of tunnel-sized datagrams.
constexpr size_t kReservedBytes = UdpSendQueue::kMaxDatagrams * 1600;

bool sameAddress(const struct sockaddr_storage& a, socklen_t aLength, const struct sockaddr_storage& b,
                 socklen_t bLength) {
  // Compares raw bytes, padding included; a difference there counts as another destination and
  // merely causes an earlier flush.
  return aLength == bLength && memcmp(&a, &b, static_cast<size_t>(aLength)) == 0;
}

}  // namespace

UdpSendQueue::UdpSendQueue() { memset(&to_, 0, sizeof(to_)); }

void UdpSendQueue::attach(int fd, bool segmentation) {
  fd_ = fd;
  segmentation_ = segmentation;
  refusal_ = 0;
  count_ = 0;
  buffer_.clear();
  buffer_.reserve(kReservedBytes);
}

void UdpSendQueue::detach() {
  fd_ = -1;
  carried_ = 0;
  count_ = 0;
  buffer_.clear();
}

bool UdpSendQueue::commit(const struct sockaddr_storage& to, socklen_t toLength) {
  return commit(to, toLength, nullptr, nullptr, 0, 0);
}

bool UdpSendQueue::commit(const struct sockaddr_storage& to, socklen_t toLength, Sealer sealer, const void* key,
                          size_t offset, size_t length) {
  size_t start = count_ == 0 ? 0 : ends_[count_ - 1];
  // The emptiness test comes first so that the unsigned subtractions cannot wrap. In a datagram of
  // 100 bytes, offset 28 with length 72 fits, while length 73 drops it.
  bool sealOutside = sealer != nullptr && length > 0 &&
                     (buffer_.size() <= start || offset > buffer_.size() - start - 1 ||
                      length > buffer_.size() - start - offset);
  if (buffer_.size() <= start || sealOutside) {
    // Nothing was appended, or a part to seal lies outside the datagram: the datagram is
    // dropped rather than sent unsealed.
    buffer_.resize(start);
    return count_ >= kMaxDatagrams || buffer_.size() >= kFullBytes;
  }
  if (count_ >= kMaxDatagrams || (count_ > 0 && !sameAddress(to, toLength, to_, toLength_))) {
    // Another destination, or an owner that did not flush a full queue: what is queued goes
    // first, the new datagram moves to the front.
    std::vector<uint8_t> last(buffer_.begin() + static_cast<std::ptrdiff_t>(start), buffer_.end());
    buffer_.resize(start);
    // flush() clears buffer_, which is why the new datagram was copied out. Its return already
    // includes older carried bytes, so carried_ is assigned, not added to.
    size_t sent = flush();
    carried_ = sent;
    buffer_ = std::move(last);
    if (buffer_.capacity() < kReservedBytes) {
      buffer_.reserve(kReservedBytes);
    }
  }
  if (count_ == 0) {
    memcpy(&to_, &to, sizeof(to_));
    toLength_ = toLength;
  }
  seals_[count_] = Seal{length > 0 ? sealer : nullptr, key, offset, length};
  ends_[count_++] = buffer_.size();
  return count_ >= kMaxDatagrams || buffer_.size() >= kFullBytes;
}

size_t UdpSendQueue::flush() {
  size_t bytes = carried_;
  carried_ = 0;
  if (count_ > 0 && fd_ >= 0) {
    sealQueued();
    bytes += sendFrom(0);
  }
  count_ = 0;
  buffer_.clear();
  return bytes;
}

void UdpSendQueue::sealQueued() {
  ByteSpan parts[kMaxDatagrams];
  size_t n = 0;
  Sealer sealer = nullptr;
  const void* key = nullptr;
  for (size_t i = 0; i < count_; ++i) {
    Seal& seal = seals_[i];
    if (seal.sealer == nullptr) {
      continue;
    }
    if (n > 0 && (seal.sealer != sealer || seal.key != key)) {
      sealer(key, parts, n);
      n = 0;
    }
    sealer = seal.sealer;
    key = seal.key;
    parts[n++] = ByteSpan{buffer_.data() + begin(i) + seal.offset, seal.length};
    // Marks the part as done, so that it cannot be sealed twice.
    seal.sealer = nullptr;
  }
  if (n > 0) {
    sealer(key, parts, n);
  }
}

size_t UdpSendQueue::sendFrom(size_t first) {
  int entries = 0;
  for (size_t i = first; i < count_;) {
    size_t size = length(i);
    size_t total = size;
    size_t j = i + 1;
    // With sizes 1200, 1200, 600, 1200 the first three form one message and the fourth starts the
    // next. The UINT16_MAX test keeps the cast to segmentSize below lossless.
    if (segmentation_) {
      // Equal datagrams join the run; a shorter one ends it as its last.
      while (j < count_ && j - i < kUdpMaxSegments && length(j - 1) == size && length(j) <= size &&
             total + length(j) <= kUdpMaxSegmentedBytes && size <= UINT16_MAX) {
        total += length(j);
        ++j;
      }
    }
    UdpMessage& m = messages_[entries];
    m.data = buffer_.data() + begin(i);
    m.length = total;
    m.segmentSize = j - i > 1 ? static_cast<uint16_t>(size) : 0;
    memcpy(&m.address, &to_, sizeof(to_));
    m.addressLength = toLength_;
    // Remembered so that a refused run can be resent from its first datagram.
    firstDatagram_[entries] = i;
    ++entries;
    i = j;
  }
  udpSendBatch(fd_, messages_, entries);
  size_t bytes = 0;
  for (int k = 0; k < entries; ++k) {
    const UdpMessage& m = messages_[k];
    if (m.sent) {
      bytes += m.length;
      if (m.segmentSize > 0) {
        ++segmentedSends_;
      }
    } else if (m.segmentSize > 0 && m.error != 0) {
      // The system will not segment: this run and the rest go datagram by datagram.
      segmentation_ = false;
      refusal_ = m.error;
      // With segmentation_ now false each entry holds one datagram and segmentSize 0, so this
      // branch cannot be taken again and the recursion ends after one level. The parts are already
      // sealed, as flush() does that before the first sendFrom().
      return bytes + sendFrom(firstDatagram_[k]);
    }
  }
  return bytes;
}

int UdpSendQueue::takeRefusal() {
  int error = refusal_;
  refusal_ = 0;
  return error;
}
