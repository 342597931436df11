// The platform part of starting a child: whatever makes every descriptor but 0, 1 and 2 (set up
// by the caller's file actions) close in the child, including ones opened without close-on-exec.
#pragma once

#include <spawn.h>

// Adds to the attributes' flags and the file actions; returns 0 or an error number.
int childSpawnOnlyStandardFds(posix_spawnattr_t* attr, posix_spawn_file_actions_t* actions, short& flags);
