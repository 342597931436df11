// Socket reads of the relay. libevent's evbuffer_read takes at most 4096 bytes per call (and
// asks the kernel how much is waiting first); the relay reads up to kRelayReadChunk at once, so
// a bulk flow costs one read per chunk. A bulk read is made only while nothing of its direction
// waits in the relay, and for no more than the receiving socket takes; a side whose peer's
// socket is full stops reading until that socket takes bytes again (and in any case once its
// input holds MAX_CONN_BUFFER_SIZE bytes). A relay whose reader stopped thus leaves what it has
// not read yet in the kernel, and holds at most a short rest of its last read, in small chains.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct evbuffer;

// One read fills one buffer chain; the chunk leaves room for the chain's own header so that
// the chain is a single 256 KiB allocation. A bulk side then costs one read and one write per
// 256 KiB, and a local socket of the tun NAT cuts four full 64 KiB super-packets from one write
// where a 64 KiB write gave one and a short tail.
constexpr size_t kRelayReadChunk = 262144 - 256;

// An extent of at least this many bytes is transformed in place and its buffer chain moves to
// the other side whole, when that side's output is empty; a shorter one, or one meeting queued
// bytes, is transformed into the other side's buffer (up to the limit). A chain that holds a
// short piece of a bulk-sized allocation then never waits in an output, and a moved chain that
// its socket does not take entirely is compacted (relayCompact).
constexpr size_t kRelayMoveMin = 65536;

// The first read of a side, and every read after one that came back short of this size, asks
// for this much only: a flow of small messages (handshakes, requests, short answers) then never
// allocates, touches and frees a bulk chain per read. A read that fills it switches the side to
// kRelayReadChunk.
constexpr size_t kRelaySmallRead = 4096 - 256;

// The size of the next read of a side, from the size asked and the size got last time.
inline size_t relayNextReadSize(size_t asked, size_t got) {
  return got >= asked || got > kRelaySmallRead ? kRelayReadChunk : kRelaySmallRead;
}

// The size to ask of the next read of a side while bytes of the same direction wait: in its
// own input (the other side is not taking them) or in the other side's output (that socket is
// not taking them). The read then only tops the input up to the limit: it asks for the small
// size, which the free end of the last read's chain holds, instead of reserving a further bulk
// chain for each piece that a trickling sender delivers; and a bulk chain never waits behind a
// full socket, where a stalled reader would keep it for as long as it stays stalled.
inline size_t relayReadWant(size_t next, size_t waiting) {
  return waiting > 0 && next > kRelaySmallRead ? kRelaySmallRead : next;
}

// A bulk read asks for no more than the socket it is relayed to can still take (room, from
// relaySendRoom; negative when not known): what it reads then leaves in one write, and a relay
// whose reader stops holds no rest of a bulk chain. 0 only when the socket takes nothing: the
// side then waits for that socket's write event. Any positive room is read, however small:
// the write event fires on room that may be short of any threshold of ours (macOS reports a
// socket writable at 2,048 free bytes, its send low-water mark; Linux once a third of what is
// queued has left), and a reader that woke on it and read nothing would be woken again at once,
// for as long as the room stays short. Reading the room makes every wake-up move bytes.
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

// Turns off send coalescing (Nagle) on a TCP socket: a relay passes each piece on as it
// arrives, and a small piece must not wait for the acknowledgement of the one before (the
// handshake, a SOCKS reply, a request written in two parts). Sockets accepted from a
// listener that has it inherit it.
bool relaySetNoDelay(int fd);

// Opens a non-blocking, close-on-exec TCP socket of the family (one system call where the
// platform allows it). Returns the descriptor or -1 with errno set.
int relayStreamSocket(int family);
