// Linux-only hooks of the batched datagram I/O.
#pragma once

#include <sys/socket.h>

// The batch send's system call, sendmmsg's signature.
using UdpSendMmsgFn = int (*)(int fd, struct mmsghdr* headers, unsigned int count, int flags);

// Puts a test's batch send (one that refuses entries, say) in place of sendmmsg while the guard
// lives; its destruction puts back the one before. Not thread-safe: set while no send runs.
class UdpSendMmsgOverride {
 public:
  explicit UdpSendMmsgOverride(UdpSendMmsgFn fn);
  ~UdpSendMmsgOverride();
  UdpSendMmsgOverride(const UdpSendMmsgOverride&) = delete;
  UdpSendMmsgOverride& operator=(const UdpSendMmsgOverride&) = delete;

 private:
  UdpSendMmsgFn previous_;
};
