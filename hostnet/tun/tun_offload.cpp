/*
 * Turns a frame with a virtio-net header into finished IPv4 packets. tunSplitFrame parses the
 * header, then either copies the one packet and lets tunCompleteChecksum finish it, or validates a
 * TCP/IPv4 super-packet and cuts it into segments, each behind a patched copy of the original
 * headers. Sums are built with checksumAdd, which leaves them uncomplemented so that they can be
 * chained, and closed with checksumFold. No state is kept between calls; everything lives in the
 * caller's buffers.
 */
#include "hostnet/tun/tun_offload.h"

#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpCwr = 0x80;
constexpr uint8_t kProtocolTcp = 6;

// The le pair serves the virtio-net header, the be pair the IPv4 and TCP fields. Working byte by
// byte, they need no alignment and do not depend on the host's byte order.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void putLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A transport checksum as the kernel stores it: a result of 0 is sent as 0xFFFF.
uint16_t transportSum(uint32_t sum) {
  // In one's complement 0 and 0xFFFF are the same value, so the receiver's check still holds,
  // while UDP over IPv4 reads a stored 0 as "no checksum".
  uint16_t value = checksumFold(sum);
  return value == 0 ? 0xFFFF : value;
}

// The two-byte field must end inside the packet: start 20 with offset 16 needs at least 38 bytes.
// Both inputs are 16 bits wide, so the sums cannot wrap.
bool checksumSpanFits(size_t length, const VnetHeader& header) {
  size_t start = header.csumStart;
  size_t field = start + header.csumOffset;
  return start < length && field + 2 <= length;
}

}  // namespace

OffloadResult tunCompleteChecksum(uint8_t* packet, size_t length, const VnetHeader& header) {
  if ((header.flags & kVnetFlagNeedsCsum) == 0) {
    return OffloadResult::Ok;
  }
  if (!checksumSpanFits(length, header)) {
    return OffloadResult::BadChecksumSpan;
  }
  // The field holds the pseudo-header sum; the sum from start to the end completes it.
  size_t start = header.csumStart;
  // The sum is taken before the field is overwritten, so the pseudo-header part stored there is
  // counted.
  putBe16(packet + start + header.csumOffset, transportSum(checksumAdd(packet + start, length - start, 0)));
  return OffloadResult::Ok;
}

// Returns a 16-bit sum, not complemented, that may be passed as sum to a further call. Pieces
// chained this way need even lengths, all but the last, because an odd tail is padded with a zero
// byte. Bytes 12 34 56 on a little-endian host: 0x3412 + 0x0056 = 0x3468, swapped to 0x6834, which
// equals 0x1234 + 0x5600.
uint32_t checksumAdd(const uint8_t* data, size_t length, uint32_t sum) {
  // The one's complement sum does not depend on byte order (RFC 1071): words are added as the
  // host stores them, sixteen or eight bytes at a time, and the folded result turned to network
  // order.
  constexpr bool littleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  // Adding 32-bit words gives the same folded result as 16-bit ones, since 65536 leaves remainder
  // 1 modulo 65535. The 64-bit accumulator keeps the carries until the fold.
  uint64_t acc = 0;
  size_t i = 0;
#if defined(__x86_64__)
  // Sixteen bytes a step: the four 32-bit words widened into two 64-bit sums each.
  const __m128i zero = _mm_setzero_si128();
  __m128i low = zero;
  __m128i high = zero;
  for (; i + 16 <= length; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    low = _mm_add_epi64(low, _mm_unpacklo_epi32(v, zero));
    high = _mm_add_epi64(high, _mm_unpackhi_epi32(v, zero));
  }
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(low, high));
  acc += lanes[0] + lanes[1];
#elif defined(__aarch64__)
  uint64x2_t sums = vdupq_n_u64(0);
  for (; i + 16 <= length; i += 16) {
    sums = vpadalq_u32(sums, vreinterpretq_u32_u8(vld1q_u8(data + i)));
  }
  acc += vgetq_lane_u64(sums, 0) + vgetq_lane_u64(sums, 1);
