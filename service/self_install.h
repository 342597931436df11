// Self-installation: copies the running executable into the service folder as <target>Svc,
// owned by root with the set-user-id bit.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <sys/types.h>

// Exit statuses.
enum : int { kInstallOk = 0, kInstallRejected = 1, kInstallCopyFailed = 2 };

// The default service folder, with its trailing slash.
extern const char* const kServiceFolder;

// Names only tests set: the folder to install into instead of the default.
extern const char* const kServiceFolderTestEnv;

// Letters only (C locale), non-empty.
bool isValidInstallTarget(const std::string& target);

// The whole installation. invokingRealUid is the real user id before the entry made it 0:
// only a caller that really is root may install a set-user-id copy. When interrupted is raised
// before the copy is complete, the partial copy is removed and the copy counts as failed.
int runSelfInstall(const std::string& target, uid_t invokingRealUid, const std::atomic<bool>& interrupted);

// Test seam: called after each block the copy has written (nullptr: none).
void setInstallCopyHookForTest(std::function<void()> hook);

// The path of the running executable itself (self_exe_<platform>.cpp); empty when unknown.
std::string selfExecutablePath();
