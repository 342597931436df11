// Outside programs run as children: what they inherit, what goes in and out, and how each way of
// ending is reported.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

// Descriptors the service holds, even ones without close-on-exec, never reach the child; only 0,
// 1 and 2 do. Each is probed with a redirection in the child's shell, which fails on a closed one;
// fd 9, opened by the shell itself, shows that the probe sees an open descriptor.
TEST(ChildProcess, ChildGetsOnlyTheStandardDescriptors) {
  int plain = open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  int pipeEnds[2];
  ASSERT_GE(plain, 0);
  ASSERT_EQ(pipe(pipeEnds), 0);
  std::vector<int> held = {plain, pipeEnds[0], pipeEnds[1]};
  std::string probe = "exec 9</dev/null; for n in 0 1 2 9";
  for (int fd : held) {
    ASSERT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_LT(fd, 9);
    probe += " " + toDecimal(static_cast<int32_t>(fd));
  }
  probe += "; do if { true <&$n; } 2>/dev/null || { true >&$n; } 2>/dev/null; then echo $n; fi; done";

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
