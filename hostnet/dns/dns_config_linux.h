// The Linux DNS configuration: the jobs of dns_config.h over one resolver file and its backup.
// The service's own is built once from ResolvPaths::fromEnvironment() and reached through the
// hostDns... calls; tests construct one over files of their own.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "hostnet/dns/dns_reapply_budget.h"
#include "hostnet/dns/resolv_paths_linux.h"

class LinuxDnsConfig {
 public:
  explicit LinuxDnsConfig(const ResolvPaths& paths);
  LinuxDnsConfig(const LinuxDnsConfig&) = delete;
  LinuxDnsConfig& operator=(const LinuxDnsConfig&) = delete;

  // The service's, built at its first use.
  static LinuxDnsConfig& process();

  const ResolvPaths& paths() const { return paths_; }

  // As hostDnsPrimaryService, hostDnsReplace, hostDnsRecover, hostDnsKeep, hostDnsRecoverLeftover.
  std::string primaryService(const std::string& protocol);
  bool replace(const std::string& serviceId, const std::vector<std::string>& servers);
  void recover(const std::string& serviceId);
  void keep();
  void recoverLeftover();

 private:
  const ResolvPaths paths_;

  // The replacement being kept: set by replace, cleared by a recovery. The driver thread checks
  // it while the control thread or the termination watcher may recover; the lock makes a
  // recovery final for the session (no check re-applies after it).
  std::mutex lock_;
  bool armed_ = false;
  std::string content_;  // the exact bytes we wrote
  DnsReapplyBudget budget_;
};
