#include "proxy/relay_io.h"

#include <event2/buffer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

ssize_t relayReadSocket(evbuffer* buffer, int fd) {
  evbuffer_iovec space;
  if (evbuffer_reserve_space(buffer, static_cast<ev_ssize_t>(kRelayReadChunk), &space, 1) < 1) {
    errno = ENOMEM;
    return -1;
  }
  ssize_t n;
  do {
    n = read(fd, space.iov_base, space.iov_len < kRelayReadChunk ? space.iov_len : kRelayReadChunk);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    int saved = errno;
    space.iov_len = 0;
    evbuffer_commit_space(buffer, &space, 0);
    errno = saved;
    return n;
  }
  space.iov_len = static_cast<size_t>(n);
  evbuffer_commit_space(buffer, &space, 1);
  return n;
}
