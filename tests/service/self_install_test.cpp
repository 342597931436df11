// Self-installation interrupted by a termination signal, in process (no root needed).
#include "service/self_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

TEST(SelfInstall, InterruptedCopyLeavesNoFileAndFails) {
  char folder[] = "/tmp/norvane-install-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  setenv(kServiceFolderTestEnv, folder, 1);
  const std::string destination = std::string(folder) + "/FooSvc";

  // Raised before the installation begins: nothing is touched, an earlier copy stays.
  std::atomic<bool> interrupted{true};
  FILE* earlier = fopen(destination.c_str(), "w");
  ASSERT_NE(earlier, nullptr);
  fputs("earlier copy", earlier);
  fclose(earlier);
  EXPECT_EQ(runSelfInstall("Foo", 0, interrupted), kInstallCopyFailed);
  struct stat st;
  ASSERT_EQ(stat(destination.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 12);

  // Raised during the copy (after the first block): the partial copy is removed.
  setInstallCopyHookForTest([&] { interrupted = true; });
  interrupted = false;
  EXPECT_EQ(runSelfInstall("Foo", 0, interrupted), kInstallCopyFailed);
  setInstallCopyHookForTest(nullptr);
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
