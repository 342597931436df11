// The system resolver's configured servers on macOS (res_getservers on the resolver state).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>

#include "nat64/nat64_detector.h"

std::vector<std::string> systemResolverServers() {
  std::vector<std::string> out;
  struct __res_state state;
  memset(&state, 0, sizeof(state));
  if (res_ninit(&state) != 0) {
    // A failed initialisation may already hold allocations of its own.
    res_ndestroy(&state);
    return out;
  }
  union res_sockaddr_union servers[32];
  memset(servers, 0, sizeof(servers));
  int count = res_getservers(&state, servers, 32);
  for (int i = 0; i < count && i < 32; ++i) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (servers[i].sin.sin_family == AF_INET) {
      if (inet_ntop(AF_INET, &servers[i].sin.sin_addr, text, sizeof(text)) != nullptr) {
        out.emplace_back(text);
      }
    } else if (servers[i].sin6.sin6_family == AF_INET6) {
      if (inet_ntop(AF_INET6, &servers[i].sin6.sin6_addr, text, sizeof(text)) != nullptr) {
        out.emplace_back(text);
      }
    }
  }
  res_ndestroy(&state);
  return out;
}
