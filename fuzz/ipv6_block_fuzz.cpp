// The IPv6 block's readers on arbitrary bytes: the relay's AAAA check, the macOS routing-socket
// answer and route dump, and (on Linux) the kernel's rtnetlink route messages.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dnsproxy/dns_no_data.h"
#include "hostnet/route/ipv6_route_message.h"
#ifdef __linux__
#include "hostnet/route/ipv6_block_linux.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> answer = aaaaNoDataAnswer(data, size);
  if (!answer.empty()) {
    // The answer is the query's header and question, never more.
    if (answer.size() > size || memcmp(answer.data(), data, 2) != 0 || memcmp(answer.data() + 12, data + 12, answer.size() - 12) != 0) {
      __builtin_trap();
    }
  }

  DarwinRoutePath path;
  int error = 0;
  if (parseIpv6GetReply(data, size, 0, 0, &path, &error) == 1 && error == 0 && path.gateway.size() > size) {
    __builtin_trap();
  }
  uint32_t seq = 0;
  for (const MarkedRoute& route : markedIpv6Routes(data, size, &seq)) {
    if (route.deleteMessage.size() < kRtMsgHeaderSize) __builtin_trap();
  }

#ifdef __linux__
  KernelIpv6Route route;
  if (parseKernelIpv6Route(data, size, &route) && route.length > 128) {
    __builtin_trap();
  }
#endif
  return 0;
}
