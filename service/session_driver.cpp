/*
 * Drives one client session to its end on the calling thread. After preparation, a loop alternates
 * a slice of client work with a look at the state: a fresh connection configures the host, a
 * continuing one keeps the DNS replacement in place, and a stopped one is cleaned up and ends the
 * loop. Configuration either announces a local proxy or opens a tun device, routes through it,
 * optionally blocks IPv6 and then switches DNS. The dnsReplaced mark and the stored primary
 * service id outlive the session, because the shutdown needs them to restore DNS.
 */
#include "service/session_driver.h"

#include <cstring>
#include <memory>
#include <atomic>

#include "client/client.h"
#include "dnsproxy/dns_relay.h"
#include "hostnet/dns/dns_config.h"
#include "hostnet/link/tunnel_link.h"
#include "hostnet/route/ipv6_block.h"
#include "hostnet/route/route_socket.h"
#include "hostnet/route/route_plan.h"
#include "hostnet/tun/tun_device.h"
#include "nat64/nat64_detector.h"
#include "protocol/server_key.h"
#include "proxy/proxy_transport.h"
#include "service/service_state.h"
#include "support/logger.h"
#include "support/strings.h"

namespace {

// The loop looks at shutdown requests, status and DNS upkeep only between slices, so a longer
// slice delays all three.
constexpr int kSliceSeconds = 5;
constexpr int kRouteLimit = 10000;

// The tun interface name of the current session (utunN on macOS).
char tunName[kTunNameSize];

}  // namespace

SessionHost::SessionHost() : nat64_(Nat64Detector::process()) {}
// Keeps a reference, not a copy: the detector must outlive this host.
SessionHost::SessionHost(Nat64Detector& nat64) : nat64_(nat64) {}

std::string SessionHost::primaryService(const std::string& protocol) { return hostDnsPrimaryService(protocol); }
// The leading :: matters: without it the call would resolve to this method and recurse.
int SessionHost::openTun(char* name) { return ::openTun(name); }
void SessionHost::configureInterface(const std::string& name, const std::string& clientIp,
                                     const std::string& serverIp, int mtu) {
  configureTunnelLink(name, clientIp, serverIp, mtu);
}
int SessionHost::routeDevPrepare(const char* interfaceName) { return addrouteDevPrepare(interfaceName); }
int SessionHost::addRoute(bool isHost, const char* destination, const char* gateway) {
  return addroute(isHost, destination, gateway);
}
bool SessionHost::launchDnsRelay(Client& client, const char* address) { return client.launchDnsRelay(address); }
bool SessionHost::replaceDns(const std::string& serviceId, const std::vector<std::string>& servers) {
  return hostDnsReplace(serviceId, servers);
}
void SessionHost::keepDns() { hostDnsKeep(); }
std::vector<std::string> SessionHost::systemDnsServers() { return nat64_.dnsServers(); }
bool SessionHost::blockIpv6(const std::vector<std::string>& exceptions) { return hostIpv6Block().install(exceptions); }
void SessionHost::unblockIpv6() { hostIpv6Block().remove(); }
void SessionHost::answerAaaaWithNoData(Client& client) {
  // Without a relay there is nothing to switch, and the call does nothing.
  if (client.dnsRelay) {
    client.dnsRelay->answerAaaaWithNoData(true);
  }
}
void SessionHost::writeStatus() { writeStatusLine(); }
void SessionHost::writeWarn(const std::string& text) { writeWarnLine(text); }
void SessionHost::writeSocks(const std::string& text) { writeSocksLine(text); }

void requestDriverShutdown() { driverShutdown().request(); }

// The implementation type is decided first, so type 2 gives false even for an explicit 1.
// Otherwise -1 defers to the route mode: (-1, 0, 2) gives true and (-1, 0, 1) false, while (0, 0,
// 2) is false because an explicit setting wins over the mode.
bool ipv6BlockWanted(int setting, int implType, int routeMode) {
  if (implType == 2) {
    return false;
  }
  return setting == -1 ? routeMode == 2 : setting == 1;
}

bool isSafeInterfaceName(const std::string& name) {
  // A name of exactly kTunNameSize characters is refused too, as it would leave no room for the
  // terminating NUL.
  if (name.empty() || name.size() >= kTunNameSize) {
    return false;
  }
  // Explicit ASCII ranges keep the result independent of the locale and refuse bytes above 127.
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) {
      return false;
    }
  }
  return true;
}

