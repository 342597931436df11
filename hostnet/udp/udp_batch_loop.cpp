#include <cerrno>
#include <cstring>

#include "hostnet/udp/udp_batch.h"

namespace {

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

int udpReceiveLoop(int fd, UdpMessage* messages, int count, UdpRecvFromFn recvFromFn) {
  int received = 0;
  while (received < count) {
    UdpMessage& m = messages[received];
    m.addressLength = sizeof(m.address);
    memset(&m.address, 0, sizeof(m.address));
    ssize_t n = recvFromFn(fd, m.data, m.capacity, 0, reinterpret_cast<struct sockaddr*>(&m.address),
                           &m.addressLength);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (received > 0 || wouldBlock(errno)) {
        break;  // a failure after some datagrams is reported by the next call
      }
      return -1;
    }
    m.length = static_cast<size_t>(n) > m.capacity ? m.capacity : static_cast<size_t>(n);
    ++received;
  }
  return received;
}

int udpSendLoop(int fd, UdpMessage* messages, int count, UdpSendToFn sendToFn) {
  for (int i = 0; i < count; ++i) {
    messages[i].sent = false;
  }
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    UdpMessage& m = messages[i];
    ssize_t n;
    do {
      n = sendToFn(fd, m.data, m.length, 0, reinterpret_cast<const struct sockaddr*>(&m.address), m.addressLength);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
      m.sent = true;
      ++sent;
    } else if (wouldBlock(errno) || errno == ENOBUFS) {
      break;
    }
  }
  return sent;
}
