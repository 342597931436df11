/*
 * Reads the per-process descriptor maximum through sysctl, giving -1 when it is unavailable or not
 * positive.
 */
#include <sys/sysctl.h>
#include <sys/types.h>

#include "support/open_files.h"

long processDescriptorCeiling() {
  int value = 0;
  size_t length = sizeof(value);
  if (sysctlbyname("kern.maxfilesperproc", &value, &length, nullptr, 0) != 0 || value <= 0) {
    return -1;
  }
  return value;
}
