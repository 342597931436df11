// The real norvane-svc, run as root against a control socket of the test: the line protocol,
// exit statuses, the control peer check, termination signals and self-installation.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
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

  // Starts the program with args; runAsUid != 0 drops to that user first (so a set-user-id
  // copy runs with that real user).
  void spawn(const std::string& program, const std::vector<std::string>& args, uid_t runAsUid = 0,
             const std::string& argv0 = "") {
    pid = fork();
    if (pid == 0) {
      int log = open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) dup2(log, 2);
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
    svc.spawn(copy, {svc.socketPath}, kNobody);
    ASSERT_TRUE(svc.accept());
    svc.send("status\n");
    EXPECT_EQ(svc.readLine(), kIdleStatus);
    EXPECT_EQ(svc.closeAndCollect(), std::vector<std::string>{kIdleStatus});
    EXPECT_EQ(svc.wait(), 0);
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
    std::string command = "timeout 60 '" + ctl + "' " + c.args + " > '" + out + "' 2>&1";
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
