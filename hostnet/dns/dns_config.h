// The host's DNS settings, one interface over the platform's mechanism: find the primary
// network service, point its DNS at given servers (backing up the host's own settings first),
// and put the backup back.
#pragma once

#include <string>
#include <vector>

// Identifier of the primary network service for "IPv4" or "IPv6"; empty when none.
std::string hostDnsPrimaryService(const std::string& protocol);
// Replaces the service's DNS servers; the first backup of the host's own settings is kept.
bool hostDnsReplace(const std::string& serviceId, const std::vector<std::string>& servers);
// Restores the backup, if one exists.
void hostDnsRecover(const std::string& serviceId);
// Called once at service start-up: puts back the host's settings that a killed earlier run
// left replaced (its backup still on disk / in the configuration store), and removes that backup.
void hostDnsRecoverLeftover();
