/*
 * Ends a tun handle's life by closing its descriptor, if not negative.
 */
#include "hostnet/tun/tun_device.h"

#include <unistd.h>

TunDev::~TunDev() {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}
