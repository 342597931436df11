// The session driver: prepares the client, runs its event loop in slices, reports status after
// every slice, and configures the host once the session is connected.
#pragma once

#include <atomic>
#include <string>
#include <vector>

class Client;
class Nat64Detector;
class RoutePlan;

// The host operations the driver performs, behind one seam so the driver's rules can be
// exercised without touching the machine. The default forwards to hostnet and the control
// channel.
class SessionHost {
 public:
  SessionHost();  // the process's NAT64 detector
  explicit SessionHost(Nat64Detector& nat64);
  virtual ~SessionHost() = default;
  virtual std::string primaryService(const std::string& protocol);
  virtual int openTun(char* name);
  // Puts the local and peer address and the MTU on the interface and brings it up (logged; a
  // failure does not stop the session).
  virtual void configureInterface(const std::string& name, const std::string& clientIp,
                                  const std::string& serverIp, int mtu);
  virtual int routeDevPrepare(const char* interfaceName);
  virtual int addRoute(bool isHost, const char* destination, const char* gateway);
  virtual bool launchDnsRelay(Client& client, const char* address);
  virtual bool replaceDns(const std::string& serviceId, const std::vector<std::string>& servers);
  // After every later slice of a connected session: puts a DNS replacement that the host has
  // rewritten back (nothing when none was made).
  virtual void keepDns();
  // The host resolver's servers (left in place when the server is reached through NAT64), as the
  // NAT64 detector's resolver gives them.
  virtual std::vector<std::string> systemDnsServers();
  // The IPv6 block with /128 exceptions for the given addresses; true when it is in place.
  virtual bool blockIpv6(const std::vector<std::string>& exceptions);
  virtual void unblockIpv6();
  // While the block is in place, the local DNS relay answers AAAA questions with no data.
  virtual void answerAaaaWithNoData(Client& client);
  virtual void writeStatus();
  virtual void writeWarn(const std::string& text);
  virtual void writeSocks(const std::string& text);

 private:
  Nat64Detector& nat64_;
};

// A request that a driver stop its session and end (the control channel is closing). Any thread
// may make it; it is not taken back.
class DriverShutdown {
 public:
  void request() { requested_.store(true); }
  bool requested() const { return requested_.load(); }

 private:
  std::atomic<bool> requested_{false};
};

// The thread body: returns when the client's state is 0 after a slice. Once shutdown is
// requested, every slice starts by stopping a session that is not stopped yet.
void runSessionDriver(Client& client, RoutePlan& route, SessionHost& host, const DriverShutdown& shutdown);
// The service's driver thread entry, on the process-wide objects, the real host and the
// service's shutdown request (driverShutdown() in service_state.h).
void runSessionDriver();

// Host configuration for the connected session (the tun implementations or the local proxy).
void configureHost(Client& client, RoutePlan& route, SessionHost& host);

// Whether a connected session blocks IPv6: the "blockIpv6" setting (-1 never sent, 0 off, 1 on)
// or, never sent, the default: on for "vpn" and "proxy-tun" in exclude mode (2), where the tunnel
// is meant to carry everything. "proxy-socks" and "proxy-global" (2) install no routes.
bool ipv6BlockWanted(int setting, int implType, int routeMode);

// Asks the service's driver to stop its session and end: driverShutdown().request().
void requestDriverShutdown();

// Interface names appear unquoted in the logged commands: 1 to 15 letters, digits, '-', '_' or '.'.
bool isSafeInterfaceName(const std::string& name);
