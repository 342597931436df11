#include "proxy/accept_guard.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/listener.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/tq_client.h"
#include "proxy/ev_context.h"
#include "proxy/tq_client_proxy.h"
#include "proxy/tq_client_proxy_data.h"
#include "support/clock.h"
#include "support/logger.h"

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
          entry.context->local->handshakeDeadline == entry.deadline) {
        kept.push_back(entry);
      }
    }
    queue.swap(kept);
    data->pendingHandshakesCompactAt = 2 * queue.size() + kPendingHandshakesRoom;
  }
  queue.push_back(PendingLocalHandshake{deadline, flowKey(context->local), context});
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
    // The deadline is cleared once the relay is set up (ev_context.h).
    if (context->local->handshakeDeadline != entry.deadline || data->closingContexts.count(context) != 0) {
      continue;
    }
    logInfo(loggerTqClientProxySocks, "%s: relay not set up within %d s, closed", context->name().c_str(),
            static_cast<int>(kLocalHandshakeLimit));
    scheduleClose(context);
    ++closed;
  }
  return closed;
}
