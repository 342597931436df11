#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "support/child_process_platform.h"
#include "support/clock.h"
#include "support/logger.h"
#include "support/nonblocking.h"
#include "support/strings.h"

extern char** environ;

namespace {

constexpr size_t kReadChunk = 4096;
// After the end of its output, a child asked to end gets this long before SIGKILL.
constexpr int kTerminateGraceMs = 2000;

void closeFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// A pipe whose two ends are close-on-exec and above the standard descriptors, so that the file
// actions' dup2 onto 0, 1 and 2 never meet one of them in place.
int makePipe(int ends[2]) {
  ends[0] = ends[1] = -1;
  int raw[2];
  if (pipe(raw) != 0) {
    return errno;
  }
  for (int i = 0; i < 2; ++i) {
    ends[i] = fcntl(raw[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (ends[i] < 0) {
      int err = errno;
      close(raw[0]);
      close(raw[1]);
      closeFd(ends[0]);
      return err;
    }
  }
  close(raw[0]);
  close(raw[1]);
  return 0;
}

void sleepBriefly(int64_t ms) {
  struct timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000 * 1000)};
  nanosleep(&pause, nullptr);
}

// Waits for the child to end until the deadline; true with its status once reaped.
bool reapBy(pid_t pid, int64_t deadlineMs, int& status) {
  int64_t step = 1;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      return true;
    }
    if (r < 0 && errno != EINTR) {
      // Reaped elsewhere (a SIGCHLD handler of the embedding program): nothing to wait for.
      status = 0;
      return true;
    }
    int64_t remaining = deadlineMs - monotonicMs();
    if (remaining <= 0) {
      return false;
    }
    sleepBriefly(step < remaining ? step : remaining);
    step = step < 50 ? step * 2 : 50;
  }
}

