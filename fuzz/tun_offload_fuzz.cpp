// Frames from a tun device with offloads on arbitrary bytes: the virtio-net header walk, the
// split of super-packets, partial checksums, and the coalescer fed with whatever came out and
// with the raw bytes as a packet. Every packet handed out must lie inside its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hostnet/tun/tun_batch.h"
#include "hostnet/tun/tun_coalesce.h"
#include "hostnet/tun/tun_offload.h"

namespace {

void checkedSink(void*, const VnetHeader& header, const uint8_t* packet, size_t length) {
  if (length > 65535 || (length > 0 && packet == nullptr)) abort();
  volatile uint8_t sink = 0;
  for (size_t i = 0; i < length; ++i) sink = static_cast<uint8_t>(sink ^ packet[i]);
  if (header.gsoType != kVnetGsoNone && header.gsoSize == 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TunReadBatch* batch = new TunReadBatch();
  static TunCoalescer* coalescer = new TunCoalescer(checkedSink, nullptr);
  if (size > TunReadBatch::kFrameSize) {
    return 0;
  }
  // An exact-size copy so that a read past the frame shows up under the sanitizer.
  std::vector<uint8_t> frame(data, data + size);
  std::vector<uint8_t> out(tunSplitRoom(size, 48));
  std::vector<TunSegment> segments(32);
  size_t count = 0;
  OffloadResult result =
      tunSplitFrame(frame.data(), frame.size(), out.data(), out.size(), segments.data(), segments.size(), count);
  if (result != OffloadResult::Ok && count != 0) abort();
  for (size_t i = 0; i < count; ++i) {
    if (segments[i].offset + segments[i].length > out.size()) abort();
    coalescer->add(out.data() + segments[i].offset, segments[i].length);
  }
  if (offloadResultText(result) == nullptr) abort();

  memcpy(batch->frame(), data, size);
  if (batch->takeOffloaded(size)) {
    for (size_t i = 0; i < batch->count(); ++i) {
      coalescer->add(batch->packet(i), batch->length(i));
    }
  }
  coalescer->add(frame.data(), frame.size());
  if (size > 0 && (data[0] & 1) != 0) {
    coalescer->flush();
  }
  return 0;
}
