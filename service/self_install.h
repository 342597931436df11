// Self-installation: copies the running executable into the service folder as <target>Svc,
// owned by root with the set-user-id bit.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>

// Exit statuses.
enum : int { kInstallOk = 0, kInstallRejected = 1, kInstallCopyFailed = 2 };

// The default service folder, with its trailing slash.
extern const char* const kServiceFolder;

// Names only tests set: the folder to install into instead of the default.
extern const char* const kServiceFolderTestEnv;

// Letters only (C locale), non-empty.
bool isValidInstallTarget(const std::string& target);

// Where an entry stands on the way to the installed copy.
enum class TrustRole {
  Ancestor,  // a folder above the one that holds the file
  Folder,    // the folder that holds the file
  File,      // the file itself
};

// Who the installed folders and copy must belong to: root, user and group. Tests, which run as an
// ordinary user, give their own.
struct InstallOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Why an entry, as lstat found it, cannot be trusted to lead to a root set-user-id file, or nullptr:
// it must be a real folder (or, last, a regular file), not a symbolic link, belong to root (or to
// owner, which only tests make anyone else), and be writable by nobody else (a sticky folder above the one that holds the file excepted).
const char* untrustedEntryReason(const struct stat& entry, uid_t owner, TrustRole role);

struct PathCheck {
  int error = 0;        // errno of a system call that failed (a folder that is a file: ENOTDIR)
  std::string refusal;  // else why the path is not trusted; both empty: trusted
};

// Checks every entry from "/" down to path with lstat as above, against the installation's owner
// (root unless a test gives another). createMissing: folders that do not exist are created with
// mode 0755 and then checked. lastIsFile: path names a file rather than a folder.
PathCheck checkTrustedPath(const std::string& path, bool createMissing, bool lastIsFile, uid_t owner = 0);

// Why the Mach-O image open at fd may load code that someone but root can change, or empty:
// every library (and the dynamic linker) it names is the system's, or is a file named by an
// absolute path that checkTrustedPath accepts (with owner).
std::string imageLibraryProblem(int fd, uid_t owner = 0);

struct InstallOptions {
  InstallOwner owner;
  // Called after each block the copy has written (none by default).
  std::function<void()> afterCopyBlock;
};

// The whole installation. invokingRealUid is the real user id before the entry made it 0:
// only a caller that really is root may install a set-user-id copy. When interrupted is raised
// before the copy is complete, the partial copy is removed and the copy counts as failed.
int runSelfInstall(const std::string& target, uid_t invokingRealUid, const std::atomic<bool>& interrupted,
                   const InstallOptions& options = InstallOptions());

// The path of the running executable itself (self_install_<platform>.cpp); empty when unknown.
std::string selfExecutablePath();
