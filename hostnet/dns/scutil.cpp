/*
 * Changes and restores a macOS service's DNS by building small scutil scripts, running them in a
 * child process and parsing the printed text. replaceDns saves the host's dictionary under a
 * backup key and writes our servers; keepDns later checks whether the system overwrote them and
 * applies them again; recoverDns compares the live keys with the servers noted in the backup to
 * decide what to restore. That backup key is the state the three share. The caller carries the
 * static-DNS flag from replaceDns to keepDns and supplies the budget.
 */
#include "hostnet/dns/scutil.h"

#include "hostnet/dns/dns_reapply_budget.h"
#include "support/child_process.h"
#include "support/logger.h"
#include "support/strings.h"

namespace {

// scutil prints a few hundred bytes for the keys we read; anything near this is not scutil.
constexpr size_t kMaxOutputBytes = 1 << 20;

// scutil indents nested entries; with the indentation gone, the parser can compare keys and the
// closing brace from the first column.
std::vector<std::string> trimmedLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const std::string& line : lines) {
    out.push_back(trim(line));
  }
  return out;
}

// The entries that may go into a script line; the others are logged (once per replacement: the
// checks of a live override filter the same list again without logging).
std::vector<std::string> safeServers(const std::vector<std::string>& servers, bool logRejected = true) {
  std::vector<std::string> kept;
  for (const std::string& server : servers) {
    if (scutilIsSafeServer(server)) {
      kept.push_back(server);
    } else if (logRejected) {
      logDirect(LOG_E, "scutil: dns server entry rejected: %s", hexEncode(server).c_str());
    }
  }
  return kept;
}

bool isAsciiAlnum(char c) {
  // Plain ranges keep the answer independent of the locale, and a negative char simply falls
  // outside them.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool scutilIsSafeServiceId(const std::string& id) {
  if (id.empty()) {
    return false;
  }
  // A space would split the argument and a line break would start another scutil command, so one
  // character outside the list refuses the whole id.
  for (char c : id) {
    if (!isAsciiAlnum(c) && c != '-' && c != '_' && c != '.') {
      return false;
    }
  }
  return true;
}

bool scutilIsSafeServer(const std::string& server) {
  if (server.empty()) {
    return false;
  }
  // Stricter than an address parser in one way and looser in another: "fe80::1%en0" fails because
  // of its '%', while a plain word such as "abc" passes.
  for (char c : server) {
    if (!isAsciiAlnum(c) && c != ':' && c != '.') {
      return false;
    }
  }
  return true;
}

std::vector<std::string> Scutil::run(const std::string& script) const {
  logDirect(LOG_D, "run scutil with:\n%s", script.c_str());
  ChildOptions options;
  // "quit" ends the session; the end of input that follows it ends a tool that ignores it.
  options.feedInput = true;
  options.input = script + "\nquit\n";
  options.captureOutput = true;
  options.maxOutputBytes = kMaxOutputBytes;
  options.errors = ChildOptions::Errors::Output;
  // Zero or a negative setting means the default of 15000 ms, not an endless wait.
  options.timeoutMs = timeoutMs > 0 ? timeoutMs : kDefaultTimeoutMs;
  options.terminateAfterOutput = true;
  ChildResult result = runChild({program.empty() ? std::string(kDefaultProgram) : program}, options);
  // The exit status is not examined: a run that ended by itself or by a signal yields whatever it
  // printed, and the callers judge by the text. The other outcomes give an empty list.
  switch (result.outcome) {
    case ChildResult::Outcome::Exited:
    case ChildResult::Outcome::Signaled:
      break;
    case ChildResult::Outcome::StartFailed:
      logDirect(LOG_D, "run scutil failed: %d", result.error);
      return {};
    case ChildResult::Outcome::WriteFailed:
      logDirect(LOG_D, "run scutil write stdin failed: %d", result.error);
      return {};
    case ChildResult::Outcome::TimedOut:
      // Both timeout branches return the same empty list; the flag only decides which pipe the log
      // names.
      if (!result.inputTaken) {
        logDirect(LOG_D, "run scutil write stdin failed: %d", result.error);
        return {};
      }
      logDirect(LOG_D, "run scutil read stdout failed:%d", result.error);
      return {};
    case ChildResult::Outcome::ReadFailed:
    case ChildResult::Outcome::OutputTooBig:
      logDirect(LOG_D, "run scutil read stdout failed:%d", result.error);
      return {};
  }
  // The pair has to go first: replacing lone "\r" first would turn "a\r\nb" into "a\n\nb", with a
  // blank line that was never printed.
  std::string output = replaceAll(result.output, "\r\n", "\n");
  output = replaceAll(output, "\r", "\n");
  logDirect(LOG_D, "run scutil get:\n%s", output.c_str());
  return split(output, "\n");
}

