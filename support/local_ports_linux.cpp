/*
 * Reads both bounds from procfs and reports -1 when the file cannot be opened or lacks two
 * numbers.
 */
#include <cstdio>

#include "support/local_ports.h"

long localPortCount() {
  FILE* file = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  if (file == nullptr) {
    return -1;
  }
  long first = 0;
  long last = 0;
  bool read = std::fscanf(file, "%ld %ld", &first, &last) == 2;
  std::fclose(file);
  return read ? portRangeSize(first, last) : -1;
}
