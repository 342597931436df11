// The 32-bit Mersenne Twister of the protocol's padding, junk bytes and throw-away keys.
#pragma once

#include <cstdint>
#include <random>

class Mt19937 {
 public:
  Mt19937() = default;
  explicit Mt19937(uint32_t value) { seed(value); }
  // Logs a warning for the reference default seed 5489, then seeds as usual.
  void seed(uint32_t value);
  uint32_t next() { return static_cast<uint32_t>(engine_()); }

 private:
  std::mt19937 engine_;
};

// The low 32 bits of the millisecond wall clock, as every generator of the protocol is seeded.
uint32_t millisecondSeed();
