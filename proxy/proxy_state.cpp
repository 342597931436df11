#include "proxy/proxy_state.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "proxy/server_exchange.h"
#include "proxy/relay.h"
#include "support/clock.h"
#include "support/logger.h"

namespace {
constexpr time_t kIdleLimit = 1200;
constexpr time_t kDelayedErase = 1195;
constexpr time_t kActiveGranularity = 8;
}  // namespace

ProxyState::~ProxyState() {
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
  for (NatTable* map : {&tcpNat, &localClients, &udpNat}) {
    for (auto& entry : map->items()) {
      Relay* context = entry.second.context;
      if (context == nullptr) {
        continue;
      }
      entry.second.context = nullptr;
      closingRelays.erase(context);
      delete context;
    }
  }
  // What is left waiting for the deferred close is held by no item (an item that takes over a
  // port destroys its old context at once), so nobody else would destroy it.
  for (Relay* context : closingRelays) {
    delete context;
  }
  closingRelays.clear();
  serverExchanges.clear();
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

void destroyRelay(ProxyState* data, Relay* context) {
  if (context == nullptr) {
    return;
  }
  data->closingRelays.erase(context);
  delete context;
}

NatTable::Key localClientKey(uint32_t address, uint16_t port) {
  return static_cast<NatTable::Key>(ntohl(address)) << 16 | ntohs(port);
}

NatTable& flowTable(ProxyState* data, const LocalSide* local) {
  if (local->mode == ModeUdp) {
    return data->udpNat;
  }
  return local->mode == ModeNat ? data->tcpNat : data->localClients;
}

NatTable::Key flowKey(const LocalSide* local) {
  if (local->mode == ModeUdp || local->mode == ModeNat) {
    return ntohs(local->port);
  }
  return localClientKey(local->address, local->port);
}

NatEntry& registerTcpRelay(ProxyState* data, Relay* context) {
  NatEntry& item = data->localClients.getOrCreate(flowKey(context->local));
  if (item.context != nullptr && item.context != context) {
    Relay* old = item.context;
    item.context = nullptr;
    destroyRelay(data, old);
  }
  item.context = context;
  item.activeTime = clockNow();
  return item;
}

void markActive(NatTable& map, NatTable::Key key, time_t now) {
  NatEntry* item = map.find(key);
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

void closeTimedOutRelays(ProxyState* data, time_t now, NatTable& map) {
  // Only a device flow's item is kept for late packets; the others go with their context.
  bool keepClosedItems = &map == &data->tcpNat;
  auto it = map.order().begin();
  while (it != map.order().end()) {
    NatTable::Key key = *it;
    ++it;  // the current entry may be removed below
    NatEntry* item = map.find(key);
    if (item == nullptr) {
      logError(loggerProxySocks, "linked map error: key in list but no in map");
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
      logDebug(loggerProxySocks, "tqclientproxy_clean_timeout_contexts_impl: no context, erase from map");
      map.erase(key);
      continue;
    }
    if (std::labs(static_cast<long>(now - item->context->lastActive)) < kIdleLimit) {
      break;
    }
    Relay* context = item->context;
    logDebug(loggerProxySocks, "tqclientproxy_clean_timeout_contexts_impl: %s, set null to map, delayed delete",
             context->name().c_str());
    item->context = nullptr;
    item->activeTime = now - kDelayedErase;
    if (!keepClosedItems) {
      map.erase(key);
    }
    destroyRelay(data, context);
    // The descriptors are back: a listener paused for want of them may accept again.
    resumeAccepting(data);
  }
}

void onDelayedRelayClose(int, short, void* arg) {
  auto* data = static_cast<ProxyState*>(arg);
  logDebug(loggerProxySocks, "tqproxy_close_context_evcb: %d contexts in set to be closed",
           static_cast<int>(data->closingRelays.size()));
  std::set<Relay*> taken;
  taken.swap(data->closingRelays);
  time_t now = clockNow();
  for (Relay* context : taken) {
    NatTable& table = flowTable(data, context->local);
    NatTable::Key key = flowKey(context->local);
    NatEntry* item = table.find(key);
    bool held = item != nullptr && item->context == context;
    // A device flow's item keeps its destination a little longer for late packets; UDP flows
    // and local clients leave their table at once.
    if (held) {
      item->context = nullptr;
      if (&table == &data->tcpNat) {
        item->activeTime = now - kDelayedErase;
      } else {
        table.erase(key);
      }
    }
    if (logWanted(loggerProxySocks, LOG_D)) {
      if (context->local->mode == ModeUdp) {
        logDebug(loggerProxySocks, "tqproxy_delete_udp_context_erase_port: %s, erased=%s",
                 context->name().c_str(), held ? "true" : "false");
      } else {
        logDebug(loggerProxySocks, "tqproxy_delete_tcp_context_erase_port: %s, delayedErase=%s",
                 context->name().c_str(), held ? "true" : "false");
      }
    }
    destroyRelay(data, context);
  }
  if (!taken.empty()) {
    resumeAccepting(data);  // the descriptors are back
  }
}
