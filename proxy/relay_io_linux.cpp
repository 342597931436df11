#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cstdint>

#include "proxy/relay_io.h"

// The kernel accepts a write while the memory queued on the socket is below its send buffer
// size. Both count the kernel's overhead of each segment besides the bytes (a few per cent
// with the large segments of loopback and offloading devices), so the bytes a write takes now
// are the difference less that overhead, which a sixteenth leaves room for.
long relaySendRoom(int fd) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof(info);
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 ||
      length < sizeof(uint32_t) * (SK_MEMINFO_WMEM_QUEUED + 1)) {
    return -1;
  }
  uint32_t limit = info[SK_MEMINFO_SNDBUF];
  uint32_t queued = info[SK_MEMINFO_WMEM_QUEUED];
  if (queued >= limit) {
    return 0;
  }
  uint32_t spare = limit - queued;
  return static_cast<long>(spare - spare / 16);
}