namespace {

// Once this process has replaced the host's DNS it stays marked: a later session whose
// replacement fails must not make the shutdown forget the backup of an earlier one.
void markDnsReplaced(bool replaced) {
  if (replaced) {
    dnsReplaced = true;
  }
}

// Through NAT64 the server is reached over IPv6 and the host keeps its own DNS servers: both stay
// reachable through the IPv6 block.
std::vector<std::string> ipv6Exceptions(Client& client, SessionHost& host) {
  if (client.serverNat64Prefix.empty()) {
    return {};
  }
  // Plain concatenation: the prefix has to be text that the server's address can directly follow.
  std::vector<std::string> addresses = {client.serverNat64Prefix + client.serverAddressSnapshot()};
  for (const std::string& server : host.systemDnsServers()) {
    // A colon occurs in IPv6 literals but not in IPv4 ones, and IPv4 resolvers need no exception
    // from an IPv6 block.
    if (server.find(':') != std::string::npos) {
      addresses.push_back(server);
    }
  }
  return addresses;
}

void configureProxyListener(Client& client, SessionHost& host) {
  // The cast gives null for a missing transport as well as for one of another kind; the second
  // branch still notifies the latter.
  auto proxy = std::dynamic_pointer_cast<ProxyTransport>(client.transport);
  if (proxy) {
    proxy->setListenAddress("127.0.0.1");
    proxy->onDevReady();
    host.writeSocks(proxy->listenEndpoint());
  } else if (client.transport) {
    client.transport->onDevReady();
  }
  host.writeStatus();
}

// Works in order of dependency: service, tun device, interface addresses, routes, IPv6 block, DNS.
// A missing service or device stops the session, a failed route is only logged, and a failed
// routeDevPrepare skips routes, block and DNS. Each of these paths still reaches the end, where
// the transport is notified and the status written.
void configureRoutes(Client& client, RoutePlan& route, SessionHost& host) {
  logDirect(LOG_I, "configureRoutes ...");
  std::string serviceId = host.primaryService(client.serverNat64Prefix.empty() ? "IPv4" : "IPv6");
  // The shutdown restores the DNS of the stored service: once a session has replaced it, a later
  // lookup that finds no service must not make that restoration forget where the backup is.
  if (!serviceId.empty() || !dnsReplaced.load()) {
    setPrimaryServiceId(serviceId);
  }
  TunDevPtr dev;
  if (serviceId.empty()) {
    client.switchStateStopped("internal", "scutil can not find primary service");
  } else {
    // The buffer is shared by successive sessions, so an older name is wiped first; the NUL
    // written after openTun keeps the name terminated whatever was filled in.
    memset(tunName, 0, sizeof(tunName));
    int fd = host.openTun(tunName);
    tunName[kTunNameSize - 1] = '\0';
    if (fd < 0) {
      logDirect(LOG_E, "can not allocate utun\n");
      client.switchStateStopped("dev", "can not allocate utun");
    } else {
      logDirect(LOG_I, "devFd = %d", fd);
      dev = std::make_shared<TunDev>(fd);
      client.attachDev(dev);
      logDirect(LOG_I, "utun dev = %s, fd = %d", tunName, fd);
      std::string name = tunName;
      if (isSafeInterfaceName(name)) {
        host.configureInterface(name, client.clientTunnelIp, client.serverTunnelIp, client.mtu);
      } else {
        logDirect(LOG_E, "unexpected tun interface name, not configured: %s", name.c_str());
      }

      std::vector<std::string> routes;
      int routeMode;
      {
        // Filling, generating and clearing happen under one lock, so no other holder of it sees or
        // changes a half-prepared plan. Routes and mode are copied out, which lets the host calls
        // below run without the lock.
        std::lock_guard<std::mutex> guard(routeListLock());
        route.setEndpoints(client.serverAddressSnapshot(), client.dnsServers);
        routes = route.generateRoutes(kRouteLimit);
        route.clear();
        routeMode = route.mode;
      }
      logDirect(LOG_I, "generated routes count = %d", static_cast<int>(routes.size()));
      if (host.routeDevPrepare(tunName) != 0) {
        logDirect(LOG_E, "addroute_prepare_dev %s failed", tunName);
      } else {
        // The tunnel peer gets a route as well; its "/32" suffix sends it through the host branch
        // below.
        routes.push_back(client.serverTunnelIp + "/32");
        for (const std::string& entry : routes) {
          int result;
          // An entry "a.b.c.d/32" loses its last 3 characters and is added as the host a.b.c.d; a
          // wider one such as "a.b.0.0/16" is passed on whole, prefix length included.
          if (endsWith(entry, "/32")) {
            std::string hostAddress = entry.substr(0, entry.size() - 3);
            result = host.addRoute(true, hostAddress.c_str(), client.clientTunnelIp.c_str());
          } else {
            result = host.addRoute(false, entry.c_str(), client.clientTunnelIp.c_str());
          }
          if (result != 0) {
            logDirect(LOG_E, "addroute failed: %s %s", entry.c_str(), client.clientTunnelIp.c_str());
          }
        }
        // Remembers whether the block is really in place, not just wanted: the relay must withhold
        // AAAA answers only when IPv6 is actually blocked.
        bool ipv6Blocked = false;
        if (ipv6BlockWanted(client.blockIpv6.load(), client.implType.load(), routeMode)) {
          ipv6Blocked = host.blockIpv6(ipv6Exceptions(client, host));
        }
        if (!client.serverNat64Prefix.empty()) {
          logDirect(LOG_E, "IPv6 NAT64 not supported yet.");
        } else if (host.launchDnsRelay(client, "127.0.0.1")) {
          // The relay is told before the host's DNS points at it, so the first queries sent there
          // already get the no-data answer.
          if (ipv6Blocked) {
            host.answerAaaaWithNoData(client);
          }
          logDirect(LOG_I, "use local dns server: 127.0.0.1");
          markDnsReplaced(host.replaceDns(serviceId, {"127.0.0.1"}));
        } else {
          logDirect(LOG_E, "local dns server failed, use remote dns servers ...");
          host.writeWarn("LocalDnsServerFailed");
          std::vector<std::string> servers = client.dnsServers;
          markDnsReplaced(host.replaceDns(serviceId, servers));
        }
      }
    }
  }
  // Gives up this function's share of the device before the transport is notified; a share held
  // elsewhere keeps it open.
  dev.reset();
  if (client.transport) {
    client.transport->onDevReady();
  }
  host.writeStatus();
}

}  // namespace

