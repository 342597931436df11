// The instance lock over real files in a folder of the test's own, and the environment service
// mode starts from. The lock's lines go straight to the standard error stream, as the entry's do.
#include "service/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/self_install.h"
#include "service/service_environment.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/norvane-lock-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    chmod(dir.c_str(), 0755);
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  std::string dir;
};

TEST_F(InstanceLockTest, OneOwnerAtATimeAndTheNextAfterIt) {
  ::testing::internal::CaptureStderr();
  std::string path = dir + "/state/instance.lock";  // the missing folder is made
  InstanceLock first(geteuid());  // the folders are the test user's
  ASSERT_EQ(first.acquire(path), InstanceLock::Outcome::Owner);
  EXPECT_TRUE(first.owned());
  InstanceOwner self{getpid(), processStartTime(getpid())};
  EXPECT_NE(self.startTime, 0u);
  EXPECT_EQ(readFile(path), formatInstanceOwner(self));

  // Another open of the file (another instance) finds it held; it says by whom and owns nothing.
  InstanceLock second(geteuid());
  EXPECT_EQ(second.acquire(path), InstanceLock::Outcome::HeldLive);
  EXPECT_FALSE(second.owned());
  std::string owner = "pid " + std::to_string(getpid());
  EXPECT_EQ(second.reason(), "another norvane-svc (" + owner + ") owns the host's network settings");
  EXPECT_EQ(readFile(path), formatInstanceOwner(self));  // the owner's record stays

  // The owner records the routes of its IPv6 block; the next owner reads them back.
  first.recordRoutes({"::/1", "8000::/1", "64:ff9b::cb00:7109/128"});
  EXPECT_EQ(readFile(path), formatInstanceOwner(self) + "route ::/1\nroute 8000::/1\nroute 64:ff9b::cb00:7109/128\n");
  first.recordRoutes({"::/1"});  // a shorter record leaves nothing of the longer one
  EXPECT_EQ(readFile(path), formatInstanceOwner(self) + "route ::/1\n");
  second.recordRoutes({"8000::/1"});  // not the owner: writes nothing
  EXPECT_EQ(readFile(path), formatInstanceOwner(self) + "route ::/1\n");

  // The owner ends (the kernel drops the lock): the next one takes it.
  first.release();
  EXPECT_EQ(second.acquire(path), InstanceLock::Outcome::Owner);
  EXPECT_TRUE(second.reason().empty());
  EXPECT_EQ(second.previousRoutes(), std::vector<std::string>{"::/1"});
  EXPECT_EQ(readFile(path), formatInstanceOwner(self) + "route ::/1\n");  // kept until recovery is done
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("<E>[Norvane] instance lock " + path + " is held by " + owner +
                     ": this instance leaves the host state alone and runs no session"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("<I>[Norvane] instance lock " + path + " taken; the previous owner (" + owner + ") has ended"),
            std::string::npos)
      << log;
}

