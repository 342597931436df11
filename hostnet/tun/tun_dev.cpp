/*
 * Closes the descriptor when its handle is destroyed, unless it is negative.
 */
#include "hostnet/tun/tun_dev.h"

#include <unistd.h>

TunDev::~TunDev() {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}
