#include "service/self_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "service/macho_libraries.h"
#include "support/logger.h"

const char* const kServiceFolder = "/Library/Application Support/Norvane/";
const char* const kServiceFolderTestEnv = "NORVANE_TEST_SERVICE_FOLDER";

bool isValidInstallTarget(const std::string& target) {
  if (target.empty()) {
    return false;
  }
  for (unsigned char c : target) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      return false;
    }
  }
  return true;
}

const char* untrustedEntryReason(const struct stat& entry, uid_t owner, TrustRole role) {
  if (S_ISLNK(entry.st_mode)) {
    return "is a symbolic link";
  }
  if (role == TrustRole::File ? !S_ISREG(entry.st_mode) : !S_ISDIR(entry.st_mode)) {
    return role == TrustRole::File ? "is not a regular file" : "is not a folder";
  }
  if (entry.st_uid != 0 && entry.st_uid != owner) {
    return "is not owned by root";
  }
  // In a sticky folder nobody but an entry's owner may rename or remove it, so a sticky /tmp on
  // the way cannot swap what lies below; the folder that holds the file gets no such exception.
  bool stickyOnTheWay = role == TrustRole::Ancestor && (entry.st_mode & S_ISVTX) != 0;
  if ((entry.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !stickyOnTheWay) {
    return "can be written by group or others";
  }
  return nullptr;
}

PathCheck checkTrustedPath(const std::string& path, bool createMissing, bool lastIsFile, uid_t owner) {
  PathCheck result;
  if (path.empty() || path[0] != '/') {
    result.refusal = path + " is not an absolute path";
    return result;
  }
  std::vector<std::string> components;
  for (size_t start = 1; start < path.size();) {
    size_t end = path.find('/', start);
    end = end == std::string::npos ? path.size() : end;
    std::string component = path.substr(start, end - start);
    if (component == "." || component == "..") {
      result.refusal = path + " has a . or .. component";
      return result;
    }
    if (!component.empty()) {
      components.push_back(component);
    }
    start = end + 1;
  }
  std::string current = "/";
  for (size_t i = 0; i <= components.size(); ++i) {
    if (i > 0) {
      current += (i > 1 ? "/" : "") + components[i - 1];
    }
    bool last = i == components.size();
    TrustRole role = !last ? TrustRole::Ancestor : lastIsFile ? TrustRole::File : TrustRole::Folder;
    struct stat entry;
    if (lstat(current.c_str(), &entry) != 0) {
      if (errno != ENOENT || !createMissing || role == TrustRole::File) {
        result.error = errno;
        return result;
      }
      // A folder someone else made in between is found by the lstat below and checked as any other.
      if (mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) {
        result.error = errno;
        return result;
      }
      if (lstat(current.c_str(), &entry) != 0) {
        result.error = errno;
        return result;
      }
    }
    if (role != TrustRole::File && !S_ISDIR(entry.st_mode) && !S_ISLNK(entry.st_mode)) {
      result.error = ENOTDIR;
      return result;
    }
    if (const char* reason = untrustedEntryReason(entry, owner, role)) {
      result.refusal = current + " " + reason;
      return result;
    }
  }
  return result;
}

std::string imageLibraryProblem(int fd, uid_t owner) {
  // Far above any build of the service; a bound on what is read into memory.
  constexpr off_t kMaxImageBytes = 256 * 1024 * 1024;
  struct stat image;
  if (fstat(fd, &image) != 0) {
    return std::string("cannot read the copied image: ") + strerror(errno);
  }
  if (image.st_size > kMaxImageBytes) {
    return "the copied image is larger than " + std::to_string(kMaxImageBytes) + " bytes";
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(image.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::string("cannot read the copied image: ") + (n < 0 ? strerror(errno) : "short read");
    }
    done += static_cast<size_t>(n);
  }
  std::vector<std::string> libraries;
  std::string error;
  if (!parseMachOLibraries(bytes.data(), bytes.size(), libraries, error)) {
    return "the copied image cannot be read as Mach-O: " + error;
  }
  for (const std::string& library : libraries) {
    if (isSystemLibraryPath(library)) {
      continue;
    }
    // @rpath, @loader_path and @executable_path names depend on where things are at run time.
    if (library.empty() || library[0] != '/') {
      return "it links " + library + " by a relative name";
    }
    PathCheck check = checkTrustedPath(library, false, true, owner);
    if (check.error != 0) {
      return "it links " + library + ": " + strerror(check.error);
    }
    if (!check.refusal.empty()) {
      return "it links " + library + ", and " + check.refusal;
    }
  }
  return std::string();
}

namespace {

// Copies source into out; 0 or an errno value.
int copyInto(const std::string& source, int out, const std::atomic<bool>& interrupted,
             const std::function<void()>& afterBlock) {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return errno;
  }
  char buffer[65536];
  int error = 0;
  for (;;) {
    if (interrupted.load()) {
      error = EINTR;
      break;
    }
    ssize_t n = read(in, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      error = errno;
      break;
    }
    if (n == 0) {
      break;
    }
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) {
          continue;
        }
        error = errno;
        break;
      }
      done += w;
    }
    if (error != 0) {
      break;
    }
    if (afterBlock) {
      afterBlock();
    }
  }
  close(in);
  return error;
}

}  // namespace

