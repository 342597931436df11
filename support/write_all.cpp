/*
 * Loops over write until the buffer is used up or a call fails.
 */
#include "support/write_all.h"

#include <unistd.h>

#include <cerrno>

bool writeAll(int fd, const void* data, size_t length) {
  const char* next = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = write(fd, next, length);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        // A zero return sets no errno, so callers would see a stale one.
        errno = EIO;
      }
      return false;
    }
    next += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}
