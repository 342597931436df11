// Self-installation in process: the folder and library checks that keep the set-user-id copy
// root's alone, and a copy interrupted by a termination signal. Unprivileged, the installing user
// stands in for root (root-owned entries stay trusted); the cases that need a folder of another
// user run as root.
#include "service/self_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/macho_image.h"
#include "common/root_only.h"

namespace {

// The owner given to a folder that root must refuse; it has to differ from 0.
constexpr uid_t kNobody = 65534;

// Each test works in a fresh folder of its own. The destination reaches the installer through an
// environment variable, which is shared by the whole process, so TearDown clears it before another
// test can inherit it.
class SelfInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // /tmp is writable by everyone, so the tests that install successfully also rely on a sticky
    // folder being accepted above the destination.
    char path[] = "/tmp/norvane-install-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    base = path;
    // mkdtemp creates the folder as 0700. The tests start from an ordinary 0755 folder, which has
    // no write bit for group or others and so gives no reason for refusal itself.
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    options.owner = {geteuid(), getegid()};
  }
  void TearDown() override {
    unsetenv(kServiceFolderTestEnv);
    std::string command = "rm -rf '" + base + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  // Installs target into folder and returns the installer's status; the copy is named after the
  // target, so Foo becomes FooSvc. The flag stays false here, so a failure comes from the checks
  // or the copy, not from an interruption.
  int install(const std::string& folder, const std::string& target = "Foo") {
    setenv(kServiceFolderTestEnv, folder.c_str(), 1);
    std::atomic<bool> interrupted{false};
    return runSelfInstall(target, 0, interrupted, options);
  }
  // Uses lstat, so a symbolic link counts as present even when its target is missing.
  bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  std::string base;
  InstallOptions options;  // the folders are the test user's
};

