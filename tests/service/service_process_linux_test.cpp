// The real norvane-svc, run as root against a control socket of the test: the line protocol,
// exit statuses, the control peer check, termination signals and self-installation.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/root_only.h"
#include "hostnet/dns/dns_config_linux.h"
#include "service/instance_lock.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kWaitMs = 20000;  // upper bound for any single wait on the service

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string servicePath() { return std::string(NORVANE_BIN_DIR) + "/norvane-svc"; }

class ServiceProcess {
 public:
  ServiceProcess() {
    char dirTemplate[] = "/tmp/norvane-svc-test.XXXXXX";
    dir = mkdtemp(dirTemplate) ? dirTemplate : "";
    chmod(dir.c_str(), 0755);
    socketPath = dir + "/ctl.sock";
    errorLog = dir + "/stderr.txt";
    // The host state of a run of the test's own, never the machine's.
    environment = {"NORVANE_INSTANCE_LOCK=" + dir + "/state/instance.lock",
                   "NORVANE_RESOLV_BACKUP=" + dir + "/state/resolv.conf.bak", "NORVANE_RESOLV_CONF=" + dir + "/resolv.conf"};
  }
  ~ServiceProcess() {
    if (channel >= 0) close(channel);
    if (listener >= 0) close(listener);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) {
      std::string command = "rm -rf '" + dir + "'";
      int ignored = system(command.c_str());
      (void)ignored;
    }
  }

  // Listens on the control socket; with asUid the socket is made under that effective user.
  bool listen(uid_t asUid = 0) {
    if (asUid != 0 && seteuid(asUid) != 0) return false;
    listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    bool ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              ::listen(listener, 1) == 0;
    if (asUid != 0 && seteuid(0) != 0) return false;
    return ok;
  }

  // Starts the program with args and environment; runAsUid != 0 drops to that user first (so a
  // set-user-id copy runs with that real user); privateVarLib gives it an empty /var/lib of its own
  // (a tmpfs in a mount namespace of its own), where a set-user-id run keeps its state.
  void spawn(const std::string& program, const std::vector<std::string>& args, uid_t runAsUid = 0,
             const std::string& argv0 = "", bool privateVarLib = false) {
    pid = fork();
    if (pid == 0) {
      int log = open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) dup2(log, 2);
      for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
      if (privateVarLib && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                            mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0)) {
        _exit(97);
      }
      if (runAsUid != 0) {
        if (setgroups(0, nullptr) != 0 || setgid(runAsUid) != 0 || setuid(runAsUid) != 0) _exit(99);
      }
      std::vector<char*> argv;
      std::string name = argv0.empty() ? program : argv0;
      argv.push_back(const_cast<char*>(name.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(98);
    }
  }

  bool accept() {
    struct pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) != 1) return false;
    channel = ::accept(listener, nullptr, nullptr);
    return channel >= 0;
  }

  void send(const std::string& bytes) { ASSERT_EQ(write(channel, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }

  // The next line from the service, without its line feed; "<eof>" or "<timeout>" otherwise.
  std::string readLine() {
    for (;;) {
      size_t end = pending.find('\n');
      if (end != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        return line;
      }
      struct pollfd p = {channel, POLLIN, 0};
      if (poll(&p, 1, kWaitMs) != 1) return "<timeout>";
      char buffer[4096];
      ssize_t n = read(channel, buffer, sizeof(buffer));
      if (n <= 0) return "<eof>";
      pending.append(buffer, static_cast<size_t>(n));
    }
  }

  // Ends our side of the channel and collects every line until the service closes it.
  std::vector<std::string> closeAndCollect() {
    shutdown(channel, SHUT_WR);
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
      std::string line = readLine();
      if (line == "<eof>" || line == "<timeout>") break;
      lines.push_back(line);
    }
    return lines;
  }

  // Exit status, or -1 when the process did not end in time.
  int wait() {
    for (int waited = 0; waited < kWaitMs; waited += 20) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(20000);
    }
    return -1;
  }

  std::string errors() const { return readFile(errorLog); }

  std::string dir;
  std::string socketPath;
  std::string errorLog;
  std::vector<std::string> environment;  // "NAME=value" entries added for the program
  int listener = -1;
  int channel = -1;
  pid_t pid = -1;
  std::string pending;
};

