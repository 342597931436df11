// A small restartable worker thread: a subclass supplies run(); the owner starts it, polls its
// state without blocking, and may start it again once it has finished. Destruction waits for it.
#pragma once

#include <pthread.h>

#include <memory>
#include <mutex>
#include <string>

// Thread creation, pthread_create's signature.
using ThreadCreateFn = int (*)(pthread_t* handle, const pthread_attr_t* attributes, void* (*entry)(void*),
                                 void* argument);

class WorkerThread {
 public:
  enum State : int {
    Idle = 0,
    StartFailed = 1,
    Starting = 2,
    Running = 3,
    Finished = 4,
  };

  struct Internal {
    std::mutex startLock;  // serialises start, join and destruction
    bool hasHandle = false;
    pthread_t handle{};
    mutable std::mutex stateLock;  // guards state
    int state = Idle;
  };

  explicit WorkerThread(const std::string& threadName);
  virtual int run() = 0;
  virtual ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  bool start();
  int getState() const;

  std::shared_ptr<Internal> internal;
  std::string name;
  // How start() creates the thread; a test sets one that fails.
  ThreadCreateFn createThread = &pthread_create;

 protected:
  // Joins a started thread. A subclass calls it from its own destructor, so that run() never
  // outlives the members it uses.
  void waitForExit();

 private:
  static void* trampoline(void* argument);
  void setState(int value);
};
