#include "support/event_memory.h"

#include <event2/event.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "support/logger.h"

namespace {

// Address space for 131,072 records, twice the most descriptors the service opens; pages are
// resident only once a record lies in them.
constexpr size_t kRegionSize = size_t(4) << 20;
constexpr size_t kRecordCount = kRegionSize / kEventRecordMax;

std::mutex gLock;
char* gRegion = nullptr;  // set once, before any other thread uses libevent
size_t gUsed = 0;
void* gFreed = nullptr;  // freed records, each holding the next one's address
// One bit per record, set while it is handed out. A freed record holds a raw next pointer: a second
// free would link it into the list twice, and two later allocations would share it (or a stray
// write through a stale pointer would redirect the list), so a free of a record that is not handed
// out ends the process, as the C library's allocator does.
uint64_t gInUse[kRecordCount / 64];

bool inRegion(const void* block) {
  const char* p = static_cast<const char*>(block);
  return gRegion != nullptr && p >= gRegion && p < gRegion + kRegionSize;
}

size_t recordIndex(const void* record) {
  size_t offset = static_cast<size_t>(static_cast<const char*>(record) - gRegion);
  if (offset % kEventRecordMax != 0) {
    logAbort("event record free: not the start of a record");
  }
  return offset / kEventRecordMax;
}

bool inUse(size_t index) { return (gInUse[index / 64] >> (index % 64)) & 1; }
void markInUse(size_t index, bool used) {
  uint64_t bit = uint64_t(1) << (index % 64);
  gInUse[index / 64] = used ? (gInUse[index / 64] | bit) : (gInUse[index / 64] & ~bit);
}

void* takeRecord() {
  std::lock_guard<std::mutex> guard(gLock);
  void* record = nullptr;
  if (gFreed != nullptr) {
    record = gFreed;
    void* next;
    std::memcpy(&next, record, sizeof(next));
    if (next != nullptr && (!inRegion(next) || inUse(recordIndex(next)))) {
      logAbort("event record list corrupted: a freed record was written to");
    }
    gFreed = next;
  } else if (gUsed + kEventRecordMax <= kRegionSize) {
    record = gRegion + gUsed;
    gUsed += kEventRecordMax;
  } else {
    return nullptr;
  }
  size_t index = recordIndex(record);
  if (inUse(index)) {
    logAbort("event record list corrupted: a record in use is on the free list");
  }
  markInUse(index, true);
  return record;
}

}  // namespace

void* eventMemoryMalloc(size_t size) {
  if (size <= kEventRecordMax && gRegion != nullptr) {
    if (void* record = takeRecord()) {
      return record;
    }
  }
  return std::malloc(size);
}

void eventMemoryFree(void* block) {
  if (!inRegion(block)) {
    std::free(block);
    return;
  }
  std::lock_guard<std::mutex> guard(gLock);
  size_t index = recordIndex(block);
  if (!inUse(index)) {
    logAbort("event record freed twice");
  }
  markInUse(index, false);
  std::memcpy(block, &gFreed, sizeof(gFreed));
  gFreed = block;
}

void* eventMemoryRealloc(void* block, size_t size) {
  if (block == nullptr) {
    return eventMemoryMalloc(size);
  }
  if (!inRegion(block)) {
    return std::realloc(block, size);
  }
  if (size <= kEventRecordMax) {
    return block;
  }
  void* grown = std::malloc(size);
  if (grown != nullptr) {
    std::memcpy(grown, block, kEventRecordMax);
    eventMemoryFree(block);
  }
  return grown;
}

bool installEventMemory() {
  if (gRegion != nullptr) {
    return true;
  }
  void* region = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  if (region == MAP_FAILED) {
    return false;
  }
  gRegion = static_cast<char*>(region);
  event_set_mem_functions(eventMemoryMalloc, eventMemoryRealloc, eventMemoryFree);
  return true;
}
