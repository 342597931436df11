// Routes through the tun interface, added with rtnetlink. One netlink socket is opened by each
// prepare step (in the network namespace of that moment) and reused for every route after it.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "hostnet/route/netlink_linux.h"
#include "hostnet/route/route_message.h"
#include "hostnet/route/route_socket.h"

namespace {

// Covers the three variables below. addroute keeps it until the answer has been read, so requests
// from different threads run one after another on the shared socket.
std::mutex routeLock;
int netlinkFd = -1;
// Stays zero until a prepare step finds its interface; addroute then fails with ENODEV.
unsigned routeIfIndex = 0;
// Not reset with the socket, so a number is not used again until the counter wraps.
uint32_t netlinkSeq = 0;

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
  unsigned index = if_nametoindex(interfaceName);
  if (index == 0) {
    return -1;
  }
  std::lock_guard<std::mutex> guard(routeLock);
  // Index and socket are replaced under one lock, so addroute never pairs a new index with the old
  // socket.
  routeIfIndex = index;
  if (netlinkFd >= 0) {
    close(netlinkFd);
  }
  // The result is not checked here, because addroute opens the socket itself when it finds -1.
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
  // Numeric text is tried first; only text that fails there goes to the name lookup.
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
  // A shift by 32 would be undefined, hence the separate case. Length 20 gives ~0x00000fff, which
  // is 0xfffff000.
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
  // The answer read below comes on success only because NLM_F_ACK asks for it. With NLM_F_EXCL a
  // route that already exists is reported as an error.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  request.header.nlmsg_seq = ++netlinkSeq;
  request.route.rtm_family = AF_INET;
  request.route.rtm_dst_len = static_cast<unsigned char>(length);
  request.route.rtm_table = RT_TABLE_MAIN;
  request.route.rtm_protocol = RTPROT_STATIC;
  request.route.rtm_scope = RT_SCOPE_LINK;  // a device route: no gateway on a point-to-point tun
  request.route.rtm_type = RTN_UNICAST;
  addNetlinkAttribute(&request.header, sizeof(request), RTA_DST, &network, sizeof(network));
  uint32_t oif = routeIfIndex;
  addNetlinkAttribute(&request.header, sizeof(request), RTA_OIF, &oif, sizeof(oif));

  int error = sendNetlink(netlinkFd, &request, request.header.nlmsg_len);
  // An answer is awaited only after a successful send; otherwise the send error is reported
  // directly.
  if (error == 0) {
    error = readNetlinkAnswers(netlinkFd, request.header.nlmsg_seq, nullptr);
  }
  if (error != 0) {
    reportFailure(destText, gwText, routeFailureReason(error));
    return -1;
  }
  return 0;
}
