/*
 * Reads both ends of the range through sysctl; a failed read yields -1, which portRangeSize()
 * turns into -1 for the whole count.
 */
#include <sys/types.h>
#include <sys/sysctl.h>

#include "support/local_ports.h"

namespace {

long portSetting(const char* name) {
  int value = 0;
  size_t size = sizeof(value);
  if (sysctlbyname(name, &value, &size, nullptr, 0) != 0 || size != sizeof(value)) {
    return -1;
  }
  return value;
}

}  // namespace

long localPortCount() {
  return portRangeSize(portSetting("net.inet.ip.portrange.first"), portSetting("net.inet.ip.portrange.last"));
}
