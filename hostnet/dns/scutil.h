// The system configuration store driven through the scutil command-line tool: the runner (a
// child process fed through pipes), the parsers for its output, the DNS lookups, and the
// replace/recover procedures that keep a backup of the host's own settings under a key of ours.
#pragma once

#include <string>
#include <vector>

// A child process with pipes. Destroying it terminates and reaps the child and closes the pipes.
struct ChildProcess {
  int pid = -1;
  int stdinFd = -1;   // parent's write end of the child's standard input
  int stdoutFd = -1;  // parent's read end of the child's standard output and standard error

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
};

// Runs scutil with the script (followed by "\nquit\n") and returns its output split into lines;
// an empty list when scutil cannot be run, written, read, or does not finish in time.
std::vector<std::string> scutilRun(const std::string& script);

// Elements of the array under the key ("key : <array> {" ... "}"); empty when absent.
std::vector<std::string> scutilParseArray(const std::vector<std::string>& lines, const std::string& key);
// Value of the first "key : value" line whose value is not an array or dictionary; empty when absent.
std::string scutilParseString(const std::vector<std::string>& lines, const std::string& key);

std::string scutilPrimaryService(const std::string& protocol);
bool scutilHasStaticDns(const std::string& id);
std::vector<std::string> scutilReadBackup(const std::string& id);
bool scutilReplaceDns(const std::string& id, const std::vector<std::string>& servers);
void scutilRecoverDns(const std::string& id);
void flushDnsCache();

// The scripts run by scutilReplaceDns and scutilRecoverDns (without the runner's "\nquit\n").
std::string scutilReplaceScript(const std::string& id, const std::vector<std::string>& servers,
                                bool takeBackup, bool hasStaticDns);
std::string scutilRecoverScript(const std::string& id, bool hasStaticDns);

// A service identifier as scutil prints it (letters, digits, '-', '_', '.'), safe inside a script line.
bool scutilIsSafeServiceId(const std::string& id);
// A DNS server entry made only of letters, digits, ':' and '.', safe inside a script line.
bool scutilIsSafeServer(const std::string& server);

// Test seams: the scutil executable, the longest time a run may take, and the runner of the
// cache flush commands (default: the shell through system()).
using ShellCommandRunner = int (*)(const char* command);
void scutilSetProgramForTest(const std::string& path);  // empty restores "/usr/sbin/scutil"
void scutilSetTimeoutForTest(int milliseconds);         // 0 restores the default
void scutilSetFlushRunnerForTest(ShellCommandRunner runner);  // nullptr restores system()
