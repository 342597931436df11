// Routes through the tun interface, added with rtnetlink. One netlink socket is opened by each
// prepare step (in the network namespace of that moment) and reused for every route after it.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "hostnet/route/route_message.h"
#include "hostnet/route/route_socket.h"

namespace {

// Held by addroute for the whole exchange, including the wait for the acknowledgement, so two
// threads cannot use the socket at once and one cannot read the answer meant for the other.
std::mutex routeLock;
int netlinkFd = -1;
// Zero means no prepare step has succeeded yet; the kernel numbers interfaces from 1. addroute
// refuses to build a route while it is zero.
unsigned routeIfIndex = 0;
// Raised before each request and kept when the socket is reopened, so the first request carries 1.
// An acknowledgement that arrives after its own request has timed out has an older number, and
// readAck passes over it.
uint32_t netlinkSeq = 0;

// The timeout covers one receive call, not the whole wait. The read limit ends the wait when
// messages keep arriving but none of them is the acknowledgement.
constexpr int kAckTimeoutSeconds = 2;
constexpr int kMaxReplyReads = 64;

int openNetlink() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    return -1;
  }
  struct sockaddr_nl local;
  memset(&local, 0, sizeof(local));
  // With nl_pid left at zero the kernel picks the port id when the socket is bound.
  local.nl_family = AF_NETLINK;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0) {
    close(fd);
    return -1;
  }
  // Without a receive timeout a lost answer would block addroute forever with routeLock held. When
  // it expires, recvfrom fails and readAck returns that errno.
  struct timeval timeout = {kAckTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

// Appends one attribute, using nlmsg_len as the write position, so the fixed part must be counted
// in it beforehand. Capacity is measured from the start of the header. With a 16-byte header and a
// 12-byte rtmsg, a 4-byte value starts at 28, has rta_len 8 and moves nlmsg_len to 36. An
// attribute that does not fit leaves the message unchanged.
void addAttribute(struct nlmsghdr* header, size_t capacity, unsigned short type, const void* data,
                  size_t length) {
  size_t offset = NLMSG_ALIGN(header->nlmsg_len);
  size_t total = RTA_LENGTH(length);
  if (offset + RTA_ALIGN(total) > capacity) {
    return;
  }
  struct rtattr* attribute = reinterpret_cast<struct rtattr*>(reinterpret_cast<char*>(header) + offset);
  attribute->rta_type = type;
  attribute->rta_len = static_cast<unsigned short>(total);
  memcpy(RTA_DATA(attribute), data, length);
  header->nlmsg_len = static_cast<uint32_t>(offset + RTA_ALIGN(total));
}

// Waits for the kernel's acknowledgement of message `seq`: 0, or the error number.
int readAck(int fd, uint32_t seq) {
  alignas(struct nlmsghdr) char buffer[8192];
  for (int reads = 0; reads < kMaxReplyReads; ++reads) {
    struct sockaddr_nl sender;
    socklen_t senderLength = sizeof(sender);
    ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<struct sockaddr*>(&sender),
                         &senderLength);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    // Only the kernel answers route requests.
    if (senderLength < sizeof(sender) || sender.nl_family != AF_NETLINK || sender.nl_pid != 0) {
      continue;
    }
    size_t length = static_cast<size_t>(n);
    size_t offset = 0;
    while (offset + sizeof(struct nlmsghdr) <= length) {
      struct nlmsghdr header;
      // Copied out instead of read in place, so the fields can be used whatever the alignment of
      // the offset.
      memcpy(&header, buffer + offset, sizeof(header));
      // The subtraction cannot wrap, because the loop condition keeps offset below length. A
      // length shorter than the header must end the walk: a zero would never advance the offset.
      if (header.nlmsg_len < sizeof(header) || header.nlmsg_len > length - offset) {
        break;
      }
      // The kernel uses NLMSG_ERROR for success as well as failure; the error field tells them
      // apart.
      if (header.nlmsg_seq == seq && header.nlmsg_type == NLMSG_ERROR) {
        struct nlmsgerr err;
        if (header.nlmsg_len < NLMSG_LENGTH(sizeof(err))) {
          return EPROTO;
        }
        memcpy(&err, buffer + offset + NLMSG_HDRLEN, sizeof(err));
        // The kernel sends negated error numbers: -17 is returned as 17, while a positive value or
        // one below -4095 becomes EPROTO.
        return err.error == 0 ? 0 : (err.error < 0 && err.error > -4096 ? -err.error : EPROTO);
      }
      offset += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
  return ETIMEDOUT;
}

int prefixLengthOf(uint32_t mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n)) != 0) {
    ++n;
  }
  return n;
}

