/*
 * Turns SIGINT and SIGTERM into one orderly shutdown on a detached thread. The handler passes the
 * event through signalPipe, because restoring DNS and running a callback are not
 * async-signal-safe. The watcher acts on the first byte and ends, so later signals change nothing
 * more.
 */
#include "service/termination_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <pthread.h>

#include "hostnet/dns/dns_config.h"
#include "service/service_state.h"

std::atomic<bool> terminationRequested{false};

namespace {

int signalPipe[2] = {-1, -1};
std::function<void()> signalCallback;  // set before the watcher starts, read only by it

void onTerminationSignal(int) {
  // write may change errno, which the interrupted code may be about to check.
  int saved = errno;
  char byte = 1;
  ssize_t n = write(signalPipe[1], &byte, 1);
  (void)n;
  errno = saved;
}

}  // namespace

bool startTerminationWatch(std::function<void()> onSignal) {
  if (pipe(signalPipe) != 0) {
    return false;
  }
  fcntl(signalPipe[0], F_SETFD, FD_CLOEXEC);
  fcntl(signalPipe[1], F_SETFD, FD_CLOEXEC);
  // A full pipe must not block the handler.
  fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
  signalCallback = std::move(onSignal);
  pthread_t watcher;
  auto body = [](void*) -> void* {
    for (;;) {
      char byte;
      ssize_t n = read(signalPipe[0], &byte, 1);
      if (n == 1) {
        break;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      return nullptr;  // the pipe is gone: nothing to watch
    }
    // DNS comes before the flag, so a main thread that exits on seeing it cannot cut the
    // restoration short.
    if (dnsReplaced.load()) {
      hostDnsRecover(getPrimaryServiceId());
    }
    terminationRequested = true;
    if (signalCallback) {
      signalCallback();
    }
    return nullptr;
  };
  if (pthread_create(&watcher, nullptr, body, nullptr) != 0) {
    return false;
  }
  pthread_detach(watcher);
  // Installed last: a failure above leaves the signal handling as it was.
  struct sigaction action = {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return true;
}
