// Running an outside program as a child process: an absolute path and an argument vector (no
// shell), only descriptors 0, 1 and 2 passed on, optional input on its standard input, optional
// capture of its standard output, and a time bound after which it is killed and reaped. Or
// starting one that the caller then watches and reaps itself (startChild).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

struct ChildOptions {
  // Bytes written to the child's standard input, which is then closed. Without input the child
  // reads /dev/null.
  std::string input;
  bool feedInput = false;
  // Capture standard output (up to maxOutputBytes); otherwise it goes to /dev/null.
  bool captureOutput = false;
  size_t maxOutputBytes = 1 << 20;
  enum class Errors {
    Null,     // /dev/null
    Inherit,  // the service's own standard error
    Output,   // the same pipe as the captured standard output
  };
  Errors errors = Errors::Null;
  // The environment as NAME=value entries; the service's own when not given.
  std::vector<std::string> environment;
  bool explicitEnvironment = false;
  // Longest time from start to exit (and end of output); the child is then killed with SIGKILL.
  int timeoutMs = 10000;
  // With captured output: once the output has ended, a child still running gets SIGTERM (and
  // SIGKILL after a short grace) instead of the rest of the time bound.
  bool terminateAfterOutput = false;
};

struct ChildResult {
  enum class Outcome {
    Exited,        // exitStatus holds the exit status
    Signaled,      // signal holds the signal that ended it
    StartFailed,   // error: the program could not be started (ENOENT for a missing one)
    WriteFailed,   // error: its standard input could not take the input (EPIPE: it went away)
    ReadFailed,    // error: its output could not be read
    OutputTooBig,  // it wrote more than maxOutputBytes; killed
    TimedOut,      // it did not finish in time; killed
  };
  Outcome outcome = Outcome::StartFailed;
  int exitStatus = -1;
  int signal = 0;
  int error = 0;       // errno for the failures above (ETIMEDOUT, EFBIG for the last two)
  std::string output;  // captured standard output (so far, for the failures)
  bool inputTaken = false;  // the whole input was written (true when there was none)

  bool exitedWith(int status) const { return outcome == Outcome::Exited && exitStatus == status; }
};

// Runs argv[0] (an absolute path) with the arguments and waits for it within the time bound.
// Every way it ends is reported in the result; the child is always reaped.
ChildResult runChild(const std::vector<std::string>& argv, const ChildOptions& options);

// The outcome as a short text for log lines ("exit 0", "signal 9", "timed out", ...).
std::string describeChildResult(const ChildResult& result);

// A command whose output is not examined: no input, its output discarded, its errors to ours,
// within the time bound. Returns the exit status, or -1 when it did not exit (logged).
int runCommand(const std::vector<std::string>& argv, int timeoutMs = 10000);

// A child started without waiting: its standard descriptors are copies of the caller's (-1:
// /dev/null); nothing else is passed on.
struct ChildStartOptions {
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // The child leads a process group of its own, so that the terminal's Ctrl-C and hang-up reach
  // only the caller.
  bool ownProcessGroup = false;
};

// Starts argv[0] (a path, not looked up in PATH) with the arguments, our environment and the
// signals we handle or ignore back at their defaults, and returns at once: 0 with its pid, or the
// error number. The caller reaps it.
int startChild(const std::vector<std::string>& argv, const ChildStartOptions& options, pid_t& pid);
