#include "support/event_memory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>

#include "support/logger.h"

namespace {

// Each case runs in the death test's child, so the region is installed there and nowhere else.
void freeTwice() {
  setLogSink(rootLogger, serviceLogSink);
  installEventMemory();
  void* a = eventMemoryMalloc(16);
  void* b = eventMemoryMalloc(16);
  eventMemoryFree(a);
  eventMemoryFree(b);
  eventMemoryFree(a);  // not the list head: only a per-record state catches it
}

void freeHeadTwice() {
  setLogSink(rootLogger, serviceLogSink);
  installEventMemory();
  void* a = eventMemoryMalloc(8);
  eventMemoryFree(a);
  eventMemoryFree(a);
}

void freeInsideRecord() {
  setLogSink(rootLogger, serviceLogSink);
  installEventMemory();
  char* a = static_cast<char*>(eventMemoryMalloc(kEventRecordMax));
  eventMemoryFree(a + 8);
}

// The free list stays sound through reuse: a record freed and handed out again may be freed again,
// and two live records are never the same one.
void reuseIsSound() {
  if (!installEventMemory()) _exit(2);
  void* a = eventMemoryMalloc(16);
  eventMemoryFree(a);
  void* b = eventMemoryMalloc(24);
  void* c = eventMemoryMalloc(24);
  if (b != a || c == b) _exit(3);
  eventMemoryFree(b);
  eventMemoryFree(c);
  void* big = eventMemoryMalloc(kEventRecordMax + 1);  // from the C library, as before
  eventMemoryFree(big);
  _exit(0);
}

}  // namespace

TEST(EventMemoryDeathTest, FreeingARecordTwiceAborts) {
  EXPECT_DEATH(freeTwice(), "ABORT: event record freed twice");
  EXPECT_DEATH(freeHeadTwice(), "ABORT: event record freed twice");
  EXPECT_DEATH(freeInsideRecord(), "ABORT: event record free: not the start of a record");
}

TEST(EventMemoryDeathTest, FreedRecordsAreReused) { EXPECT_EXIT(reuseIsSound(), ::testing::ExitedWithCode(0), ""); }
