/*
 * Starts, joins and restarts one pthread around a virtual run(). start() and waitForExit()
 * serialise on startLock, while the state has a lock of its own, so getState() need not wait for a
 * long join.
 */
#include "nat64/worker_thread.h"

WorkerThread::WorkerThread(const std::string& threadName) : internal(std::make_shared<Internal>()), name(threadName) {}

WorkerThread::~WorkerThread() { waitForExit(); }

void WorkerThread::waitForExit() {
  std::lock_guard<std::mutex> guard(internal->startLock);
  // hasHandle turns a second call into a no-op, as when a subclass destructor and then the base
  // one wait.
  if (internal->hasHandle) {
    pthread_join(internal->handle, nullptr);
    internal->hasHandle = false;
  }
}

int WorkerThread::getState() const {
  std::lock_guard<std::mutex> guard(internal->stateLock);
  return internal->state;
}

void WorkerThread::setState(int value) {
  std::lock_guard<std::mutex> guard(internal->stateLock);
  internal->state = value;
}

bool WorkerThread::start() {
  std::lock_guard<std::mutex> guard(internal->startLock);
  int current = getState();
  if (current == Starting || current == Running) {
    return false;
  }
  if (current == Finished && internal->hasHandle) {
    pthread_join(internal->handle, nullptr);
    internal->hasHandle = false;
  }
  // Comes before createThread, because the new thread may reach Running or Finished at once and
  // must not be put back to Starting.
  setState(Starting);
  pthread_t handle;
  if (createThread(&handle, nullptr, &WorkerThread::trampoline, this) != 0) {
    setState(StartFailed);
    return false;
  }
  internal->handle = handle;
  internal->hasHandle = true;
  return true;
}

void* WorkerThread::trampoline(void* argument) {
  WorkerThread* self = static_cast<WorkerThread*>(argument);
  self->setState(Running);
  int result = self->run();
  self->setState(Finished);
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}
