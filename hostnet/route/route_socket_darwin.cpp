// Routes through the utun interface, written to the BSD routing socket.
#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "hostnet/route/route_message.h"
#include "hostnet/route/route_socket.h"

int addrouteDevPrepare(const char* interfaceName) {
  if (interfaceName == nullptr) {
    return -1;
  }
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return -1;
  }
  std::vector<LinkAddressEntry> entries;
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr) {
      continue;
    }
    // The BSD socket address starts with its own length and family bytes.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(ifa->ifa_addr);
    if (raw[1] != kAfLinkDarwin) {
      continue;
    }
    size_t length = raw[0] < 2 ? 2 : raw[0];
    entries.push_back(LinkAddressEntry{ifa->ifa_name, std::vector<uint8_t>(raw, raw + length)});
  }
  freeifaddrs(list);
  return selectRouteGateway(routeRequestState(), interfaceName, entries) ? 0 : -1;
}

int addroute(bool isHost, const char* dest, const char* gatewayText) {
  RouteRequestState& state = routeRequestState();
  state.addrs = 0;
  const char* destText = dest ? dest : "";
  const char* gwText = gatewayText ? gatewayText : "";

  int fd = socket(kPfRoute, SOCK_RAW, 0);
  if (fd < 0) {
    fprintf(stderr, "addroute failed: %s %s %s\n", destText, gwText, "socket");
    return -1;
  }
  // Not passed on to a program the service starts (the flag cannot be given to socket() here).
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Replies are never read.
  shutdown(fd, SHUT_RD);

  RouteDestination destination;
  if (!parseRouteDestination(isHost, destText, destination) &&
      !resolveRouteDestinationByName(isHost, destText, destination)) {
    close(fd);
    fprintf(stderr, "addroute failed: %s %s %s\n", destText, gwText, "getaddr dst");
    return -1;
  }
  setRouteRequest(state, isHost, destination);

  uint8_t message[kRouteMessageMax];
  size_t length = buildRouteMessage(state, message, sizeof(message));
  ssize_t written = write(fd, message, length);
  int error = errno;
  close(fd);
  if (written < 0) {
    fprintf(stderr, "addroute failed: %s %s %s\n", destText, gwText, routeFailureReason(error).c_str());
    return -1;
  }
  return 0;
}
