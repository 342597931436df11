// The state of one start of the proxy transport, shared by the transport and the callbacks
// of its connections.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "proxy/accept_guard.h"
#include "proxy/nat_table.h"
#include "proxy/relay_io.h"

struct evconnlistener;
struct event;
class Relay;
class LocalSide;
class ServerExchange;

struct ProxyState {
  ProxyState() = default;
  ~ProxyState();
  ProxyState(const ProxyState&) = delete;
  ProxyState& operator=(const ProxyState&) = delete;

  std::string fakeAddressText;
  uint32_t fakeAddress = 0;  // network order
  uint32_t tunAddress = 0;   // network order
  evconnlistener* listener = nullptr;
  uint16_t listenPort = 0;  // host order
  std::string listenAddress;
  sockaddr_storage serverSockaddr = {};
  socklen_t serverSockaddrLength = 0;
  // Device flows: the NAT that translates their packets, by the application's port.
  NatTable tcpNat;
  NatTable udpNat;
  // Local proxy clients, by address and port (localClientKey). Kept apart from tcpNat so that
  // a local program can neither replace nor close a device flow on the same port, nor the
  // other way round.
  NatTable localClients;
  // Relays open now (TCP relays and UDP flows, each with one server connection) and the caps
  // set at start (relay_limits.h).
  size_t relayCount = 0;
  size_t relayLimit = SIZE_MAX;
  // The soft open-files limit, read once at start (-1: none), and the highest descriptor number
  // a relay has been given or a probe has found: together they tell when the lowest free
  // number may be near the reserve (accept_guard.h).
  long openFiles = -1;
  long highestDescriptor = 0;
  // What the relays size their bulk reads by: the room of a socket's send buffer
  // (relaySendRoom). A test puts a socket whose room stays short in its place.
  long (*sendRoom)(int fd) = relaySendRoom;
  size_t udpFlowLimit = SIZE_MAX;
  uint64_t udpFlowsRefused = 0;  // new UDP flows not opened: caps or descriptor reserve reached
  time_t lastCleanTime = 0;
  std::vector<std::shared_ptr<ServerExchange>> serverExchanges;
  int clientRequestFailureCount = 0;
  uint64_t udpDatagramsDropped = 0;  // datagrams from the device dropped because their flow's queue was full
  event* closeEvent = nullptr;
  std::set<Relay*> closingRelays;
  // The listener's back-off (accept_guard.h).
  bool acceptPaused = false;
  int64_t acceptResumeAtMs = 0;
  event* acceptResumeEvent = nullptr;
  // Local clients whose handshake is not done yet, oldest first.
  std::deque<PendingLocalHandshake> pendingHandshakes;
  size_t pendingHandshakesCompactAt = kPendingHandshakesRoom;
  // Stalled handshakes closed to make room for newcomers (evictStalledHandshake), in all and
  // since the last log line, and when the next line may be written.
  uint64_t handshakesEvicted = 0;
  uint64_t evictionsUnlogged = 0;
  int64_t evictionLogAtMs = 0;
};

// Fills storage from an address text and port (a ':' in the text means IPv6); on a text
// that does not parse the family byte is left 0, so every later connect fails.
void makeServerSockaddr(const std::string& text, int port, sockaddr_storage& storage, socklen_t& length);

// Removes the relay from closingRelays, then destroys it.
void destroyRelay(ProxyState* data, Relay* context);

// A local proxy client's key in localClients; address and port in network order.
NatTable::Key localClientKey(uint32_t address, uint16_t port);
// The table that holds the relay of this local side, and its key there.
NatTable& flowTable(ProxyState* data, const LocalSide* local);
NatTable::Key flowKey(const LocalSide* local);

// Registers a local proxy client's relay under its address and port; an older relay there
// is destroyed.
NatEntry& registerTcpRelay(ProxyState* data, Relay* context);
void markActive(NatTable& map, NatTable::Key key, time_t now);
void closeTimedOutRelays(ProxyState* data, time_t now, NatTable& map);
void onDelayedRelayClose(int fd, short what, void* arg);
