/*
 * Carries rtnetlink requests to the kernel and collects their answers. A caller opens a socket,
 * grows a request in its own buffer with attributes, sends it, then reads until the answer with
 * the same sequence number ends. Nothing is kept between calls, so the socket and the choice of
 * sequence numbers belong to the caller.
 */
#include "hostnet/route/netlink_linux.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kAnswerTimeoutSeconds = 2;
// Bounds one request's answers: a dump of a large table takes many reads, nothing takes more.
constexpr int kMaxAnswerReads = 4096;

// A kernel error number in a netlink error or done message: 0, or a positive error number.
int kernelError(int value) { return value == 0 ? 0 : (value < 0 && value > -4096 ? -value : EPROTO); }

}  // namespace

int openNetlink() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    return -1;
  }
  struct sockaddr_nl local;
  memset(&local, 0, sizeof(local));
  local.nl_family = AF_NETLINK;
  // Binding with port id 0 lets the kernel assign a unique one, so several of these sockets can
  // coexist in a process.
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0) {
    close(fd);
    return -1;
  }
  struct timeval timeout = {kAnswerTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

bool addNetlinkAttribute(struct nlmsghdr* header, size_t capacity, unsigned short type, const void* data,
                         size_t length) {
  // The message length doubles as the write position, so the caller must set it to cover the fixed
  // part first. With 28 bytes in place, a 16-byte address takes 20 with its attribute header and
  // moves the length to 48.
  size_t offset = NLMSG_ALIGN(header->nlmsg_len);
  size_t total = RTA_LENGTH(length);
  if (offset + RTA_ALIGN(total) > capacity) {
    return false;
  }
  struct rtattr* attribute = reinterpret_cast<struct rtattr*>(reinterpret_cast<char*>(header) + offset);
  attribute->rta_type = type;
  attribute->rta_len = static_cast<unsigned short>(total);
  memcpy(RTA_DATA(attribute), data, length);
  header->nlmsg_len = static_cast<uint32_t>(offset + RTA_ALIGN(total));
  return true;
}

int sendNetlink(int fd, const void* request, size_t length) {
  struct sockaddr_nl kernel;
  memset(&kernel, 0, sizeof(kernel));
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = sendto(fd, request, length, 0, reinterpret_cast<struct sockaddr*>(&kernel), sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? errno : 0;
}

int readNetlinkAnswers(int fd, uint32_t seq, const std::function<void(const struct nlmsghdr*, size_t)>& onMessage) {
  // Aligned for nlmsghdr because headers are read in place; payloads are copied out instead.
  alignas(struct nlmsghdr) char buffer[32768];
  for (int reads = 0; reads < kMaxAnswerReads; ++reads) {
    struct sockaddr_nl sender;
    socklen_t senderLength = sizeof(sender);
    ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<struct sockaddr*>(&sender),
                         &senderLength);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // An expired receive timeout ends up here as EAGAIN, while ETIMEDOUT below means the read
      // limit ran out.
      return errno;
    }
    // Only the kernel answers route requests.
    if (senderLength < sizeof(sender) || sender.nl_family != AF_NETLINK || sender.nl_pid != 0) {
      continue;
    }
    size_t length = static_cast<size_t>(n);
    size_t offset = 0;
    while (offset + sizeof(struct nlmsghdr) <= length) {
      const struct nlmsghdr* header = reinterpret_cast<const struct nlmsghdr*>(buffer + offset);
      if (header->nlmsg_len < sizeof(struct nlmsghdr) || header->nlmsg_len > length - offset) {
        break;
      }
      // Answers left over from an earlier request on the same socket are stepped over.
      if (header->nlmsg_seq == seq) {
        if (header->nlmsg_type == NLMSG_ERROR) {
          struct nlmsgerr err;
          if (header->nlmsg_len < NLMSG_LENGTH(sizeof(err))) {
            return EPROTO;
          }
          memcpy(&err, buffer + offset + NLMSG_HDRLEN, sizeof(err));
          // Error 0 is the acknowledgement. A request that is neither acknowledged nor a dump
          // would have no end here and would wait for the timeout.
          return kernelError(err.error);
        }
        if (header->nlmsg_type == NLMSG_DONE) {
          int status = 0;
          if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(status))) {
            memcpy(&status, buffer + offset + NLMSG_HDRLEN, sizeof(status));
          }
          return kernelError(status);
        }
        if (onMessage) {
          onMessage(header, header->nlmsg_len);
        }
      }
      // Messages start on 4-byte boundaries; the last one's padding may pass the end of the data,
      // which the loop condition catches.
      offset += NLMSG_ALIGN(header->nlmsg_len);
    }
  }
  return ETIMEDOUT;
}
