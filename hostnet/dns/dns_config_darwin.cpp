// macOS: the host's DNS settings live in the system configuration store, reached through scutil.
#include "hostnet/dns/dns_config.h"

#include "hostnet/dns/scutil.h"

std::string hostDnsPrimaryService(const std::string& protocol) { return scutilPrimaryService(protocol); }

bool hostDnsReplace(const std::string& serviceId, const std::vector<std::string>& servers) {
  return scutilReplaceDns(serviceId, servers);
}

void hostDnsRecover(const std::string& serviceId) { scutilRecoverDns(serviceId); }

void hostDnsRecoverLeftover() {
  // A killed run leaves its backup key under the primary service it replaced; recovery of a
  // service without a backup does nothing.
  std::string v4 = scutilPrimaryService("IPv4");
  if (!v4.empty()) {
    scutilRecoverDns(v4);
  }
  std::string v6 = scutilPrimaryService("IPv6");
  if (!v6.empty() && v6 != v4) {
    scutilRecoverDns(v6);
  }
}
