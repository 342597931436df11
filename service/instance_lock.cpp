/*
 * Decides which process may touch the host's network settings, by an flock on a file that also
 * holds a readable record of its owner. acquire checks the folder, opens and checks the file,
 * tries the lock without waiting, then reads the previous record before writing its own. The
 * kernel's lock alone settles ownership; the record serves the log and hands the previous owner's
 * routes to the next one. After that recordRoutes rewrites the record, and it shares recordLock_
 * with acquire and release so that the descriptor is not closed in the middle of a write.
 */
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

// The longest line, with a 10-digit pid and a 20-digit start time, is 42 characters and fits.
constexpr size_t kOwnerLineMax = 64;
// A full record fits in one read: 42 bytes for the owner line and 64 route lines of at most 6 + 48
// + 1 = 55 bytes make 3562.
constexpr size_t kRecordMax = 4096;
constexpr size_t kRouteKeyMax = 48;  // "ffff:...:ffff/128" is 43

// Checks the length and the character set, not whether the key is a real address. As a line feed
// or a space is refused, a key can not break the line format of the record.
bool isRouteKey(const std::string& key) {
  if (key.empty() || key.size() > kRouteKeyMax || key.find('/') == std::string::npos) {
    return false;
  }
  for (char c : key) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.' || c == '/';
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string readRecord(int fd) {
  char buffer[kRecordMax];
  // pread leaves the file offset alone; an error and an empty file both give an empty text.
  ssize_t n = pread(fd, buffer, sizeof(buffer), 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// What the log says about the holder of a lock this process could not take.
std::string describeHolder(const std::string& record) {
  InstanceOwner holder;
  std::vector<std::string> routes;
  if (!parseInstanceRecord(record, &holder, &routes)) {
    return "a process that left no record";
  }
  std::string text = "pid " + std::to_string(holder.pid);
  // Signal 0 sends nothing and only tests that the pid exists; EPERM means it does, but under
  // another user.
  bool running = kill(holder.pid, 0) == 0 || errno == EPERM;
  // The start time must match too, since the pid may have been given to a new process.
  if (running && processStartTime(holder.pid) == holder.startTime) {
    return text;
  }
  // The kernel says the lock is held, so a process still has the file open (the recorded one is
  // gone or its pid now names another process): the host state is still not ours to touch.
  return text + " (no longer running as recorded; the lock is still held)";
}

}  // namespace

std::string formatInstanceOwner(const InstanceOwner& owner) {
  char text[kOwnerLineMax];
  snprintf(text, sizeof(text), "pid %d start %" PRIu64 "\n", static_cast<int>(owner.pid), owner.startTime);
  return text;
}

// The line feed in the scan pattern also matches no or other white space, and %d takes forms such
// as "+12" or "012". Formatting the numbers again and comparing the whole text refuses these, so
// only the exact output of formatInstanceOwner passes. owner is written only on success.
bool parseInstanceOwner(const std::string& text, InstanceOwner* owner) {
  int pid = 0;
  unsigned long long start = 0;
  int used = 0;
  if (text.size() >= kOwnerLineMax || text.find('\0') != std::string::npos ||
      sscanf(text.c_str(), "pid %d start %llu\n%n", &pid, &start, &used) != 2 ||
      static_cast<size_t>(used) != text.size() || pid <= 0 || text != formatInstanceOwner({pid, start})) {
    return false;
  }
  owner->pid = pid;
  owner->startTime = start;
  return true;
}

std::string formatInstanceRecord(const InstanceOwner& owner, const std::vector<std::string>& routes) {
  std::string text = formatInstanceOwner(owner);
  // Keys beyond the limit or of a bad form are left out, because parseInstanceRecord would refuse
  // the whole record over one of them.
  for (size_t i = 0; i < routes.size() && i < kInstanceRoutesMax; ++i) {
    if (isRouteKey(routes[i])) {
      text += "route " + routes[i] + "\n";
    }
  }
  return text;
}

bool parseInstanceRecord(const std::string& text, InstanceOwner* owner, std::vector<std::string>* routes) {
  size_t end = text.find('\n');
  if (end == std::string::npos || !parseInstanceOwner(text.substr(0, end + 1), owner)) {
    return false;
  }
  std::vector<std::string> found;
  for (size_t at = end + 1; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos || text.compare(at, 6, "route ") != 0 || found.size() == kInstanceRoutesMax) {
      return false;
    }
    // In "pid 12 start 7\nroute fe80::/10\n" the owner line ends at 14, so at is 15 and end is 30;
    // the key is the 9 characters from 21.
    std::string key = text.substr(at + 6, end - at - 6);
    if (!isRouteKey(key)) {
      return false;
    }
    // Collected apart from the caller's list, which stays as it was if a later line is bad.
    found.push_back(key);
  }
  *routes = found;
  return true;
}

InstanceLock::~InstanceLock() { release(); }

// Needs fd_ open and self_ filled in; both callers hold recordLock_.
bool InstanceLock::writeRecord(const std::vector<std::string>& routes) {
  std::string record = formatInstanceRecord(self_, routes);
  // Written over the old record, then cut to its length: the file never lacks the owner line.
  return pwrite(fd_, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size()) &&
         ftruncate(fd_, static_cast<off_t>(record.size())) == 0;
}

void InstanceLock::recordRoutes(const std::vector<std::string>& routes) {
  std::lock_guard<std::mutex> guard(recordLock_);
  if (fd_ >= 0 && !writeRecord(routes)) {
    logDirect(LOG_E, "instance lock %s: can not record the routes of the IPv6 block: %s", path_.c_str(),
              strerror(errno));
  }
}

void InstanceLock::release() {
  std::lock_guard<std::mutex> guard(recordLock_);
  if (fd_ >= 0) {
    // The flock belongs to the open file, so closing the descriptor gives it up. Setting fd_ to -1
    // makes a second release do nothing.
    close(fd_);
    fd_ = -1;
  }
}

InstanceLock::Outcome InstanceLock::acquire(const std::string& path) {
  // A repeated call keeps the first lock and does not look at path.
  if (fd_ >= 0) {
    return Outcome::Owner;
  }
  auto failed = [&](const std::string& why) {
    reason_ = "can not take the instance lock " + path + ": " + why;
    logDirect(LOG_E, "%s; the host state is left alone", reason_.c_str());
    return Outcome::Failed;
  };
  std::string folder = folderOf(path);
  PathCheck check = checkTrustedPath(folder, true, false, folderOwner_);
  if (!check.refusal.empty()) {
    return failed(check.refusal);
  }
  if (check.error != 0) {
    return failed(folder + ": " + strerror(check.error));
  }
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_CLOEXEC keeps the
  // descriptor, and the lock with it, from passing to a program this process executes.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    return failed(strerror(errno));
  }
  struct stat file;
  const char* untrusted = nullptr;
  // The checks use the open descriptor, not the path, so the file examined is the one that gets
  // locked.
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
    // Saved first, because reading the record and closing the file may change errno.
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
  // Read only with the lock held, and before writeRecord below replaces the content.
  std::string previous = readRecord(fd);
  InstanceOwner before;
  // A failed parse leaves the list untouched, so clearing it first means that an unreadable record
  // yields no routes.
  previousRoutes_.clear();
  bool hadOwner = parseInstanceRecord(previous, &before, &previousRoutes_);
  if (!hadOwner && !previous.empty()) {
    logDirect(LOG_W, "instance lock %s: the previous record is not readable; no route of it is taken as ours",
              path.c_str());
  }
  std::lock_guard<std::mutex> guard(recordLock_);
  self_.pid = getpid();
  self_.startTime = processStartTime(self_.pid);
  path_ = path;
  fd_ = fd;
  // Until the leftovers are gone, the previous owner's routes stay in the record: a crash now must
  // not forget them.
  if (!writeRecord(previousRoutes_)) {
    // Only a warning: the lock is held whether or not the record could be written.
    logDirect(LOG_W, "instance lock %s: can not write the owner record: %s", path.c_str(), strerror(errno));
  }
  // An earlier failed attempt may have left a reason, and an owner must have none.
  reason_.clear();
  if (hadOwner) {
    logDirect(LOG_I, "instance lock %s taken; the previous owner (pid %d) has ended", path.c_str(),
              static_cast<int>(before.pid));
  } else {
    logDirect(LOG_I, "instance lock %s taken", path.c_str());
  }
  return Outcome::Owner;
}
