#include "proxy/tq_client_proxy_data.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "proxy/auth_context.h"
#include "proxy/ev_context.h"
#include "support/clock.h"
#include "support/logger.h"

namespace {
constexpr time_t kIdleLimit = 1200;
constexpr time_t kDelayedErase = 1195;
constexpr time_t kActiveGranularity = 8;
}  // namespace

TqClientProxyData::~TqClientProxyData() {
  if (listener != nullptr) {
    evconnlistener_free(listener);
    listener = nullptr;
  }
  if (acceptResumeEvent != nullptr) {
    event_free(acceptResumeEvent);
    acceptResumeEvent = nullptr;
  }
  if (closeEvent != nullptr) {
    event_free(closeEvent);
    closeEvent = nullptr;
  }
  for (TqNatItemMap* map : {&tcpNat, &udpNat}) {
    for (auto& entry : map->items()) {
      EvContext* context = entry.second.context;
      if (context == nullptr) {
        continue;
      }
      entry.second.context = nullptr;
      closingContexts.erase(context);
      delete context;
    }
  }
  // What is left waiting for the deferred close is held by no item (an item that takes over a
  // port destroys its old context at once), so nobody else would destroy it.
  for (EvContext* context : closingContexts) {
    delete context;
  }
  closingContexts.clear();
  authContexts.clear();
}

void makeServerSockaddr(const std::string& text, int port, sockaddr_storage& storage, socklen_t& length) {
  std::memset(&storage, 0, sizeof(storage));
  if (text.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
    if (inet_pton(AF_INET6, text.c_str(), &a->sin6_addr) != 1) {
      a->sin6_family = 0;
    }
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in);
    if (inet_pton(AF_INET, text.c_str(), &a->sin_addr) != 1) {
      a->sin_family = 0;
    }
  }
}

void destroyContext(TqClientProxyData* data, EvContext* context) {
  if (context == nullptr) {
    return;
  }
  data->closingContexts.erase(context);
  delete context;
}

TqNatItem& registerTcpContext(TqClientProxyData* data, EvContext* context) {
  uint16_t p = ntohs(context->local->port);
  TqNatItem& item = data->tcpNat.getOrCreate(p);
  if (item.context != nullptr && item.context != context) {
    EvContext* old = item.context;
    item.context = nullptr;
    destroyContext(data, old);
  }
  item.context = context;
  item.activeTime = clockNow();
  return item;
}

void markActive(TqNatItemMap& map, uint16_t port, time_t now) {
  TqNatItem* item = map.find(port);
  if (item == nullptr) {
    logTagged(rootLogger, LOG_E, "TqClientProxy", "TqNatItemMap can not active non-existing item");
    return;
  }
  if (item->activeTime == 0) {
    item->activeTime = now;
    return;
  }
  if (std::labs(static_cast<long>(now - item->activeTime)) < kActiveGranularity) {
    return;
  }
  item->activeTime = now;
  map.moveToEnd(*item);
}

void tqclientproxy_clean_timeout_contexts_impl(TqClientProxyData* data, time_t now, TqNatItemMap& map) {
  auto it = map.order().begin();
  while (it != map.order().end()) {
    uint16_t port = *it;
    ++it;  // the current entry may be removed below
    TqNatItem* item = map.find(port);
    if (item == nullptr) {
      logError(loggerTqClientProxySocks, "linked map error: key in list but no in map");
      continue;
    }
    if (item->context == nullptr) {
      // An item without a context is either left behind by a closed one (its activeTime was
      // set back by kDelayedErase) or was made by a connection's SYN a moment ago, and the
      // listener has not accepted that connection yet: erasing it would refuse the connection
      // at its accept. Such a fresh item is kept for the same few seconds a closed one is.
      if (std::labs(static_cast<long>(now - item->activeTime)) < kIdleLimit - kDelayedErase) {
        continue;
      }
      logDebug(loggerTqClientProxySocks, "tqclientproxy_clean_timeout_contexts_impl: no context, erase from map");
      map.erase(port);
      continue;
    }
    if (std::labs(static_cast<long>(now - item->context->lastActive)) < kIdleLimit) {
      break;
    }
    EvContext* context = item->context;
    logDebug(loggerTqClientProxySocks, "tqclientproxy_clean_timeout_contexts_impl: %s, set null to map, delayed delete",
             context->name().c_str());
    item->context = nullptr;
    item->activeTime = now - kDelayedErase;
    destroyContext(data, context);
    // The descriptors are back: a listener paused for want of them may accept again.
    resumeAccepting(data);
  }
}

void tqproxy_close_context_evcb(int, short, void* arg) {
  auto* data = static_cast<TqClientProxyData*>(arg);
  logDebug(loggerTqClientProxySocks, "tqproxy_close_context_evcb: %d contexts in set to be closed",
           static_cast<int>(data->closingContexts.size()));
  std::set<EvContext*> taken;
  taken.swap(data->closingContexts);
  time_t now = clockNow();
  for (EvContext* context : taken) {
    uint16_t p = ntohs(context->local->port);
    if (context->local->mode == ModeUdp) {
      TqNatItem* item = data->udpNat.find(p);
      bool erased = item != nullptr && item->context == context;
      if (erased) {
        item->context = nullptr;
        data->udpNat.erase(p);
      }
      if (logWanted(loggerTqClientProxySocks, LOG_D)) {
        logDebug(loggerTqClientProxySocks, "tqproxy_delete_udp_context_erase_port: %s, erased=%s",
                 context->name().c_str(), erased ? "true" : "false");
      }
    } else {
      TqNatItem* item = data->tcpNat.find(p);
      bool delayedErase = item != nullptr && item->context == context;
      if (delayedErase) {
        item->context = nullptr;
        item->activeTime = now - kDelayedErase;
      }
      if (logWanted(loggerTqClientProxySocks, LOG_D)) {
        logDebug(loggerTqClientProxySocks, "tqproxy_delete_tcp_context_erase_port: %s, delayedErase=%s",
                 context->name().c_str(), delayedErase ? "true" : "false");
      }
    }
    destroyContext(data, context);
  }
  if (!taken.empty()) {
    resumeAccepting(data);  // the descriptors are back
  }
}