void killAndReap(pid_t pid, int& status) {
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void setStatus(ChildResult& result, int status) {
  if (WIFSIGNALED(status)) {
    result.outcome = ChildResult::Outcome::Signaled;
    result.signal = WTERMSIG(status);
  } else {
    result.outcome = ChildResult::Outcome::Exited;
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
}

// Writes as much of the input as the pipe takes now, without letting a child that has gone away
// raise SIGPIPE in the service: the signal is blocked for this thread around the write and, when
// the write raised it (it was not pending before), consumed before unblocking. Returns 0 or the
// error number.
int writeSome(int fd, const std::string& input, size_t& written) {
  sigset_t pipeSet;
  sigset_t oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  sigset_t pending;
  bool alreadyPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  int err = 0;
  while (written < input.size()) {
    ssize_t n = write(fd, input.data() + written, input.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    }
    err = n < 0 ? errno : EIO;
    break;
  }
  if (err == EPIPE && !alreadyPending) {
    int sig = 0;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      sigwait(&pipeSet, &sig);
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
  return err;
}

// The descriptors of one run: the parent's ends, and the ones the file actions hand to the child.
struct RunFds {
  int inputWrite = -1;
  int inputRead = -1;
  int outputRead = -1;
  int outputWrite = -1;
  int errorCopy = -1;  // a copy of our standard error, for Errors::Inherit

  ~RunFds() {
    closeFd(inputWrite);
    closeFd(inputRead);
    closeFd(outputRead);
    closeFd(outputWrite);
    closeFd(errorCopy);
  }
  void closeChildEnds() {
    closeFd(inputRead);
    closeFd(outputWrite);
    closeFd(errorCopy);
  }
};

int prepareFds(const ChildOptions& options, RunFds& fds) {
  int ends[2];
  if (options.feedInput) {
    if (int err = makePipe(ends)) {
      return err;
    }
    fds.inputRead = ends[0];
    fds.inputWrite = ends[1];
    if (!setNonBlocking(fds.inputWrite)) {
      return errno;
    }
  }
  if (options.captureOutput) {
    if (int err = makePipe(ends)) {
      return err;
    }
    fds.outputRead = ends[0];
    fds.outputWrite = ends[1];
    if (!setNonBlocking(fds.outputRead)) {
      return errno;
    }
  }
  if (options.errors == ChildOptions::Errors::Inherit) {
    fds.errorCopy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // Without a standard error of our own the child's goes to /dev/null.
  }
  return 0;
}

// Exactly descriptors 0, 1 and 2 for the child: each a copy of its source, or /dev/null where the
// source is -1. No source may be one of 0, 1 and 2 (an earlier dup2 could have replaced it).
int addStandardFds(const int sources[3], posix_spawn_file_actions_t* actions) {
  static const int modes[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int target = 0; target < 3; ++target) {
    int rc = sources[target] >= 0 ? posix_spawn_file_actions_adddup2(actions, sources[target], target)
                                  : posix_spawn_file_actions_addopen(actions, target, "/dev/null", modes[target], 0);
    if (rc != 0) {
      return rc;
    }
  }
  return 0;
}

// Signals the service handles or ignores, back to their defaults in the child; with an empty
// mask, the program starts as it would from a shell.
int setSignals(posix_spawnattr_t* attr, short& flags) {
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGWINCH}) {
    sigaddset(&defaults, sig);
  }
  sigset_t none;
  sigemptyset(&none);
  int rc = posix_spawnattr_setsigdefault(attr, &defaults);
  if (rc == 0) {
    rc = posix_spawnattr_setsigmask(attr, &none);
  }
  flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  return rc;
}

// How one child starts: what its 0, 1 and 2 are copied from (-1: /dev/null), whether it leads a
// process group of its own, and its environment (nullptr: ours).
struct SpawnPlan {
  int sources[3] = {-1, -1, -1};
  bool ownProcessGroup = false;
  const std::vector<std::string>* environment = nullptr;
};

int spawnChild(const std::vector<std::string>& argv, const SpawnPlan& plan, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions)) {
    return rc;
  }
  if (int rc = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  short flags = 0;
  int rc = addStandardFds(plan.sources, &actions);
  if (rc == 0) {
    rc = setSignals(&attr, flags);
  }
  if (rc == 0 && plan.ownProcessGroup) {
    rc = posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (rc == 0) {
    rc = childSpawnOnlyStandardFds(&attr, &actions, flags);
  }
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&attr, flags);
  }
  if (rc == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    char** envp = environ;
    if (plan.environment != nullptr) {
      for (const std::string& e : *plan.environment) {
        env.push_back(const_cast<char*>(e.c_str()));
      }
      env.push_back(nullptr);
      envp = env.data();
    }
    rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

ChildResult runChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  ChildResult result;
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    result.error = EINVAL;
    return result;
  }
  const int64_t deadline = monotonicMs() + (options.timeoutMs > 0 ? options.timeoutMs : 0);
  RunFds fds;
  if (int err = prepareFds(options, fds)) {
    result.error = err;
    return result;
  }
  SpawnPlan plan;
  plan.sources[STDIN_FILENO] = fds.inputRead;
  plan.sources[STDOUT_FILENO] = fds.outputWrite;
  if (options.errors == ChildOptions::Errors::Output) {
    plan.sources[STDERR_FILENO] = fds.outputWrite;
  } else if (options.errors == ChildOptions::Errors::Inherit) {
    plan.sources[STDERR_FILENO] = fds.errorCopy;
  }
  plan.environment = options.explicitEnvironment ? &options.environment : nullptr;
  pid_t pid = -1;
  if (int err = spawnChild(argv, plan, pid)) {
    result.error = err;
    return result;
  }
  fds.closeChildEnds();

  size_t written = 0;
  if (fds.inputWrite >= 0 && options.input.empty()) {
    closeFd(fds.inputWrite);
  }
  int status = 0;
  while (fds.inputWrite >= 0 || fds.outputRead >= 0) {
    result.inputTaken = !options.feedInput || written == options.input.size();
    int64_t remaining = deadline - monotonicMs();
    if (remaining <= 0) {
      killAndReap(pid, status);
      result.outcome = ChildResult::Outcome::TimedOut;
      result.error = ETIMEDOUT;
      return result;
    }
    struct pollfd pfds[2];
    nfds_t count = 0;
    if (fds.inputWrite >= 0) {
      pfds[count++] = {fds.inputWrite, POLLOUT, 0};
    }
    if (fds.outputRead >= 0) {
      pfds[count++] = {fds.outputRead, POLLIN, 0};
    }
    int ready = poll(pfds, count, static_cast<int>(remaining));
    if (ready < 0 && errno != EINTR) {
      int err = errno;
      killAndReap(pid, status);
      result.outcome = ChildResult::Outcome::ReadFailed;
      result.error = err;
      return result;
    }
    if (ready <= 0) {
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (pfds[i].revents == 0) {
        continue;
      }
      if (pfds[i].fd == fds.inputWrite) {
        int err = writeSome(fds.inputWrite, options.input, written);
        if (err != 0) {
          killAndReap(pid, status);
          result.outcome = ChildResult::Outcome::WriteFailed;
          result.error = err;
          return result;
        }
        if (written == options.input.size()) {
          // End of input, so a program that reads to the end finishes.
          closeFd(fds.inputWrite);
        }
        continue;
      }
      char buffer[kReadChunk];
      ssize_t n = read(fds.outputRead, buffer, sizeof(buffer));
      if (n == 0) {
        closeFd(fds.outputRead);
      } else if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
          continue;
        }
        int err = errno;
        killAndReap(pid, status);
        result.outcome = ChildResult::Outcome::ReadFailed;
        result.error = err;
        return result;
      } else if (result.output.size() + static_cast<size_t>(n) > options.maxOutputBytes) {
        killAndReap(pid, status);
        result.outcome = ChildResult::Outcome::OutputTooBig;
        result.error = EFBIG;
        return result;
      } else {
        result.output.append(buffer, static_cast<size_t>(n));
      }
    }
  }

  result.inputTaken = true;
  if (options.captureOutput && options.terminateAfterOutput && !reapBy(pid, monotonicMs(), status)) {
    kill(pid, SIGTERM);
    int64_t grace = deadline - monotonicMs();
    if (!reapBy(pid, monotonicMs() + (grace < kTerminateGraceMs ? grace : kTerminateGraceMs), status)) {
      killAndReap(pid, status);
    }
    setStatus(result, status);
    return result;
  }
  if (!reapBy(pid, deadline, status)) {
    killAndReap(pid, status);
    result.outcome = ChildResult::Outcome::TimedOut;
    result.error = ETIMEDOUT;
    return result;
  }
  setStatus(result, status);
  return result;
}