void configureHost(Client& client, RoutePlan& route, SessionHost& host) {
  // Type 2 only gets its listener announced and leaves routes and DNS alone; the other types need
  // the tun device.
  if (client.implType.load() == 2) {
    configureProxyListener(client, host);
  } else {
    configureRoutes(client, route, host);
  }
}

void runSessionDriver(Client& client, RoutePlan& route, SessionHost& host, const DriverShutdown& shutdown) {
  client.rsaModulus = builtinServerRsaModulus();
  client.rsaExponent = builtinServerRsaExponent();
  client.prepare();
  host.writeStatus();
  for (;;) {
    // Checked ahead of the slice, so that the slice runs with the session already stopped and the
    // check after it can leave the loop.
    if (shutdown.requested() && client.getState() != StateStopped) {
      // The channel is closing: make sure this session ends even if it started after the stop.
      client.switchStateStopped("", nullptr);
    }
    client.runSlice(kSliceSeconds);
    host.writeStatus();
    // Read once, so the branches below judge the same value even if the state changes meanwhile.
    int state = client.getState();
    // stateChanged tells a new connection from a continuing one; without it each pass would open
    // another tun device and add the routes again.
    if (state == StateConnected && client.stateChanged.load()) {
      configureHost(client, route, host);
    } else if (state == StateConnected) {
      host.keepDns();
    } else if (state == StateStopped) {
      client.clean();
      // The routes went with the tun device; the IPv6 block goes explicitly. Under the network
      // lock it stays until the channel closes, which removes it.
      if (!client.networkLock.load()) {
        host.unblockIpv6();
      }
      return;
    }
  }
}

void runSessionDriver() {
  // A local host is enough, since the call below returns only when the session is over.
  SessionHost host;
  runSessionDriver(theClient(), theRoutePlan(), host, driverShutdown());
}
