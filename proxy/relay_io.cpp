/*
 * Fills and reshapes the relay's evbuffers around raw socket calls. A read lands directly in space
 * reserved at the buffer's end, while a compaction copies leftovers into small chains. The
 * remaining functions open and tune the TCP sockets.
 */
#include "proxy/relay_io.h"

#include <event2/buffer.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

ssize_t relayReadSocket(evbuffer* buffer, int fd, size_t want) {
  if (want == 0 || want > kRelayReadChunk) {
    want = kRelayReadChunk;
  }
  evbuffer_iovec space;
  if (evbuffer_reserve_space(buffer, static_cast<ev_ssize_t>(want), &space, 1) < 1) {
    errno = ENOMEM;
    return -1;
  }
  ssize_t n;
  do {
    // The reserved extent can be larger than asked for, so the read is capped at want.
    n = read(fd, space.iov_base, space.iov_len < want ? space.iov_len : want);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    int saved = errno;
    // Nothing arrived, so no extent is committed; errno is put back because it belongs to the -1
    // returned.
    space.iov_len = 0;
    evbuffer_commit_space(buffer, &space, 0);
    errno = saved;
    return n;
  }
  space.iov_len = static_cast<size_t>(n);
  evbuffer_commit_space(buffer, &space, 1);
  return n;
}

void relayCompact(evbuffer* buffer) {
  evbuffer* fresh = evbuffer_new();
  if (fresh == nullptr) {
    return;
  }
  while (evbuffer_get_length(buffer) > 0) {
    size_t left = evbuffer_get_length(buffer);
    size_t piece = left < kRelaySmallRead ? left : kRelaySmallRead;
    evbuffer_iovec space;
    if (evbuffer_reserve_space(fresh, static_cast<ev_ssize_t>(piece), &space, 1) < 1) {
      break;  // what is left stays where it is, behind the part already copied
    }
    evbuffer_remove(buffer, space.iov_base, piece);
    space.iov_len = piece;
    evbuffer_commit_space(fresh, &space, 1);
  }
  // Prepending keeps the byte order when the loop stopped early: of 10000 bytes with the second
  // reservation failing, the 3840 copied go back in front of the 6160 left.
  evbuffer_prepend_buffer(buffer, fresh);
  evbuffer_free(fresh);
}

bool relaySetNoDelay(int fd) {
  int one = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0;
}

int relayStreamSocket(int family) {
#if defined(SOCK_NONBLOCK) && defined(SOCK_CLOEXEC)
  return socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
#else
  int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) {
    return -1;
  }
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) {
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}
