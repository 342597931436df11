// Linux: a batch per system call.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "hostnet/udp/udp_batch.h"

namespace {

constexpr int kMaxBatch = 64;

}  // namespace

int udpReceiveBatch(int fd, UdpMessage* messages, int count) {
  if (count > kMaxBatch) {
    count = kMaxBatch;
  }
  struct mmsghdr headers[kMaxBatch];
  struct iovec iov[kMaxBatch];
  memset(headers, 0, sizeof(struct mmsghdr) * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    iov[i].iov_base = messages[i].data;
    iov[i].iov_len = messages[i].capacity;
    headers[i].msg_hdr.msg_iov = &iov[i];
    headers[i].msg_hdr.msg_iovlen = 1;
    headers[i].msg_hdr.msg_name = &messages[i].address;
    headers[i].msg_hdr.msg_namelen = sizeof(messages[i].address);
  }
  int n;
  do {
    n = recvmmsg(fd, headers, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
  for (int i = 0; i < n; ++i) {
    messages[i].length = headers[i].msg_len > messages[i].capacity ? messages[i].capacity : headers[i].msg_len;
    messages[i].addressLength = headers[i].msg_hdr.msg_namelen;
  }
  return n;
}

int udpSendBatch(int fd, UdpMessage* messages, int count) {
  for (int i = 0; i < count; ++i) {
    messages[i].sent = false;
  }
  struct mmsghdr headers[kMaxBatch];
  struct iovec iov[kMaxBatch];
  int sent = 0;
  int done = 0;
  while (done < count) {
    int chunk = count - done > kMaxBatch ? kMaxBatch : count - done;
    memset(headers, 0, sizeof(struct mmsghdr) * static_cast<size_t>(chunk));
    for (int i = 0; i < chunk; ++i) {
      const UdpMessage& m = messages[done + i];
      iov[i].iov_base = m.data;
      iov[i].iov_len = m.length;
      headers[i].msg_hdr.msg_iov = &iov[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = const_cast<struct sockaddr_storage*>(&m.address);
      headers[i].msg_hdr.msg_namelen = m.addressLength;
    }
    int n = sendmmsg(fd, headers, static_cast<unsigned>(chunk), MSG_DONTWAIT);
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        messages[done + i].sent = true;
      }
      sent += n;
      done += n;
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
      break;
    }
    ++done;  // this entry was refused (bad address, too long ...): the others still go
  }
  return sent;
}

void udpSizeBuffers(int fd, int bytes) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof(bytes)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
  }
}
