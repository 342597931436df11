// One live instance owns the host state (the resolver backup, the IPv6 block's routes). It holds
// an exclusive lock on a root-owned file for the life of the process; the kernel drops the lock
// when the process ends, however it ends, so a lock that can be taken means the previous owner is
// gone and what it left may be undone. The file records the owner's process id and start time,
// for the log of an instance that finds it held.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Where the lock lives on this platform: a root-owned folder that a set-user-id run never lets the
// caller choose. A run that is not set-user-id may move it with NORVANE_INSTANCE_LOCK (an absolute
// path); on Linux it otherwise lies beside the resolver backup, wherever that is.
std::string instanceLockPath();

// A process's start time in the platform's own unit (clock ticks since boot, microseconds since
// the epoch), 0 when unknown. With the pid it names one process: a recycled pid starts later.
uint64_t processStartTime(pid_t pid);

// The owner record written into the lock file: "pid 1234 start 5678\n".
struct InstanceOwner {
  pid_t pid = 0;
  uint64_t startTime = 0;
};
std::string formatInstanceOwner(const InstanceOwner& owner);
// False for anything but one well-formed owner line.
bool parseInstanceOwner(const std::string& text, InstanceOwner* owner);

// The whole lock file: the owner line, then one "route KEY\n" line for each route of the IPv6
// block the owner may have in the table (KEY as ipv6RouteKey writes it), at most kInstanceRoutesMax.
constexpr size_t kInstanceRoutesMax = 64;
std::string formatInstanceRecord(const InstanceOwner& owner, const std::vector<std::string>& routes);
// False unless the owner line and every route line are well formed (the file is read back at most
// 4096 bytes).
bool parseInstanceRecord(const std::string& text, InstanceOwner* owner, std::vector<std::string>* routes);

class InstanceLock {
 public:
  enum class Outcome {
    Owner,     // taken (or already held by this process)
    HeldLive,  // another live process holds it
    Failed,    // the path is not safe or a call failed: this process owns nothing
  };
  InstanceLock() = default;
  // The folders must belong to folderOwner instead of root (tests, which run as an ordinary user).
  explicit InstanceLock(uid_t folderOwner) : folderOwner_(folderOwner) {}
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock at path without waiting. The folder is created (0755) when missing; every
  // folder on the way must be root's and writable by nobody else, and the file a regular file of
  // root's, opened without following a symbolic link. One log line says the outcome.
  Outcome acquire(const std::string& path);
  bool owned() const { return fd_ >= 0; }
  // Why this process does not own the host state, for the status line (empty when it does).
  const std::string& reason() const { return reason_; }
  // The routes the previous owner recorded, read when the lock was taken.
  const std::vector<std::string>& previousRoutes() const { return previousRoutes_; }
  // Rewrites this owner's record with these routes (any thread; nothing when not the owner).
  void recordRoutes(const std::vector<std::string>& routes);
  // Test seam: drops the lock (a process ending does the same).
  void release();

 private:
  uid_t folderOwner_ = 0;
  int fd_ = -1;
  std::string reason_;
  std::vector<std::string> previousRoutes_;
  std::mutex recordLock_;
  InstanceOwner self_;
  std::string path_;
  bool writeRecord(const std::vector<std::string>& routes);
};
