// Frames from a tun device with offloads, and the coalescer that builds such frames for writing.
//
// The input is a control byte, then frames (virtio-net header and packet), each behind a 2-byte
// big-endian length. Each frame goes through the split of super-packets and partial checksums,
// directly and through the read batch, which must agree; every packet handed out must lie inside
// its buffer. The coalescer then takes the read batch's packets and each frame's own packet.
//
// What the coalescer writes must stand for exactly what it took: splitting each of its
// super-packets as the kernel does gives back the packets it accepted (all but those dropped for
// a bad checksum), in order and byte for byte, but for a checksum field that may come back as the
// other form of one's-complement zero. The checksum it leaves partial in a super-packet, finished
// over the whole, must hold.
//
// Control bit 0 fills in each packet's IPv4 total length and checksums before use, so that the
// fuzzer reaches merges without having to find checksums itself. Bit 1 pads a frame cut short by
// the end of the input to its stated length, so that short inputs reach 64 KiB super-packets and,
// after a frame that continues the same flow, the coalescer's size limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "hostnet/tun/tun_batch.h"
#include "hostnet/tun/tun_coalesce.h"
#include "hostnet/tun/tun_offload.h"

namespace {

using Packet = std::vector<uint8_t>;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void putBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// One's-complement sum of a TCP segment with its IPv4 pseudo-header.
uint32_t tcpSum(const uint8_t* ip, size_t ipLength, size_t length) {
  uint32_t pseudo = checksumAdd(ip + 12, 8, 6) + static_cast<uint32_t>(length - ipLength);
  return checksumAdd(ip + ipLength, length - ipLength, pseudo);
}

void fillHeaders(uint8_t* p, size_t length) {
  if (length < 20 || (p[0] >> 4) != 4) return;
  size_t ipLength = static_cast<size_t>(p[0] & 0x0F) * 4;
  if (ipLength < 20 || ipLength > length) return;
  putBe16(p + 2, static_cast<uint32_t>(length));
  putBe16(p + 10, 0);
  putBe16(p + 10, checksumFold(checksumAdd(p, ipLength, 0)));
  if (p[9] == 6 && length >= ipLength + 20) {
    putBe16(p + ipLength + 16, 0);
    putBe16(p + ipLength + 16, checksumFold(tcpSum(p, ipLength, length)));
  }
}

// Packets one after another in one buffer (allocations per packet would dominate the run).
struct PacketList {
  std::vector<uint8_t> bytes;
  std::vector<size_t> starts;
  std::vector<bool> resplit;  // cut from a super-packet

  void add(const uint8_t* packet, size_t length, bool cut = false) {
    starts.push_back(bytes.size());
    bytes.insert(bytes.end(), packet, packet + length);
    resplit.push_back(cut);
  }
  // Keeps the room: once grown, the lists allocate nothing (each allocation that outlives an
  // input makes libFuzzer look for a leak).
  void clear() {
    bytes.clear();
    starts.clear();
    resplit.clear();
  }
  size_t count() const { return starts.size(); }
  const uint8_t* packet(size_t i) const { return bytes.data() + starts[i]; }
  size_t length(size_t i) const { return (i + 1 < count() ? starts[i + 1] : bytes.size()) - starts[i]; }
};

// Equal; for a packet cut from a super-packet, the IPv4 and TCP checksum fields may differ as
// 0x0000 against 0xFFFF, two forms of the same sum.
bool sameSegment(const uint8_t* a, const uint8_t* b, size_t n, bool cut) {
  if (n == 0 || std::memcmp(a, b, n) == 0) return true;
  if (!cut || n < 40) return false;
  size_t at = 0;
  for (size_t field : {size_t{10}, static_cast<size_t>(a[0] & 0x0F) * 4 + 16}) {
    if (field + 2 > n || std::memcmp(a + at, b + at, field - at) != 0) return false;
    uint16_t x = be16(a + field);
    uint16_t y = be16(b + field);
    if (x != y && !(x == 0 && y == 0xFFFF) && !(x == 0xFFFF && y == 0)) return false;
    at = field + 2;
  }
  return std::memcmp(a + at, b + at, n - at) == 0;
}

// Room for split output, not filled in: the sanitizer knows its exact size all the same.
struct Room {
  explicit Room(size_t n) : bytes(new uint8_t[n]), size(n) {}
  std::unique_ptr<uint8_t[]> bytes;
  size_t size;
};

// Every packet is copied (which reads all of it under the sanitizer) and checked.
void collect(void* context, const VnetHeader& header, const uint8_t* packet, size_t length) {
  if (length > 65535 || (length > 0 && packet == nullptr)) abort();
  auto& written = *static_cast<PacketList*>(context);
  if (header.gsoType == kVnetGsoNone) {
    if (header.flags != 0) abort();
    written.add(packet, length);
    return;
  }
  if (header.gsoType != kVnetGsoTcpV4 || header.gsoSize == 0 || (header.flags & kVnetFlagNeedsCsum) == 0) abort();
  Packet frame(kVnetHeaderSize);
  writeVnetHeader(header, frame.data());
  frame.insert(frame.end(), packet, packet + length);
  // The kernel finishes the checksum over the whole super-packet before it cuts it (the cut
  // computes each segment's checksum afresh).
  uint8_t* whole = frame.data() + kVnetHeaderSize;
  if (tunCompleteChecksum(whole, length, header) != OffloadResult::Ok || header.csumStart + 20u > length ||
      checksumFold(tcpSum(whole, header.csumStart, length)) != 0) {
    abort();
  }
  Room out(tunSplitRoom(frame.size(), header.gsoSize));
  size_t room = length / header.gsoSize + 1;
  std::unique_ptr<TunSegment[]> segments(new TunSegment[room]);
  size_t count = 0;
  if (tunSplitFrame(frame.data(), frame.size(), out.bytes.get(), out.size, segments.get(), room, count) !=
          OffloadResult::Ok ||
      count < 2) {
    abort();
  }
  for (size_t i = 0; i < count; ++i) {
    written.add(out.bytes.get() + segments[i].offset, segments[i].length, true);
  }
}

struct Harness {
  TunReadBatch batch;
  PacketList written;
  TunCoalescer coalescer{collect, &written};
  PacketList accepted;