class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) SKIP_UNLESS_ROOT_REQUIRED("needs root");
  }
  // Connects a freshly started service.
  void startService(ServiceProcess& svc) {
    ASSERT_TRUE(svc.listen());
    svc.spawn(servicePath(), {svc.socketPath});
    ASSERT_TRUE(svc.accept()) << svc.errors();
  }
  // A root-owned set-user-id copy of the service inside the test's folder.
  std::string setuidCopy(ServiceProcess& svc) {
    std::string copy = svc.dir + "/svc-copy";
    std::string command = "cp '" + servicePath() + "' '" + copy + "' && chown 0:0 '" + copy + "' && chmod 4755 '" + copy + "'";
    EXPECT_EQ(system(command.c_str()), 0);
    return copy;
  }
};

const char* const kIdleStatus = "status 0,0,0,,,";

TEST_F(ServiceProcessTest, StatusLinesAcrossAndWithinWrites) {
  ServiceProcess svc;
  startService(svc);
  svc.send("stat");
  usleep(50000);  // encourages a separate receive; the result must not depend on it
  svc.send("us\nstatus\n");
  EXPECT_EQ(svc.readLine(), kIdleStatus);
  EXPECT_EQ(svc.readLine(), kIdleStatus);
  // Closing the channel: one last status line, then exit status 0.
  EXPECT_EQ(svc.closeAndCollect(), std::vector<std::string>{kIdleStatus});
  EXPECT_EQ(svc.wait(), 0);
  EXPECT_NE(svc.errors().find("ctl sock closed"), std::string::npos);
}

TEST_F(ServiceProcessTest, NoLineIsAnsweredAfterStop) {
  ServiceProcess svc;
  startService(svc);
  svc.send("stop\nstatus\n");
  usleep(50000);
  svc.send("status\nstart\n");
  EXPECT_EQ(svc.closeAndCollect(), std::vector<std::string>{kIdleStatus});
  EXPECT_EQ(svc.wait(), 0);
}

TEST_F(ServiceProcessTest, StartEndedByCarriageReturnIsABadCommand) {
  ServiceProcess svc;
  startService(svc);
  svc.send("start\r\nstatus\n");
  EXPECT_EQ(svc.readLine(), kIdleStatus);
  // No session ran: had a driver started, its status lines would come before the last one.
  EXPECT_EQ(svc.closeAndCollect(), std::vector<std::string>{kIdleStatus});
  EXPECT_EQ(svc.wait(), 0);
  EXPECT_NE(svc.errors().find("bad cmd = start\r"), std::string::npos);
}

TEST_F(ServiceProcessTest, UnknownImplementationExitsWithOne) {
  ServiceProcess svc;
  startService(svc);
  svc.send("impl foo\nstatus\n");
  EXPECT_EQ(svc.readLine(), "<eof>");
  EXPECT_EQ(svc.wait(), 1);
  EXPECT_NE(svc.errors().find("unknown impl: foo"), std::string::npos);
}

TEST_F(ServiceProcessTest, TerminationSignalEndsWithStatusZero) {
  ServiceProcess svc;
  startService(svc);
  svc.send("status\n");
  ASSERT_EQ(svc.readLine(), kIdleStatus);
  kill(svc.pid, SIGTERM);
  EXPECT_EQ(svc.wait(), 0) << svc.errors();
}

