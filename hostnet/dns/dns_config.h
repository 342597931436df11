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
// Restores the backup, if one exists, but only over settings that are still ours: when the host
// has written its own since (a network change), those are kept and the backup is dropped. Ends
// the watch of hostDnsKeep until the next replacement.
void hostDnsRecover(const std::string& serviceId);
// Called once at service start-up: puts back the host's settings that a killed earlier run
// left replaced (its backup still on disk / in the configuration store), and removes that backup.
void hostDnsRecoverLeftover();
// Called by the session driver after every slice of a connected session: when the host has
// rewritten its DNS settings since our replacement (a network manager, the system's configuration
// daemon after a wake or a Wi-Fi change), the replacement is applied again, taking the host's new
// settings as the backup. Bounded by DnsReapplyBudget. Does nothing before a replacement.
void hostDnsKeep();
