#include "hostnet/tun/tun_framing.h"

ssize_t tunReadFramed(int fd, uint8_t* buffer, size_t size, TunReadvFn readvFn) {
  for (;;) {
    uint8_t header[kTunHeaderSize];
    struct iovec iov[2];
    iov[0].iov_base = header;
    iov[0].iov_len = sizeof(header);
    iov[1].iov_base = buffer;
    iov[1].iov_len = size;
    ssize_t n = readvFn(fd, iov, 2);
    if (n <= 0) {
      return n;
    }
    if (n < static_cast<ssize_t>(kTunHeaderSize)) {
      return 0;
    }
    size_t length = static_cast<size_t>(n) - kTunHeaderSize;
    if (length <= size) {
      return static_cast<ssize_t>(length);
    }
    // Linux's tun reports a packet's whole length when the buffer was too small for it; the
    // buffer holds a cut packet, which is dropped: the next one is read instead.
  }
}

ssize_t tunWriteFramed(int fd, const uint8_t header[kTunHeaderSize], const uint8_t* packet, size_t length,
                       TunWritevFn writevFn) {
  struct iovec iov[2];
  iov[0].iov_base = const_cast<uint8_t*>(header);
  iov[0].iov_len = kTunHeaderSize;
  iov[1].iov_base = const_cast<uint8_t*>(packet);
  iov[1].iov_len = length;
  ssize_t n = writevFn(fd, iov, 2);
  if (n <= 0) {
    return n;
  }
  if (n < static_cast<ssize_t>(kTunHeaderSize)) {
    return 0;
  }
  return n - static_cast<ssize_t>(kTunHeaderSize);
}
