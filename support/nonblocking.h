// Puts a descriptor into non-blocking mode, keeping its other status flags.
#pragma once

#include <fcntl.h>

inline bool setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}
