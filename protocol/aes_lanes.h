// AES-128-CBC encryption of several independent buffers side by side. One CBC chain cannot go
// faster than one block per full pass through the cipher, because every block waits for the one
// before it; the tunnel encrypts every datagram as a chain of its own, so a batch of datagrams
// can keep the processor's AES units busy with eight chains at once.
//
// Only the processor's own AES instructions do this (x86-64 with AES-NI, ARMv8 with the
// cryptography extension); everywhere else aesLanesExpandKey() says no and the caller keeps to
// its library.
#pragma once

#include <cstddef>
#include <cstdint>

// Whole blocks (length a multiple of 16) encrypted in place with a zero IV.
struct CbcJob {
  uint8_t* data;
  size_t length;
};

constexpr size_t kAesLanesScheduleSize = 11 * 16;

// The encryption schedule of a 128-bit key in schedule; false (schedule untouched) for another
// key size or a processor without the instructions.
bool aesLanesExpandKey(const uint8_t* key, unsigned bits, uint8_t schedule[kAesLanesScheduleSize]);

// Every job's blocks, CBC with a zero IV, in place. The schedule must come from
// aesLanesExpandKey().
void aesLanesEncryptCbc(const uint8_t schedule[kAesLanesScheduleSize], CbcJob* jobs, size_t count);

// The decryption schedule of a 128-bit key (equivalent inverse cipher); false as above.
bool aesLanesExpandDecryptKey(const uint8_t* key, unsigned bits, uint8_t schedule[kAesLanesScheduleSize]);

// AES-CBC decryption of blocks whole blocks from in to out (the same buffer or apart), eight
// blocks in flight; iv becomes the last cipher block. The schedule must come from
// aesLanesExpandDecryptKey().
void aesLanesDecryptCbc(const uint8_t schedule[kAesLanesScheduleSize], uint8_t iv[16], const uint8_t* in,
                        uint8_t* out, size_t blocks);
