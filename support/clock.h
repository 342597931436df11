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

// Test hooks: shift the clock forward, or pin it at a fixed second. Thread-safe.
void clockAdvanceForTest(int64_t seconds);
void clockSetFixedForTest(time_t seconds);  // 0 releases the pin
void clockResetForTest();