#endif
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    memcpy(&word, data + i, 8);
    acc += (word & 0xFFFFFFFFu) + (word >> 32);
  }
  if (i + 4 <= length) {
    uint32_t word;
    memcpy(&word, data + i, 4);
    acc += word;
    i += 4;
  }
  if (i + 2 <= length) {
    uint16_t word;
    memcpy(&word, data + i, 2);
    acc += word;
    i += 2;
  }
  // The odd byte is the first of its pair: the low half of a little-endian word, the high half of
  // a big-endian one.
  if (i < length) {
    acc += littleEndian ? data[i] : static_cast<uint32_t>(data[i]) << 8;
  }
  // Fold before the swap below, which handles just 16 bits.
  while ((acc >> 16) != 0) {
    acc = (acc & 0xFFFF) + (acc >> 16);
  }
  if (littleEndian) {
    acc = ((acc & 0xFF) << 8) | (acc >> 8);
  }
  // The caller's sum is already in network-order terms, so it joins after the swap.
  acc += sum;
  while ((acc >> 16) != 0) {
    acc = (acc & 0xFFFF) + (acc >> 16);
  }
  return static_cast<uint32_t>(acc);
}

// Folds the carries back in, then complements. Data that includes its own correct checksum sums to
// 0xFFFF and so yields 0, which is how tunSplitFrame verifies the IPv4 header.
uint16_t checksumFold(uint32_t sum) {
  while ((sum >> 16) != 0) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

bool parseVnetHeader(const uint8_t* bytes, size_t length, VnetHeader& header) {
  if (bytes == nullptr || length < kVnetHeaderSize) {
    return false;
  }
  header.flags = bytes[0];
  header.gsoType = bytes[1];
  header.headerLength = le16(bytes + 2);
  header.gsoSize = le16(bytes + 4);
  header.csumStart = le16(bytes + 6);
  header.csumOffset = le16(bytes + 8);
  return true;
}

void writeVnetHeader(const VnetHeader& header, uint8_t* out) {
  out[0] = header.flags;
  out[1] = header.gsoType;
  putLe16(out + 2, header.headerLength);
  putLe16(out + 4, header.gsoSize);
  putLe16(out + 6, header.csumStart);
  putLe16(out + 8, header.csumOffset);
}

const char* offloadResultText(OffloadResult result) {
  switch (result) {
    case OffloadResult::Ok: return "ok";
    case OffloadResult::TruncatedHeader: return "truncated virtio-net header";
    case OffloadResult::BadChecksumSpan: return "partial checksum outside the packet";
    case OffloadResult::NotTcpIpv4: return "super-packet not TCP over IPv4";
    case OffloadResult::BadGsoSize: return "segment size 0";
    case OffloadResult::Malformed: return "malformed IPv4/TCP headers";
    case OffloadResult::BadIpChecksum: return "bad IPv4 header checksum";
    case OffloadResult::TooManySegments: return "too many segments";
    case OffloadResult::NoRoom: return "no room for the segments";
  }
  return "?";
}

// The + 1 covers the shorter last segment: 3010 bytes at 1000 each count as 4 segments, giving
// 3010 + 480 = 3490.
size_t tunSplitRoom(size_t frameLength, size_t minPayload) {
  if (minPayload == 0) {
    minPayload = 1;
  }
  // 60 bytes of IPv4 and 60 of TCP header at most, repeated per segment.
  return frameLength + (frameLength / minPayload + 1) * 120;
}

// Every check comes before the first write, so on failure out and segments are untouched and count
// is 0. out must not overlap frame, because the bytes are moved with memcpy.
OffloadResult tunSplitFrame(const uint8_t* frame, size_t frameLength, uint8_t* out, size_t outSize,
                            TunSegment* segments, size_t maxSegments, size_t& count) {
  count = 0;
  VnetHeader header;
  if (!parseVnetHeader(frame, frameLength, header)) {
    return OffloadResult::TruncatedHeader;
  }
  const uint8_t* packet = frame + kVnetHeaderSize;
  size_t length = frameLength - kVnetHeaderSize;
  // The ECN bit accompanies the type, so it is masked off before the comparison.
  uint8_t gso = static_cast<uint8_t>(header.gsoType & ~kVnetGsoEcn);

  if (gso == kVnetGsoNone) {
    if (maxSegments < 1) {
      return OffloadResult::TooManySegments;
    }
    if (length > outSize) {
      return OffloadResult::NoRoom;
    }
    if ((header.flags & kVnetFlagNeedsCsum) != 0 && !checksumSpanFits(length, header)) {
      return OffloadResult::BadChecksumSpan;
    }
    if (length > 0) {
      memcpy(out, packet, length);
    }
    // The result can be ignored: the span was checked above, before the copy.
    tunCompleteChecksum(out, length, header);
    segments[0] = TunSegment{0, length};
    count = 1;
    return OffloadResult::Ok;
  }

  if (gso != kVnetGsoTcpV4) {
    return OffloadResult::NotTcpIpv4;
  }
  if (length < 20 || (packet[0] >> 4) != 4 || packet[9] != kProtocolTcp) {
    return OffloadResult::NotTcpIpv4;
  }
  if (header.gsoSize == 0) {
    return OffloadResult::BadGsoSize;
  }
  // Header sizes come from the packet itself; the virtio headerLength is not consulted.
  size_t ipLength = static_cast<size_t>(packet[0] & 0x0F) * 4;
  if (ipLength < 20 || length < ipLength + 20) {
    return OffloadResult::Malformed;
  }
  // The mask covers the more-fragments bit and the fragment offset; don't-fragment (0x4000) is
  // allowed.
  if (be16(packet + 2) != length || (be16(packet + 6) & 0x3FFF) != 0) {
    return OffloadResult::Malformed;  // length disagreeing with the frame, or a fragment
  }
  if (checksumFold(checksumAdd(packet, ipLength, 0)) != 0) {
    return OffloadResult::BadIpChecksum;
  }
  const uint8_t* tcp = packet + ipLength;
  size_t tcpLength = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (tcpLength < 20 || length < ipLength + tcpLength) {
    return OffloadResult::Malformed;
  }
  size_t headers = ipLength + tcpLength;
  size_t payload = length - headers;
  size_t mss = header.gsoSize;
  // Rounds up: 3000 bytes at 1400 give 4399 / 1400 = 3 segments of 1400, 1400 and 200. Without
  // payload, one header-only segment still goes out.
  size_t segmentCount = payload == 0 ? 1 : (payload + mss - 1) / mss;
  if (segmentCount > maxSegments) {
    return OffloadResult::TooManySegments;
  }
  if (segmentCount * headers + payload > outSize) {
    return OffloadResult::NoRoom;
  }

  uint16_t id = be16(packet + 4);
  uint32_t sequence = be32(tcp + 4);
  uint8_t flags = tcp[13];
  // Source and destination addresses plus the protocol: the fixed part of the pseudo-header.
  uint32_t pseudo = checksumAdd(packet + 12, 8, kProtocolTcp);
  size_t offset = 0;
  for (size_t i = 0; i < segmentCount; ++i) {
    size_t chunk = payload - i * mss < mss ? payload - i * mss : mss;
    uint8_t* o = out + offset;
    memcpy(o, packet, headers);
    if (chunk > 0) {
      memcpy(o + headers, packet + headers + i * mss, chunk);
    }
    size_t segmentLength = headers + chunk;
    putBe16(o + 2, static_cast<uint16_t>(segmentLength));
    // Consecutive identifiers, wrapping at 16 bits.
    putBe16(o + 4, static_cast<uint16_t>(id + i));
    // The copied checksum must be zeroed first, or it would be summed into the new one; the TCP
    // field below likewise.
    o[10] = 0;
    o[11] = 0;
    putBe16(o + 10, checksumFold(checksumAdd(o, ipLength, 0)));

    uint8_t* t = o + ipLength;
    putBe32(t + 4, sequence + static_cast<uint32_t>(i * mss));
    uint8_t f = flags;
    // FIN and PSH belong after the last byte, so only the final segment keeps them; CWR stays on
    // the first alone.
    if (i + 1 != segmentCount) {
      f = static_cast<uint8_t>(f & ~(kTcpFin | kTcpPsh));
    }
    if (i != 0) {
      f = static_cast<uint8_t>(f & ~kTcpCwr);
    }
    t[13] = f;
    t[16] = 0;
    t[17] = 0;
    // The TCP length completes the pseudo-header and is added here because the last segment may be
    // shorter.
    uint32_t sum = pseudo + static_cast<uint32_t>(tcpLength + chunk);
    putBe16(t + 16, transportSum(checksumAdd(t, tcpLength + chunk, sum)));

    segments[i] = TunSegment{offset, segmentLength};
    offset += segmentLength;
  }
  count = segmentCount;
  return OffloadResult::Ok;
}
