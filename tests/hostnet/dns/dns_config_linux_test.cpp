// Linux DNS configuration against resolver files in a scratch directory: backup once, replace,
// restore byte for byte, crash leftovers, and a resolver file that is a mount point.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hostnet/dns/dns_config_linux.h"
#include "hostnet/dns/dns_reapply_budget.h"
#include "hostnet/dns/resolv_conf.h"
#include "support/strings.h"
#include "common/root_only.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Host file with odd bytes: no final newline, a tab, a byte above 0x7f.
const std::string kHostFile = "# host\nnameserver 192.168.1.1\nsearch home\t lan\noptions edns0 \xe9";

class ResolvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/norvane-resolv-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    conf = dir + "/resolv.conf";
    backup = dir + "/state/norvane/resolv.conf.bak";
    dns.reset(new LinuxDnsConfig(ResolvPaths{conf, backup}));
  }
  void TearDown() override {
    std::string cmd = "rm -rf " + shellQuote(dir);
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Files left in the resolver's directory, temporaries included.
  std::vector<std::string> confDirEntries() {
    std::vector<std::string> names;
    std::string cmd = "ls -A " + shellQuote(dir);
    FILE* p = popen(cmd.c_str(), "r");
    char line[512];
    while (p != nullptr && fgets(line, sizeof(line), p) != nullptr) {
      names.push_back(trim(line));
    }
    if (p != nullptr) {
      pclose(p);
    }
    return names;
  }

  std::string dir, conf, backup;
  std::unique_ptr<LinuxDnsConfig> dns;
};

}  // namespace

TEST(ResolvConf, ConfigIsMarkedAndKeepsOnlyAddresses) {
  std::vector<std::string> rejected;
  std::string text = resolvBuildConfig({"10.8.0.1", "2001:db8::53", "evil\nnameserver 6.6.6.6", "", "1.2.3"},
                                       &rejected);
  EXPECT_EQ(text, std::string(kResolvMarker) + "\nnameserver 10.8.0.1\nnameserver 2001:db8::53\n");
  EXPECT_EQ(rejected.size(), 3u);
  EXPECT_TRUE(resolvIsOurs(text));
  EXPECT_FALSE(resolvIsOurs(kHostFile));
  EXPECT_FALSE(resolvIsOurs(""));
  EXPECT_FALSE(resolvIsOurs("# something\n" + std::string(kResolvMarker) + "\n"));
}

TEST(ResolvConf, BackupRecordRoundTripAndRejects) {
  ResolvBackup file;
  file.kind = ResolvBackup::File;
  file.mode = 0640;
  file.data = std::string("a\0b\nc", 5);
  ResolvBackup link;
  link.kind = ResolvBackup::Symlink;
  link.data = "../run/systemd/resolve/stub-resolv.conf";
  for (const ResolvBackup& in : {file, link}) {
    ResolvBackup out;
    ASSERT_TRUE(resolvParseBackup(resolvEncodeBackup(in), out));
    EXPECT_EQ(out.kind, in.kind);
    EXPECT_EQ(out.data, in.data);
    if (in.kind == ResolvBackup::File) {
      EXPECT_EQ(out.mode, in.mode);
    }
  }
  const std::string magic = std::string(kResolvBackupMagic) + "\n";
  for (const std::string& bad : {std::string(), std::string("nameserver 1.1.1.1\n"), magic, magic + "file 0644",
                                 magic + "file 0648\n", magic + "file 644\n", magic + "file 00644\n",
                                 magic + "dir\n", magic + "symlink\n", magic + "symlink\na\nb",
                                 std::string("x") + magic + "file 0644\n"}) {
    ResolvBackup out;
    EXPECT_FALSE(resolvParseBackup(bad, out)) << hexEncode(bad);
  }
  // An empty host file is a valid record.
  ResolvBackup out;
  EXPECT_TRUE(resolvParseBackup(magic + "file 0644\n", out));
  EXPECT_EQ(out.data, "");
}

TEST_F(ResolvFiles, ReplaceThenRecoverRestoresByteForByte) {
  writeFile(conf, kHostFile);
  ASSERT_EQ(chmod(conf.c_str(), 0640), 0);
  EXPECT_EQ(dns->primaryService("IPv4"), "resolv.conf");

  ASSERT_TRUE(dns->replace("resolv.conf", {"127.0.0.1"}));
  EXPECT_EQ(readFile(conf), std::string(kResolvMarker) + "\nnameserver 127.0.0.1\n");
  ASSERT_TRUE(exists(backup));

  // Keep the first: a second replacement changes the servers, never the backup.
  std::string firstBackup = readFile(backup);
  ASSERT_TRUE(dns->replace("resolv.conf", {"10.8.0.1", "10.8.0.2"}));
  EXPECT_EQ(readFile(conf), std::string(kResolvMarker) + "\nnameserver 10.8.0.1\nnameserver 10.8.0.2\n");
  EXPECT_EQ(readFile(backup), firstBackup);

  dns->recover("resolv.conf");
  EXPECT_EQ(readFile(conf), kHostFile);
  struct stat st;
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(exists(backup));
  EXPECT_EQ(confDirEntries(), (std::vector<std::string>{"resolv.conf", "state"}));

  // A second recovery finds nothing and changes nothing.
  dns->recover("resolv.conf");
  EXPECT_EQ(readFile(conf), kHostFile);
}

