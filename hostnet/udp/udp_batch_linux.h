// Linux-only hooks of the batched datagram I/O.
#pragma once

#include <sys/socket.h>

// The batch send's system call (sendmmsg); tests put one in that refuses entries. nullptr puts
// the system's back.
using UdpSendMmsgFn = int (*)(int fd, struct mmsghdr* headers, unsigned int count, int flags);
void udpSetSendMmsgForTest(UdpSendMmsgFn fn);
