// Linux tun device: /dev/net/tun in IFF_TUN mode with the 4-byte packet information header
// (flags, protocol), which keeps the one-header-per-packet framing of the utun device.
// Interfaces are named norvane0, norvane1, ...
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hostnet/tun_dev.h"
#include "hostnet/tun_framing.h"

int openUtun(char* name) { return openTunNamed("norvane%d", name); }

int openTunNamed(const char* requested, char* name) {
  if (name != nullptr) {
    memset(name, 0, kTunNameSize);
  }
  // Close-on-exec: the service runs shell commands while the device is open, and a child that
  // inherited the descriptor would keep the interface alive after the session closes it.
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "Opening tun (%s): %s", "open(/dev/net/tun)", strerror(errno));
    return -1;
  }
  struct ifreq request;
  memset(&request, 0, sizeof(request));
  request.ifr_flags = IFF_TUN;  // packet information header kept
  if (requested == nullptr || strlen(requested) == 0 || strlen(requested) >= IFNAMSIZ ||
      strchr(requested, '/') != nullptr) {
    close(fd);
    fprintf(stderr, "Opening tun (%s): %s", "name", strerror(EINVAL));
    return -1;
  }
  snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", requested);
  if (ioctl(fd, TUNSETIFF, &request) < 0) {
    int error = errno;
    close(fd);
    fprintf(stderr, "Opening tun (%s): %s", "ioctl(TUNSETIFF)", strerror(error));
    return -1;
  }
  if (name != nullptr) {
    static_assert(IFNAMSIZ == kTunNameSize, "interface name buffer size");
    memcpy(name, request.ifr_name, kTunNameSize);
    name[kTunNameSize - 1] = '\0';
  }
  return fd;
}

ssize_t readTunPacket(int fd, uint8_t* buffer, size_t size) { return tunReadFramed(fd, buffer, size, ::readv); }

ssize_t writeTunPacket(int fd, const uint8_t* packet, size_t length) {
  return tunWriteFramed(fd, kLinuxTunHeaderIpv4, packet, length, ::writev);
}
