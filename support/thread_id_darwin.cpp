#include "support/thread_id.h"

#include <pthread.h>

// The kernel's 64-bit identifier of the calling thread, the value the thread_selfid call returns.
// (syscall() returns an int and would cut it to 32 bits; it is also deprecated.)
uint64_t currentThreadId() {
  uint64_t id = 0;
  pthread_threadid_np(nullptr, &id);
  return id;
}