TEST_F(ResolvFiles, ResolvedStubSymlinkIsRecreated) {
  std::string stub = dir + "/stub-resolv.conf";
  writeFile(stub, "nameserver 127.0.0.53\n");
  ASSERT_EQ(symlink("stub-resolv.conf", conf.c_str()), 0);

  ASSERT_TRUE(dns->replace("resolv.conf", {"127.0.0.1"}));
  struct stat st;
  ASSERT_EQ(lstat(conf.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(resolvIsOurs(readFile(conf)));
  EXPECT_EQ(readFile(stub), "nameserver 127.0.0.53\n");

  dns->recover("resolv.conf");
  ASSERT_EQ(lstat(conf.c_str(), &st), 0);
  ASSERT_TRUE(S_ISLNK(st.st_mode));
  char target[256] = {};
  ASSERT_GT(readlink(conf.c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "stub-resolv.conf");
  EXPECT_FALSE(exists(backup));
}

TEST_F(ResolvFiles, LeftoverFromKilledRunIsRestored) {
  // What a killed run leaves: our marked file in place and the host's file in the backup.
  writeFile(conf, kHostFile);
  ASSERT_TRUE(dns->replace("resolv.conf", {"127.0.0.1"}));
  ASSERT_TRUE(resolvIsOurs(readFile(conf)));

  // A new run replacing again before recovery must not take our file for the host's.
  ASSERT_TRUE(dns->replace("resolv.conf", {"127.0.0.1"}));
  dns->recoverLeftover();
  EXPECT_EQ(readFile(conf), kHostFile);
  EXPECT_FALSE(exists(backup));

  // Nothing left over: start-up changes nothing.
  dns->recoverLeftover();
  EXPECT_EQ(readFile(conf), kHostFile);
}

TEST_F(ResolvFiles, LeftoverIsDroppedWhenTheHostRewroteItsFile) {
  writeFile(conf, kHostFile);
  ASSERT_TRUE(dns->replace("resolv.conf", {"127.0.0.1"}));
  // After a reboot the network manager wrote fresh settings over our file.
  writeFile(conf, "nameserver 172.16.0.1\n");
  dns->recoverLeftover();
  EXPECT_EQ(readFile(conf), "nameserver 172.16.0.1\n");
  EXPECT_FALSE(exists(backup));
}

TEST_F(ResolvFiles, OurFileWithoutBackupIsNeverBackedUp) {
  writeFile(conf, resolvBuildConfig({"127.0.0.1"}));
  ASSERT_TRUE(dns->replace("resolv.conf", {"10.8.0.1"}));
  EXPECT_FALSE(exists(backup));
  dns->recover("resolv.conf");
  EXPECT_EQ(readFile(conf), resolvBuildConfig({"10.8.0.1"}));
}

TEST_F(ResolvFiles, FailuresLeaveHostSettingsUntouched) {
  // Missing resolver file: no service, no replacement, nothing created.
  EXPECT_EQ(dns->primaryService("IPv4"), "");
  EXPECT_FALSE(dns->replace("resolv.conf", {"127.0.0.1"}));
  EXPECT_FALSE(exists(conf));
  EXPECT_FALSE(exists(backup));

  // Not a readable regular file.
  ASSERT_EQ(mkdir(conf.c_str(), 0755), 0);
  EXPECT_EQ(dns->primaryService("IPv4"), "");
  EXPECT_FALSE(dns->replace("resolv.conf", {"127.0.0.1"}));
  EXPECT_FALSE(exists(backup));
  ASSERT_EQ(rmdir(conf.c_str()), 0);

  // The backup cannot be written: the host's file is not changed without one.
  writeFile(conf, kHostFile);
  writeFile(dir + "/state", "a file where the backup directory should be");
  EXPECT_FALSE(dns->replace("resolv.conf", {"127.0.0.1"}));
  EXPECT_EQ(readFile(conf), kHostFile);
  ASSERT_EQ(unlink((dir + "/state").c_str()), 0);

  // A damaged backup is never restored over the resolver file, and is left for inspection.
  ASSERT_EQ(system(("mkdir -p " + shellQuote(dir + "/state/norvane")).c_str()), 0);
  writeFile(backup, "garbage");
  writeFile(conf, resolvBuildConfig({"127.0.0.1"}));
  dns->recover("resolv.conf");
  dns->recoverLeftover();
  EXPECT_EQ(readFile(conf), resolvBuildConfig({"127.0.0.1"}));
  EXPECT_EQ(readFile(backup), "garbage");

  // A later replacement that is refused (its backup unusable) ends the checks of an earlier one:
  // none of them writes over the host's file or the unusable backup.
  ASSERT_EQ(unlink(backup.c_str()), 0);
  writeFile(conf, kHostFile);
  ASSERT_TRUE(dns->replace("resolv.conf", {"127.0.0.1"}));
  ASSERT_EQ(unlink(backup.c_str()), 0);
  ASSERT_EQ(mkdir(backup.c_str(), 0700), 0);
  writeFile(conf, kHostFile);
  EXPECT_FALSE(dns->replace("resolv.conf", {"127.0.0.1"}));
  dns->keep();
  EXPECT_EQ(readFile(conf), kHostFile);
}

// A network manager rewrites the file mid-session, by rename or in place: each check puts our file
// back and keeps the host's newest file as the backup, which the end of the session restores.
TEST_F(ResolvFiles, KeepReappliesAfterRenameAndInPlaceRewrites) {
  writeFile(conf, kHostFile);
  ASSERT_TRUE(dns->replace("resolv.conf", {"127.0.0.1"}));
  const std::string ours = readFile(conf);
  struct stat before;
  ASSERT_EQ(stat(conf.c_str(), &before), 0);
  dns->keep();  // unchanged: not even rewritten
  struct stat after;
  ASSERT_EQ(stat(conf.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  writeFile(dir + "/nm.tmp", "nameserver 172.16.0.1\n");
  ASSERT_EQ(rename((dir + "/nm.tmp").c_str(), conf.c_str()), 0);
  dns->keep();
  EXPECT_EQ(readFile(conf), ours);
  dns->keep();  // our own write is not taken for a rewrite
  EXPECT_EQ(readFile(conf), ours);

  writeFile(conf, "nameserver 172.16.0.2\n");  // in place, same inode
  dns->keep();
  EXPECT_EQ(readFile(conf), ours);

  // Removed altogether: ours comes back, the backup stays the host's last file.
  ASSERT_EQ(unlink(conf.c_str()), 0);
  dns->keep();
  EXPECT_EQ(readFile(conf), ours);

  dns->recover("resolv.conf");
  EXPECT_EQ(readFile(conf), "nameserver 172.16.0.2\n");
  EXPECT_FALSE(exists(backup));
  // Recovered: a later check changes nothing.
  writeFile(conf, "nameserver 172.16.0.3\n");
  dns->keep();
  EXPECT_EQ(readFile(conf), "nameserver 172.16.0.3\n");
}

// The host wrote its file after our last check, just before the end: the newer file stays and the
// backup (an earlier network's) is dropped.
TEST_F(ResolvFiles, RecoverKeepsAFileTheHostWroteSinceTheReplacement) {
  writeFile(conf, kHostFile);
  ASSERT_TRUE(dns->replace("resolv.conf", {"127.0.0.1"}));
  writeFile(conf, "nameserver 172.16.0.1\n");
  dns->recover("resolv.conf");
  EXPECT_EQ(readFile(conf), "nameserver 172.16.0.1\n");
  EXPECT_FALSE(exists(backup));
}

// Something that rewrites the file after every check gets our file back at most kMaxReapplies
// times a minute.
TEST_F(ResolvFiles, KeepIsBoundedWhenSomethingFightsTheReplacement) {
  writeFile(conf, kHostFile);
  ASSERT_TRUE(dns->replace("resolv.conf", {"127.0.0.1"}));
  int reapplied = 0;
  for (int i = 0; i < DnsReapplyBudget::kMaxReapplies + 3; ++i) {
    writeFile(conf, "nameserver 172.16.0." + std::to_string(i) + "\n");
    dns->keep();
    reapplied += resolvIsOurs(readFile(conf)) ? 1 : 0;
  }
  EXPECT_EQ(reapplied, DnsReapplyBudget::kMaxReapplies);
  dns->recover("resolv.conf");
  // The last file the host wrote (not put back) is newer than any backup: it stays.
  EXPECT_EQ(readFile(conf), "nameserver 172.16.0." + std::to_string(DnsReapplyBudget::kMaxReapplies + 2) + "\n");
}

// `ip netns exec` bind-mounts the namespace's file over /etc/resolv.conf; rename onto a mount
// point fails with EBUSY, so the file is rewritten in place. Run in a private mount namespace.
TEST_F(ResolvFiles, MountPointIsRewrittenInPlace) {
  std::string source = dir + "/netns-resolv.conf";
  writeFile(source, kHostFile);
  writeFile(conf, "underneath\n");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) {
      _exit(77);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(source.c_str(), conf.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(77);
    }
    if (!dns->replace("resolv.conf", {"127.0.0.1"})) _exit(1);
    if (readFile(source) != std::string(kResolvMarker) + "\nnameserver 127.0.0.1\n") _exit(2);
    dns->recover("resolv.conf");
    if (readFile(source) != kHostFile) _exit(3);
    if (exists(backup)) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    SKIP_UNLESS_ROOT_REQUIRED("no private mount namespace (needs root)");
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(conf), "underneath\n");
  EXPECT_EQ(readFile(source), kHostFile);
}