TEST_F(ServiceProcessTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "usage: "},
      {{"install", "Foo", "extra"}, "usage: "},
      {{"a", "b"}, "usage: "},
      {{"/nonexistent/ctl.sock"}, "can not connect ctl sock: /nonexistent/ctl.sock, euid=0"},
  };
  for (const Case& c : cases) {
    ServiceProcess svc;
    svc.spawn(servicePath(), c.args);
    EXPECT_EQ(svc.wait(), 1);
    EXPECT_NE(svc.errors().find(c.message), std::string::npos) << svc.errors();
  }
}

TEST_F(ServiceProcessTest, ControlPeerMustBeTheInvokingUser) {
  {
    // Started by nobody through the set-user-id copy, but the listener belongs to root: refused.
    ServiceProcess svc;
    std::string copy = setuidCopy(svc);
    ASSERT_TRUE(svc.listen());
    svc.spawn(copy, {svc.socketPath}, kNobody);
    if (svc.accept()) {
      EXPECT_EQ(svc.readLine(), "<eof>");
    }
    EXPECT_EQ(svc.wait(), 1);
    EXPECT_NE(svc.errors().find("ctl sock peer refused"), std::string::npos) << svc.errors();
  }
  {
    // Same start, the listener is nobody's own: accepted.
    ServiceProcess svc;
    std::string copy = setuidCopy(svc);
    ASSERT_EQ(chown(svc.dir.c_str(), kNobody, kNobody), 0);
    ASSERT_TRUE(svc.listen(kNobody));
    svc.spawn(copy, {svc.socketPath}, kNobody, "", true);
    ASSERT_TRUE(svc.accept());
    svc.send("status\n");
    EXPECT_EQ(svc.readLine(), kIdleStatus);
    EXPECT_EQ(svc.closeAndCollect(), std::vector<std::string>{kIdleStatus});
    EXPECT_EQ(svc.wait(), 0);
  }
}

// A second service while another one lives owns nothing: its start-up leaves the owner's resolver
// replacement and backup alone, and a session it is asked for ends at once with a final reason.
// Once the owner is gone (killed, so nothing of its own clean-up ran), the next start takes over
// and puts the host's file back.
TEST_F(ServiceProcessTest, SecondInstanceLeavesTheLiveOwnersStateAlone) {
  ServiceProcess owner;
  startService(owner);
  owner.send("status\n");
  ASSERT_EQ(owner.readLine(), kIdleStatus);
  // The owner's session has replaced the resolver file (as its host configuration does).
  std::string conf = owner.dir + "/resolv.conf";
  std::string backup = owner.dir + "/state/resolv.conf.bak";
  const std::string original = "nameserver 192.0.2.1\n";
  { std::ofstream(conf) << original; }
  LinuxDnsConfig ownersFiles(ResolvPaths{conf, backup});
  ASSERT_TRUE(ownersFiles.replace("resolv.conf", {"127.0.0.1"}));
  const std::string replacement = readFile(conf);
  ASSERT_NE(replacement, original);

  ServiceProcess second;
  second.environment = owner.environment;
  startService(second);
  second.send("start\n");
  std::string ownerPid = std::to_string(owner.pid);
  EXPECT_EQ(second.readLine(),
            "status 0,0,0,,session.instance,another norvane-svc (pid " + ownerPid + ") owns the host's network settings");
  EXPECT_EQ(readFile(conf), replacement);
  EXPECT_FALSE(readFile(backup).empty());
  EXPECT_NE(second.errors().find("start refused: another norvane-svc (pid " + ownerPid + ")"), std::string::npos)
      << second.errors();

  kill(owner.pid, SIGKILL);
  ASSERT_EQ(owner.wait(), 128 + SIGKILL);
  EXPECT_EQ(readFile(conf), replacement);  // the killed owner restored nothing
  // The same service asks again at its next start: now it owns the host state and recovers first.
  second.send("start\n");
  std::string line = second.readLine();  // the session's first status line, whatever it reached
  EXPECT_EQ(line.rfind("status ", 0), 0u) << line;
  EXPECT_EQ(line.find("session.instance"), std::string::npos) << line;
  EXPECT_EQ(readFile(conf), original);
  struct stat st;
  EXPECT_NE(stat(backup.c_str(), &st), 0);
  second.closeAndCollect();
  EXPECT_EQ(second.wait(), 0);
  EXPECT_NE(second.errors().find("the previous owner (pid " + ownerPid + ") has ended"), std::string::npos)
      << second.errors();
}

