// Linux DNS configuration: where the resolver file and the backup of the host's own file live.
//
// Defaults: "/etc/resolv.conf" and "/var/lib/norvane/resolv.conf.bak" (a directory that survives
// both a crash of the service and a reboot, so the next start can put the host's file back).
// Tests and the end-to-end scripts point them elsewhere: the setters below, or the environment
// variables NORVANE_RESOLV_CONF and NORVANE_RESOLV_BACKUP, which are ignored in a set-user-id run.
#pragma once

#include <string>

std::string resolvConfPath();
std::string resolvBackupPath();

// Empty restores the default (or the environment's value).
void resolvSetPathsForTest(const std::string& confPath, const std::string& backupPath);
