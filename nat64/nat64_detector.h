// NAT64 prefix discovery (RFC 7050): resolve "ipv4only.arpa" and take what stands in front of
// the well-known IPv4 addresses in a synthesized IPv6 answer. Runs on a detector thread; the
// result is cached for 30 seconds while the host's DNS servers stay the same.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nat64/worker_thread.h"

// Where a detector gets the host's DNS servers and the addresses of a name. An empty function
// means the system's own (systemResolverServers, getaddrinfo); tests give their own so they do
// not touch the network.
struct Nat64Resolver {
  std::function<std::vector<std::string>()> systemDnsServers;
  std::function<std::vector<std::string>(const std::string&)> resolveHost;
};

class Nat64Detector {
 public:
  class DetectorThread;

  explicit Nat64Detector(const Nat64Resolver& resolver = Nat64Resolver());
  // Waits for a detection still running.
  ~Nat64Detector();
  Nat64Detector(const Nat64Detector&) = delete;
  Nat64Detector& operator=(const Nat64Detector&) = delete;

  // Makes sure a detection result is current, waiting at most budgetMs for a running detection.
  // True when no detector thread remains afterwards.
  bool refresh(int budgetMs, const std::function<bool()>& keepWaiting);
  // The detected prefix (for example "64:ff9b::"), empty when none.
  std::string prefix() const;
  // The host's DNS servers through this detector's resolver.
  std::vector<std::string> dnsServers() const;
  // The detector thread's WorkerThread state, or -1 when there is none.
  int threadState() const;

  // The process's detector (the system's resolver), which a session and the driver's host ask
  // unless they are given another.
  static Nat64Detector& process();
  // Every IPv4/IPv6 address of name in the order received (getaddrinfo); empty on failure.
  static std::vector<std::string> resolveHost(const std::string& name);

 private:
  struct Shared;  // the cached result and the running detector, under one lock

  std::vector<std::string> resolve(const std::string& name) const;

  const Nat64Resolver resolver;  // fixed at construction: the detector thread reads it unlocked
  std::unique_ptr<Shared> state;
};

// The platform's resolver configuration (nat64_detector_<platform>.cpp).
std::vector<std::string> systemResolverServers();
