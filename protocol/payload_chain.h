// The byte chains of the tunnel's payload cipher, sixteen bytes at a time where the processor has
// the vector instructions for it (x86-64 with SSSE3, checked at run time; every arm64), eight
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

// Every byte but the last takes the XOR of itself and its successor's new value (so each byte
// ends as the XOR of itself and every byte after it). n >= 1.
void xorChainBackward(uint8_t* bytes, size_t n);

// The undo: every byte but the last XORed with its successor's old value. n >= 1.
void xorChainForward(uint8_t* bytes, size_t n);
