// Guards of the local listener against hostile or runaway local clients:
// - when accept fails for want of descriptors (or a new connection would eat into the
//   descriptors kept for the session), accepting pauses for a short back-off, or until a
//   relay closes, with one log line per back-off;
// - a local connection whose relay is not set up within kLocalHandshakeLimit seconds is closed
//   together with its server side. Set up means: the client's request read, the server's
//   handshake done and the server's first bytes on their way to the client, so a client that
//   greets (or sends a request line) and then nothing is closed too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct evconnlistener;
struct TqClientProxyData;
class EvContext;
class TqClientProxy;

constexpr int64_t kAcceptBackoffMs = 1000;
constexpr time_t kLocalHandshakeLimit = 60;
// Watched handshakes beyond the live ones that may wait before the watch is compacted.
constexpr size_t kPendingHandshakesRoom = 64;

// A local connection waiting for its relay to be set up, in accept order.
struct PendingLocalHandshake {
  time_t deadline = 0;
  uint64_t key = 0;  // the key of its localClients item
  EvContext* context = nullptr;  // compared only, never followed unless its item still holds it
};

// Stops accepting for kAcceptBackoffMs; logs why, once per back-off.
void pauseAccepting(TqClientProxy* transport, const char* why);
// Accepts again (after the back-off, or when a relay closed and gave descriptors back).
void resumeAccepting(TqClientProxyData* data);
// The periodic check: accepts again once the back-off has passed on the clock seam.
void acceptBackoffTick(TqClientProxyData* data, int64_t nowMilliseconds);
// The listener's error callback; arg is the transport.
void tqclientproxy_accept_error(evconnlistener* listener, void* arg);

// Records a local connection whose relay is not set up yet.
void watchLocalHandshake(TqClientProxyData* data, EvContext* context, time_t now);
// Closes every watched connection whose set-up is overdue; returns how many.
int closeStalledHandshakes(TqClientProxyData* data, time_t now);
