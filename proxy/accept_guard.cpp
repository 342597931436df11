#include "proxy/accept_guard.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/transport.h"
#include "proxy/relay.h"
#include "proxy/proxy_transport.h"
#include "proxy/proxy_state.h"
#include "support/clock.h"
#include "support/logger.h"
#include "support/open_files.h"

// The grace bounds how fast places change hands (each place at most once per grace), and the
// backlog (kListenBacklog) is deep enough that a newcomer gets queued rather than dropped while
// the stalled ones ahead of it are worked through.

namespace {

// The back-off is over: accepting resumes, unless every place is still taken and none can be
// given up yet.
void endBackoff(ProxyState* data) {
  resumeAccepting(data);
  holdAcceptingWhileFull(data);
}

void onBackoffTimer(int, short, void* arg) { endBackoff(static_cast<ProxyState*>(arg)); }

}  // namespace

void pauseAccepting(ProxyState* data, const char* why, int64_t milliseconds) {
  if (data == nullptr || data->listener == nullptr || data->acceptPaused) {
    return;
  }
  evconnlistener_disable(data->listener);
  data->acceptPaused = true;
  data->acceptResumeAtMs = nowMs() + milliseconds;
  if (data->acceptResumeEvent == nullptr) {
    data->acceptResumeEvent = event_new(evconnlistener_get_base(data->listener), -1, 0, onBackoffTimer, data);
  }
  if (data->acceptResumeEvent != nullptr) {
    timeval tv = {static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
    event_add(data->acceptResumeEvent, &tv);
  }
  if (why != nullptr) {
    logWarn(loggerProxySocks, "%s: local connections paused for %d ms", why, static_cast<int>(milliseconds));
  }
}

void resumeAccepting(ProxyState* data) {
  if (data == nullptr || !data->acceptPaused) {
    return;
  }
  data->acceptPaused = false;
  if (data->acceptResumeEvent != nullptr) {
    event_del(data->acceptResumeEvent);
  }
  if (data->listener != nullptr) {
    evconnlistener_enable(data->listener);
  }
}

void acceptBackoffTick(ProxyState* data, int64_t nowMilliseconds) {
  if (data != nullptr && data->acceptPaused && nowMilliseconds >= data->acceptResumeAtMs) {
    endBackoff(data);
  }
}

void onAcceptError(evconnlistener*, void* arg) {
  int error = errno;
  ProxyState* data = static_cast<ProxyTransport*>(arg)->proxyData.get();
  char why[96];
  std::snprintf(why, sizeof(why), "accept failed: %s", std::strerror(error));
  if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
    // Waiting connections stay in the backlog; accepting again at once would only fail again.
    pauseAccepting(data, why);
  } else {
    logError(loggerProxySocks, "%s", why);
  }
}

void watchLocalHandshake(ProxyState* data, Relay* context, time_t now) {
  time_t deadline = now + kLocalHandshakeLimit;
  context->local->handshakeDeadline = deadline;
  auto& queue = data->pendingHandshakes;
  // Entries of connections that ended or finished their handshake leave only at their
  // deadline; drop them early once they pile up, so a client that connects and closes in a
  // loop cannot grow the queue (each compaction keeps the live ones and doubles the room).
  if (queue.size() >= data->pendingHandshakesCompactAt) {
    std::deque<PendingLocalHandshake> kept;
    for (const PendingLocalHandshake& entry : queue) {
      NatEntry* item = data->localClients.find(entry.key);
      if (item != nullptr && item->context == entry.context &&
          entry.context->local->handshakeDeadline == entry.deadline) {
        kept.push_back(entry);
      }
    }
    queue.swap(kept);
    data->pendingHandshakesCompactAt = 2 * queue.size() + kPendingHandshakesRoom;
  }
  queue.push_back(PendingLocalHandshake{deadline, nowMs(), flowKey(context->local), context});
}

int closeStalledHandshakes(ProxyState* data, time_t now) {
  int closed = 0;
  auto& queue = data->pendingHandshakes;
  while (!queue.empty() && queue.front().deadline <= now) {
    PendingLocalHandshake entry = queue.front();
    queue.pop_front();
    NatEntry* item = data->localClients.find(entry.key);
    if (item == nullptr || item->context != entry.context) {
      continue;  // closed meanwhile
    }
    Relay* context = entry.context;
    // The deadline is cleared once the relay is set up (relay.h).
    if (context->local->handshakeDeadline != entry.deadline || data->closingRelays.count(context) != 0) {
      continue;
    }
    logInfo(loggerProxySocks, "%s: relay not set up within %d s, closed", context->name().c_str(),
            static_cast<int>(kLocalHandshakeLimit));
    scheduleClose(context);
    ++closed;
  }
  return closed;
}

namespace {

// The oldest watched local connection whose relay is not set up yet (nor closing), or the
// queue's end. Entries of connections that have ended leave the front on the way.
std::deque<PendingLocalHandshake>::iterator oldestStalledHandshake(ProxyState* data) {
  auto& queue = data->pendingHandshakes;
  auto live = [data](const PendingLocalHandshake& entry) {
    NatEntry* item = data->localClients.find(entry.key);
    return item != nullptr && item->context == entry.context;
  };
  while (!queue.empty() && !live(queue.front())) {
    queue.pop_front();
  }
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    LocalSide* local = live(*it) ? it->context->local : nullptr;
    // The deadline is cleared once the relay is set up: a relaying connection is never given up.
    if (local != nullptr && local->handshakeDeadline == it->deadline && data->closingRelays.count(it->context) == 0) {
      return it;
    }
  }
  return queue.end();
}

