// Linux DNS configuration: where the resolver file and the backup of the host's own file live.
//
// Defaults: "/etc/resolv.conf" and "/var/lib/norvane/resolv.conf.bak" (a directory that survives
// both a crash of the service and a reboot, so the next start can put the host's file back).
// The end-to-end scripts point them elsewhere with the environment variables NORVANE_RESOLV_CONF
// and NORVANE_RESOLV_BACKUP (absolute paths), which are ignored in a set-user-id run; tests give a
// LinuxDnsConfig paths of their own.
#pragma once

#include <string>

struct ResolvPaths {
  std::string conf;
  std::string backup;

  // The defaults, or the environment's values (read at each call).
  static ResolvPaths fromEnvironment();
};