std::vector<std::string> scutilParseArray(const std::vector<std::string>& lines, const std::string& key) {
  const std::string prefix = key + " : ";
  std::vector<std::string> trimmed = trimmedLines(lines);
  size_t i = 0;
  for (; i < trimmed.size(); ++i) {
    // The prefix includes " : ", so a longer key that merely begins with this one does not match,
    // and the brace tells an array from a plain value.
    if (startsWith(trimmed[i], prefix) && endsWith(trimmed[i], "{")) {
      break;
    }
  }
  // An absent key and an empty array both give an empty list; callers that must tell them apart
  // use hasKeyLine.
  if (i == trimmed.size()) {
    return {};
  }
  std::vector<std::string> elements;
  for (++i; i < trimmed.size(); ++i) {
    const std::string& line = trimmed[i];
    // If the output stops before the closing brace, the elements read so far are returned.
    if (line == "}") {
      break;
    }
    // Only the first colon separates index from value, so IPv6 addresses stay whole: in "0 :
    // fe80::1" the colon is at 2 and the value starts at 4.
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    size_t start = colon + 2;
    // Trimming turns an empty element into "0 :", where start is 4 and the size 3; it is kept as
    // an empty string, so later elements do not move up.
    elements.push_back(start < line.size() ? line.substr(start) : std::string());
  }
  logDirect(LOG_D, "scutilParseArray %s=%s", key.c_str(), join(elements, ",").c_str());
  return elements;
}

std::string scutilParseString(const std::vector<std::string>& lines, const std::string& key) {
  const std::string prefix = key + " : ";
  for (const std::string& raw : lines) {
    std::string line = trim(raw);
    // A key with an empty value is trimmed to "key :", which no longer matches the prefix, so it
    // reads as absent.
    if (startsWith(line, prefix) && !endsWith(line, "{")) {
      std::string value = line.substr(prefix.size());
      logDirect(LOG_D, "scutilParseString %s=%s", key.c_str(), value.c_str());
      return value;
    }
  }
  return std::string();
}

std::string Scutil::primaryService(const std::string& protocol) const {
  std::vector<std::string> lines = run("show State:/Network/Global/" + protocol);
  std::string id = scutilParseString(lines, "PrimaryService");
  // The id is checked here as well because callers use it to name keys in later scripts. It is
  // logged in hex, so odd bytes cannot upset the log.
  if (!id.empty() && !scutilIsSafeServiceId(id)) {
    logDirect(LOG_E, "scutil: primary service id rejected: %s", hexEncode(id).c_str());
    return std::string();
  }
  return id;
}

// The id must already have passed scutilIsSafeServiceId, as replaceDns sees to before calling.
// Setup holds the configured settings and State the ones in use, so servers under Setup mean DNS
// set by hand.
bool Scutil::hasStaticDns(const std::string& id) const {
  std::vector<std::string> lines = run("show Setup:/Network/Service/" + id + "/DNS");
  return !scutilParseArray(lines, "ServerAddresses").empty();
}

std::vector<std::string> Scutil::readBackup(const std::string& id) const {
  // This key is spelled out here and built from kServicePrefix and kBackupSuffix elsewhere. The
  // spellings must agree, or replaceDns would miss the stored backup and save our own servers over
  // the host's settings.
  std::vector<std::string> lines = run("show State:/Network/Service/" + id + "/DNS-TqClientBak");
  return scutilParseArray(lines, "ServerAddresses");
}

const char kScutilInstalledKey[] = "TqClientInstalled";

