/*
 * Validates a port range and counts it inclusively: 32768 to 60999 gives 28232.
 */
#include "support/local_ports.h"

long portRangeSize(long first, long last) {
  if (first < 1 || last > 65535 || last < first) {
    return -1;
  }
  return last - first + 1;
}
