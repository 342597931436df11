/*
 * Runs one session of the proxy from start to teardown. startTransport builds a fresh ProxyState
 * and begins the "au" exchange with the server, onDevReady then binds the local listener, and
 * acceptConnection pairs each admitted local socket with a new server connection in a TcpRelay.
 * onTimer expires relays and stalled handshakes, and keeps the session alive or stops it. These
 * steps share proxyData, which exists from startTransport until implClean, so entry points that
 * may run outside that span check it for null first.
 */
#include "proxy/proxy_transport.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <cstring>

#include "client/transport.h"
#include "proxy/accept_guard.h"
#include "proxy/server_exchange.h"
#include "proxy/relay.h"
#include "proxy/local_congestion.h"
#include "proxy/relay_io.h"
#include "proxy/relay_limits.h"
#include "proxy/proxy_state.h"
#include "support/clock.h"
#include "support/local_ports.h"
#include "support/logger.h"
#include "support/memory_release.h"
#include "support/open_files.h"

unsigned localListenerOptions(bool reuseSharesWildcardPort) {
  // The listener owns its descriptor and closes it when freed. LEV_OPT_LEAVE_SOCKETS_BLOCKING
  // stays out, because acceptConnection attaches accepted sockets as already non-blocking.
  unsigned options = LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC;
  return reuseSharesWildcardPort ? options : options | LEV_OPT_REUSEABLE;
}

ProxyTransport::ProxyTransport(TransportHost& owner) : Transport(owner) {}

ProxyTransport::~ProxyTransport() {
  host.stop("", nullptr);
  implClean();
  proxyData.reset();
}

bool ProxyTransport::startTransport() {
  // A new object rather than a reset one: tables, counters and back-off start from their defaults,
  // and an earlier state lives on only while someone else still holds its shared_ptr.
  proxyData = std::make_shared<ProxyState>();
  // The control thread may store a new address while a session starts.
  std::string serverText = host.serverNat64Prefix + host.serverAddressSnapshot();
  makeServerSockaddr(serverText, host.serverPort, proxyData->serverSockaddr, proxyData->serverSockaddrLength);
  long openFiles = openFilesLimit();
  long localPorts = localPortCount();
  RelayLimits limits = relayLimits(openFiles, localPorts);
  proxyData->openFiles = openFiles;  // read once: the accept path checks descriptors against it
  proxyData->relayLimit = limits.relays;
  proxyData->udpFlowLimit = limits.udpFlows;
  logInfo(loggerProxy, "relays at most %zu, of them UDP flows %zu (open files %ld, local ports %ld)",
          limits.relays, limits.udpFlows, openFiles, localPorts);
  logDebug(loggerProxy, "MAX_CONN_BUFFER_SIZE=%d", static_cast<int>(MAX_CONN_BUFFER_SIZE));
  logDebug(loggerProxy, "MAX_RESPONSE_HEADER=%d", static_cast<int>(MAX_RESPONSE_HEADER));
  // The result covers only the start of the exchange. A session that never gets connected is ended
  // by onTimer after 10 seconds.
  return startServerExchange(this, "au");
}

void ProxyTransport::onTimer() {
  if (!proxyData) {
    return;
  }
  time_t now = clockNow();
  ProxyState* data = proxyData.get();
  // The absolute difference keeps a clock set backwards from suspending the clean-up. With a last
  // pass at 1000, a tick at 1019 skips, while one at 1020 or at 980 cleans.
  if (std::labs(static_cast<long>(now - data->lastCleanTime)) > 19) {
    data->lastCleanTime = now;
    closeTimedOutRelays(data, now, data->tcpNat);
    closeTimedOutRelays(data, now, data->localClients);
    closeTimedOutRelays(data, now, data->udpNat);
  }
  closeStalledHandshakes(data, now);
  acceptBackoffTick(data, nowMs());
  // Bulk relays free large chains; what the allocator kept of them goes back each pass.
  releaseFreeMemory();
  int64_t idle = std::labs(static_cast<long>(now - host.lastRecvTime));
  if (host.getState() != StateConnected) {
    // Until the session is connected only this start limit applies; the keep-alive rules below are
    // not reached.
    if (std::labs(static_cast<long>(now - host.sessionStartTime)) >= 10) {
      host.stop("net", "client connect auth timeout");
    }
    return;
  }
  int64_t factor = host.keepAliveFactor;
  // The timeout is tested first, since an idle time beyond it normally exceeds the interval too
  // and would only cause another ping. For example, interval 30, timeout 90 and factor 2 ping on
  // each tick from 60 idle seconds and stop at 180. Traffic towards the local side renews
  // lastRecvTime (LocalSide::noteReceived).
  if (idle >= static_cast<int64_t>(host.keepAliveTimeout) * factor) {
    host.stop("timeout", "client keep alive timeout");
  } else if (idle >= static_cast<int64_t>(host.keepAliveInterval) * factor) {
    startServerExchange(this, "ping");
  }
}