namespace {

// Arrays rather than pointers, because scutilParseBackupServices takes their lengths with sizeof.
const char kBackupSuffix[] = "/DNS-TqClientBak";
const char kServicePrefix[] = "State:/Network/Service/";

std::string overrideLines(const std::string& id, const std::vector<std::string>& servers, bool hasStaticDns) {
  const std::string service = "/Network/Service/" + id;
  // The star makes scutil store an array even for one server. As d.init empties the dictionary and
  // set replaces the key's whole value, the live key ends up with ServerAddresses alone.
  const std::string addresses = "d.init\nd.add ServerAddresses * " + join(servers, " ") + "\n";
  std::string lines = addresses + "set State:" + service + "/DNS\n";
  if (hasStaticDns) {
    lines += addresses + "set Setup:" + service + "/DNS\n";
  }
  return lines;
}

// Loads the dictionary from the source key, notes the servers we install in it, and stores it as
// the backup.
std::string backupLines(const std::string& id, const std::string& sourceKey, const std::vector<std::string>& servers) {
  // The get copies the source dictionary whole, so entries other than the servers are saved too.
  // Adding our record after it leaves those entries in place.
  return "d.init\nget " + sourceKey + "\nd.add " + kScutilInstalledKey + " * " + join(servers, " ") + "\nset " +
         kServicePrefix + id + kBackupSuffix + "\n";
}

// Tells a record that is present but empty from one that is missing, which scutilParseArray
// reports alike. Recovery treats the two cases differently.
bool hasKeyLine(const std::vector<std::string>& lines, const std::string& key) {
  const std::string prefix = key + " : ";
  for (const std::string& line : lines) {
    if (startsWith(trim(line), prefix)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string scutilReplaceScript(const std::string& id, const std::vector<std::string>& servers,
                                bool takeBackup, bool hasStaticDns) {
  const std::string service = "/Network/Service/" + id;
  std::string script = "open\n";
  if (takeBackup) {
    // The backup must be read before the override lines run, or it would hold our servers. A
    // hand-configured service is copied from Setup, so id "ABC" reads
    // Setup:/Network/Service/ABC/DNS, and State:/Network/Service/ABC/DNS otherwise.
    script += backupLines(id, (hasStaticDns ? "Setup:" : "State:") + service + "/DNS", servers);
  } else {
    // The host's settings in the backup stay as they are; only our record of what is installed
    // follows this replacement.
    script += backupLines(id, "State:" + service + kBackupSuffix, servers);
  }
  return script + overrideLines(id, servers, hasStaticDns);
}

std::string scutilRecoverScript(const std::string& id, bool restoreState, bool restoreSetup) {
  const std::string service = "/Network/Service/" + id;
  // Our record is taken out of the dictionary before it is stored, so it never reaches the live
  // DNS keys.
  const std::string fromBackup =
      "d.init\nget State:" + service + kBackupSuffix + "\nd.remove " + kScutilInstalledKey + "\n";
  std::string script = "open\n";
  if (restoreState) {
    script += fromBackup + "set State:" + service + "/DNS\n";
  }
  if (restoreSetup) {
    script += fromBackup + "set Setup:" + service + "/DNS\n";
  }
  // Removal comes last because each restore above loads the backup again.
  script += "remove State:" + service + kBackupSuffix + "\n";
  return script;
}

std::string scutilReapplyScript(const std::string& id, const std::vector<std::string>& servers,
                                bool refreshBackup, bool hasStaticDns) {
  std::string script = "open\n";
  if (refreshBackup) {
    // As in the replacement, the system's settings are read before the override covers them.
    // Without a refresh the backup and its record stay untouched.
    script += backupLines(id, "State:/Network/Service/" + id + "/DNS", servers);
  }
  return script + overrideLines(id, servers, hasStaticDns);
}

std::string scutilListBackupsScript() {
  // scutil's list takes a regular expression; the anchors leave out keys that merely contain this
  // text.
  return std::string("list ^") + kServicePrefix + ".*" + kBackupSuffix + "$";
}

ScutilBackup scutilParseBackup(const std::vector<std::string>& lines) {
  ScutilBackup backup;
  backup.servers = scutilParseArray(lines, "ServerAddresses");
  backup.installed = scutilParseArray(lines, kScutilInstalledKey);
  backup.hasInstalled = hasKeyLine(lines, kScutilInstalledKey);
  return backup;
}

ScutilRecoverPlan scutilPlanRecovery(const ScutilBackup& backup, const std::vector<std::string>& stateServers,
                                     bool hasStaticDns, const std::vector<std::string>& setupServers) {
  ScutilRecoverPlan plan;
  if (!backup.hasInstalled) {
    // Written before we kept a record: nothing to compare with, restore as such backups always were.
    plan.restoreState = true;
    plan.restoreSetup = hasStaticDns;
    return plan;
  }
  plan.restoreState = stateServers == backup.installed;
  plan.restoreSetup = hasStaticDns && setupServers == backup.installed;
  return plan;
}

ScutilOverride scutilClassifyOverride(const std::vector<std::string>& lines, const std::vector<std::string>& installed) {
  bool any = false;
  bool dictionary = false;
  for (const std::string& line : lines) {
    std::string t = trim(line);
    if (!t.empty()) {
      any = true;
    }
    if (startsWith(t, "<dictionary>")) {
      dictionary = true;
    }
  }
  // Tested before the dictionary flag, so a run that printed nothing is not taken for a missing
  // key. Text without a dictionary, such as "No such key", means Absent.
  if (!any) {
    return ScutilOverride::Unknown;
  }
  if (!dictionary) {
    return ScutilOverride::Absent;
  }
  // A dictionary without servers parses to an empty list and so counts as Rewritten, unless the
  // installed list is empty too.
  return scutilParseArray(lines, "ServerAddresses") == installed ? ScutilOverride::Ours : ScutilOverride::Rewritten;
}

std::vector<std::string> scutilParseBackupServices(const std::vector<std::string>& lines) {
  std::vector<std::string> ids;
  for (const std::string& raw : lines) {
    // "  subKey [0] = State:/Network/Service/<id>/DNS-TqClientBak"
    std::string line = trim(raw);
    if (!startsWith(line, "subKey [")) {
      continue;
    }
    size_t eq = line.find("] = ");
    if (eq == std::string::npos) {
      continue;
    }
    // Steps over the four characters of "] = ".
    std::string key = line.substr(eq + 4);
    if (!startsWith(key, kServicePrefix) || !endsWith(key, kBackupSuffix)) {
      continue;
    }
    // The terminating NUL is not counted, giving 23 and 16. For id "ABC" the key has 42 characters
    // and the id is the 3 from offset 23. A key whose single slash serves both parts has 38, fewer
    // than 39, and is skipped below.
    const size_t prefixLength = sizeof(kServicePrefix) - 1;
    const size_t suffixLength = sizeof(kBackupSuffix) - 1;
    if (key.size() <= prefixLength + suffixLength) {
      continue;  // prefix and suffix overlap: no identifier between them
    }
    std::string id = key.substr(prefixLength, key.size() - prefixLength - suffixLength);
    if (!scutilIsSafeServiceId(id)) {
      logDirect(LOG_E, "scutil: backup key of an unexpected service id ignored: %s", hexEncode(key).c_str());
      continue;
    }
    bool seen = false;
    for (const std::string& known : ids) {
      // Keeps the first sighting, so the ids stay in the order scutil listed them.
      seen = seen || known == id;
    }
    if (!seen) {
      ids.push_back(id);
    }
  }
  return ids;
}

bool Scutil::replaceDns(const std::string& id, const std::vector<std::string>& servers, bool* hasStaticDns) const {
  if (!scutilIsSafeServiceId(id)) {
    // An identifier that could break out of a script line is never written into one; nothing
    // was changed, so there is nothing to recover either.
    logDirect(LOG_E, "scutilReplaceDns bad service id: %s", hexEncode(id).c_str());
    return false;
  }
  // Both lookups must precede the script, which changes the keys they read.
  std::vector<std::string> backup = readBackup(id);
  bool hasStatic = this->hasStaticDns(id);
  // An existing backup is from an earlier replacement, and the live key may hold our servers by
  // now; copying it again would lose the host's settings.
  bool takeBackup = backup.empty();
  if (takeBackup) {
    logDirect(LOG_I, "scutilReplaceDns no backup, do backup");
    logDirect(LOG_I, hasStatic ? "scutilReplaceDns backup with Setup" : "scutilReplaceDns backup with State");
  } else {
    logDirect(LOG_I, "scutilReplaceDns backup exists, skip backup");
  }
  if (hasStatic) {
    logDirect(LOG_I, "scutilReplaceDns hasStaticDns, update configuration in 'Setup'");
  }
  run(scutilReplaceScript(id, safeServers(servers), takeBackup, hasStatic));
  flushDnsCache();
  if (hasStaticDns != nullptr) {
    *hasStaticDns = hasStatic;
  }
  // Says that the id was accepted and the script attempted; scutil's output is not consulted.
  return true;
}

void Scutil::recoverDns(const std::string& id) const {
  if (!scutilIsSafeServiceId(id)) {
    logDirect(LOG_E, "scutilRecoverDns bad service id: %s", hexEncode(id).c_str());
    return;
  }
  const std::string service = "/Network/Service/" + id;
  ScutilBackup backup = scutilParseBackup(run("show State:" + service + kBackupSuffix));
  std::vector<std::string> setupServers =
      scutilParseArray(run("show Setup:" + service + "/DNS"), "ServerAddresses");
  // Derived from the list the plan compares below, so the flag and the servers come from one
  // reading and no extra run is needed.
  bool hasStatic = !setupServers.empty();
  logDirect(LOG_I, "scutilRecoverDns hasStaticDns = %d", hasStatic ? 1 : 0);
  // A successful recovery removes the backup, so a second call for the same service stops here and
  // changes nothing.
  if (backup.servers.empty()) {
    logDirect(LOG_I, "scutilRecoverDns no backup, skip recovery");
    return;
  }
  std::vector<std::string> stateServers =
      scutilParseArray(run("show State:" + service + "/DNS"), "ServerAddresses");
  ScutilRecoverPlan plan = scutilPlanRecovery(backup, stateServers, hasStatic, setupServers);
  if (!plan.restoreState && !plan.restoreSetup) {
    // The system has written this service's DNS since our change (a network change, a renewed
    // lease): its settings are newer than the backup, which would put an earlier network's
    // servers over them.
    logDirect(LOG_I, "scutilRecoverDns DNS of service %s rewritten since our change (servers: %s), backup dropped",
              id.c_str(), join(stateServers, " ").c_str());
    // With both flags false the script only opens the store and removes the backup. The live keys
    // do not change, so the caches are not flushed.
    run(scutilRecoverScript(id, false, false));
    return;
  }
  logDirect(LOG_I, "scutilRecoverDns found backup, do recovery");
  if (!plan.restoreState) {
    logDirect(LOG_I, "scutilRecoverDns State DNS of service %s rewritten since our change, kept", id.c_str());
  }
  run(scutilRecoverScript(id, plan.restoreState, plan.restoreSetup));
  // Flushed after the restore, so that names are looked up again through the host's servers.
  flushDnsCache();
}

std::vector<std::string> Scutil::backupServices() const { return scutilParseBackupServices(run(scutilListBackupsScript())); }

void Scutil::keepDns(const std::string& id, const std::vector<std::string>& servers, bool hasStaticDns,
                     DnsReapplyBudget& budget, int64_t nowMs) const {
  if (!scutilIsSafeServiceId(id)) {
    return;
  }
  // Filtered as replaceDns did, because the comparison needs what was really written; a refused
  // entry left in the list would make every check see a rewrite.
  const std::vector<std::string> installed = safeServers(servers, false);
  std::vector<std::string> lines = run("show State:/Network/Service/" + id + "/DNS");
  if (scutilClassifyOverride(lines, installed) != ScutilOverride::Rewritten) {
    // Still ours; or scutil failed or the service is down, where there is nothing to put back.
    return;
  }
  // Asked only once a rewrite is seen, so quiet checks use up none of the budget.
  switch (budget.take(nowMs)) {
    case DnsReapplyBudget::Verdict::PausedWarn:
      logDirect(LOG_W, "scutil: DNS of service %s keeps being rewritten; override paused (at most %d times a minute)",
                id.c_str(), DnsReapplyBudget::kMaxReapplies);
      return;
    case DnsReapplyBudget::Verdict::Paused:
      return;
    case DnsReapplyBudget::Verdict::Reapply:
      break;
  }
  std::vector<std::string> current = scutilParseArray(lines, "ServerAddresses");
  // The system's new settings are the current network's: they become the backup, so the end of
  // the session puts these back and not an earlier network's. A hand-configured service keeps
  // its backup from Setup, which the system does not rewrite; settings without servers would
  // read as no backup at all.
  bool refresh = !hasStaticDns && !current.empty();
  logDirect(LOG_I, "scutil: DNS of service %s rewritten by the system (servers: %s), override applied again%s",
            id.c_str(), join(current, " ").c_str(), refresh ? ", backup refreshed" : "");
  run(scutilReapplyScript(id, installed, refresh, hasStaticDns));
  flushDnsCache();
}

void Scutil::flushDnsCache() const {
  // Full paths keep PATH out of the choice of program, and each command is an argument vector, so
  // no quoting is needed. The HUP signal makes mDNSResponder drop its cache.
  static const std::vector<std::string> kCommands[] = {
      {"/usr/bin/dscacheutil", "-flushcache"},
      {"/usr/sbin/discoveryutil", "udnsflushcaches"},
      {"/usr/sbin/discoveryutil", "mdnsflushcache"},
      {"/usr/bin/killall", "-HUP", "mDNSResponder"},
  };
  for (const std::vector<std::string>& command : kCommands) {
    // The results are not relied on: a tool missing on this system version changes nothing.
    int rc = flushRunner ? flushRunner(command) : runCommand(command);
    (void)rc;
  }
}
