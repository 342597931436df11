/*
 * Reads the wall clock and the monotonic clock, with two process-wide atomics that let a TestClock
 * move the readings. Real time shows through while both are zero, the state each TestClock
 * constructor starts from and the destructor restores.
 */
#include "support/clock.h"

#include <sys/time.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<int64_t> offsetSeconds{0};
// Zero means not pinned, so second 0 itself cannot be pinned.
std::atomic<int64_t> fixedSeconds{0};
}  // namespace

time_t clockNow() {
  int64_t fixed = fixedSeconds.load(std::memory_order_relaxed);
  if (fixed != 0) {
    // The offset counts on top of a pin: pinned at 1000 and advanced by 5, this gives 1005.
    return static_cast<time_t>(fixed + offsetSeconds.load(std::memory_order_relaxed));
  }
  return time(nullptr) + static_cast<time_t>(offsetSeconds.load(std::memory_order_relaxed));
}

int64_t nowMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  return ms + offsetSeconds.load(std::memory_order_relaxed) * 1000;
}

int64_t monotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleepMs(int64_t milliseconds) {
  if (milliseconds <= 0) {
    return;
  }
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(milliseconds / 1000);
  ts.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000);
  // A signal ends nanosleep early and leaves the unslept time in ts, so the next round sleeps only
  // the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

namespace {
void releaseClock() {
  offsetSeconds.store(0, std::memory_order_relaxed);
  fixedSeconds.store(0, std::memory_order_relaxed);
}
}  // namespace

TestClock::TestClock() { releaseClock(); }
TestClock::TestClock(time_t seconds) {
  releaseClock();
  pin(seconds);
}
TestClock::~TestClock() { releaseClock(); }
void TestClock::advance(int64_t seconds) { offsetSeconds.fetch_add(seconds, std::memory_order_relaxed); }
void TestClock::pin(time_t seconds) { fixedSeconds.store(seconds, std::memory_order_relaxed); }
