// A run of bytes someone else owns, to be worked on in place.
#pragma once

#include <cstddef>
#include <cstdint>

struct ByteSpan {
  uint8_t* data;
  size_t length;
};
