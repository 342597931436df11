#include "service/self_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

namespace {

std::function<void()> copyHook;

}  // namespace

void setInstallCopyHookForTest(std::function<void()> hook) { copyHook = std::move(hook); }

namespace {

// Copies source to a new file at destination (which must not exist); 0 or an errno value.
int copyFile(const std::string& source, const std::string& destination, const std::atomic<bool>& interrupted) {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return errno;
  }
  // O_EXCL: a file or link that appeared at the destination since its removal is not followed.
  int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (out < 0) {
    int error = errno;
    close(in);
    return error;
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
    if (copyHook) {
      copyHook();
    }
  }
  close(in);
  if (close(out) != 0 && error == 0) {
    error = errno;
  }
  if (error != 0) {
    unlink(destination.c_str());
  }
  return error;
}

}  // namespace

int runSelfInstall(const std::string& target, uid_t invokingRealUid, const std::atomic<bool>& interrupted) {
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
    mkdir(folder.c_str(), 0755);
  } else {
    mkdir("/Library", 0755);
    mkdir("/Library/Application Support", 0755);
    mkdir("/Library/Application Support/Norvane", 0755);
  }
  if (!isValidInstallTarget(target)) {
    logDirect(LOG_E, "unknown install target: %s", target.c_str());
    return kInstallRejected;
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
  int error = source.empty() ? ENOENT : copyFile(source, destination, interrupted);
  if (error == EINTR && interrupted.load()) {
    logDirect(LOG_E, "install interrupted by a termination signal");
  }
  if (error != 0) {
    logDirect(LOG_E, "install failed: %d\n", error);
    return kInstallCopyFailed;
  }
  int ignored = chown(destination.c_str(), 0, 0);
  (void)ignored;
  chmod(destination.c_str(), 04755);
  return kInstallOk;
}