// A set-user-id run takes its lock where root put it, whatever its caller's environment says.
TEST_F(ServiceProcessTest, SetUserIdRunCanNotMoveTheLock) {
  ServiceProcess svc;
  std::string copy = setuidCopy(svc);
  ASSERT_EQ(chown(svc.dir.c_str(), kNobody, kNobody), 0);
  std::string moved = svc.dir + "/moved.lock";
  svc.environment = {"NORVANE_INSTANCE_LOCK=" + moved, "NORVANE_RESOLV_BACKUP=" + svc.dir + "/moved.bak"};
  ASSERT_TRUE(svc.listen(kNobody));
  svc.spawn(copy, {svc.socketPath}, kNobody, "", true);
  ASSERT_TRUE(svc.accept());
  svc.send("status\n");
  EXPECT_EQ(svc.readLine(), kIdleStatus);
  struct stat st;
  EXPECT_NE(lstat(moved.c_str(), &st), 0);
  // Its own /var/lib, seen through its root.
  std::string record = readFile("/proc/" + std::to_string(svc.pid) + "/root/var/lib/norvane/instance.lock");
  EXPECT_EQ(record.rfind("pid " + std::to_string(svc.pid) + " start ", 0), 0u) << record << svc.errors();
  EXPECT_EQ(svc.closeAndCollect(), std::vector<std::string>{kIdleStatus});
  EXPECT_EQ(svc.wait(), 0);
}

// The lock lies beside the resolver backup it guards, unless it is moved itself.
TEST(InstanceLockPath, BesideTheBackupUnlessMoved) {
  unsetenv("NORVANE_INSTANCE_LOCK");
  const char* outer = getenv("NORVANE_RESOLV_BACKUP");
  const bool hadOuter = outer != nullptr;
  const std::string outerBackup = hadOuter ? outer : "";
  setenv("NORVANE_RESOLV_BACKUP", "/tmp/run-a/state/resolv.conf.bak", 1);
  EXPECT_EQ(instanceLockPath(), "/tmp/run-a/state/instance.lock");
  setenv("NORVANE_INSTANCE_LOCK", "/tmp/run-b/lock", 1);
  EXPECT_EQ(instanceLockPath(), "/tmp/run-b/lock");
  setenv("NORVANE_INSTANCE_LOCK", "relative/lock", 1);  // not an absolute path: not taken
  EXPECT_EQ(instanceLockPath(), "/tmp/run-a/state/instance.lock");
  unsetenv("NORVANE_INSTANCE_LOCK");
  if (hadOuter) {
    setenv("NORVANE_RESOLV_BACKUP", outerBackup.c_str(), 1);
  } else {
    unsetenv("NORVANE_RESOLV_BACKUP");
  }
  if (getenv("NORVANE_RESOLV_BACKUP") == nullptr) {
    EXPECT_EQ(instanceLockPath(), "/var/lib/norvane/instance.lock");
  }
}

class InstallTest : public ServiceProcessTest {
 protected:
  int install(ServiceProcess& svc, const std::vector<std::string>& args, uid_t asUid = 0,
              const std::string& program = "", const std::string& argv0 = "") {
    setenv("NORVANE_TEST_SERVICE_FOLDER", (svc.dir + "/Norvane").c_str(), 1);
    svc.spawn(program.empty() ? servicePath() : program, args, asUid, argv0);
    int status = svc.wait();
    unsetenv("NORVANE_TEST_SERVICE_FOLDER");
    return status;
  }
};

