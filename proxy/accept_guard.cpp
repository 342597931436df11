#include "proxy/accept_guard.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/tq_client.h"
#include "proxy/ev_context.h"
#include "proxy/tq_client_proxy.h"
#include "proxy/tq_client_proxy_data.h"
#include "support/clock.h"
#include "support/logger.h"
#include "support/open_files.h"

namespace {

void onBackoffTimer(int, short, void* arg) { resumeAccepting(static_cast<TqClientProxyData*>(arg)); }

}  // namespace

void pauseAccepting(TqClientProxy* transport, const char* why) {
  TqClientProxyData* data = transport->proxyData.get();
  if (data == nullptr || data->listener == nullptr || data->acceptPaused) {
    return;
  }
  evconnlistener_disable(data->listener);
  data->acceptPaused = true;
  data->acceptResumeAtMs = nowMs() + kAcceptBackoffMs;
  if (data->acceptResumeEvent == nullptr) {
    data->acceptResumeEvent = event_new(transport->client->eventBase, -1, 0, onBackoffTimer, data);
  }
  if (data->acceptResumeEvent != nullptr) {
    timeval tv = {kAcceptBackoffMs / 1000, static_cast<suseconds_t>((kAcceptBackoffMs % 1000) * 1000)};
    event_add(data->acceptResumeEvent, &tv);
  }
  logWarn(loggerTqClientProxySocks, "%s: local connections paused for %d ms", why, static_cast<int>(kAcceptBackoffMs));
}

void resumeAccepting(TqClientProxyData* data) {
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

void acceptBackoffTick(TqClientProxyData* data, int64_t nowMilliseconds) {
  if (data != nullptr && data->acceptPaused && nowMilliseconds >= data->acceptResumeAtMs) {
    resumeAccepting(data);
  }
}

void tqclientproxy_accept_error(evconnlistener*, void* arg) {
  int error = errno;
  auto* transport = static_cast<TqClientProxy*>(arg);
  char why[96];
  std::snprintf(why, sizeof(why), "accept failed: %s", std::strerror(error));
  if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
    // Waiting connections stay in the backlog; accepting again at once would only fail again.
    pauseAccepting(transport, why);
  } else {
    logError(loggerTqClientProxySocks, "%s", why);
  }
}

void watchLocalHandshake(TqClientProxyData* data, EvContext* context, time_t now) {
  time_t deadline = now + kLocalHandshakeLimit;
  context->local->handshakeDeadline = deadline;
  auto& queue = data->pendingHandshakes;
  // Entries of connections that ended or finished their handshake leave only at their
  // deadline; drop them early once they pile up, so a client that connects and closes in a
  // loop cannot grow the queue (each compaction keeps the live ones and doubles the room).
  if (queue.size() >= data->pendingHandshakesCompactAt) {
    std::deque<PendingLocalHandshake> kept;
    for (const PendingLocalHandshake& entry : queue) {
      TqNatItem* item = data->localClients.find(entry.key);
      if (item != nullptr && item->context == entry.context &&
          entry.context->local->handshakeDeadline == entry.deadline &&
          entry.context->local->handshakeState != HandshakeDone) {
        kept.push_back(entry);
      }
    }
    queue.swap(kept);
    data->pendingHandshakesCompactAt = 2 * queue.size() + kPendingHandshakesRoom;
  }
  queue.push_back(PendingLocalHandshake{deadline, nowMs(), flowKey(context->local), context});
}

int closeStalledHandshakes(TqClientProxyData* data, time_t now) {
  int closed = 0;
  auto& queue = data->pendingHandshakes;
  while (!queue.empty() && queue.front().deadline <= now) {
    PendingLocalHandshake entry = queue.front();
    queue.pop_front();
    TqNatItem* item = data->localClients.find(entry.key);
    if (item == nullptr || item->context != entry.context) {
      continue;  // closed meanwhile
    }
    EvContext* context = entry.context;
    if (context->local->handshakeDeadline != entry.deadline || context->local->handshakeState == HandshakeDone ||
        data->closingContexts.count(context) != 0) {
      continue;
    }
    logInfo(loggerTqClientProxySocks, "%s: local handshake not done within %d s, closed", context->name().c_str(),
            static_cast<int>(kLocalHandshakeLimit));
    scheduleClose(context);
    ++closed;
  }
  return closed;
}

bool evictStalledHandshake(TqClientProxyData* data, int64_t nowMilliseconds) {
  auto& queue = data->pendingHandshakes;
  // Entries of connections that have ended are of no use to anyone: drop them from the front.
  while (!queue.empty()) {
    TqNatItem* item = data->localClients.find(queue.front().key);
    if (item != nullptr && item->context == queue.front().context) {
      break;
    }
    queue.pop_front();
  }
  for (auto it = queue.begin(); it != queue.end() && nowMilliseconds - it->acceptedMs >= kHandshakeGraceMs; ++it) {
    TqNatItem* item = data->localClients.find(it->key);
    if (item == nullptr || item->context != it->context) {
      continue;
    }
    EvContext* context = it->context;
    if (context->local->handshakeDeadline != it->deadline || context->local->handshakeState == HandshakeDone ||
        data->closingContexts.count(context) != 0) {
      continue;
    }
    ++data->handshakesEvicted;
    ++data->evictionsUnlogged;
    if (nowMilliseconds >= data->evictionLogAtMs) {
      logInfo(loggerTqClientProxySocks,
              "%s: local handshake not done after %d ms with every place taken, closed to make room"
              " (%llu such closes since the last line)",
              context->name().c_str(), static_cast<int>(nowMilliseconds - it->acceptedMs),
              static_cast<unsigned long long>(data->evictionsUnlogged));
      data->evictionsUnlogged = 0;
      data->evictionLogAtMs = nowMilliseconds + 1000;
    }
    queue.erase(it);
    // Closed now, not on the next loop pass: the newcomer takes its descriptors at once.
    data->localClients.erase(flowKey(context->local));
    destroyContext(data, context);
    return true;
  }
  return false;
}

int admitLocalClient(TqClientProxy* transport, int fd) {
  TqClientProxyData* data = transport->proxyData.get();
  long openFiles = openFilesLimit();
  bool reserve = inDescriptorReserve(fd, openFiles);
  bool full = data != nullptr && data->relayCount >= data->relayLimit;
  if (!reserve && !full) {
    return fd;
  }
  if (data != nullptr && evictStalledHandshake(data, nowMs())) {
    if (!reserve) {
      return fd;
    }
    // The eviction freed lower numbers: the newcomer moves down to one of them.
    int lower = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lower >= 0 && !inDescriptorReserve(lower, openFiles)) {
      close(fd);
      return lower;
    }
    if (lower >= 0) {
      close(lower);
    }
  }
  close(fd);
  pauseAccepting(transport, reserve ? "descriptor reserve reached" : "relay limit reached");
  return -1;
}
