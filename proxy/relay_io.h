// Socket reads of the relay. libevent's evbuffer_read takes at most 4096 bytes per call;
// the relay reads up to kRelayReadChunk at once so that bulk flows need fewer system calls.
// Both sides still stop reading once their input holds MAX_CONN_BUFFER_SIZE bytes, so a
// side buffers at most about two chunks.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct evbuffer;

constexpr size_t kRelayReadChunk = 16384;

// Appends what one read of the descriptor gives (at most kRelayReadChunk bytes) to buffer.
// Returns the bytes read, 0 at end of stream, -1 with errno set on error.
ssize_t relayReadSocket(evbuffer* buffer, int fd);
