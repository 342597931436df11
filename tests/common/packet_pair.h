// A connected pair of local sockets that keeps packet boundaries, standing in for a tun device.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

// SOCK_SEQPACKET where the system offers it for local sockets (Linux); SOCK_DGRAM where it does not
// (macOS), with buffers raised past the small default datagram size so a 16 KiB packet fits.
// 0 on success, -1 with errno set.
inline int packetPair(int fds[2]) {
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) == 0) {
    return 0;
  }
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0) {
    return -1;
  }
  int size = 256 * 1024;
  for (int i = 0; i < 2; ++i) {
    setsockopt(fds[i], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  return 0;
}