TEST_F(InstanceLockTest, PlacesOthersCanChangeAreRefusedUntouched) {
  struct Case {
    const char* name;
    std::string setup;  // shell commands in dir; "lock" is the lock path's name
    const char* why;
  };
  const std::vector<Case> cases = {
      {"symbolic link to a file", "echo keep > target && ln -s target lock", "symbolic links"},
      {"symbolic link to a file yet to be made", "mkdir sub && ln -s sub/x lock", "symbolic links"},
      {"others may write the file", "touch lock && chmod 0666 lock", "the file can be written by group or others"},
      {"a second name of another file", "echo keep > target && ln target lock", "the file has other names"},
      {"the folder others may write", "mkdir open && chmod 0777 open", "can be written by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string command = "cd '" + dir + "' && rm -rf lock target sub open && " + c.setup;
    ASSERT_EQ(system(command.c_str()), 0);
    std::string path = dir + (std::string(c.name).find("folder others") != std::string::npos ? "/open/lock" : "/lock");
    ::testing::internal::CaptureStderr();
    InstanceLock lock(geteuid());
    EXPECT_EQ(lock.acquire(path), InstanceLock::Outcome::Failed);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(lock.owned());
    EXPECT_NE(lock.reason().find("can not take the instance lock " + path + ": "), std::string::npos) << lock.reason();
    EXPECT_NE(lock.reason().find(c.why), std::string::npos) << lock.reason();
    EXPECT_NE(log.find("<E>[Norvane] " + lock.reason() + "; the host state is left alone"), std::string::npos) << log;
    struct stat st;
    if (lstat((dir + "/target").c_str(), &st) == 0) {
      EXPECT_EQ(readFile(dir + "/target"), "keep\n");  // never written through the link
    }
    EXPECT_NE(lstat((dir + "/sub/x").c_str(), &st), 0);  // nothing made at a link's target
  }
}

TEST(InstanceOwnerRecord, OnlyTheExactRecordParses) {
  InstanceOwner owner;
  ASSERT_TRUE(parseInstanceOwner("pid 42 start 123456789\n", &owner));
  EXPECT_EQ(owner.pid, 42);
  EXPECT_EQ(owner.startTime, 123456789u);
  for (const char* bad : {"", "pid 42 start 1", "pid 0 start 1\n", "pid -3 start 1\n", "pid 42 start 1\nx",
                          "pid 042 start 1\n", "pid 42  start 1\n", "pid 42 start -1\n", "pid 99999999999 start 1\n"}) {
    EXPECT_FALSE(parseInstanceOwner(bad, &owner)) << bad;
  }
  EXPECT_FALSE(parseInstanceOwner(std::string("pid 4\0 start 1\n", 15), &owner));
}

TEST(InstanceOwnerRecord, RoutesFollowTheOwnerLine) {
  InstanceOwner owner;
  std::vector<std::string> routes;
  ASSERT_TRUE(parseInstanceRecord("pid 7 start 9\nroute ::/1\nroute 2001:db8::53/128\n", &owner, &routes));
  EXPECT_EQ(owner.pid, 7);
  EXPECT_EQ(routes, (std::vector<std::string>{"::/1", "2001:db8::53/128"}));
  ASSERT_TRUE(parseInstanceRecord("pid 7 start 9\n", &owner, &routes));
  EXPECT_TRUE(routes.empty());
  std::string many = "pid 7 start 9\n";
  for (size_t i = 0; i <= kInstanceRoutesMax; ++i) many += "route ::/1\n";
  for (const std::string& bad : {std::string("route ::/1\n"), std::string("pid 7 start 9\nroute ::/1"),
                                 std::string("pid 7 start 9\nroute \n"), std::string("pid 7 start 9\nroute ::1\n"),
                                 std::string("pid 7 start 9\nroute ::/1 x\n"), std::string("pid 7 start 9\nroutes ::/1\n"),
                                 std::string("pid 7 start 9\nroute ../../etc/1\n"), many}) {
    EXPECT_FALSE(parseInstanceRecord(bad, &owner, &routes)) << bad;
  }
  // Formatting drops what a record could not hold.
  EXPECT_EQ(formatInstanceRecord({7, 9}, {"::/1", "x y", ""}), "pid 7 start 9\nroute ::/1\n");
}

TEST(ServiceEnvironment, OnlyPathLocaleAndTheServicesOwnVariablesOfATrustedCaller) {
  const std::vector<std::string> current = {
      "PATH=/home/u/bin:/usr/bin", "LD_PRELOAD=/tmp/x.so",  "NORVANE_RESOLV_BACKUP=/tmp/t/b", "HOME=/home/u",
      "NORVANE_INSTANCE_LOCK_X=1", "NORVANE_TUN_OFFLOAD=0", "LC_ALL=de_DE.UTF-8",             "IFS=x",
      "ASAN_OPTIONS=log_path=/x",  "NORVANE_INSTANCE_LOCK=/tmp/t/l", "NORVANE_UDP_OFFLOAD=0"};
  EXPECT_EQ(serviceEnvironment(current, true),
            (std::vector<std::string>{"PATH=/sbin:/usr/sbin:/bin:/usr/bin", "LC_ALL=C", "NORVANE_RESOLV_BACKUP=/tmp/t/b",
                                      "NORVANE_INSTANCE_LOCK=/tmp/t/l", "NORVANE_TUN_OFFLOAD=0",
                                      "NORVANE_UDP_OFFLOAD=0", "ASAN_OPTIONS=log_path=/x"}));
  // A set-user-id run: nothing of the caller's.
  EXPECT_EQ(serviceEnvironment(current, false),
            (std::vector<std::string>{"PATH=/sbin:/usr/sbin:/bin:/usr/bin", "LC_ALL=C"}));
}

// What the commands the service runs see, in a child of the test (the test's own environment stays).
TEST(ServiceEnvironment, CommandsSeeOnlyTheServiceEnvironment) {
  char pattern[] = "/tmp/norvane-env-test.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string out = std::string(pattern) + "/env.txt";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("LD_LIBRARY_PATH", "/tmp/evil", 1);
    setenv("NORVANE_RESOLV_BACKUP", "/tmp/t/b", 1);
    setenv("ENV", "/tmp/evil.sh", 1);
    enterServiceEnvironment();
    std::string command = "env > '" + out + "'";
    _exit(system(command.c_str()) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string seen = readFile(out);
  std::string command = std::string("rm -rf '") + pattern + "'";
  EXPECT_EQ(system(command.c_str()), 0);
  // The shell adds PWD (and may add SHLVL and _) itself.
  std::istringstream lines(seen);
  std::vector<std::string> kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("PWD=", 0) != 0 && line.rfind("SHLVL=", 0) != 0 && line.rfind("_=", 0) != 0 &&
        line.rfind("OLDPWD=", 0) != 0) {
      kept.push_back(line);
    }
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> expected = {"LC_ALL=C", "NORVANE_RESOLV_BACKUP=/tmp/t/b", "PATH=/sbin:/usr/sbin:/bin:/usr/bin"};
  for (const char* sanitizer : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = getenv(sanitizer)) {
      expected.push_back(std::string(sanitizer) + "=" + value);
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kept, expected) << seen;
}

}  // namespace
