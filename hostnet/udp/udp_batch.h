// Batched datagram I/O on a non-blocking UDP socket. Linux moves a whole batch per system call
// (recvmmsg/sendmmsg); elsewhere the batch is a loop of single calls that stops when the socket
// would block. The loop versions take their system calls through a seam so tests can make
// single entries fail.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct UdpMessage {
  uint8_t* data = nullptr;
  size_t capacity = 0;  // receive: room in data
  size_t length = 0;    // receive: bytes that came (cut to capacity); send: bytes to send
  struct sockaddr_storage address;
  socklen_t addressLength = 0;
  bool sent = false;    // send: set when the system took the datagram
};

// Receives up to count datagrams without blocking. The number received; 0 when none was
// waiting; -1 with errno on a failure of the socket.
int udpReceiveBatch(int fd, UdpMessage* messages, int count);

// Sends count datagrams, each to its own address. An entry the system refuses is skipped and
// the rest still go, except when the socket is full: then the rest are dropped too (datagrams
// may be lost on the way anyway). The number sent; each entry's sent flag says which.
int udpSendBatch(int fd, UdpMessage* messages, int count);

// Asks for send and receive buffers of the given size: past the host's limits where the
// process may (root), within them otherwise. Failures leave the defaults.
void udpSizeBuffers(int fd, int bytes);

// The loop forms behind the portable path.
using UdpRecvFromFn = ssize_t (*)(int fd, void* buffer, size_t size, int flags, struct sockaddr* address,
                                  socklen_t* addressLength);
using UdpSendToFn = ssize_t (*)(int fd, const void* buffer, size_t size, int flags, const struct sockaddr* address,
                                socklen_t addressLength);
int udpReceiveLoop(int fd, UdpMessage* messages, int count, UdpRecvFromFn recvFromFn);
int udpSendLoop(int fd, UdpMessage* messages, int count, UdpSendToFn sendToFn);
