#include "support/event_memory.h"

#include <event2/event.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Address space for 131,072 records, twice the most descriptors the service opens; pages are
// resident only once a record lies in them.
constexpr size_t kRegionSize = size_t(4) << 20;

std::mutex gLock;
char* gRegion = nullptr;  // set once, before any other thread uses libevent
size_t gUsed = 0;
void* gFreed = nullptr;  // freed records, each holding the next one's address

bool inRegion(const void* block) {
  const char* p = static_cast<const char*>(block);
  return gRegion != nullptr && p >= gRegion && p < gRegion + kRegionSize;
}

void* takeRecord() {
  std::lock_guard<std::mutex> guard(gLock);
  if (gFreed != nullptr) {
    void* record = gFreed;
    std::memcpy(&gFreed, record, sizeof(gFreed));
    return record;
  }
  if (gUsed + kEventRecordMax > kRegionSize) {
    return nullptr;
  }
  void* record = gRegion + gUsed;
  gUsed += kEventRecordMax;
  return record;
}

void* eventMalloc(size_t size) {
  if (size <= kEventRecordMax) {
    if (void* record = takeRecord()) {
      return record;
    }
  }
  return std::malloc(size);
}

void eventFree(void* block) {
  if (!inRegion(block)) {
    std::free(block);
    return;
  }
  std::lock_guard<std::mutex> guard(gLock);
  std::memcpy(block, &gFreed, sizeof(gFreed));
  gFreed = block;
}

void* eventRealloc(void* block, size_t size) {
  if (block == nullptr) {
    return eventMalloc(size);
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
    eventFree(block);
  }
  return grown;
}

}  // namespace

bool installEventMemory() {
  if (gRegion != nullptr) {
    return true;
  }
  void* region = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  if (region == MAP_FAILED) {
    return false;
  }
  gRegion = static_cast<char*>(region);
  event_set_mem_functions(eventMalloc, eventRealloc, eventFree);
  return true;
}
