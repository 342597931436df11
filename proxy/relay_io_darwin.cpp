#include <sys/socket.h>

#include "proxy/relay_io.h"

// The send buffer's size and the bytes waiting in it (SO_NWRITE: sent but not acknowledged, or
// not sent yet); the difference is what a write takes now.
long relaySendRoom(int fd) {
  int limit = 0;
  int queued = 0;
  socklen_t length = sizeof(limit);
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &limit, &length) != 0) {
    return -1;
  }
  length = sizeof(queued);
  if (getsockopt(fd, SOL_SOCKET, SO_NWRITE, &queued, &length) != 0) {
    return -1;
  }
  return queued >= limit ? 0 : static_cast<long>(limit - queued);
}
