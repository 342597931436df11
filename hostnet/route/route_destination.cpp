// Name lookups for route destinations that are not in dotted form.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "hostnet/route/route_message.h"

namespace {

// Takes the first IPv4 result and returns it in host order, as RouteDestination holds it. The
// address is untouched on failure.
bool resolveHostName(const std::string& text, uint32_t& address) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* result = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
    return false;
  }
  bool found = false;
  for (struct addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(struct sockaddr_in)) {
      struct sockaddr_in sin;
      memcpy(&sin, ai->ai_addr, sizeof(sin));
      address = ntohl(sin.sin_addr.s_addr);
      found = true;
      break;
    }
  }
  freeaddrinfo(result);
  return found;
}

}  // namespace

bool resolveRouteDestinationByName(bool isHost, const std::string& text, RouteDestination& out) {
  // An embedded NUL would make the C lookups below see only the text before it and resolve a
  // different name.
  if (text.empty() || text.find('\0') != std::string::npos) {
    return false;
  }
  // Filled locally and copied out only on success, so a failure leaves out unchanged. No branch
  // sets a mask.
  RouteDestination d;
  if (!isHost) {
    in_addr_t net = inet_network(text.c_str());
    if (net != static_cast<in_addr_t>(-1)) {
      d.address = static_cast<uint32_t>(net);
      out = d;
      return true;
    }
    struct netent* entry = getnetbyname(text.c_str());
    if (entry != nullptr && entry->n_addrtype == AF_INET) {
      // n_net is already in host order, unlike the socket address in resolveHostName.
      d.address = static_cast<uint32_t>(entry->n_net);
      out = d;
      return true;
    }
  }
  if (!resolveHostName(text, d.address)) {
    return false;
  }
  out = d;
  return true;
}
