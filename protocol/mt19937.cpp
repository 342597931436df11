/*
 * Seeds the padding generator and derives seeds from the clock; equal seeds repeat the same
 * sequence of next values.
 */
#include "protocol/mt19937.h"

#include "support/clock.h"
#include "support/logger.h"

void Mt19937::seed(uint32_t value) {
  if (value == 5489u) {
    logTagged(rootLogger, LOG_W, "tqlib_random", "mt19937 is using default seed: %u", 5489u);
  }
  engine_.seed(value);
}

uint32_t millisecondSeed() { return static_cast<uint32_t>(static_cast<uint64_t>(nowMs()) & 0xFFFFFFFFu); }
