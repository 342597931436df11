// Arbitrary route settings through the generator, and arbitrary route destinations through the
// routing message builder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hostnet/route/route_message.h"
#include "hostnet/route/route_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  // Byte 0 picks the mode (including invalid ones) and the limit; byte 1 which list each line
  // goes to. The rest is text: the first line is the server, lines starting with "@" are DNS
  // servers, every other line is a route line.
  int mode = data[0] % 4;
  int limit = (data[0] >> 2) * 40;
  uint8_t selectors = data[1];
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

  RoutePlan route;
  route.setMode(mode);
  std::string server;
  std::vector<std::string> dns;
  size_t start = 0;
  int index = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    if (index == 0) {
      server = line;
    } else if (!line.empty() && line[0] == '@') {
      dns.push_back(line.substr(1));
    } else {
      route.addRouteLine(line, (selectors >> (index % 4 * 2)) & 3);
    }
    uint32_t address;
    int length;
    (void)parseRouteLine(line, address, length);
    RouteDestination destination;
    RouteRequestState state;
    for (bool isHost : {false, true}) {
      if (parseRouteDestination(isHost, line, destination)) {
        setRouteRequest(state, isHost, destination);
        uint8_t message[kRouteMessageMax];
        size_t n = buildRouteMessage(state, message, sizeof(message));
        if (n < kRtMsgHeaderSize || n > kRouteMessageMax) {
          __builtin_trap();
        }
      }
    }
    ++index;
    start = end + 1;
  }
  route.setEndpoints(server, dns);
  std::vector<std::string> list = route.generateRoutes(limit);
  size_t effectiveLimit = limit < 512 ? 512 : static_cast<size_t>(limit);
  if (list.size() > effectiveLimit) {
    __builtin_trap();
  }
  return 0;
}
