// Time seam: protocol timers read the clock here, so tests can move it without waiting.
#pragma once

#include <cstdint>
#include <ctime>

// Seconds since the epoch, as time() gives them, plus any test offset.
time_t clockNow();

// Wall-clock milliseconds since the epoch (seconds * 1000 + microseconds / 1000), plus any test offset.
int64_t nowMs();

// Milliseconds of a monotonic clock (unaffected by clock changes and by the test offset), for
// deadlines and rate limits.
int64_t monotonicMs();

// Suspends the calling thread.
void sleepMs(int64_t milliseconds);

// A test's hold on the clock: while it lives, clockNow() and nowMs() read the time it pins and
// moves (the monotonic clock is not affected); its destruction puts the real time back. One at a
// time per process; the moves are thread-safe.
class TestClock {
 public:
  TestClock();                              // real time, no offset yet
  explicit TestClock(time_t fixedSeconds);  // pinned at that second
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  void advance(int64_t seconds);
  void pin(time_t seconds);  // 0 releases the pin (the offset stays)
};
