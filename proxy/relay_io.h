// Socket reads of the relay: how much each read asks for, and the socket calls around them.
// docs/relay-reads.md gives the reasons for each size and rule.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct evbuffer;

// A bulk read: one buffer chain of a single 256 KiB allocation, its header included.
constexpr size_t kRelayReadChunk = 262144 - 256;

// An extent of at least this many bytes is transformed in place and its chain moves to the other
// side whole when that side's output is empty; a shorter one is transformed into the other
// side's buffer.
constexpr size_t kRelayMoveMin = 65536;

// The first read of a side, and every read after one that came back short of this size, asks
// for this much only; a read that fills it switches the side to kRelayReadChunk.
constexpr size_t kRelaySmallRead = 4096 - 256;

// The size of the next read of a side, from the size asked and the size got last time.
inline size_t relayNextReadSize(size_t asked, size_t got) {
  return got >= asked || got > kRelaySmallRead ? kRelayReadChunk : kRelaySmallRead;
}

// The size to ask of the next read of a side while `waiting` bytes of the same direction wait
// (in its own input or in the other side's output): the small size instead of a bulk one.
inline size_t relayReadWant(size_t next, size_t waiting) {
  return waiting > 0 && next > kRelaySmallRead ? kRelaySmallRead : next;
}

// A bulk read asks for no more than the socket it is relayed to can still take (room, from
// relaySendRoom; negative when not known). Any positive room is read, however small; 0 only when
// the socket takes nothing, and the side then waits for that socket's write event.
inline size_t relayCapToRoom(size_t want, long room) {
  if (room < 0 || static_cast<size_t>(room) >= want) {
    return want;
  }
  return static_cast<size_t>(room);
}

// How many more bytes the send buffer of a connected TCP socket takes now, as the kernel
// counts them; -1 when the platform cannot tell.
long relaySendRoom(int fd);

// Moves the bytes of buffer into fresh chains of at most kRelaySmallRead bytes each, in order,
// so that the chains they were in (a bulk chain of which a few bytes are left) are freed.
void relayCompact(evbuffer* buffer);

// Appends what one read of the descriptor gives (at most want bytes, want at most
// kRelayReadChunk) to buffer. Returns the bytes read, 0 at end of stream, -1 with errno set on
// error.
ssize_t relayReadSocket(evbuffer* buffer, int fd, size_t want = kRelayReadChunk);

// Turns off send coalescing (Nagle) on a TCP socket; sockets accepted from a listener that has it
// inherit it.
bool relaySetNoDelay(int fd);

// Opens a non-blocking, close-on-exec TCP socket of the family (one system call where the
// platform allows it). Returns the descriptor or -1 with errno set.
int relayStreamSocket(int family);
