#include "hostnet/tun/tun_coalesce.h"

#include <cstring>

namespace {

constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr size_t kMaxPacket = 65535;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void putBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Header lengths of a TCP/IPv4 segment that carries data and could be merged; false otherwise.
bool candidate(const uint8_t* p, size_t length, size_t& ipLength, size_t& tcpLength) {
  if (length < 40 || (p[0] >> 4) != 4 || p[9] != 6) {
    return false;
  }
  ipLength = static_cast<size_t>(p[0] & 0x0F) * 4;
  if (ipLength < 20 || length < ipLength + 20 || be16(p + 2) != length || (be16(p + 6) & 0x3FFF) != 0) {
    return false;
  }
  tcpLength = static_cast<size_t>(p[ipLength + 12] >> 4) * 4;
  if (tcpLength < 20 || length <= ipLength + tcpLength) {
    return false;  // no payload: an acknowledgement alone goes as it is
  }
  uint8_t flags = p[ipLength + 13];
  // Only plain data: ACK, and PSH to end a run. ECN marks, SYN, FIN, RST, URG go alone.
  return (flags & ~(kTcpAck | kTcpPsh)) == 0 && (flags & kTcpAck) != 0;
}

bool checksumsHold(const uint8_t* p, size_t length, size_t ipLength) {
  if (checksumFold(checksumAdd(p, ipLength, 0)) != 0) {
    return false;
  }
  uint32_t pseudo = checksumAdd(p + 12, 8, 6) + static_cast<uint32_t>(length - ipLength);
  return checksumFold(checksumAdd(p + ipLength, length - ipLength, pseudo)) == 0;
}

}  // namespace

TunCoalescer::TunCoalescer(Sink sink, void* context) : sink_(sink), context_(context), held_(kMaxPacket) {}

void TunCoalescer::passThrough(const uint8_t* packet, size_t length) {
  VnetHeader none;
  sink_(context_, none, packet, length);
}

bool TunCoalescer::appendable(const uint8_t* p, size_t length, size_t ipLength, size_t tcpLength) const {
  if (segments_ == 0 || closed_ || ipLength != ipLength_ || ipLength + tcpLength != headers_) {
    return false;
  }
  size_t payload = length - headers_;
  if (payload > segmentSize_ || heldLength_ + payload > kMaxPacket) {
    return false;
  }
  const uint8_t* h = held_.data();
  // IPv4: version/IHL, TOS, flags, TTL, protocol, addresses and options the same; the
  // identifier one more than the last.
  if (memcmp(p, h, 2) != 0 || memcmp(p + 6, h + 6, 4) != 0 || memcmp(p + 12, h + 12, ipLength - 12) != 0 ||
      be16(p + 4) != static_cast<uint16_t>(lastId_ + 1)) {
    return false;
  }
  const uint8_t* t = p + ipLength;
  const uint8_t* ht = h + ipLength;
  // TCP: ports, acknowledgement, header length, window and options the same; flags the same
  // but for PSH; the sequence number next in line.
  if (memcmp(t, ht, 4) != 0 || memcmp(t + 8, ht + 8, 5) != 0 || (t[13] & ~kTcpPsh) != (ht[13] & ~kTcpPsh) ||
      memcmp(t + 14, ht + 14, 2) != 0 || memcmp(t + 18, ht + 18, tcpLength - 18) != 0 ||
      be32(t + 4) != nextSequence_) {
    return false;
  }
  return true;
}

void TunCoalescer::startWith(const uint8_t* packet, size_t length, size_t ipLength, size_t tcpLength) {
  memcpy(held_.data(), packet, length);
  heldLength_ = length;
  ipLength_ = ipLength;
  headers_ = ipLength + tcpLength;
  segmentSize_ = length - headers_;
  segments_ = 1;
  nextSequence_ = be32(packet + ipLength + 4) + static_cast<uint32_t>(segmentSize_);
  lastId_ = be16(packet + 4);
  closed_ = (packet[ipLength + 13] & kTcpPsh) != 0;
}

void TunCoalescer::add(const uint8_t* packet, size_t length) {
  size_t ipLength = 0;
  size_t tcpLength = 0;
  if (packet == nullptr || !candidate(packet, length, ipLength, tcpLength)) {
    flush();
    if (packet != nullptr) {
      passThrough(packet, length);
    }
    return;
  }
  if (!checksumsHold(packet, length, ipLength)) {
    ++droppedBadChecksum_;
    return;
  }
  if (!appendable(packet, length, ipLength, tcpLength)) {
    flush();
    startWith(packet, length, ipLength, tcpLength);
    return;
  }
  size_t payload = length - headers_;
  memcpy(held_.data() + heldLength_, packet + headers_, payload);
  heldLength_ += payload;
  ++segments_;
  nextSequence_ += static_cast<uint32_t>(payload);
  lastId_ = be16(packet + 4);
  uint8_t* heldFlags = held_.data() + ipLength_ + 13;
  *heldFlags = static_cast<uint8_t>(*heldFlags | (packet[ipLength + 13] & kTcpPsh));
  closed_ = payload < segmentSize_ || (packet[ipLength + 13] & kTcpPsh) != 0;
}

void TunCoalescer::flush() {
  if (segments_ == 0) {
    return;
  }
  uint8_t* p = held_.data();
  if (segments_ == 1) {
    // Alone: the segment exactly as it came.
    segments_ = 0;
    passThrough(p, heldLength_);
    return;
  }
  putBe16(p + 2, static_cast<uint32_t>(heldLength_));
  p[10] = 0;
  p[11] = 0;
  putBe16(p + 10, checksumFold(checksumAdd(p, ipLength_, 0)));
  // The kernel completes the TCP checksum from the pseudo-header sum left in the field; the
  // segments' own checksums were checked above.
  uint8_t* t = p + ipLength_;
  uint32_t pseudo = checksumAdd(p + 12, 8, 6) + static_cast<uint32_t>(heldLength_ - ipLength_);
  putBe16(t + 16, static_cast<uint16_t>(~checksumFold(pseudo)));
  VnetHeader header;
  header.flags = kVnetFlagNeedsCsum;
  header.gsoType = kVnetGsoTcpV4;
  header.headerLength = static_cast<uint16_t>(headers_);
  header.gsoSize = static_cast<uint16_t>(segmentSize_);
  header.csumStart = static_cast<uint16_t>(ipLength_);
  header.csumOffset = 16;
  merged_ += segments_;
  segments_ = 0;
  sink_(context_, header, p, heldLength_);
}
