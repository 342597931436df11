#include "support/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

// thread_selfid returns the 64-bit kernel thread identifier.
uint64_t currentThreadId() { return static_cast<uint64_t>(syscall(SYS_thread_selfid)); }
