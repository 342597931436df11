// The system resolver's configured servers on Linux (glibc's resolver state: IPv4 servers in
// nsaddr_list, IPv6 ones in the extension array).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>

#include "nat64/nat64_detector.h"

// Reads the servers from a resolver state of its own, so the process-wide one is left alone, and
// returns them as text in configured order.
std::vector<std::string> systemResolverServers() {
  std::vector<std::string> out;
  struct __res_state state;
  memset(&state, 0, sizeof(state));
  if (res_ninit(&state) != 0) {
    res_nclose(&state);
    return out;
  }
  int count = state.nscount;
  // Both arrays have MAXNS slots.
  if (count > MAXNS) {
    count = MAXNS;
  }
  for (int i = 0; i < count && out.size() < 32; ++i) {
    char text[INET6_ADDRSTRLEN] = {0};
    // Slot i holds its server in one of two places: IPv4 in nsaddr_list itself, IPv6 behind this
    // pointer, which may be null.
    const struct sockaddr_in6* six = state._u._ext.nsaddrs[i];
    if (state.nsaddr_list[i].sin_family == AF_INET) {
      if (inet_ntop(AF_INET, &state.nsaddr_list[i].sin_addr, text, sizeof(text)) != nullptr) {
        out.emplace_back(text);
      }
    } else if (six != nullptr && six->sin6_family == AF_INET6) {
      if (inet_ntop(AF_INET6, &six->sin6_addr, text, sizeof(text)) != nullptr) {
        out.emplace_back(text);
      }
    }
  }
  res_nclose(&state);
  return out;
}