void reportFailure(const char* dest, const char* gateway, const std::string& reason) {
  fprintf(stderr, "addroute failed: %s %s %s\n", dest, gateway, reason.c_str());
}

}  // namespace

int addrouteDevPrepare(const char* interfaceName) {
  if (interfaceName == nullptr) {
    return -1;
  }
  // Looked up before any state changes, so an unknown name leaves the earlier interface and socket
  // in use.
  unsigned index = if_nametoindex(interfaceName);
  if (index == 0) {
    return -1;
  }
  std::lock_guard<std::mutex> guard(routeLock);
  routeIfIndex = index;
  if (netlinkFd >= 0) {
    close(netlinkFd);
  }
  // A failed open leaves -1 here and still counts as prepared; addroute then tries to open the
  // socket again.
  netlinkFd = openNetlink();
  return 0;
}

int addroute(bool isHost, const char* dest, const char* gatewayText) {
  const char* destText = dest ? dest : "";
  const char* gwText = gatewayText ? gatewayText : "";
  std::lock_guard<std::mutex> guard(routeLock);
  if (netlinkFd < 0) {
    netlinkFd = openNetlink();
    if (netlinkFd < 0) {
      reportFailure(destText, gwText, "socket");
      return -1;
    }
  }

  RouteDestination destination;
  // The name lookup runs only when the text does not parse as a numeric destination.
  if (!parseRouteDestination(isHost, destText, destination) &&
      !resolveRouteDestinationByName(isHost, destText, destination)) {
    reportFailure(destText, gwText, "getaddr dst");
    return -1;
  }
  if (routeIfIndex == 0) {
    reportFailure(destText, gwText, routeFailureReason(ENODEV));
    return -1;
  }
  // A host route covers one address; the kernel ignores a netmask on it.
  int length = (isHost || !destination.hasMask) ? 32 : prefixLengthOf(destination.mask);
  // Length 32 is handled apart because shifting a 32-bit value by 32 is undefined. Length 24 gives
  // ~0x000000ff, which is 0xffffff00.
  uint32_t mask = length == 0 ? 0 : (length == 32 ? 0xffffffffu : ~(0xffffffffu >> length));
  uint32_t network = htonl(destination.address & mask);

  struct {
    struct nlmsghdr header;
    struct rtmsg route;
    char attributes[64];
  } request;
  memset(&request, 0, sizeof(request));
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
  request.header.nlmsg_type = RTM_NEWROUTE;
  // NLM_F_ACK makes the kernel answer on success too, which readAck depends on. NLM_F_EXCL makes
  // an existing route fail with EEXIST instead of being replaced.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  request.header.nlmsg_seq = ++netlinkSeq;
  request.route.rtm_family = AF_INET;
  request.route.rtm_dst_len = static_cast<unsigned char>(length);
  request.route.rtm_table = RT_TABLE_MAIN;
  request.route.rtm_protocol = RTPROT_STATIC;
  request.route.rtm_scope = RT_SCOPE_LINK;  // a device route: no gateway on a point-to-point tun
  request.route.rtm_type = RTN_UNICAST;
  addAttribute(&request.header, sizeof(request), RTA_DST, &network, sizeof(network));
  uint32_t oif = routeIfIndex;
  addAttribute(&request.header, sizeof(request), RTA_OIF, &oif, sizeof(oif));

  struct sockaddr_nl kernel;
  memset(&kernel, 0, sizeof(kernel));
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = sendto(netlinkFd, &request, request.header.nlmsg_len, 0, reinterpret_cast<struct sockaddr*>(&kernel),
                  sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  int error = sent < 0 ? errno : readAck(netlinkFd, request.header.nlmsg_seq);
  if (error != 0) {
    reportFailure(destText, gwText, routeFailureReason(error));
    return -1;
  }
  return 0;
}
