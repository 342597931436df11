// Self-installation interrupted by a termination signal, in process (no root needed).
#include "service/self_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

TEST(SelfInstall, InterruptedCopyLeavesNoFileAndFails) {
  char folder[] = "/tmp/norvane-install-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  setenv(kServiceFolderTestEnv, folder, 1);
  const std::string destination = std::string(folder) + "/FooSvc";

  std::atomic<bool> interrupted{true};
  EXPECT_EQ(runSelfInstall("Foo", 0, interrupted), kInstallCopyFailed);
  struct stat st;
  EXPECT_NE(stat(destination.c_str(), &st), 0) << "partial copy left behind";

  // Not interrupted, the same call installs the whole executable.
  interrupted = false;
  EXPECT_EQ(runSelfInstall("Foo", 0, interrupted), kInstallOk);
  struct stat self;
  ASSERT_EQ(stat(selfExecutablePath().c_str(), &self), 0);
  ASSERT_EQ(stat(destination.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, self.st_size);

  unsetenv(kServiceFolderTestEnv);
  unlink(destination.c_str());
  rmdir(folder);
}
