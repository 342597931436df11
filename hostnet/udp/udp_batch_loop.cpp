/*
 * Receives and sends batches of datagrams with one call per datagram, through function pointers
 * supplied by the caller. The send loop cuts a message into its datagrams with the two segment
 * helpers and reports the outcome in the message's sent and error. Interrupted calls are repeated,
 * and a socket that would block ends the batch early.
 */
#include <cerrno>
#include <cstring>

#include "hostnet/udp/udp_batch.h"

namespace {

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// One send of bytes as a datagram, retried on an interruption.
ssize_t sendOne(int fd, const uint8_t* data, size_t length, const UdpMessage& m, UdpSendToFn sendToFn) {
  ssize_t n;
  do {
    n = sendToFn(fd, data, length, 0, reinterpret_cast<const struct sockaddr*>(&m.address), m.addressLength);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

size_t udpSegmentCount(const UdpMessage& message) {
  if (message.segmentSize == 0 || message.length <= message.segmentSize) {
    return message.length > 0 ? 1 : 0;
  }
  // Rounds up, so 3000 bytes in segments of 1200 make (3000 + 1199) / 1200 = 3 datagrams.
  return (message.length + message.segmentSize - 1) / message.segmentSize;
}

size_t udpSegmentLength(const UdpMessage& message, size_t index) {
  if (message.segmentSize == 0 || message.length <= message.segmentSize) {
    return index == 0 ? message.length : 0;
  }
  size_t start = index * message.segmentSize;
  if (start >= message.length) {
    return 0;
  }
  size_t rest = message.length - start;
  // The last segment is the remainder: for 3000 bytes and 1200, index 2 starts at 2400 and gives
  // 600.
  return rest < message.segmentSize ? rest : message.segmentSize;
}

int udpReceiveLoop(int fd, UdpMessage* messages, int count, UdpRecvFromFn recvFromFn) {
  int received = 0;
  while (received < count) {
    UdpMessage& m = messages[received];
    // The call overwrites addressLength with the actual size, so it is set back to full before
    // each attempt, repeats included.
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
    m.segmentSize = 0;
    ++received;
  }
  return received;
}

int udpSendLoop(int fd, UdpMessage* messages, int count, UdpSendToFn sendToFn) {
  // Cleared for the whole batch first, because the loop below may stop early: sent false with
  // error 0 then marks a message the socket had no room for or that was not tried.
  for (int i = 0; i < count; ++i) {
    messages[i].sent = false;
    messages[i].error = 0;
  }
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    UdpMessage& m = messages[i];
    // Without segmentation offload a run goes out datagram by datagram.
    size_t segments = udpSegmentCount(m);
    size_t offset = 0;
    ssize_t n = 0;
    for (size_t k = 0; k < segments && n >= 0; ++k) {
      size_t length = udpSegmentLength(m, k);
      n = sendOne(fd, m.data + offset, length, m, sendToFn);
      offset += length;
    }
    // An empty message has no segments but still goes out as one empty datagram.
    if (segments == 0) {
      n = sendOne(fd, m.data, 0, m, sendToFn);
    }
    if (n >= 0) {
      m.sent = true;
      ++sent;
    } else if (wouldBlock(errno) || errno == ENOBUFS) {
      break;
    } else {
      m.error = errno;
    }
  }
  return sent;
}
