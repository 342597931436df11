#include "service/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "service/self_install.h"
#include "support/logger.h"

namespace {

constexpr size_t kRecordMax = 64;

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string readRecord(int fd) {
  char buffer[kRecordMax];
  ssize_t n = pread(fd, buffer, sizeof(buffer), 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// What the log says about the holder of a lock this process could not take.
std::string describeHolder(const std::string& record) {
  InstanceOwner holder;
  if (!parseInstanceOwner(record, &holder)) {
    return "a process that left no record";
  }
  std::string text = "pid " + std::to_string(holder.pid);
  bool running = kill(holder.pid, 0) == 0 || errno == EPERM;
  if (running && processStartTime(holder.pid) == holder.startTime) {
    return text;
  }
  // The kernel says the lock is held, so a process still has the file open (the recorded one is
  // gone or its pid now names another process): the host state is still not ours to touch.
  return text + " (no longer running as recorded; the lock is still held)";
}

}  // namespace

std::string formatInstanceOwner(const InstanceOwner& owner) {
  char text[kRecordMax];
  snprintf(text, sizeof(text), "pid %d start %" PRIu64 "\n", static_cast<int>(owner.pid), owner.startTime);
  return text;
}

bool parseInstanceOwner(const std::string& text, InstanceOwner* owner) {
  int pid = 0;
  unsigned long long start = 0;
  int used = 0;
  if (text.size() >= kRecordMax || text.find('\0') != std::string::npos ||
      sscanf(text.c_str(), "pid %d start %llu\n%n", &pid, &start, &used) != 2 ||
      static_cast<size_t>(used) != text.size() || pid <= 0 || text != formatInstanceOwner({pid, start})) {
    return false;
  }
  owner->pid = pid;
  owner->startTime = start;
  return true;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

InstanceLock::Outcome InstanceLock::acquire(const std::string& path) {
  if (fd_ >= 0) {
    return Outcome::Owner;
  }
  auto failed = [&](const std::string& why) {
    reason_ = "can not take the instance lock " + path + ": " + why;
    logDirect(LOG_E, "%s; the host state is left alone", reason_.c_str());
    return Outcome::Failed;
  };
  std::string folder = folderOf(path);
  PathCheck check = checkTrustedPath(folder, true, false);
  if (!check.refusal.empty()) {
    return failed(check.refusal);
  }
  if (check.error != 0) {
    return failed(folder + ": " + strerror(check.error));
  }
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    return failed(strerror(errno));
  }
  struct stat file;
  const char* untrusted = nullptr;
  if (fstat(fd, &file) != 0) {
    untrusted = strerror(errno);
  } else if ((untrusted = untrustedEntryReason(file, geteuid(), TrustRole::File)) == nullptr && file.st_nlink != 1) {
    untrusted = "has other names (hard links)";
  }
  if (untrusted != nullptr) {
    close(fd);
    return failed(std::string("the file ") + untrusted);
  }
  int result;
  do {
    result = flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    int error = errno;
    std::string record = readRecord(fd);
    close(fd);
    if (error != EWOULDBLOCK) {
      return failed(strerror(error));
    }
    std::string holder = describeHolder(record);
    reason_ = "another norvane-svc (" + holder + ") owns the host's network settings";
    logDirect(LOG_E, "instance lock %s is held by %s: this instance leaves the host state alone and runs no session",
              path.c_str(), holder.c_str());
    return Outcome::HeldLive;
  }
  std::string previous = readRecord(fd);
  InstanceOwner self;
  self.pid = getpid();
  self.startTime = processStartTime(self.pid);
  std::string record = formatInstanceOwner(self);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
    // The lock itself is what counts; the record only helps the log of a second instance.
    logDirect(LOG_W, "instance lock %s: can not write the owner record: %s", path.c_str(), strerror(errno));
  }
  fd_ = fd;
  reason_.clear();
  InstanceOwner before;
  if (parseInstanceOwner(previous, &before)) {
    logDirect(LOG_I, "instance lock %s taken; the previous owner (pid %d) has ended", path.c_str(),
              static_cast<int>(before.pid));
  } else {
    logDirect(LOG_I, "instance lock %s taken", path.c_str());
  }
  return Outcome::Owner;
}
