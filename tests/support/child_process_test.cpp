// Outside programs run as children: what they inherit, what goes in and out, and how each way of
// ending is reported.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/strings.h"

namespace {

ChildOptions capture() {
  ChildOptions options;
  options.captureOutput = true;
  return options;
}

// A shell line that prints which of 0, 1, 2, 9 and the held descriptors are open in the shell: each
// is probed with a redirection, which fails on a closed one; fd 9, opened by the shell itself,
// shows that the probe sees an open descriptor. The held ones must be below 9 and inheritable.
std::string openDescriptorProbe(const std::vector<int>& held) {
  std::string probe = "exec 9</dev/null; for n in 0 1 2 9";
  for (int fd : held) {
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_LT(fd, 9);
    probe += " " + toDecimal(static_cast<int32_t>(fd));
  }
  return probe + "; do if { true <&$n; } 2>/dev/null || { true >&$n; } 2>/dev/null; then echo $n; fi; done";
}

}  // namespace

// Descriptors the service holds, even ones without close-on-exec, never reach the child; only 0,
// 1 and 2 do.
TEST(ChildProcess, ChildGetsOnlyTheStandardDescriptors) {
  int plain = open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  int pipeEnds[2];
  ASSERT_GE(plain, 0);
  ASSERT_EQ(pipe(pipeEnds), 0);
  std::vector<int> held = {plain, pipeEnds[0], pipeEnds[1]};
  std::string probe = openDescriptorProbe(held);

  ChildResult r = runChild({"/bin/sh", "-c", probe}, capture());
  EXPECT_TRUE(r.exitedWith(0)) << describeChildResult(r);
  EXPECT_EQ(r.output, "0\n1\n2\n9\n");
  for (int fd : held) {
    close(fd);
  }
}

TEST(ChildProcess, InputArrivesAndOutputIsCapturedWhileBothFlow) {
  // Larger than a pipe's buffer both ways: writing all before reading would stall.
  std::string input;
  for (int i = 0; input.size() < 512 * 1024; ++i) {
    input += "line " + toDecimal(static_cast<int32_t>(i)) + "\n";
  }
  ChildOptions options = capture();
  options.feedInput = true;
  options.input = input;
  ChildResult r = runChild({"/bin/cat"}, options);
  EXPECT_TRUE(r.exitedWith(0)) << describeChildResult(r);
  EXPECT_TRUE(r.inputTaken);
  EXPECT_EQ(r.output, input);
}

TEST(ChildProcess, OutputBeyondTheBoundEndsTheChild) {
  ChildOptions options = capture();
  options.maxOutputBytes = 64 * 1024;
  ChildResult r = runChild({"/usr/bin/yes"}, options);
  EXPECT_EQ(r.outcome, ChildResult::Outcome::OutputTooBig);
  EXPECT_EQ(r.error, EFBIG);
  EXPECT_LE(r.output.size(), options.maxOutputBytes);
}

// The child prints its own pid and then hangs; past the bound it is killed and reaped, so the pid
// no longer names a process.
TEST(ChildProcess, HungChildIsKilledAndReaped) {
  struct Case {
    const char* name;
    bool feedInput;
  } cases[] = {{"sleeping", false}, {"not reading its input", true}};
  for (const Case& c : cases) {
    ChildOptions options = capture();
    options.timeoutMs = 200;
    options.feedInput = c.feedInput;
    options.input = c.feedInput ? std::string(1 << 20, 'x') : std::string();
    ChildResult r = runChild({"/bin/sh", "-c", "echo $$; exec /bin/sleep 30"}, options);
    EXPECT_EQ(r.outcome, ChildResult::Outcome::TimedOut) << c.name << ": " << describeChildResult(r);
    EXPECT_EQ(r.error, ETIMEDOUT) << c.name;
    EXPECT_EQ(r.inputTaken, !c.feedInput) << c.name;
    int pid = atoi(r.output.c_str());
    ASSERT_GT(pid, 0) << c.name << ": " << r.output;
    EXPECT_EQ(kill(pid, 0), -1) << c.name;
    EXPECT_EQ(errno, ESRCH) << c.name;
  }
}

TEST(ChildProcess, HowTheChildEndedPassesThrough) {
  struct Case {
    const char* script;
    ChildResult::Outcome outcome;
    int exitStatus;
    int signal;
  } cases[] = {
      {"exit 0", ChildResult::Outcome::Exited, 0, 0},
      {"exit 3", ChildResult::Outcome::Exited, 3, 0},
      {"kill -TERM $$", ChildResult::Outcome::Signaled, -1, SIGTERM},
      // SIGPIPE is back at its default in the child even though the service ignores it.
      {"kill -PIPE $$", ChildResult::Outcome::Signaled, -1, SIGPIPE},
  };
  struct sigaction ignore = {};
  struct sigaction old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  for (const Case& c : cases) {
    ChildResult r = runChild({"/bin/sh", "-c", c.script}, ChildOptions());
    EXPECT_EQ(r.outcome, c.outcome) << c.script << ": " << describeChildResult(r);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
  }
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(ChildProcess, ProgramsThatCannotStartAreReported) {
  ChildResult missing = runChild({"/nonexistent/norvane-tool", "arg"}, ChildOptions());
  EXPECT_EQ(missing.outcome, ChildResult::Outcome::StartFailed);
  EXPECT_EQ(missing.error, ENOENT);
  // No search path and no shell: a bare name is refused, and so is nothing at all.
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"sh", "-c", "exit 0"},
                                               std::vector<std::string>{}}) {
    ChildResult r = runChild(argv, ChildOptions());
    EXPECT_EQ(r.outcome, ChildResult::Outcome::StartFailed);
    EXPECT_EQ(r.error, EINVAL);
  }
}

