// Linux: a batch per system call, and UDP segmentation offload: a run of equal datagrams goes
// out as one buffer with its segment size in a control message (UDP_SEGMENT), and the kernel may
// hand over a coalesced run on receive with the segment size beside it (UDP_GRO).
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hostnet/udp/udp_batch.h"
#include "hostnet/udp/udp_batch_linux.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

namespace {

constexpr int kMaxBatch = 64;

// Room for the one control message either direction carries: the segment size.
constexpr size_t kControlSpace = CMSG_SPACE(sizeof(int));

UdpSendMmsgFn sendMmsgFn = nullptr;

int sendHeaders(int fd, struct mmsghdr* headers, unsigned int count, int flags) {
  if (sendMmsgFn != nullptr) {
    return sendMmsgFn(fd, headers, count, flags);
  }
  return sendmmsg(fd, headers, count, flags);
}

bool offloadWanted() {
  // A set-user-id run takes no settings from the invoking user's environment: secure_getenv
  // sees none in such a process.
  const char* setting = secure_getenv("NORVANE_UDP_OFFLOAD");
  return setting == nullptr || strcmp(setting, "0") != 0;
}

// The segment size of a coalesced receive, 0 when the message carries none.
uint16_t receivedSegmentSize(struct msghdr& header) {
  if ((header.msg_flags & MSG_CTRUNC) != 0) {
    return 0;
  }
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size;
      memcpy(&size, CMSG_DATA(c), sizeof(size));
      return size > 0 && size <= UINT16_MAX ? static_cast<uint16_t>(size) : 0;
    }
  }
  return 0;
}

}  // namespace

UdpSendMmsgOverride::UdpSendMmsgOverride(UdpSendMmsgFn fn) : previous_(sendMmsgFn) { sendMmsgFn = fn; }
UdpSendMmsgOverride::~UdpSendMmsgOverride() { sendMmsgFn = previous_; }

UdpOffload udpEnableOffload(int fd) {
  UdpOffload offload;
  if (!offloadWanted()) {
    return offload;
  }
  int size = 0;
  socklen_t length = sizeof(size);
  offload.send = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &length) == 0;
  int on = 1;
  offload.receive = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
  return offload;
}

int udpReceiveBatch(int fd, UdpMessage* messages, int count) {
  if (count > kMaxBatch) {
    count = kMaxBatch;
  }
  struct mmsghdr headers[kMaxBatch];
  struct iovec iov[kMaxBatch];
  alignas(struct cmsghdr) uint8_t control[kMaxBatch][kControlSpace];
  memset(headers, 0, sizeof(struct mmsghdr) * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    iov[i].iov_base = messages[i].data;
    iov[i].iov_len = messages[i].capacity;
    headers[i].msg_hdr.msg_iov = &iov[i];
    headers[i].msg_hdr.msg_iovlen = 1;
    headers[i].msg_hdr.msg_name = &messages[i].address;
    headers[i].msg_hdr.msg_namelen = sizeof(messages[i].address);
    headers[i].msg_hdr.msg_control = control[i];
    headers[i].msg_hdr.msg_controllen = kControlSpace;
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
    uint16_t segment = receivedSegmentSize(headers[i].msg_hdr);
    // A run cut to the room given keeps its segment size: every whole datagram in it is intact.
    messages[i].segmentSize = segment < messages[i].length ? segment : 0;
  }
  return n;
}

int udpSendBatch(int fd, UdpMessage* messages, int count) {
  for (int i = 0; i < count; ++i) {
    messages[i].sent = false;
    messages[i].error = 0;
  }
  struct mmsghdr headers[kMaxBatch];
  struct iovec iov[kMaxBatch];
  alignas(struct cmsghdr) uint8_t control[kMaxBatch][kControlSpace];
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
      if (m.segmentSize > 0 && m.length > m.segmentSize) {
        memset(control[i], 0, kControlSpace);
        headers[i].msg_hdr.msg_control = control[i];
        headers[i].msg_hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
        struct cmsghdr* c = CMSG_FIRSTHDR(&headers[i].msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t size = m.segmentSize;
        memcpy(CMSG_DATA(c), &size, sizeof(size));
      }
    }
    int n = sendHeaders(fd, headers, static_cast<unsigned>(chunk), MSG_DONTWAIT);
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
    // This entry was refused (bad address, too long, a device without segmentation ...).
    UdpMessage& refused = messages[done];
    refused.error = n < 0 ? errno : EIO;
    if (refused.segmentSize > 0 && refused.length > refused.segmentSize) {
      break;  // the caller sends it, and what follows, without segmentation
    }
    ++done;  // the others still go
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
