// Linux: the host's DNS settings are its resolver file. The file is backed up once (the first
// backup is kept until recovery), replaced by a marked file of ours naming the given servers, and
// put back byte for byte on recovery. When /etc/resolv.conf is systemd-resolved's symbolic link to
// its stub file, the link itself is replaced and later recreated; resolved's own per-link settings
// are not touched.
#include "hostnet/dns/dns_config.h"
#include "hostnet/dns/dns_config_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "hostnet/dns/resolv_conf.h"
#include "support/clock.h"
#include "support/logger.h"
#include "support/strings.h"
#include "support/write_all.h"

namespace {

const char kDefaultConfPath[] = "/etc/resolv.conf";
const char kDefaultBackupPath[] = "/var/lib/norvane/resolv.conf.bak";
const char kServiceId[] = "resolv.conf";
// Resolver files are a few hundred bytes; a larger one is not read as one.
constexpr size_t kMaxFileBytes = 1 << 20;

std::string pathFrom(const char* envName, const char* fallback) {
  const char* env = secure_getenv(envName);
  return (env != nullptr && env[0] == '/') ? std::string(env) : std::string(fallback);
}

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void syncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Reads a regular file (not following a final symbolic link). 0 or the error number.
int readRegularFile(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return errno;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return EINVAL;
  }
  out.clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      int err = errno;
      close(fd);
      return err;
    }
    if (n == 0) {
      break;
    }
    if (out.size() + static_cast<size_t>(n) > kMaxFileBytes) {
      close(fd);
      return EFBIG;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}

// Rewrites the file through its existing inode: for a target that is a mount point (the bind
// mount that `ip netns exec` puts over /etc/resolv.conf), which cannot be renamed over.
bool rewriteInPlace(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool ok = writeAll(fd, data) && ftruncate(fd, static_cast<off_t>(data.size())) == 0 && fsync(fd) == 0;
  int err = errno;
  close(fd);
  errno = err;
  return ok;
}

// Creates a uniquely named temporary file beside the target; its descriptor, or -1.
int makeTempBeside(const std::string& path, std::string& tempPath) {
  std::string pattern = dirName(path) + "/." + baseName(path) + ".norvane-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) {
    tempPath = name.data();
  }
  return fd;
}

// Temporary file + rename, so the target is never seen half written; in place on a mount point.
bool writeFileAtomically(const std::string& path, const std::string& data, unsigned mode) {
  std::string temp;
  int fd = makeTempBeside(path, temp);
  if (fd < 0) {
    return false;
  }
  bool ok = fchmod(fd, mode & 07777u) == 0 && writeAll(fd, data) && fsync(fd) == 0;
  int err = errno;
  close(fd);
  if (ok && rename(temp.c_str(), path.c_str()) == 0) {
    syncDir(dirName(path));
    return true;
  }
  if (ok) {
    err = errno;
  }
  unlink(temp.c_str());
  if (ok && err == EBUSY) {
    return rewriteInPlace(path, data);
  }
  errno = err;
  return false;
}

bool replaceWithSymlink(const std::string& path, const std::string& target) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp;
    int fd = makeTempBeside(path, temp);
    if (fd < 0) {
      return false;
    }
    close(fd);
    unlink(temp.c_str());
    if (symlink(target.c_str(), temp.c_str()) != 0) {
      if (errno == EEXIST) {
        continue;
      }
      return false;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
      int err = errno;
      unlink(temp.c_str());
      errno = err;
      return false;
    }
    syncDir(dirName(path));
    return true;
  }
  errno = EEXIST;
  return false;
}

bool makeDirs(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") {
    return true;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode);
  }
  if (!makeDirs(dirName(dir))) {
    return false;
  }
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// The resolver file as it stands.
struct CurrentFile {
  bool exists = false;
  ResolvBackup state;  // what a backup of it records
  bool ours = false;
};

// 0 or the error number; a missing file is not an error (exists stays false).
int readCurrent(const std::string& path, CurrentFile& current) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? 0 : errno;
  }
  current.exists = true;
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> buffer(4096);
    ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      return errno;
    }
    if (static_cast<size_t>(n) >= buffer.size()) {
      return ENAMETOOLONG;
    }
    current.state.kind = ResolvBackup::Symlink;
    current.state.data.assign(buffer.data(), static_cast<size_t>(n));
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    return EINVAL;
  }
  current.state.kind = ResolvBackup::File;
  current.state.mode = st.st_mode & 07777u;
  int err = readRegularFile(path, current.state.data);
  if (err == 0) {
    current.ours = resolvIsOurs(current.state.data);
  }
  return err;
}

enum class BackupState { Absent, Valid, Corrupt, Unreadable };

