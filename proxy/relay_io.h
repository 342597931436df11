// Socket reads of the relay. libevent's evbuffer_read takes at most 4096 bytes per call (and
// asks the kernel how much is waiting first); the relay reads up to kRelayReadChunk at once, so
// a bulk flow costs one read per chunk. Both sides still stop reading once their input holds
// MAX_CONN_BUFFER_SIZE bytes, so a side buffers at most the limit plus one chunk.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct evbuffer;

// One read fills one buffer chain; the chunk leaves room for the chain's own header so that
// the chain is a single 64 KiB allocation (below the allocator's mapping threshold).
constexpr size_t kRelayReadChunk = 65536 - 256;

// Appends what one read of the descriptor gives (at most kRelayReadChunk bytes) to buffer.
// Returns the bytes read, 0 at end of stream, -1 with errno set on error.
ssize_t relayReadSocket(evbuffer* buffer, int fd);

// Opens a non-blocking, close-on-exec TCP socket of the family (one system call where the
// platform allows it). Returns the descriptor or -1 with errno set.
int relayStreamSocket(int family);