// A child that goes away without reading its input: the write fails with EPIPE and the test
// process, with SIGPIPE at its default here, is not killed.
TEST(ChildProcess, ChildLeavingBeforeItsInputIsAFailureNotASignal) {
  ChildOptions options;
  options.feedInput = true;
  options.input = std::string(1 << 20, '#');
  ChildResult r = runChild({"/bin/sh", "-c", "exit 0"}, options);
  EXPECT_EQ(r.outcome, ChildResult::Outcome::WriteFailed) << describeChildResult(r);
  EXPECT_EQ(r.error, EPIPE);
  EXPECT_FALSE(r.inputTaken);
}

// Arguments reach the program as they are, with no shell to interpret them; the environment is
// exactly the one given; errors join the captured output when asked.
TEST(ChildProcess, ArgumentsEnvironmentAndErrorsAsGiven) {
  ChildOptions options = capture();
  options.explicitEnvironment = true;
  options.environment = {"NORVANE_A=1", "NORVANE_B=two words"};
  ChildResult env = runChild({"/usr/bin/env"}, options);
  EXPECT_TRUE(env.exitedWith(0)) << describeChildResult(env);
  EXPECT_EQ(env.output, "NORVANE_A=1\nNORVANE_B=two words\n");

  ChildResult args = runChild({"/bin/echo", "$(id)", "`id`;", "\"a b\""}, capture());
  EXPECT_EQ(args.output, "$(id) `id`; \"a b\"\n");

  ChildOptions merged = capture();
  ChildResult quiet = runChild({"/bin/sh", "-c", "echo out; echo err >&2"}, merged);
  EXPECT_EQ(quiet.output, "out\n");
  merged.errors = ChildOptions::Errors::Output;
  ChildResult both = runChild({"/bin/sh", "-c", "echo out; echo err >&2"}, merged);
  EXPECT_EQ(both.output, "out\nerr\n");
}

// A child that closes its output but stays: asked to end, it gets SIGTERM at once instead of
// running out the whole bound.
TEST(ChildProcess, ChildStayingAfterItsOutputIsTerminated) {
  ChildOptions options = capture();
  options.terminateAfterOutput = true;
  options.timeoutMs = 60000;
  ChildResult r = runChild({"/bin/sh", "-c", "echo done; exec /bin/sleep 30 >&-"}, options);
  EXPECT_EQ(r.outcome, ChildResult::Outcome::Signaled) << describeChildResult(r);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.output, "done\n");
}

namespace {

// Reads the pipe to its end, for at most ten seconds.
std::string readToEnd(int fd) {
  std::string text;
  char buffer[512];
  for (int waits = 0; waits < 100;) {
    struct pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, 100);
    if (ready <= 0) {
      ++waits;
      continue;
    }
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

// A child started without waiting, as norvane-ctl starts the service: the given descriptors as
// 0, 1 and 2 and no other, a process group of its own, and a signal we ignore back at its default
// (a shell keeps ignoring a signal it was started with ignored, so it would survive its own SIGINT).
TEST(StartChild, OnlyTheGivenDescriptorsOwnGroupAndDefaultSignals) {
  int plain = open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  int input[2];
  int output[2];
  ASSERT_GE(plain, 0);
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(pipe(output), 0);
  std::vector<int> held = {plain, input[0], input[1], output[0], output[1]};
  std::string probe = "read go; " + openDescriptorProbe(held) + "; echo $go >&2; kill -INT $$; echo survived";

  struct sigaction ignore = {};
  struct sigaction previous = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &ignore, &previous), 0);
  ChildStartOptions options;
  options.stdinFd = input[0];
  options.stdoutFd = output[1];
  options.stderrFd = output[1];
  options.ownProcessGroup = true;
  pid_t pid = -1;
  int err = startChild({"/bin/sh", "-c", probe}, options, pid);
  sigaction(SIGINT, &previous, nullptr);
  ASSERT_EQ(err, 0) << strerror(err);
  ASSERT_GT(pid, 0);

  // It waits for its input, so it is still there to be asked about its group.
  EXPECT_EQ(getpgid(pid), pid);
  close(input[0]);
  close(output[1]);
  ASSERT_EQ(write(input[1], "go\n", 3), 3);
  close(input[1]);
  std::string text = readToEnd(output[0]);
  close(output[0]);
  close(plain);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(text, "0\n1\n2\n9\ngo\n");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
}

TEST(StartChild, WhatCannotStartIsReported) {
  pid_t pid = 123;
  EXPECT_EQ(startChild({"/nonexistent/norvane-test-program"}, ChildStartOptions(), pid), ENOENT);
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(startChild({}, ChildStartOptions(), pid), EINVAL);
  int closed = open("/dev/null", O_RDONLY);
  ASSERT_GE(closed, 0);
  close(closed);
  ChildStartOptions options;
  options.stdoutFd = closed;
  EXPECT_EQ(startChild({"/bin/true"}, options, pid), EBADF);
  EXPECT_EQ(pid, -1);
}
