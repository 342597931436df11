#include "support/child_process_platform.h"

#include <unistd.h>

// The service opens its descriptors close-on-exec. glibc 2.34 and later can also close every
// descriptor from 3 up in the child, which covers one opened without the flag (by a library, or
// by another thread between pipe() and fcntl()).
int childSpawnOnlyStandardFds(posix_spawnattr_t*, posix_spawn_file_actions_t* actions, short&) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#else
  (void)actions;
  return 0;
#endif
}
