// The host's DNS settings: find the primary network service, replace its DNS servers
// (keeping a backup of the host's own), and put the backup back.
#pragma once

#include <string>
#include <vector>

// Identifier of the primary service for "IPv4" or "IPv6"; empty when none.
std::string scutilPrimaryService(const std::string& protocol);
// Points the service's DNS at the servers; the host's own settings are backed up first.
bool scutilReplaceDns(const std::string& serviceId, const std::vector<std::string>& servers);
// Restores the backup made by scutilReplaceDns, if any.
void scutilRecoverDns(const std::string& serviceId);