// Descriptors that the relays do not see being opened (the session's own connections, other
// threads' work) and that may lie above the highest number a relay was given.
constexpr long kUnseenDescriptors = 64;

// Descriptors are handed out lowest number first, so the lowest free number exceeds the highest
// one a relay was given by more than kUnseenDescriptors + 1 only when more than that many
// unseen descriptors lie above it. Short of that, the next relay's two numbers fit below the
// reserve, and nothing needs probing.
bool reserveMayBeNear(const ProxyState* data) {
  long limit = data->openFiles;
  return limit >= 0 && data->highestDescriptor + 2 + kUnseenDescriptors >= limit - descriptorReserve(limit);
}

// True when the next relay (its application's socket and its server connection, the two lowest
// free numbers) would not fit below the reserve. Probed by duplicating fd, closed again; only
// when the reserve may be near.
bool nextRelayInReserve(ProxyState* data, int fd) {
  if (!reserveMayBeNear(data)) {
    return false;
  }
  int first = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  bool in = first < 0 || inDescriptorReserve(first, data->openFiles);
  if (!in) {
    int second = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    in = second < 0 || inDescriptorReserve(second, data->openFiles);
    if (second >= 0) {
      close(second);
    }
  }
  if (first >= 0) {
    close(first);
  }
  return in;
}

// Puts the descriptor from on the number to (closing what was there) in one call, close-on-exec
// like every descriptor of the service, and closes from; false, with both untouched, on failure.
bool takeDescriptorNumber(int from, int to) {
#ifdef __linux__
  if (dup3(from, to, O_CLOEXEC) < 0) {
    return false;
  }
#else
  if (dup2(from, to) < 0) {
    return false;
  }
  fcntl(to, F_SETFD, FD_CLOEXEC);
#endif
  close(from);
  return true;
}

}  // namespace

void noteRelayDescriptor(ProxyState* data, int fd) {
  if (data != nullptr && fd > data->highestDescriptor) {
    data->highestDescriptor = fd;
  }
}

void refreshOpenFilesLimit(ProxyState* data) { data->openFiles = openFilesLimit(); }

bool evictStalledHandshake(ProxyState* data, int64_t nowMilliseconds, int* newcomer) {
  auto it = oldestStalledHandshake(data);
  if (it == data->pendingHandshakes.end() || nowMilliseconds - it->acceptedMs < kHandshakeGraceMs) {
    return false;
  }
  Relay* context = it->context;
  ++data->handshakesEvicted;
  ++data->evictionsUnlogged;
  if (nowMilliseconds >= data->evictionLogAtMs) {
    logInfo(loggerProxySocks,
            "%s: relay not set up after %d ms with every place taken, closed to make room"
            " (%llu such closes since the last line)",
            context->name().c_str(), static_cast<int>(nowMilliseconds - it->acceptedMs),
            static_cast<unsigned long long>(data->evictionsUnlogged));
    data->evictionsUnlogged = 0;
    data->evictionLogAtMs = nowMilliseconds + 1000;
  }
  data->pendingHandshakes.erase(it);
  if (newcomer != nullptr) {
    // The newcomer takes the closed client's number over in the same call that closes it: once
    // its events have left the loop, nothing (another thread's open) can take the number in
    // between, which would leave the newcomer in the reserve and the close for nothing.
    LocalSide* local = context->local;
    for (event** ev : {&local->readEvent, &local->writeEvent}) {
      if (*ev != nullptr) {
        event_free(*ev);
        *ev = nullptr;
      }
    }
    if (takeDescriptorNumber(*newcomer, local->fd)) {
      *newcomer = local->fd;
      local->fd = -1;
    }
  }
  // Closed now, not on the next loop pass: the newcomer takes its descriptors at once.
  data->localClients.erase(flowKey(context->local));
  destroyRelay(data, context);
  return true;
}

int admitLocalClient(ProxyState* data, int fd) {
  long limit = data != nullptr ? data->openFiles : -1;
  bool reserve = inDescriptorReserve(fd, limit);
  bool full = data != nullptr && data->relayCount >= data->relayLimit;
  if (reserve && !full) {
    // Lower numbers may have come free since the accept (a relay closed): nobody needs to go.
    int lower = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lower >= 0 && !inDescriptorReserve(lower, limit)) {
      close(fd);
      fd = lower;
      reserve = false;
    } else if (lower >= 0) {
      close(lower);
    }
  }
  if (!reserve && !full) {
    noteRelayDescriptor(data, fd);
    return fd;
  }
  if (data != nullptr && evictStalledHandshake(data, nowMs(), reserve ? &fd : nullptr) &&
      !inDescriptorReserve(fd, limit)) {
    noteRelayDescriptor(data, fd);
    return fd;
  }
  close(fd);
  pauseAccepting(data, reserve ? "descriptor reserve reached" : "relay limit reached");
  return -1;
}

void holdAcceptingWhileFull(ProxyState* data) {
  if (data == nullptr || data->listener == nullptr || data->acceptPaused) {
    return;
  }
  const char* why = data->relayCount >= data->relayLimit ? "relay limit reached" : nullptr;
  if (why == nullptr && nextRelayInReserve(data, evconnlistener_get_fd(data->listener))) {
    why = "descriptor reserve reached";
  }
  if (why == nullptr) {
    return;
  }
  auto it = oldestStalledHandshake(data);
  if (it == data->pendingHandshakes.end()) {
    pauseAccepting(data, why);  // only a relay's close makes room
    return;
  }
  int64_t wait = it->acceptedMs + kHandshakeGraceMs - nowMs();
  if (wait > 0) {
    // The next newcomer takes the oldest stalled handshake's place once its grace is over.
    pauseAccepting(data, nullptr, wait);
  }
}
