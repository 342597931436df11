// NAT64 prefix discovery (RFC 7050): resolve "ipv4only.arpa" and take what stands in front of
// the well-known IPv4 addresses in a synthesized IPv6 answer. Runs on a detector thread; the
// result is cached for 30 seconds while the host's DNS servers stay the same.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "nat64/worker_thread.h"

class Nat64Detector {
 public:
  class DetectorThread;

  // Makes sure a detection result is current, waiting at most budgetMs for a running detection.
  // True when no detector thread remains afterwards.
  static bool detect(int budgetMs, const std::function<bool()>& keepWaiting);
  // The detected prefix (for example "64:ff9b::"), empty when none.
  static std::string getPrefix();

  // The host resolver's configured servers, as text (IPv4 and IPv6 only, at most 32).
  static std::vector<std::string> getSystemDnsServers();
  // Every IPv4/IPv6 address of name in the order received; empty on failure.
  static std::vector<std::string> resolveHost(const std::string& name);
};

// The resolver behind getSystemDnsServers/resolveHost, replaceable so tests do not touch the
// network. An empty function restores the system's own.
struct Nat64Resolver {
  std::function<std::vector<std::string>()> systemDnsServers;
  std::function<std::vector<std::string>(const std::string&)> resolveHost;
};
void setNat64ResolverForTest(const Nat64Resolver& resolver);
// Forgets the cached result (after waiting for a running detector). For tests.
void resetNat64StateForTest();
// The current detector's WorkerThread state, or -1 when there is none. For tests.
int nat64DetectorStateForTest();

// The platform's resolver configuration (nat64_resolver_<platform>.cpp).
std::vector<std::string> systemResolverServers();