std::string describeChildResult(const ChildResult& result) {
  switch (result.outcome) {
    case ChildResult::Outcome::Exited:
      return "exit " + toDecimal(static_cast<int32_t>(result.exitStatus));
    case ChildResult::Outcome::Signaled:
      return "signal " + toDecimal(static_cast<int32_t>(result.signal));
    case ChildResult::Outcome::StartFailed:
      return std::string("not started: ") + strerror(result.error);
    case ChildResult::Outcome::WriteFailed:
      return std::string("input not taken: ") + strerror(result.error);
    case ChildResult::Outcome::ReadFailed:
      return std::string("output not read: ") + strerror(result.error);
    case ChildResult::Outcome::OutputTooBig:
      return "output too large, killed";
    case ChildResult::Outcome::TimedOut:
      return "timed out, killed";
  }
  return "unknown";
}

int runCommand(const std::vector<std::string>& argv, int timeoutMs) {
  ChildOptions options;
  options.errors = ChildOptions::Errors::Inherit;
  options.timeoutMs = timeoutMs;
  ChildResult result = runChild(argv, options);
  if (result.outcome == ChildResult::Outcome::Exited) {
    return result.exitStatus;
  }
  logDirect(LOG_D, "command %s: %s", argv.empty() ? "(none)" : argv[0].c_str(), describeChildResult(result).c_str());
  return -1;
}

int startChild(const std::vector<std::string>& argv, const ChildStartOptions& options, pid_t& pid) {
  pid = -1;
  if (argv.empty() || argv[0].empty()) {
    return EINVAL;
  }
  // The caller's descriptors are handed over as close-on-exec copies above 2, so that the dup2 onto
  // 0, 1 and 2 never finds its source already replaced (a caller's 2 given as the child's 1 and 2).
  const int given[3] = {options.stdinFd, options.stdoutFd, options.stderrFd};
  int copies[3] = {-1, -1, -1};
  int err = 0;
  for (int i = 0; i < 3 && err == 0; ++i) {
    if (given[i] >= 0) {
      copies[i] = fcntl(given[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (copies[i] < 0) {
        err = errno;
      }
    }
  }
  if (err == 0) {
    SpawnPlan plan;
    for (int i = 0; i < 3; ++i) {
      plan.sources[i] = copies[i];
    }
    plan.ownProcessGroup = options.ownProcessGroup;
    err = spawnChild(argv, plan, pid);
    if (err != 0) {
      pid = -1;
    }
  }
  for (int& copy : copies) {
    closeFd(copy);
  }
  return err;
}