// Drops this reference only; the state is destroyed with its last holder.
void ProxyTransport::implClean() { proxyData.reset(); }

void ProxyTransport::sendOff() {}

// Has to come after startTransport, which creates an empty address, and before onDevReady, which
// binds to it. A later call does not move a listener already bound.
void ProxyTransport::setListenAddress(const std::string& address) {
  if (proxyData) {
    proxyData->listenAddress = address;
  }
}

std::string ProxyTransport::listenEndpoint() const {
  if (!proxyData) {
    return std::string();
  }
  return proxyData->listenAddress + ":" + std::to_string(proxyData->listenPort);
}

void ProxyTransport::onDevReady() {
  if (!proxyData) {
    return;
  }
  ProxyState* data = proxyData.get();
  if (data->listener != nullptr) {
    host.stop("internal", "dirty state: listener");
    return;
  }
  if (data->listenAddress.empty()) {
    data->listenAddress = "127.0.0.1";
  }
  data->listenPort = 0;
  // Tried in order until one binds. The final 0 lets the kernel choose a free port, which is why
  // the number is read back with getsockname below.
  static const uint16_t ports[] = {1080, 18888, 28888, 38888, 0};
  for (uint16_t port : ports) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr(data->listenAddress.c_str());
    data->listener = evconnlistener_new_bind(
        host.eventBase, &ProxyTransport::acceptConnection, this,
        localListenerOptions(kReuseSharesWildcardPort), kListenBacklog,
        reinterpret_cast<sockaddr*>(&address), sizeof(address));
    if (data->listener != nullptr) {
      break;
    }
    logDebug(loggerProxy, "on dev ready, listen on %s:%d failed, errno=%d", data->listenAddress.c_str(), port,
             errno);
  }
  if (data->listener != nullptr) {
    evconnlistener_set_error_cb(data->listener, onAcceptError);
    relaySetNoDelay(evconnlistener_get_fd(data->listener));  // accepted sockets inherit it
    if (!useLocalCongestionControl(evconnlistener_get_fd(data->listener))) {
      logDebug(loggerProxy, "on dev ready, listener keeps the host's congestion control, errno=%d", errno);
    }
    sockaddr_storage bound;
    socklen_t length = sizeof(bound);
    if (getsockname(evconnlistener_get_fd(data->listener), reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
        bound.ss_family == AF_INET) {
      data->listenPort = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
  }
  if (data->listener != nullptr && data->listenPort != 0) {
    logDebug(loggerProxy, "on dev ready, listen on %s:%d", data->listenAddress.c_str(), data->listenPort);
    return;
  }
  std::string detail = std::string("tcp listener ") + (data->listener == nullptr ? "new/bind failed" : "getsockname failed");
  host.stop("net", detail.c_str());
}

int ProxyTransport::socketConnectServer() {
  ProxyState* data = proxyData.get();
  int fd = relayStreamSocket(data->serverSockaddr.ss_family);
  if (fd < 0) {
    logError(loggerProxy, "socketConnectServer can not create tcp socket, err=%d", errno);
    return -1;
  }
  // The top descriptors are kept for the session's own connections (keep-alive, DNS relay):
  // a relay never takes one.
  if (inDescriptorReserve(fd, data->openFiles)) {
    // Descriptors are handed out lowest first, so a number in the reserve means those below are
    // used up. errno is set after close, which could overwrite it; newTcpRelay and
    // acceptConnection recognise the shortage by EMFILE.
    close(fd);
    errno = EMFILE;
    return -1;
  }
  noteRelayDescriptor(data, fd);
  relaySetNoDelay(fd);
  // A non-blocking connect normally reports EINPROGRESS, and one interrupted by a signal also
  // carries on in the background. The outcome arrives later through the write event that
  // connectAsync arms, so a returned descriptor is not yet a working connection.
  if (connect(fd, reinterpret_cast<sockaddr*>(&data->serverSockaddr), data->serverSockaddrLength) == 0 ||
      errno == EINTR || errno == EINPROGRESS) {
    return fd;
  }
  logError(loggerProxy, "socketConnectServer failed: err=%d", errno);
  close(fd);
  return -1;
}

void ProxyTransport::acceptConnection(evconnlistener*, int fd, sockaddr* acceptedAddress, int acceptedLength, void* arg) {
  auto* self = static_cast<ProxyTransport*>(arg);
  TransportHost& host = self->host;
  ProxyState* data = self->proxyData.get();
  if (host.getState() != StateConnected) {
    logError(loggerProxySocks, "invalid state: %d, can not accept tcp connection", host.getState());
    close(fd);
    return;
  }
  // The top descriptors are kept for the session's own connections, and relays are capped:
  // at either limit a stalled handshake makes room, or the client is refused and accepting
  // pauses until descriptors come back.
  if ((fd = admitLocalClient(data, fd)) < 0) {
    // Nothing is closed here. On success the code below uses the descriptor admitLocalClient
    // returned, which replaces the accepted one.
    return;
  }
  // The peer address comes with the accepted descriptor; a listener that did not give one
  // (never the case with libevent's) is asked with getpeername.
  sockaddr_storage peerAddress;
  socklen_t length = sizeof(peerAddress);
  bool havePeer;
  if (acceptedAddress != nullptr && acceptedLength > 0 && static_cast<size_t>(acceptedLength) <= sizeof(peerAddress)) {
    std::memcpy(&peerAddress, acceptedAddress, static_cast<size_t>(acceptedLength));
    havePeer = true;
  } else {
    havePeer = getpeername(fd, reinterpret_cast<sockaddr*>(&peerAddress), &length) == 0;
  }
  TcpRelay* context = nullptr;
  if (data != nullptr && havePeer && peerAddress.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peerAddress);
    uint16_t peerPort = ntohs(in->sin_port);
    // Both addresses are in network order. The zero test keeps an unset fakeAddress from matching
    // a peer.
    bool fromDevice = in->sin_addr.s_addr == data->fakeAddress && data->fakeAddress != 0;
    NatEntry* item = nullptr;
    if (fromDevice && (item = data->tcpNat.find(peerPort)) == nullptr) {
      logError(loggerProxySocks, "can not find tcp nat for port: %d", peerPort);
    } else if ((context = newTcpRelay(self)) == nullptr && errno == EMFILE &&
               !(evictStalledHandshake(data, nowMs()) && (context = newTcpRelay(self)) != nullptr)) {
      // Reached only on EMFILE, when no stalled handshake could be evicted or the retry failed as
      // well. Other failures leave context null and end in the common close below, without pausing
      // the listener.
      close(fd);
      pauseAccepting(data, "descriptor reserve reached");
      return;
    }
    if (context != nullptr && fromDevice) {
      context->local->address = in->sin_addr.s_addr;
      context->local->port = in->sin_port;
      context->local->mode = ModeNat;
      if (item->context != nullptr) {
        Relay* old = item->context;
        // The entry is cleared before the old relay goes, so the table never points at a destroyed
        // relay.
        item->context = nullptr;
        destroyRelay(data, old);
      }
      item->context = context;
    } else if (context != nullptr) {
      // Address and port must be set before registerTcpRelay, which files the relay under them.
      context->local->address = in->sin_addr.s_addr;
      context->local->port = in->sin_port;
      context->local->mode = ModeSocks5;
      registerTcpRelay(data, context);
    }
  }
  // Covers a missing NAT entry, a peer that is not IPv4 and a failed server connection; only the
  // accepted socket is left to close.
  if (context == nullptr) {
    logError(loggerProxySocks, "evcb create context failed");
    close(fd);
    return;
  }
  // Checked first because name() formats addresses and buffer sizes even if the line is then
  // discarded.
  if (logWanted(loggerProxySocks, LOG_D)) {
    logDebug(loggerProxySocks, "evcb create context: %s", context->name().c_str());
  }
  LocalSide* local = context->local;
  // From here the local side owns the descriptor and its destructor closes it. The events must
  // exist before readAsync arms one, and the connected state lets replies queued by the handshake
  // be written at once.
  local->attachFd(fd, true);  // the listener accepts non-blocking
  local->connState = ConnConnected;
  local->handshake();
  if (local->mode != ModeNat) {
    watchLocalHandshake(data, context, clockNow());  // a local client's relay is never set up yet here
  }
  readAsync(local);
  // Comes last, when initRelay has already counted this relay in relayCount.
  holdAcceptingWhileFull(data);
}