TEST_F(InstallTest, CopiesTheRunningExecutableSetUserId) {
  ServiceProcess svc;
  std::string target = svc.dir + "/Norvane/FooSvc";
  mkdir((svc.dir + "/Norvane").c_str(), 0755);
  {
    std::ofstream old(target);
    old << "an older copy";
  }
  // argv[0] names another program: the copy must still be the service itself.
  ASSERT_EQ(install(svc, {"install", "Foo"}, 0, "", "/bin/true"), 0) << svc.errors();
  struct stat info;
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 04755u);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 0u);
  EXPECT_EQ(readFile(target), readFile(servicePath()));
  EXPECT_NE(svc.errors().find("install: " + target), std::string::npos);
}

TEST_F(InstallTest, RejectedTargetsChangeNothing) {
  for (const char* name : {"Foo2", "Foo-Bar", "", "F\xc3\xa9"}) {
    SCOPED_TRACE(name);
    ServiceProcess svc;
    mkdir((svc.dir + "/Norvane").c_str(), 0755);
    std::string existing = svc.dir + "/Norvane/" + name + "Svc";
    {
      std::ofstream keep(existing);
      keep << "keep";
    }
    EXPECT_EQ(install(svc, {"install", name}), 1);
    EXPECT_EQ(readFile(existing), "keep");
    EXPECT_NE(svc.errors().find(std::string("unknown install target: ") + name), std::string::npos);
  }
}

TEST_F(InstallTest, RefusedUnlessTheCallerIsRoot) {
  ServiceProcess svc;
  std::string copy = setuidCopy(svc);
  EXPECT_EQ(install(svc, {"install", "Foo"}, kNobody, copy), 1);
  struct stat info;
  EXPECT_NE(stat((svc.dir + "/Norvane/FooSvc").c_str(), &info), 0);
  EXPECT_NE(svc.errors().find("install refused"), std::string::npos) << svc.errors();
}

TEST_F(InstallTest, CopyFailureExitsWithTwo) {
  ServiceProcess svc;
  // The service folder is a file: the copy cannot be created.
  {
    std::ofstream blocker(svc.dir + "/Norvane");
    blocker << "x";
  }
  EXPECT_EQ(install(svc, {"install", "Foo"}), 2);
  EXPECT_NE(svc.errors().find("install failed: "), std::string::npos);
}

}  // namespace

namespace {

// norvane-ctl end to end against the real service: status relayed and summarised, the
// password never shown; a service that fails makes the "service could not start" status.
TEST(NorvaneCtl, RelaysLinesAndReturnsTheServiceStatus) {
  if (geteuid() != 0) SKIP_UNLESS_ROOT_REQUIRED("needs root");
  char dirTemplate[] = "/tmp/norvane-ctl-test.XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  std::string ctl = std::string(NORVANE_BIN_DIR) + "/norvane-ctl";
  struct Case {
    std::string args;
    int status;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"--no-start --password hunter2secret --line status --until-state 0", 0,
       {"status 0,0,0,,,", "state 0 (stopped)"}},
      {"--no-start --line 'impl foo' --duration 20", 3, {"service could not start (exit status 3)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out = dir + "/out.txt";
    // The service it starts keeps its host state in the test's folder.
    std::string command = "NORVANE_INSTANCE_LOCK='" + dir + "/state/instance.lock' NORVANE_RESOLV_BACKUP='" + dir +
                          "/state/resolv.conf.bak' timeout 60 '" + ctl + "' " + c.args + " > '" + out + "' 2>&1";
    int raw = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.status);
    std::string text = readFile(out);
    for (const std::string& piece : c.expected) {
      EXPECT_NE(text.find(piece), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("hunter2secret"), std::string::npos) << text;
  }
  std::string cleanup = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cleanup.c_str()), 0);
}

}  // namespace