BackupState loadBackup(const std::string& path, ResolvBackup& backup) {
  std::string record;
  int err = readRegularFile(path, record);
  if (err == ENOENT) {
    return BackupState::Absent;
  }
  if (err != 0) {
    logDirect(LOG_E, "resolv: can not read backup %s: %s", path.c_str(), strerror(err));
    return BackupState::Unreadable;
  }
  if (!resolvParseBackup(record, backup)) {
    logDirect(LOG_E, "resolv: backup %s is damaged", path.c_str());
    return BackupState::Corrupt;
  }
  return BackupState::Valid;
}

bool removeBackup(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    logDirect(LOG_E, "resolv: can not remove backup %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  syncDir(dirName(path));
  return true;
}

bool restoreBackup(const std::string& confPath, const ResolvBackup& backup) {
  bool ok = backup.kind == ResolvBackup::Symlink ? replaceWithSymlink(confPath, backup.data)
                                                 : writeFileAtomically(confPath, backup.data, backup.mode);
  if (!ok) {
    logDirect(LOG_E, "resolv: can not restore %s: %s; backup kept", confPath.c_str(), strerror(errno));
  }
  return ok;
}

// Puts the backup back and removes it; the backup stays when the restore fails.
void recoverFrom(const std::string& confPath, const std::string& backupPath, const ResolvBackup& backup) {
  if (restoreBackup(confPath, backup) && removeBackup(backupPath)) {
    logDirect(LOG_I, "resolv: restored %s from %s", confPath.c_str(), backupPath.c_str());
  }
}

}  // namespace

ResolvPaths ResolvPaths::fromEnvironment() {
  ResolvPaths paths;
  paths.conf = pathFrom("NORVANE_RESOLV_CONF", kDefaultConfPath);
  paths.backup = pathFrom("NORVANE_RESOLV_BACKUP", kDefaultBackupPath);
  return paths;
}

LinuxDnsConfig::LinuxDnsConfig(const ResolvPaths& paths) : paths_(paths) {}

LinuxDnsConfig& LinuxDnsConfig::process() {
  static LinuxDnsConfig* instance = new LinuxDnsConfig(ResolvPaths::fromEnvironment());
  return *instance;
}

std::string hostDnsPrimaryService(const std::string& protocol) {
  return LinuxDnsConfig::process().primaryService(protocol);
}

bool hostDnsReplace(const std::string& serviceId, const std::vector<std::string>& servers) {
  return LinuxDnsConfig::process().replace(serviceId, servers);
}

void hostDnsRecover(const std::string& serviceId) { LinuxDnsConfig::process().recover(serviceId); }

void hostDnsKeep() { LinuxDnsConfig::process().keep(); }

void hostDnsRecoverLeftover() { LinuxDnsConfig::process().recoverLeftover(); }

std::string LinuxDnsConfig::primaryService(const std::string& protocol) {
  const std::string& path = paths_.conf;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    logDirect(LOG_E, "resolv: no resolver file at %s", path.c_str());
    return std::string();
  }
  return kServiceId;
}

bool LinuxDnsConfig::replace(const std::string& serviceId, const std::vector<std::string>& servers) {
  std::lock_guard<std::mutex> guard(lock_);
  armed_ = false;  // kept again only once this replacement has succeeded
  const std::string& confPath = paths_.conf;
  const std::string& backupPath = paths_.backup;

  CurrentFile current;
  int err = readCurrent(confPath, current);
  if (err != 0 || !current.exists) {
    logDirect(LOG_E, "resolv: can not read %s: %s; DNS left unchanged", confPath.c_str(),
              strerror(err != 0 ? err : ENOENT));
    return false;
  }

  ResolvBackup backup;
  BackupState backupState = loadBackup(backupPath, backup);
  bool tookBackup = false;
  if (backupState == BackupState::Valid) {
    logDirect(LOG_I, "resolv: backup exists, skip backup");
  } else if (backupState == BackupState::Unreadable) {
    // It may hold the host's settings: never overwrite it, and change nothing without one.
    logDirect(LOG_E, "resolv: backup unusable; DNS left unchanged");
    return false;
  } else if (current.ours) {
    // Our own replacement is not the host's settings; there is nothing of the host's to keep.
    logDirect(LOG_E, "resolv: %s is a replacement of ours without a backup; the host's own settings are unknown",
              confPath.c_str());
  } else {
    logDirect(LOG_I, "resolv: no backup, do backup");
    if (!makeDirs(dirName(backupPath)) || !writeFileAtomically(backupPath, resolvEncodeBackup(current.state), 0600)) {
      logDirect(LOG_E, "resolv: can not write backup %s: %s; DNS left unchanged", backupPath.c_str(),
                strerror(errno));
      return false;
    }
    tookBackup = true;
  }

  std::vector<std::string> rejected;
  std::string content = resolvBuildConfig(servers, &rejected);
  for (const std::string& entry : rejected) {
    logDirect(LOG_E, "resolv: dns server entry rejected: %s", hexEncode(entry).c_str());
  }
  if (!writeFileAtomically(confPath, content, 0644)) {
    logDirect(LOG_E, "resolv: can not write %s: %s; DNS left unchanged", confPath.c_str(), strerror(errno));
    if (tookBackup) {
      removeBackup(backupPath);
    }
    return false;
  }
  logDirect(LOG_I, "resolv: %s replaced (%s), servers: %s", confPath.c_str(), serviceId.c_str(),
            join(servers, " ").c_str());
  armed_ = true;
  content_ = content;
  budget_.reset();
  return true;
}

