// Root tests' helpers for a tun interface of their own and a look at it through a shell command.
#pragma once

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

// Opens a tun interface of that name (IFF_TUN, no packet information), down and unaddressed,
// brought up when up is set; its descriptor, which keeps it alive, or -1.
inline int openTestTun(const char* name, bool up) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  bool ok = ioctl(fd, TUNSETIFF, &ifr) == 0;
  if (ok && up) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
      ifr.ifr_flags |= IFF_UP;
      ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (s >= 0) close(s);
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// What a shell command prints on its standard output (empty when it could not run).
inline std::string shellOutput(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}
