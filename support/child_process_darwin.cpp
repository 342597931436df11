#include "support/child_process_platform.h"

// With POSIX_SPAWN_CLOEXEC_DEFAULT every descriptor is closed in the child unless a file action
// (dup2, open or inherit) names it, so a socket or pipe end that another thread opened, and has
// not yet marked close-on-exec, stays with the service.
int childSpawnOnlyStandardFds(posix_spawnattr_t*, posix_spawn_file_actions_t*, short& flags) {
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
}