void LinuxDnsConfig::recover(const std::string& serviceId) {
  (void)serviceId;
  std::lock_guard<std::mutex> guard(lock_);
  armed_ = false;
  const std::string& confPath = paths_.conf;
  const std::string& backupPath = paths_.backup;
  ResolvBackup backup;
  BackupState state = loadBackup(backupPath, backup);
  if (state == BackupState::Absent) {
    logDirect(LOG_I, "resolv: no backup, skip recovery");
    return;
  }
  if (state != BackupState::Valid) {
    logDirect(LOG_E, "resolv: backup %s left in place, recovery skipped", backupPath.c_str());
    return;
  }
  CurrentFile current;
  if (readCurrent(confPath, current) == 0 && current.exists && !current.ours) {
    // Written by the host after our last look (a network manager just before the end): newer
    // than the backup, which would put an earlier network's servers over it.
    logDirect(LOG_I, "resolv: %s rewritten by the host since our change, kept; backup removed", confPath.c_str());
    removeBackup(backupPath);
    return;
  }
  recoverFrom(confPath, backupPath, backup);
}

void LinuxDnsConfig::keep() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!armed_) {
    return;
  }
  const std::string& confPath = paths_.conf;
  CurrentFile current;
  int err = readCurrent(confPath, current);
  if (err != 0) {
    return;  // not a file we can read (a directory, too large): nothing sensible to replace
  }
  if (current.exists && current.state.kind == ResolvBackup::File && current.state.data == content_) {
    return;  // still ours, byte for byte (our own writes land here)
  }
  switch (budget_.take(monotonicMs())) {
    case DnsReapplyBudget::Verdict::PausedWarn:
      logDirect(LOG_W, "resolv: %s keeps being rewritten; replacement paused (at most %d times a minute)",
                confPath.c_str(), DnsReapplyBudget::kMaxReapplies);
      return;
    case DnsReapplyBudget::Verdict::Paused:
      return;
    case DnsReapplyBudget::Verdict::Reapply:
      break;
  }
  // The host's new file is the current network's: it becomes the backup, so the end of the
  // session restores it rather than the settings from before the change. A file of ours (marked)
  // or a deleted one leaves the backup as it is.
  bool refresh = current.exists && !current.ours;
  const std::string& backupPath = paths_.backup;
  if (refresh && !writeFileAtomically(backupPath, resolvEncodeBackup(current.state), 0600)) {
    logDirect(LOG_E, "resolv: can not refresh backup %s: %s; the earlier backup stays", backupPath.c_str(),
              strerror(errno));
    refresh = false;
  }
  if (!writeFileAtomically(confPath, content_, 0644)) {
    logDirect(LOG_E, "resolv: %s rewritten during the session; can not apply the replacement again: %s",
              confPath.c_str(), strerror(errno));
    return;
  }
  logDirect(LOG_I, "resolv: %s %s during the session, replacement applied again%s", confPath.c_str(),
            current.exists ? "rewritten" : "removed", refresh ? ", backup refreshed" : "");
}

void LinuxDnsConfig::recoverLeftover() {
  const std::string& confPath = paths_.conf;
  const std::string& backupPath = paths_.backup;
  ResolvBackup backup;
  BackupState state = loadBackup(backupPath, backup);
  if (state == BackupState::Absent) {
    return;
  }
  if (state != BackupState::Valid) {
    logDirect(LOG_E, "resolv: leftover backup %s left in place", backupPath.c_str());
    return;
  }
  CurrentFile current;
  int err = readCurrent(confPath, current);
  if (err != 0) {
    logDirect(LOG_E, "resolv: can not read %s: %s; leftover backup kept", confPath.c_str(), strerror(err));
    return;
  }
  if (current.exists && !current.ours) {
    // The host has written its own settings since (a reboot, a network change): they are newer
    // than the backup, which is dropped without touching them.
    logDirect(LOG_I, "resolv: %s rewritten by the host since the last run, stale backup removed", confPath.c_str());
    removeBackup(backupPath);
    return;
  }
  logDirect(LOG_I, "resolv: restoring host settings left replaced by an earlier run");
  recoverFrom(confPath, backupPath, backup);
}
