/*
 * Executes run() on a pthread and tracks its progress as a state that can be read without waiting
 * for the thread. startLock covers start and join, stateLock the state; trampoline() itself takes
 * only stateLock, so a join under startLock does not hold it up.
 */
#include "nat64/tq_thread.h"

#include <atomic>

namespace {
std::atomic<TqThreadCreateFn> threadCreate{nullptr};
}  // namespace

void setThreadCreateForTest(TqThreadCreateFn create) { threadCreate.store(create); }

TqThread::TqThread(const std::string& threadName) : internal(std::make_shared<Internal>()), name(threadName) {}

TqThread::~TqThread() { waitForExit(); }

void TqThread::waitForExit() {
  std::lock_guard<std::mutex> guard(internal->startLock);
  if (internal->hasHandle) {
    pthread_join(internal->handle, nullptr);
    internal->hasHandle = false;
  }
}

int TqThread::getState() const {
  std::lock_guard<std::mutex> guard(internal->stateLock);
  return internal->state;
}

void TqThread::setState(int value) {
  std::lock_guard<std::mutex> guard(internal->stateLock);
  internal->state = value;
}

bool TqThread::start() {
  std::lock_guard<std::mutex> guard(internal->startLock);
  int current = getState();
  if (current == Starting || current == Running) {
    return false;
  }
  // The previous thread has ended its run but still needs joining before its handle is replaced.
  if (current == Finished && internal->hasHandle) {
    pthread_join(internal->handle, nullptr);
    internal->hasHandle = false;
  }
  // Set before the thread exists, or it could overwrite the Running that trampoline() sets.
  setState(Starting);
  TqThreadCreateFn create = threadCreate.load();
  if (create == nullptr) {
    create = pthread_create;
  }
  pthread_t handle;
  if (create(&handle, nullptr, &TqThread::trampoline, this) != 0) {
    setState(StartFailed);
    return false;
  }
  internal->handle = handle;
  internal->hasHandle = true;
  return true;
}

void* TqThread::trampoline(void* argument) {
  TqThread* self = static_cast<TqThread*>(argument);
  self->setState(Running);
  int result = self->run();
  self->setState(Finished);
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}
