#include <sys/sysctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "service/instance_lock.h"

namespace {
// The service's own root-owned folder, where the installed copy lives too.
const char kDefaultLockPath[] = "/Library/Application Support/Norvane/instance.lock";
}  // namespace

std::string instanceLockPath() {
  // A set-user-id run takes nothing from the caller's environment.
  const char* moved = issetugid() ? nullptr : getenv("NORVANE_INSTANCE_LOCK");
  return moved != nullptr && moved[0] == '/' ? std::string(moved) : std::string(kDefaultLockPath);
}

uint64_t processStartTime(pid_t pid) {
  int name[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info;
  size_t size = sizeof(info);
  if (sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size != sizeof(info)) {
    return 0;
  }
  const struct timeval& start = info.kp_proc.p_starttime;
  return static_cast<uint64_t>(start.tv_sec) * 1000000u + static_cast<uint64_t>(start.tv_usec);
}
