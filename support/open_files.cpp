/*
 * Turns the system's descriptor limits into the one the process works with, and derives from it
 * the band of high descriptor numbers held in reserve. raiseOpenFilesLimit() changes the soft
 * limit, while openFilesLimit() and descriptorInReserve() query it afresh on each call. The
 * arithmetic sits in functions that depend on their arguments alone.
 */
#include "support/open_files.h"

#include <sys/resource.h>

#include <cerrno>

#include "support/logger.h"

namespace {

long fromRlim(rlim_t value) {
  if (value == RLIM_INFINITY || value > static_cast<rlim_t>(1L << 40)) {
    return -1;
  }
  return static_cast<long>(value);
}

}  // namespace

long openFilesTarget(long soft, long hard, long ceiling) {
  long target = hard < 0 || hard > ceiling ? ceiling : hard;
  // A soft limit that is unlimited or already at the target is returned as it is, so the result
  // never lowers it.
  if (soft < 0 || target <= soft) {
    return soft;
  }
  return target;
}

long descriptorReserve(long limit) {
  if (limit < 0) {
    return kDescriptorReserveMax;
  }
  // A limit of 100 reserves 25, making 75 the first reserved descriptor; from 256 up the reserve
  // stays at 64.
  long quarter = limit / 4;
  return quarter < kDescriptorReserveMax ? quarter : kDescriptorReserveMax;
}

bool inDescriptorReserve(long fd, long limit) {
  if (limit < 0) {
    return false;
  }
  return fd >= limit - descriptorReserve(limit);
}

long effectiveOpenFilesLimit(long soft, long ceiling) {
  if (ceiling < 0) {
    return soft;
  }
  return soft < 0 || soft > ceiling ? ceiling : soft;
}

long openFilesLimit() {
  struct rlimit current;
  if (getrlimit(RLIMIT_NOFILE, &current) != 0) {
    return -1;
  }
  return effectiveOpenFilesLimit(fromRlim(current.rlim_cur), processDescriptorCeiling());
}

bool descriptorInReserve(int fd) { return inDescriptorReserve(fd, openFilesLimit()); }

long raiseOpenFilesLimit() {
  struct rlimit current;
  if (getrlimit(RLIMIT_NOFILE, &current) != 0) {
    logDirect(LOG_E, "can not read the open files limit: %d", errno);
    return -1;
  }
  long perProcess = processDescriptorCeiling();
  long soft = fromRlim(current.rlim_cur);
  long ceiling = effectiveOpenFilesLimit(kOpenFilesCeiling, perProcess);
  long target = openFilesTarget(soft, fromRlim(current.rlim_max), ceiling);
  // macOS refuses values above its per-process maximum even when the hard limit is unlimited.
  while (target > soft) {
    // Starting from a copy leaves the hard limit as it was.
    struct rlimit wanted = current;
    wanted.rlim_cur = static_cast<rlim_t>(target);
    if (setrlimit(RLIMIT_NOFILE, &wanted) == 0) {
      logDirect(LOG_I, "open files limit %ld (was %ld), %ld kept for the session", target, soft,
                descriptorReserve(target));
      return target;
    }
    // With soft 256 and 10240 refused, 5120 is tried next; halving stops once the value no longer
    // exceeds the soft limit.
    target /= 2;
  }
  // A soft limit above the per-process ceiling (raised before, by root) counts as the ceiling.
  long effective = effectiveOpenFilesLimit(soft, perProcess);
  logDirect(LOG_I, "open files limit %ld, %ld kept for the session", effective, descriptorReserve(effective));
  return effective;
}
