// The system configuration store driven through the scutil command-line tool: the runner (a
// child process fed its script on standard input) with the DNS lookups and the replace/recover
// procedures that keep a backup of the host's own settings under a key of ours, and the parsers
// and script builders they use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class DnsReapplyBudget;

// How this process runs scutil: the executable, the longest time one run may take, and the runner
// of the cache flush commands. Plain settings, set before use; the DNS configuration holds the
// process's own (the defaults), and tests give a stand-in program and a recording runner.
using CommandRunner = int (*)(const std::vector<std::string>& argv);
class Scutil {
 public:
  static constexpr const char* kDefaultProgram = "/usr/sbin/scutil";
  static constexpr int kDefaultTimeoutMs = 15000;

  std::string program = kDefaultProgram;
  int timeoutMs = kDefaultTimeoutMs;
  // Runs each cache flush command, an argument vector; nullptr: runCommand (no shell).
  CommandRunner flushRunner = nullptr;

  // Runs scutil with the script (followed by "\nquit\n") and returns its output split into lines;
  // an empty list when scutil cannot be run, written, read, or does not finish in time.
  std::vector<std::string> run(const std::string& script) const;

  std::string primaryService(const std::string& protocol) const;
  bool hasStaticDns(const std::string& id) const;
  std::vector<std::string> readBackup(const std::string& id) const;
  // hasStaticDns, when given, receives whether the service's DNS is configured by hand.
  bool replaceDns(const std::string& id, const std::vector<std::string>& servers, bool* hasStaticDns = nullptr) const;
  // Puts the backup back into the keys that still hold the servers we installed; a key the system
  // (or the user) has written since keeps its newer value. Removes the backup in both cases.
  void recoverDns(const std::string& id) const;
  // Every service that has a backup of ours, whether or not it is primary now.
  std::vector<std::string> backupServices() const;
  // One check of a live override: when the system has rewritten the service's DNS, the override is
  // applied again (within the budget) and the caches flushed. One scutil run when nothing changed.
  void keepDns(const std::string& id, const std::vector<std::string>& servers, bool hasStaticDns,
               DnsReapplyBudget& budget, int64_t nowMs) const;
  void flushDnsCache() const;
};

// Elements of the array under the key ("key : <array> {" ... "}"); empty when absent.
std::vector<std::string> scutilParseArray(const std::vector<std::string>& lines, const std::string& key);
// Value of the first "key : value" line whose value is not an array or dictionary; empty when absent.
std::string scutilParseString(const std::vector<std::string>& lines, const std::string& key);

// Our backup key: the host's DNS dictionary as it was, plus kScutilInstalledKey, the servers we
// installed, so that a later look can tell our settings from ones the system wrote since.
extern const char kScutilInstalledKey[];
struct ScutilBackup {
  std::vector<std::string> servers;    // ServerAddresses of the host's settings
  std::vector<std::string> installed;  // what we installed
  bool hasInstalled = false;           // false for a backup written before the record existed
};
ScutilBackup scutilParseBackup(const std::vector<std::string>& lines);

// Which keys recovery writes back: only those that still hold what we installed.
struct ScutilRecoverPlan {
  bool restoreState = false;
  bool restoreSetup = false;
};
ScutilRecoverPlan scutilPlanRecovery(const ScutilBackup& backup, const std::vector<std::string>& stateServers,
                                     bool hasStaticDns, const std::vector<std::string>& setupServers);

// What "show State:/Network/Service/<id>/DNS" says about our override.
enum class ScutilOverride {
  Unknown,    // no output: scutil could not be run
  Absent,     // no such key (the service is not active)
  Ours,       // its ServerAddresses are the ones we installed
  Rewritten,  // something else wrote it
};
ScutilOverride scutilClassifyOverride(const std::vector<std::string>& lines, const std::vector<std::string>& installed);

// The service identifiers in the output of scutilListBackupsScript, each checked with
// scutilIsSafeServiceId; duplicates dropped.
std::vector<std::string> scutilParseBackupServices(const std::vector<std::string>& lines);

// The scripts (without the runner's "\nquit\n"). The replacement records the installed servers in
// the backup, taking the backup first when there is none. Recovery restores the chosen keys from
// the backup (without our record) and removes the backup; with neither key chosen it only drops it.
// Re-applying writes the override again, after replacing the backup with the settings the system
// has just written (refreshBackup), which are the current network's.
std::string scutilReplaceScript(const std::string& id, const std::vector<std::string>& servers,
                                bool takeBackup, bool hasStaticDns);
std::string scutilRecoverScript(const std::string& id, bool restoreState, bool restoreSetup);
std::string scutilReapplyScript(const std::string& id, const std::vector<std::string>& servers,
                                bool refreshBackup, bool hasStaticDns);
std::string scutilListBackupsScript();

// A service identifier as scutil prints it (letters, digits, '-', '_', '.'), safe inside a script line.
bool scutilIsSafeServiceId(const std::string& id);
// A DNS server entry made only of letters, digits, ':' and '.', safe inside a script line.
bool scutilIsSafeServer(const std::string& server);
