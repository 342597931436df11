// Guards of the local listener against hostile or runaway local clients:
// - when accept fails for want of descriptors (or a new connection would eat into the
//   descriptors kept for the session), accepting pauses for a short back-off, or until a
//   relay closes, with one log line per back-off;
// - a local connection whose relay is not set up within kLocalHandshakeLimit seconds is closed
//   together with its server side. Set up means: the client's whole request read (a SOCKS5
//   request after the greeting, an HTTP head up to its empty line) and the server's handshake
//   done (relaySetUp), so a client that greets (or sends a request line) and then nothing is
//   closed too. The destination's answer is not waited for: it may take as long as it takes.
// - when a new local connection finds every place taken (the reserve or the relay limit
//   reached), the oldest watched connection that has had kHandshakeGraceMs to send its request
//   and whose relay is not set up gives its place to the newcomer: stalled clients cannot lock
//   others out. A relay that is set up never gives its place. Once every place is taken and none
//   can be given up yet, the listener stops until the oldest stalled one passes its grace (or a
//   relay closes), so waiting clients stay in the backlog instead of being accepted and refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct evconnlistener;
struct ProxyState;
class Relay;
class ProxyTransport;

constexpr int64_t kAcceptBackoffMs = 1000;
constexpr time_t kLocalHandshakeLimit = 60;
// Watched handshakes beyond the live ones that may wait before the watch is compacted.
constexpr size_t kPendingHandshakesRoom = 64;
// A local greeting takes milliseconds; one not done after this long may lose its place.
constexpr int64_t kHandshakeGraceMs = 500;
// The listener's backlog (the system may cap it lower).
constexpr int kListenBacklog = 1024;

// A local connection waiting for its relay to be set up, in accept order.
struct PendingLocalHandshake {
  time_t deadline = 0;
  int64_t acceptedMs = 0;
  uint64_t key = 0;  // the key of its localClients item
  Relay* context = nullptr;  // compared only, never followed unless its item still holds it
};

// Stops accepting for milliseconds; logs why (unless why is null), once per back-off.
void pauseAccepting(ProxyState* data, const char* why, int64_t milliseconds = kAcceptBackoffMs);
// Accepts again (after the back-off, or when a relay closed and gave descriptors back).
void resumeAccepting(ProxyState* data);
// The periodic check: ends the back-off once it has passed on the clock seam.
void acceptBackoffTick(ProxyState* data, int64_t nowMilliseconds);
// The listener's error callback; arg is the transport.
void onAcceptError(evconnlistener* listener, void* arg);

// Records a local connection whose relay is not set up yet.
void watchLocalHandshake(ProxyState* data, Relay* context, time_t now);
// Closes every watched connection whose set-up is overdue; returns how many.
int closeStalledHandshakes(ProxyState* data, time_t now);
// Closes at once the oldest watched local connection whose relay is not set up after
// kHandshakeGraceMs, giving its descriptors and relay place back; false when there is none.
// At most one log line a second, with the count since the last one.
// newcomer: a new client's descriptor that lies in the reserve; it takes the closed client's
// descriptor number over (and is updated), unless that fails.
bool evictStalledHandshake(ProxyState* data, int64_t nowMilliseconds, int* newcomer = nullptr);
// A newly accepted local descriptor, checked against the reserve and the relay limit. When
// either is reached, a stalled handshake makes room and the descriptor moves below the
// reserve; when nothing can make room, the descriptor is closed, accepting pauses, and -1 is
// returned. Otherwise returns the descriptor to use. No system call unless a limit is reached.
// (Whether the relay's server connection fits below the reserve is told when it is opened.)
int admitLocalClient(ProxyState* data, int fd);
// Records a descriptor number given to a relay (its highest so far tells when the reserve
// could be near).
void noteRelayDescriptor(ProxyState* data, int fd);
// Reads the open-files limit into the session again, after it changed (tests lower it).
void refreshOpenFilesLimit(ProxyState* data);
// After a local client was admitted, and at the end of a back-off: when the next client would
// find no place, stops accepting until the oldest stalled handshake passes its grace (quietly)
// or, with none, for the back-off (logged).
void holdAcceptingWhileFull(ProxyState* data);