int runSelfInstall(const std::string& target, uid_t invokingRealUid, const std::atomic<bool>& interrupted,
                   const InstallOptions& options) {
  if (invokingRealUid != 0) {
    logDirect(LOG_E, "install refused: the caller is not root (uid %d)", static_cast<int>(invokingRealUid));
    return kInstallRejected;
  }
  std::string folder = kServiceFolder;
  const char* injected = getenv(kServiceFolderTestEnv);
  if (injected != nullptr && injected[0] != '\0') {
    folder = injected;
    if (folder.back() != '/') {
      folder += '/';
    }
  }
  // Every folder on the way is created when missing and must be root's alone: whoever can write
  // to one of them could swap the copy, or the folder that holds it, before it is set-user-id.
  PathCheck folderCheck = checkTrustedPath(folder, true, false, options.owner.uid);
  if (!isValidInstallTarget(target)) {
    logDirect(LOG_E, "unknown install target: %s", target.c_str());
    return kInstallRejected;
  }
  if (!folderCheck.refusal.empty()) {
    logDirect(LOG_E, "install refused: %s", folderCheck.refusal.c_str());
    return kInstallCopyFailed;
  }
  if (folderCheck.error != 0) {
    logDirect(LOG_E, "install failed: %d\n", folderCheck.error);
    return kInstallCopyFailed;
  }
  std::string destination = folder + target + "Svc";
  if (interrupted.load()) {
    // Ending before anything changed: the copy installed earlier stays as it is.
    logDirect(LOG_E, "install interrupted by a termination signal");
    return kInstallCopyFailed;
  }
  unlink(destination.c_str());
  logDirect(LOG_I, "install: %s\n", destination.c_str());
  std::string source = selfExecutablePath();
  // O_EXCL: a file or link that appeared at the destination since its removal is not followed.
  int out = source.empty() ? -1 : open(destination.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  int error = source.empty() ? ENOENT
              : out < 0      ? errno
                             : copyInto(source, out, interrupted, options.afterCopyBlock);
  if (error == EINTR && interrupted.load()) {
    logDirect(LOG_E, "install interrupted by a termination signal");
  }
#ifdef __APPLE__
  // dyld maps every library the image names, in a set-user-id process too: one that its user can
  // replace (a Homebrew dylib, say) would run as root.
  if (error == 0) {
    std::string problem = imageLibraryProblem(out, options.owner.uid);
    if (!problem.empty()) {
      logDirect(LOG_E, "install refused: %s", problem.c_str());
      close(out);
      unlink(destination.c_str());
      return kInstallCopyFailed;
    }
  }
#endif
  // Owner and mode are set on the descriptor, so they apply to the file just written whatever
  // happens to the name; the owner first, as a change of owner clears the set-user-id bit.
  if (error == 0 && fchown(out, options.owner.uid, options.owner.gid) != 0) {
    error = errno;
  }
  if (error == 0 && fchmod(out, 04755) != 0) {
    error = errno;
  }
  if (out >= 0 && close(out) != 0 && error == 0) {
    error = errno;
  }
  if (error != 0) {
    if (out >= 0) {
      unlink(destination.c_str());
    }
    logDirect(LOG_E, "install failed: %d\n", error);
    return kInstallCopyFailed;
  }
  return kInstallOk;
}
