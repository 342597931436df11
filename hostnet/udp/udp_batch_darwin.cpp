// macOS: no multi-message calls; a batch is single calls until the socket would block.
#include <sys/socket.h>

#include "hostnet/udp/udp_batch.h"

int udpReceiveBatch(int fd, UdpMessage* messages, int count) { return udpReceiveLoop(fd, messages, count, ::recvfrom); }

int udpSendBatch(int fd, UdpMessage* messages, int count) { return udpSendLoop(fd, messages, count, ::sendto); }

void udpSizeBuffers(int fd, int bytes) {
  // The kernel caps the request at kern.ipc.maxsockbuf; ask for less until one is taken.
  for (int size = bytes; size >= 256 * 1024; size /= 2) {
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) == 0) {
      break;
    }
  }
  for (int size = bytes; size >= 256 * 1024; size /= 2) {
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) == 0) {
      break;
    }
  }
}

// No segmentation offload for UDP here: every datagram is its own send and receive.
UdpOffload udpEnableOffload(int) { return UdpOffload(); }