TEST_F(SelfInstall, InterruptedCopyLeavesNoFileAndFails) {
  const std::string folder = base + "/svc";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  setenv(kServiceFolderTestEnv, folder.c_str(), 1);
  const std::string destination = folder + "/FooSvc";

  // Raised before the installation begins: nothing is touched, an earlier copy stays.
  std::atomic<bool> interrupted{true};
  FILE* earlier = fopen(destination.c_str(), "w");
  ASSERT_NE(earlier, nullptr);
  fputs("earlier copy", earlier);
  fclose(earlier);
  EXPECT_EQ(runSelfInstall("Foo", 0, interrupted, options), kInstallCopyFailed);
  struct stat st;
  ASSERT_EQ(stat(destination.c_str(), &st), 0);
  // The text written above is 12 bytes long, so this size shows that the file was neither
  // truncated nor replaced.
  EXPECT_EQ(st.st_size, 12);

  // Raised during the copy (after the first block): the partial copy is removed.
  InstallOptions interrupting = options;
  // The hook sets the same flag that is passed to the call below, so the interruption arrives once
  // part of the file has been written.
  interrupting.afterCopyBlock = [&] { interrupted = true; };
  // Still true from the first part; left so, the call would fail before copying a block and the
  // hook would not run.
  interrupted = false;
  EXPECT_EQ(runSelfInstall("Foo", 0, interrupted, interrupting), kInstallCopyFailed);
  // The earlier copy had this name too, so after an interrupted copy nothing is left under it.
  EXPECT_NE(stat(destination.c_str(), &st), 0) << "partial copy left behind";

  // Not interrupted, the same call installs the whole executable, set-user-id.
  interrupted = false;
  EXPECT_EQ(runSelfInstall("Foo", 0, interrupted, options), kInstallOk);
  struct stat self;
  ASSERT_EQ(stat(selfExecutablePath().c_str(), &self), 0);
  ASSERT_EQ(stat(destination.c_str(), &st), 0);
  // What gets installed is the running program, here the test executable, so its size is the one
  // to match.
  EXPECT_EQ(st.st_size, self.st_size);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(SelfInstall, MissingFoldersAreCreatedAndChecked) {
  const std::string folder = base + "/Library/Application Support/Norvane/";
  EXPECT_EQ(install(folder), kInstallOk);
  // Checks each level the installer had to make, not just the last. 022 covers the write bits of
  // group and others; with either set, a later installation would refuse the folder.
  for (const std::string& made : {base + "/Library", base + "/Library/Application Support", folder}) {
    struct stat st;
    ASSERT_EQ(lstat(made.c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    EXPECT_EQ(st.st_mode & 022, 0u) << made;
  }
  EXPECT_TRUE(exists(folder + "FooSvc"));
}

// A folder on the way that someone else can change lets them swap the copy, or the folder that
// holds it, between the copy and the set-user-id bit: nothing is installed.
TEST_F(SelfInstall, FoldersOthersCanChangeAreRefused) {
  // The sticky bit helps only above the service folder: there it keeps others from renaming or
  // removing an entry they do not own. In the service folder itself they could still add files, so
  // 01777 is refused there.
  struct Case {
    const char* what;
    mode_t parent;  // mode of base/p
    mode_t folder;  // mode of base/p/svc, the service folder
    bool installs;
  } cases[] = {
      {"both private", 0755, 0755, true},
      {"the service folder writable by others", 0755, 0777, false},
      {"the service folder writable by its group", 0755, 0775, false},
      {"the service folder sticky and writable by others", 0755, 01777, false},
      {"a folder above writable by others", 0757, 0755, false},
      {"a folder above writable by its group", 0775, 0755, false},
      {"a sticky folder above (as /tmp)", 01777, 0755, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string parent = base + "/p", folder = parent + "/svc";
    // Clears the last case's tree; otherwise mkdir would fail, and a copy installed earlier could
    // pass for a new one.
    ASSERT_EQ(system(("rm -rf '" + parent + "'").c_str()), 0);
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The umask cuts the mode given to mkdir, for example 0777 to 0755 under 022, so the exact
    // modes are set with chmod.
    ASSERT_EQ(chmod(folder.c_str(), c.folder), 0);
    ASSERT_EQ(chmod(parent.c_str(), c.parent), 0);
    EXPECT_EQ(install(folder), c.installs ? kInstallOk : kInstallCopyFailed);
    EXPECT_EQ(exists(folder + "/FooSvc"), c.installs);
    // The installer reports only a failed copy; asking the check directly shows the reason. An
    // error of 0 means the path could be examined, and an empty refusal means it is accepted.
    PathCheck check = checkTrustedPath(folder, false, false, options.owner.uid);
    EXPECT_EQ(check.error, 0);
    EXPECT_EQ(check.refusal.empty(), c.installs) << check.refusal;
    if (!c.installs) {
      EXPECT_NE(check.refusal.find("can be written by group or others"), std::string::npos) << check.refusal;
    }
  }
}

TEST_F(SelfInstall, SymbolicLinksOnTheWayAreRefused) {
  const std::string real = base + "/real", link = base + "/link";
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  // The link is first the service folder itself, then a folder above one that does not exist yet.
  // In the second case nothing may be created through the link.
  for (const std::string& folder : {link, link + "/below"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(install(folder), kInstallCopyFailed);
    EXPECT_FALSE(exists(real + "/FooSvc"));
    EXPECT_FALSE(exists(real + "/below"));
    // The refusal names the link in both cases, not the folder that was asked for.
    EXPECT_EQ(checkTrustedPath(folder, false, false, options.owner.uid).refusal, link + " is a symbolic link");
  }
}

TEST_F(SelfInstall, AFolderOfAnotherUserIsRefused) {
  if (geteuid() != 0) SKIP_UNLESS_ROOT_REQUIRED("making a folder of another user needs root");
  // Replaces the owner chosen in SetUp with the installer's default.
  options.owner = InstallOwner();
  const std::string folder = base + "/svc";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(install(folder), kInstallCopyFailed);
  EXPECT_FALSE(exists(folder + "/FooSvc"));
  EXPECT_EQ(checkTrustedPath(folder, false, false, options.owner.uid).refusal, folder + " is not owned by root");
  // Only the owner changes, and the same folder is then accepted, so the mode played no part in
  // the refusal.
  ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
  EXPECT_EQ(install(folder), kInstallOk);
}

// Judges made-up entries, so it needs neither files nor privileges. A link with mode 0777 is
// reported as a link, not as writable. A sticky folder above is still refused when uid 502 owns
// it, since a folder's owner can rename what is in it.
TEST(SelfInstallCheck, EntriesAreJudgedByTypeOwnerAndWriters) {
  // Stands for the installing user, who is accepted beside root; 502 is anyone else.
  const uid_t owner = 501;
  struct Case {
    mode_t mode;
    uid_t uid;
    TrustRole role;
    const char* reason;  // nullptr: trusted
  } cases[] = {
      {S_IFDIR | 0755, 0, TrustRole::Ancestor, nullptr},
      {S_IFDIR | 0755, owner, TrustRole::Folder, nullptr},
      {S_IFDIR | 0755, 502, TrustRole::Folder, "is not owned by root"},
      {S_IFDIR | 0775, 0, TrustRole::Folder, "can be written by group or others"},
      {S_IFDIR | 0757, 0, TrustRole::Ancestor, "can be written by group or others"},
      {S_IFDIR | 01777, 0, TrustRole::Ancestor, nullptr},
      {S_IFDIR | 01777, 0, TrustRole::Folder, "can be written by group or others"},
      {S_IFDIR | 01777, 502, TrustRole::Ancestor, "is not owned by root"},
      {S_IFLNK | 0777, 0, TrustRole::Ancestor, "is a symbolic link"},
      {S_IFREG | 0755, 0, TrustRole::Folder, "is not a folder"},
      {S_IFREG | 0755, 0, TrustRole::File, nullptr},
      {S_IFREG | 01777, 0, TrustRole::File, "can be written by group or others"},
      {S_IFDIR | 0755, 0, TrustRole::File, "is not a regular file"},
  };
  for (const Case& c : cases) {
    struct stat entry {};
    entry.st_mode = c.mode;
    entry.st_uid = c.uid;
    const char* reason = untrustedEntryReason(entry, owner, c.role);
    // EXPECT_STREQ treats two null pointers as equal and null against a text as different, so
    // trusted entries need no separate branch.
    EXPECT_STREQ(reason, c.reason) << std::oct << c.mode << " uid " << std::dec << c.uid;
  }
}

// The libraries a copied image names, as the installation checks them on macOS.
TEST_F(SelfInstall, ImagesLinkingLibrariesOthersCanReplaceAreRefused) {
  const std::string own = base + "/lib/libown.dylib", writable = base + "/lib/libwritable.dylib",
                    link = base + "/lib/liblink.dylib";
  ASSERT_EQ(mkdir((base + "/lib").c_str(), 0755), 0);
  for (const std::string& file : {own, writable}) {
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  // fopen creates files with a mode that depends on the umask, so both modes are set outright.
  ASSERT_EQ(chmod(own.c_str(), 0644), 0);
  ASSERT_EQ(chmod(writable.c_str(), 0666), 0);
  ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
  const std::string libSystem = "/usr/lib/libSystem.B.dylib";
  struct Case {
    std::string library;
    std::string problem;  // empty: accepted
  } cases[] = {
      {libSystem, ""},
      {"/usr/bin/env", ""},  // not the system's folder, but root's alone all the way
      {own, ""},
      {writable, "it links " + writable + ", and " + writable + " can be written by group or others"},
      {link, "it links " + link + ", and " + link + " is a symbolic link"},
      {"@rpath/libevent.7.dylib", "it links @rpath/libevent.7.dylib by a relative name"},
      {base + "/lib/missing.dylib", "it links " + base + "/lib/missing.dylib: No such file or directory"},
  };
  const std::string image = base + "/image";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    // The first two commands are acceptable, so a reported problem can only come from the library
    // under test.
    std::vector<uint8_t> bytes =
        machOImage({{kLcLoadDylinker, "/usr/lib/dyld"}, {kLcLoadDylib, libSystem}, {kLcLoadDylib, c.library}}, true, false);
    for (bool universal : {false, true}) {
      // The second round wraps the thin image of the first as the second slice, behind a harmless
      // one. A check that looked at the first slice alone would accept it.
      if (universal) bytes = universalImage({machOImage({{kLcLoadDylib, libSystem}}, true, false), bytes}, false);
      int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      // Writing left the file position at the end, so the check must not depend on where the
      // descriptor stands.
      EXPECT_EQ(imageLibraryProblem(fd, options.owner.uid), c.problem);
      close(fd);
    }
  }
  // Bytes that are no Mach-O image are not taken on trust.
  int fd = open(selfExecutablePath().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Searching back from position 0 compares only the beginning, so the detail that follows may
  // vary.
  EXPECT_EQ(imageLibraryProblem(fd, options.owner.uid).rfind("the copied image cannot be read as Mach-O", 0), 0u);
  close(fd);
}

}  // namespace
