// How often the DNS override may be put back when something on the host keeps rewriting it: at
// most kMaxReapplies times in any window of kWindowMs. Past that, re-applying pauses until the
// window has moved on, with one warning per pause, so a program that fights us cannot make the
// service loop on writes (and cache flushes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

class DnsReapplyBudget {
 public:
  static constexpr int kMaxReapplies = 5;
  static constexpr int64_t kWindowMs = 60 * 1000;

  enum class Verdict {
    Reapply,      // go ahead; counted
    PausedWarn,   // over the budget: skip, and warn (first refusal of this pause)
    Paused,       // over the budget: skip quietly (already warned)
  };

  // nowMs is a monotonic clock in milliseconds.
  Verdict take(int64_t nowMs);
  void reset();

 private:
  std::deque<int64_t> recent_;  // times of the re-applies inside the window (at most kMaxReapplies)
  bool warned_ = false;
};
