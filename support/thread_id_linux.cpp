/*
 * Gets the kernel's thread ID through the raw gettid system call.
 */
#include "support/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

uint64_t currentThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }
