// macOS: the host's DNS settings live in the system configuration store, reached through scutil.
#include "hostnet/dns/dns_config.h"

#include <mutex>

#include "hostnet/dns/dns_reapply_budget.h"
#include "hostnet/dns/scutil.h"
#include "support/clock.h"
#include "support/logger.h"

namespace {

// The override being kept: set by a replacement, cleared by a recovery. The driver thread checks
// it while the control thread or the termination watcher may recover; the lock makes a recovery
// final for the session (no check re-applies after it).
struct KeptOverride {
  std::mutex lock;
  bool armed = false;
  std::string serviceId;
  std::vector<std::string> servers;
  bool hasStaticDns = false;
  DnsReapplyBudget budget;
};

KeptOverride& kept() {
  static KeptOverride* instance = new KeptOverride();
  return *instance;
}

// The service's scutil: the system's program, time bound and cache flush commands.
const Scutil& scutil() {
  static const Scutil* instance = new Scutil();
  return *instance;
}

}  // namespace

std::string hostDnsPrimaryService(const std::string& protocol) { return scutil().primaryService(protocol); }

bool hostDnsReplace(const std::string& serviceId, const std::vector<std::string>& servers) {
  KeptOverride& k = kept();
  std::lock_guard<std::mutex> guard(k.lock);
  bool hasStatic = false;
  bool replaced = scutil().replaceDns(serviceId, servers, &hasStatic);
  k.armed = replaced;
  k.serviceId = serviceId;
  k.servers = servers;
  k.hasStaticDns = hasStatic;
  k.budget.reset();
  return replaced;
}

void hostDnsRecover(const std::string& serviceId) {
  KeptOverride& k = kept();
  std::lock_guard<std::mutex> guard(k.lock);
  k.armed = false;
  scutil().recoverDns(serviceId);
}

void hostDnsKeep() {
  KeptOverride& k = kept();
  std::lock_guard<std::mutex> guard(k.lock);
  if (k.armed) {
    scutil().keepDns(k.serviceId, k.servers, k.hasStaticDns, k.budget, monotonicMs());
  }
}

void hostDnsRecoverLeftover() {
  // A killed run leaves a backup key under every service it replaced. Each is found by listing
  // the store, not only under the services that are primary now: after a network change the
  // replaced service may no longer be. Recovery checks each against what it still holds.
  std::vector<std::string> services = scutil().backupServices();
  if (!services.empty()) {
    logDirect(LOG_I, "scutil: %d DNS backup(s) left by an earlier run", static_cast<int>(services.size()));
  }
  for (const std::string& id : services) {
    scutil().recoverDns(id);
  }
}
