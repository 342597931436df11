#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <initializer_list>

#include "proxy/local_congestion.h"

bool useLocalCongestionControl(int listenFd) {
  // CUBIC is the kernel's usual default; Reno is built into every kernel and always allowed,
  // also where CUBIC is a module that is not loaded or not on the unprivileged list.
  for (const char* name : {"cubic", "reno"}) {
    if (setsockopt(listenFd, IPPROTO_TCP, TCP_CONGESTION, name, static_cast<socklen_t>(std::strlen(name))) == 0) {
      return true;
    }
  }
  return false;
}
