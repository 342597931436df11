#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hostnet/dns/resolv_paths_linux.h"
#include "service/instance_lock.h"

std::string instanceLockPath() {
  // secure_getenv: nothing from the caller's environment in a set-user-id run.
  const char* moved = secure_getenv("NORVANE_INSTANCE_LOCK");
  if (moved != nullptr && moved[0] == '/') {
    return moved;
  }
  // Beside the resolver backup it guards ("/var/lib/norvane/instance.lock"): a run that keeps its
  // backup elsewhere (a test, a benchmark) keeps its lock there too, and never meets another's.
  std::string backup = ResolvPaths::fromEnvironment().backup;
  size_t slash = backup.rfind('/');
  return (slash == std::string::npos || slash == 0 ? std::string() : backup.substr(0, slash)) + "/instance.lock";
}

uint64_t processStartTime(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) {
    return 0;
  }
  char buffer[1024];
  size_t n = fread(buffer, 1, sizeof(buffer) - 1, file);
  fclose(file);
  buffer[n] = '\0';
  // The command name (field 2) is in parentheses and may hold anything: count from the last ')'.
  const char* p = strrchr(buffer, ')');
  if (p == nullptr) {
    return 0;
  }
  // Field 22, starttime: the 20th field after the name.
  for (int field = 0; field < 20 && p != nullptr; ++field) {
    p = strchr(p + 1, ' ');
  }
  return p != nullptr ? strtoull(p + 1, nullptr, 10) : 0;
}
