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
  // Send: above 0 (and below length), data holds a run of datagrams of this size, the last one
  // possibly shorter, that goes out in one send with segmentation offload. Receive: the size of
  // each datagram when the system handed over a coalesced run (0: data holds one datagram).
  uint16_t segmentSize = 0;
  int error = 0;        // send: the system's error for an entry it refused (0 otherwise)
};

// Limits of one segmented send: the kernel takes at most 64 segments, and the whole run must fit
// one UDP datagram's length field.
constexpr size_t kUdpMaxSegments = 64;
constexpr size_t kUdpMaxSegmentedBytes = 65000;

// Segmentation offload on a socket: send, runs of equal datagrams go out as one buffer; receive,
// the system may hand over a coalesced run with its segment size. Linux offers both (UDP_SEGMENT,
// UDP_GRO); elsewhere, or with NORVANE_UDP_OFFLOAD=0 in the environment (not read by a
// set-user-id run), both stay off and nothing changes.
struct UdpOffload {
  bool send = false;
  bool receive = false;
};
UdpOffload udpEnableOffload(int fd);

// The datagrams a received message holds: one, or the run of a coalesced receive (each
// segmentSize bytes, the last the rest). Index i starts at i * segmentSize.
size_t udpSegmentCount(const UdpMessage& message);
size_t udpSegmentLength(const UdpMessage& message, size_t index);

// Receives up to count datagrams without blocking. The number received; 0 when none was
// waiting; -1 with errno on a failure of the socket.
int udpReceiveBatch(int fd, UdpMessage* messages, int count);

// Sends count datagrams, each to its own address. An entry the system refuses is skipped (its
// error set) and the rest still go, except when the socket is full: then the rest are dropped too
// (datagrams may be lost on the way anyway). A refused segmented entry ends the call instead, so
// that the caller can send it and the rest without segmentation. The number of entries sent;
// each entry's sent flag says which.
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