  void add(const uint8_t* packet, size_t length) {
    uint64_t dropped = coalescer.droppedBadChecksum();
    coalescer.add(packet, length);
    if (coalescer.droppedBadChecksum() == dropped) accepted.add(packet, length);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();
  if (size < 1) return 0;
  bool fill = (data[0] & 1) != 0;
  bool pad = (data[0] & 2) != 0;
  h->written.clear();
  h->accepted.clear();

  for (size_t at = 1; at + 2 <= size;) {
    size_t stated = static_cast<size_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    size_t n = stated < size - at ? stated : size - at;
    // An exact-size copy so that a read past the frame shows up under the sanitizer.
    Packet frame(data + at, data + at + n);
    at += n;
    if (pad && n < stated) {
      frame.resize(stated, 0x5a);
      n = stated;
    }
    if (fill && n > kVnetHeaderSize) fillHeaders(frame.data() + kVnetHeaderSize, n - kVnetHeaderSize);

    Room out(tunSplitRoom(n, 48));
    std::vector<TunSegment> segments(32);
    size_t count = 0;
    OffloadResult result =
        tunSplitFrame(frame.data(), n, out.bytes.get(), out.size, segments.data(), segments.size(), count);
    if (offloadResultText(result) == nullptr || (result != OffloadResult::Ok && count != 0)) abort();
    for (size_t i = 0; i < count; ++i) {
      if (segments[i].offset + segments[i].length > out.size) abort();
    }

    // The read path, with room for more segments, takes what the split took, as the same packets.
    // A frame is at most 65535 bytes here, so it always fits the batch.
    std::copy(frame.begin(), frame.end(), h->batch.frame());
    bool taken = h->batch.takeOffloaded(n);
    if (result == OffloadResult::Ok) {
      if (!taken || h->batch.count() != count) abort();
      for (size_t i = 0; i < count; ++i) {
        if (h->batch.length(i) != segments[i].length ||
            std::memcmp(h->batch.packet(i), out.bytes.get() + segments[i].offset, segments[i].length) != 0) {
          abort();
        }
      }
    }

    // The coalescer takes what the read path handed out, then the frame's own packet.
    for (size_t i = 0; taken && i < h->batch.count(); ++i) h->add(h->batch.packet(i), h->batch.length(i));
    if (n > kVnetHeaderSize) h->add(frame.data() + kVnetHeaderSize, n - kVnetHeaderSize);
  }
  h->coalescer.flush();

  if (h->written.count() != h->accepted.count()) abort();
  for (size_t i = 0; i < h->written.count(); ++i) {
    size_t n = h->written.length(i);
    if (n != h->accepted.length(i) || !sameSegment(h->written.packet(i), h->accepted.packet(i), n, h->written.resplit[i])) {
      abort();
    }
  }
  return 0;
}
