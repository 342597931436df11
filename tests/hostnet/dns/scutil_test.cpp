// The scutil runner, parsers and DNS procedures, run against tests/hostnet/dns/fake_scutil.py: a small
// stand-in keeping the configuration store in a JSON file and answering in scutil's format.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hostnet/dns/dns_reapply_budget.h"
#include "hostnet/dns/scutil.h"
#include "support/strings.h"

namespace {

using Lines = std::vector<std::string>;

std::vector<std::string> flushed;
int recordFlush(const std::vector<std::string>& argv) {
  flushed.push_back(join(argv, " "));
  return 0;
}

const Lines kFlushCommands = {
    "/usr/bin/dscacheutil -flushcache",
    "/usr/sbin/discoveryutil udnsflushcaches",
    "/usr/sbin/discoveryutil mdnsflushcache",
    "/usr/bin/killall -HUP mDNSResponder",
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const char kFakeScutil[] = NORVANE_SOURCE_DIR "/tests/hostnet/dns/fake_scutil.py";

class ScutilFake : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/norvane-scutil-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    store = dir + "/store.json";
    log = dir + "/input.log";
    setenv("FAKE_SCUTIL_STORE", store.c_str(), 1);
    setenv("FAKE_SCUTIL_LOG", log.c_str(), 1);
    unsetenv("FAKE_SCUTIL_CRLF");
    unsetenv("FAKE_SCUTIL_MODE");
    scutil.program = kFakeScutil;
    scutil.flushRunner = recordFlush;
    flushed.clear();
  }
  void TearDown() override {
    std::string cmd = "rm -rf " + shellQuote(dir);
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  Scutil scutil;

  void seed(const std::string& json) { std::ofstream(store) << json; }

  // A key's ServerAddresses as the store holds them, read back through scutil.
  Lines servers(const std::string& key) { return scutilParseArray(scutil.run("show " + key), "ServerAddresses"); }
  bool present(const std::string& key) {
    for (const std::string& line : scutil.run("show " + key)) {
      if (trim(line) == "No such key") {
        return false;
      }
    }
    return true;
  }
  // Input lines the fake received since the last call.
  Lines takeInput() {
    std::string text = readFile(log);
    unlink(log.c_str());
    Lines lines = split(text, "\n");
    lines.pop_back();
    return lines;
  }

  std::string dir, store, log;
};

const char kState[] = "State:/Network/Service/SVC-1/DNS";
const char kSetup[] = "Setup:/Network/Service/SVC-1/DNS";
const char kBackup[] = "State:/Network/Service/SVC-1/DNS-TqClientBak";

}  // namespace

TEST(ScutilParse, ArrayAndStringCases) {
  const Lines show = {
      "<dictionary> {",
      "  DomainName : corp.example",
      "  SearchDomains : <array> {",
      "    0 : corp.example",
      "  }",
      "  ServerAddresses : <array> {",
      "    0 : 8.8.8.8",
      "    junk without colon",
      "    1 : 2001:db8::1",
      "    2 :",
      "  }",
      "  ServerAddressesExtra : x",
      "}",
  };
  EXPECT_EQ(scutilParseArray(show, "ServerAddresses"), (Lines{"8.8.8.8", "2001:db8::1", ""}));
  EXPECT_EQ(scutilParseArray(show, "SearchDomains"), (Lines{"corp.example"}));
  EXPECT_TRUE(scutilParseArray(show, "Missing").empty());
  // A string key never opens an array.
  EXPECT_TRUE(scutilParseArray(show, "DomainName").empty());

  EXPECT_EQ(scutilParseString(show, "DomainName"), "corp.example");
  // "key : <array> {" is not a string value; nor is a longer key sharing the prefix.
  EXPECT_EQ(scutilParseString(show, "ServerAddresses"), "");
  EXPECT_EQ(scutilParseString(show, "ServerAddressesExtra"), "x");
  EXPECT_EQ(scutilParseString({"PrimaryService : <dictionary> {", "  PrimaryService : ID-2"}, "PrimaryService"),
            "ID-2");

  // An array that never closes yields what it has; stray carriage returns are trimmed.
  EXPECT_EQ(scutilParseArray({"ServerAddresses : <array> {\r", "0 : 1.1.1.1\r"}, "ServerAddresses"),
            (Lines{"1.1.1.1"}));
  EXPECT_TRUE(scutilParseArray({}, "ServerAddresses").empty());
}

TEST(ScutilScript, ReplaceRecoverReapplyAndListScripts) {
  // The documented example (no static DNS, no backup, servers 127.0.0.1), with the installed
  // servers noted in the backup before it is stored.
  EXPECT_EQ(scutilReplaceScript("SVC-1", {"127.0.0.1"}, true, false),
            "open\nd.init\nget State:/Network/Service/SVC-1/DNS\nd.add TqClientInstalled * 127.0.0.1\n"
            "set State:/Network/Service/SVC-1/DNS-TqClientBak\n"
            "d.init\nd.add ServerAddresses * 127.0.0.1\nset State:/Network/Service/SVC-1/DNS\n");
  // A backup exists: the host's settings in it stay, only the note follows the new servers.
  EXPECT_EQ(scutilReplaceScript("SVC-1", {"10.0.0.1", "10.0.0.2"}, false, true),
            "open\nd.init\nget State:/Network/Service/SVC-1/DNS-TqClientBak\n"
            "d.add TqClientInstalled * 10.0.0.1 10.0.0.2\nset State:/Network/Service/SVC-1/DNS-TqClientBak\n"
            "d.init\nd.add ServerAddresses * 10.0.0.1 10.0.0.2\nset State:/Network/Service/SVC-1/DNS\n"
            "d.init\nd.add ServerAddresses * 10.0.0.1 10.0.0.2\nset Setup:/Network/Service/SVC-1/DNS\n");
  EXPECT_EQ(scutilReplaceScript("SVC-1", {"1.1.1.1"}, true, true),
            "open\nd.init\nget Setup:/Network/Service/SVC-1/DNS\nd.add TqClientInstalled * 1.1.1.1\n"
            "set State:/Network/Service/SVC-1/DNS-TqClientBak\n"
            "d.init\nd.add ServerAddresses * 1.1.1.1\nset State:/Network/Service/SVC-1/DNS\n"
            "d.init\nd.add ServerAddresses * 1.1.1.1\nset Setup:/Network/Service/SVC-1/DNS\n");

  const std::string restore = "d.init\nget State:/Network/Service/SVC-1/DNS-TqClientBak\nd.remove TqClientInstalled\n";
  const std::string drop = "remove State:/Network/Service/SVC-1/DNS-TqClientBak\n";
  EXPECT_EQ(scutilRecoverScript("SVC-1", true, false), "open\n" + restore + "set State:/Network/Service/SVC-1/DNS\n" + drop);
  EXPECT_EQ(scutilRecoverScript("SVC-1", true, true), "open\n" + restore + "set State:/Network/Service/SVC-1/DNS\n" +
                                                          restore + "set Setup:/Network/Service/SVC-1/DNS\n" + drop);
  EXPECT_EQ(scutilRecoverScript("SVC-1", false, true), "open\n" + restore + "set Setup:/Network/Service/SVC-1/DNS\n" + drop);
  EXPECT_EQ(scutilRecoverScript("SVC-1", false, false), "open\n" + drop);

  EXPECT_EQ(scutilReapplyScript("SVC-1", {"127.0.0.1"}, true, false),
            "open\nd.init\nget State:/Network/Service/SVC-1/DNS\nd.add TqClientInstalled * 127.0.0.1\n"
            "set State:/Network/Service/SVC-1/DNS-TqClientBak\n"
            "d.init\nd.add ServerAddresses * 127.0.0.1\nset State:/Network/Service/SVC-1/DNS\n");
  EXPECT_EQ(scutilReapplyScript("SVC-1", {"127.0.0.1"}, false, true),
            "open\nd.init\nd.add ServerAddresses * 127.0.0.1\nset State:/Network/Service/SVC-1/DNS\n"
            "d.init\nd.add ServerAddresses * 127.0.0.1\nset Setup:/Network/Service/SVC-1/DNS\n");
  EXPECT_EQ(scutilListBackupsScript(), "list ^State:/Network/Service/.*/DNS-TqClientBak$");
}

TEST(ScutilParse, BackupRecordAndOverrideState) {
  const Lines backup = {"<dictionary> {", "  ServerAddresses : <array> {", "    0 : 192.168.1.1", "  }",
                        "  TqClientInstalled : <array> {", "    0 : 127.0.0.1", "  }", "}"};
  ScutilBackup parsed = scutilParseBackup(backup);
  EXPECT_EQ(parsed.servers, Lines{"192.168.1.1"});
  EXPECT_EQ(parsed.installed, Lines{"127.0.0.1"});
  EXPECT_TRUE(parsed.hasInstalled);
  // A backup from before the note, and one whose note is an empty list (no servers installed).
  EXPECT_FALSE(scutilParseBackup({"<dictionary> {", "  ServerAddresses : <array> {", "    0 : 1.1.1.1", "  }", "}"})
                   .hasInstalled);
  ScutilBackup emptyNote = scutilParseBackup({"<dictionary> {", "  TqClientInstalled : <array> {", "  }", "}"});
  EXPECT_TRUE(emptyNote.hasInstalled);
  EXPECT_TRUE(emptyNote.installed.empty());

  const Lines ours = {"<dictionary> {", "  ServerAddresses : <array> {", "    0 : 127.0.0.1", "  }", "}", ""};
  const Lines renewed = {"<dictionary> {", "  ServerAddresses : <array> {", "    0 : 10.1.1.1", "  }", "}", ""};
  const Lines noServers = {"<dictionary> {", "  DomainName : lan", "}", ""};
  EXPECT_EQ(scutilClassifyOverride(ours, {"127.0.0.1"}), ScutilOverride::Ours);
  EXPECT_EQ(scutilClassifyOverride(renewed, {"127.0.0.1"}), ScutilOverride::Rewritten);
  EXPECT_EQ(scutilClassifyOverride(noServers, {"127.0.0.1"}), ScutilOverride::Rewritten);
  // Order matters: the system reordering our list is still a rewrite to undo.
  EXPECT_EQ(scutilClassifyOverride(ours, {"127.0.0.1", "10.0.0.1"}), ScutilOverride::Rewritten);
  EXPECT_EQ(scutilClassifyOverride({"  No such key", ""}, {"127.0.0.1"}), ScutilOverride::Absent);
  EXPECT_EQ(scutilClassifyOverride({}, {"127.0.0.1"}), ScutilOverride::Unknown);
  EXPECT_EQ(scutilClassifyOverride({""}, {"127.0.0.1"}), ScutilOverride::Unknown);
}

TEST(ScutilParse, RecoveryRestoresOnlyKeysStillHoldingWhatWeInstalled) {
  ScutilBackup noted;
  noted.servers = {"192.168.1.1"};
  noted.installed = {"127.0.0.1"};
  noted.hasInstalled = true;
  ScutilBackup old = noted;  // written before the note existed
  old.installed.clear();
  old.hasInstalled = false;
  const Lines ours = {"127.0.0.1"};
  const Lines other = {"10.1.1.1"};
  struct Case {
    const char* name;
    const ScutilBackup& backup;
    Lines state;
    bool hasStatic;
    Lines setup;
    bool restoreState;
    bool restoreSetup;
  } cases[] = {
      {"still ours", noted, ours, false, {}, true, false},
      {"rewritten by the system", noted, other, false, {}, false, false},
      {"key gone (service down)", noted, {}, false, {}, false, false},
      {"static, both ours", noted, ours, true, ours, true, true},
      {"static, State rewritten", noted, other, true, ours, false, true},
      {"static, Setup changed by the user", noted, ours, true, other, true, false},
      {"backup without a note", old, other, true, other, true, true},
  };
  for (const Case& c : cases) {
    ScutilRecoverPlan plan = scutilPlanRecovery(c.backup, c.state, c.hasStatic, c.setup);
    EXPECT_EQ(plan.restoreState, c.restoreState) << c.name;
    EXPECT_EQ(plan.restoreSetup, c.restoreSetup) << c.name;
  }
}

TEST(ScutilParse, BackupServicesFromTheKeyList) {
  const Lines list = {
      "  subKey [0] = State:/Network/Service/8F66A1A2-1C3D-4E5F-9A0B-123456789ABC/DNS-TqClientBak",
      "  subKey [1] = State:/Network/Service/WIFI-2/DNS-TqClientBak\r",
      "  subKey [2] = State:/Network/Service/WIFI-2/DNS-TqClientBak",   // listed twice: once
      "  subKey [3] = State:/Network/Service/A/B/DNS-TqClientBak",      // not one identifier
      "  subKey [4] = State:/Network/Service/X;Y/DNS-TqClientBak",      // could break a script
      "  subKey [5] = State:/Network/Service/DNS-TqClientBak",          // prefix and suffix overlap
      "  subKey [6] = State:/Network/Service//DNS-TqClientBak",         // empty identifier
      "  subKey [7] = State:/Network/Service/ETH-1/DNS",                // not a backup key
      "  subKey [8] State:/Network/Service/ETH-2/DNS-TqClientBak",      // malformed line
      "  no keys.",
  };
  EXPECT_EQ(scutilParseBackupServices(list), (Lines{"8F66A1A2-1C3D-4E5F-9A0B-123456789ABC", "WIFI-2"}));
  EXPECT_TRUE(scutilParseBackupServices({"  no keys.", ""}).empty());
}

TEST(ScutilScript, UnsafeIdentifiersAndServers) {
  EXPECT_TRUE(scutilIsSafeServiceId("8F66A1A2-1C3D-4E5F-9A0B-123456789ABC"));
  EXPECT_TRUE(scutilIsSafeServer("2001:db8::53"));
  for (const char* bad : {"", "A B", "A\nremove Setup:/x", "A/../B", "A\r"}) {
    EXPECT_FALSE(scutilIsSafeServiceId(bad)) << hexEncode(std::string(bad));
  }
  for (const char* bad : {"", "1.1.1.1 2.2.2.2", "1.1.1.1\nremove State:/x", "a;b"}) {
    EXPECT_FALSE(scutilIsSafeServer(bad)) << hexEncode(std::string(bad));
  }
}

TEST_F(ScutilFake, RunnerReturnsLinesAndHandlesCrLf) {
  seed(R"({"State:/Network/Global/IPv4": {"PrimaryService": "SVC-1", "Router": "192.168.1.1"},
           "State:/Network/Global/IPv6": {"PrimaryService": "SVC-6"}})");
  Lines lines = scutil.run("show State:/Network/Global/IPv4");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "<dictionary> {");
  EXPECT_EQ(lines.back(), "");  // the trailing newline leaves a last, empty line
  EXPECT_EQ(takeInput(), (Lines{"show State:/Network/Global/IPv4", "quit"}));

  setenv("FAKE_SCUTIL_CRLF", "1", 1);
  Lines crlf = scutil.run("show State:/Network/Global/IPv4");
  EXPECT_EQ(crlf, lines);
  EXPECT_EQ(scutil.primaryService("IPv4"), "SVC-1");
  EXPECT_EQ(scutil.primaryService("IPv6"), "SVC-6");
}

TEST_F(ScutilFake, LookupsWithoutKeysAreEmpty) {
  seed("{}");
  EXPECT_EQ(scutil.primaryService("IPv4"), "");
  EXPECT_FALSE(scutil.hasStaticDns("SVC-1"));
  EXPECT_TRUE(scutil.readBackup("SVC-1").empty());
}

TEST_F(ScutilFake, PrimaryServiceThatCouldBreakAScriptIsRefused) {
  seed(R"({"State:/Network/Global/IPv4": {"PrimaryService": "SVC-1;x"}})");
  EXPECT_EQ(scutil.primaryService("IPv4"), "");
  EXPECT_FALSE(scutil.replaceDns("SVC 1\nremove State:/x", {"127.0.0.1"}));
  EXPECT_TRUE(flushed.empty());
}

TEST_F(ScutilFake, RunnerFailuresGiveNoLines) {
  scutil.program = dir + "/missing-scutil";
  EXPECT_TRUE(scutil.run("show State:/Network/Global/IPv4").empty());

  scutil.program = kFakeScutil;
  // The tool goes away before reading a script larger than the pipe: the write fails with EPIPE
  // and the service is not killed by SIGPIPE.
  setenv("FAKE_SCUTIL_MODE", "exit", 1);
  EXPECT_TRUE(scutil.run(std::string(1 << 20, '#')).empty());

  // A tool that never answers, or never stops talking, is cut off.
  scutil.timeoutMs = 300;
  setenv("FAKE_SCUTIL_MODE", "hang", 1);
  EXPECT_TRUE(scutil.run("show State:/Network/Global/IPv4").empty());
  setenv("FAKE_SCUTIL_MODE", "flood", 1);
  EXPECT_TRUE(scutil.run("show State:/Network/Global/IPv4").empty());
}

TEST_F(ScutilFake, ReplaceBacksUpOnceAndRecoverRestores) {
  seed(R"({"State:/Network/Service/SVC-1/DNS": {"ServerAddresses": ["192.168.1.1", "192.168.1.2"],
                                               "SearchDomains": ["home"]}})");
  EXPECT_TRUE(scutil.replaceDns("SVC-1", {"127.0.0.1"}));
  Lines input = takeInput();
  // Two lookups (backup, static setup), then the script, the runner's empty line and quit.
  ASSERT_EQ(input.size(), 4u + 10u);
  EXPECT_EQ(Lines(input.begin() + 4, input.end()),
            (Lines{"open", "d.init", "get State:/Network/Service/SVC-1/DNS", "d.add TqClientInstalled * 127.0.0.1",
                   "set State:/Network/Service/SVC-1/DNS-TqClientBak", "d.init", "d.add ServerAddresses * 127.0.0.1",
                   "set State:/Network/Service/SVC-1/DNS", "", "quit"}));
  EXPECT_EQ(servers(kState), (Lines{"127.0.0.1"}));
  EXPECT_EQ(servers(kBackup), (Lines{"192.168.1.1", "192.168.1.2"}));
  EXPECT_FALSE(present(kSetup));
  EXPECT_EQ(flushed, kFlushCommands);

  // A second replacement keeps the first backup and only rewrites the State key.
  flushed.clear();
  EXPECT_TRUE(scutil.replaceDns("SVC-1", {"10.8.0.1", "10.8.0.2"}));
  EXPECT_EQ(servers(kState), (Lines{"10.8.0.1", "10.8.0.2"}));
  EXPECT_EQ(servers(kBackup), (Lines{"192.168.1.1", "192.168.1.2"}));
  EXPECT_FALSE(present(kSetup));
  EXPECT_EQ(flushed, kFlushCommands);

  flushed.clear();
  scutil.recoverDns("SVC-1");
  EXPECT_EQ(servers(kState), (Lines{"192.168.1.1", "192.168.1.2"}));
  EXPECT_EQ(scutilParseArray(scutil.run(std::string("show ") + kState), "SearchDomains"), (Lines{"home"}));
  EXPECT_FALSE(scutilParseBackup(scutil.run(std::string("show ") + kState)).hasInstalled);
  EXPECT_FALSE(present(kBackup));
  EXPECT_FALSE(present(kSetup));
  EXPECT_EQ(flushed, kFlushCommands);

  // Nothing left to recover: nothing runs, nothing is flushed.
  flushed.clear();
  takeInput();
  scutil.recoverDns("SVC-1");
  EXPECT_TRUE(flushed.empty());
  for (const std::string& line : takeInput()) {
    EXPECT_TRUE(startsWith(line, "show ") || line == "quit") << line;
  }
}

TEST_F(ScutilFake, StaticDnsIsBackedUpFromSetupAndRestoredToBoth) {
  seed(R"({"Setup:/Network/Service/SVC-1/DNS": {"ServerAddresses": ["9.9.9.9"]},
           "State:/Network/Service/SVC-1/DNS": {"ServerAddresses": ["192.168.1.1"]}})");
  EXPECT_TRUE(scutil.replaceDns("SVC-1", {"127.0.0.1"}));
  EXPECT_EQ(servers(kBackup), (Lines{"9.9.9.9"}));
  EXPECT_EQ(servers(kState), (Lines{"127.0.0.1"}));
  EXPECT_EQ(servers(kSetup), (Lines{"127.0.0.1"}));

  EXPECT_TRUE(scutil.replaceDns("SVC-1", {"10.8.0.1"}));
  EXPECT_EQ(servers(kBackup), (Lines{"9.9.9.9"}));
  EXPECT_EQ(servers(kSetup), (Lines{"10.8.0.1"}));

  scutil.recoverDns("SVC-1");
  EXPECT_EQ(servers(kState), (Lines{"9.9.9.9"}));
  EXPECT_EQ(servers(kSetup), (Lines{"9.9.9.9"}));
  EXPECT_FALSE(present(kBackup));
}

TEST_F(ScutilFake, HostWithoutServerAddressesLeavesAnEmptyBackup) {
  seed(R"({"State:/Network/Service/SVC-1/DNS": {"DomainName": "lan"}})");
  EXPECT_TRUE(scutil.replaceDns("SVC-1", {"127.0.0.1"}));
  EXPECT_TRUE(present(kBackup));
  EXPECT_TRUE(servers(kBackup).empty());

  // The backup reads as absent: recovery is skipped...
  flushed.clear();
  scutil.recoverDns("SVC-1");
  EXPECT_TRUE(flushed.empty());
  EXPECT_EQ(servers(kState), (Lines{"127.0.0.1"}));
  // ...and the next replacement takes a new backup of the settings then in effect.
  EXPECT_TRUE(scutil.replaceDns("SVC-1", {"10.8.0.1"}));
  EXPECT_EQ(servers(kBackup), (Lines{"127.0.0.1"}));
}

TEST_F(ScutilFake, MissingScutilStillFlushesAndReportsSuccess) {
  scutil.program = dir + "/missing-scutil";
  EXPECT_TRUE(scutil.replaceDns("SVC-1", {"127.0.0.1"}));
  EXPECT_EQ(flushed, kFlushCommands);
  flushed.clear();
  scutil.recoverDns("SVC-1");  // no backup readable: nothing to do
  EXPECT_TRUE(flushed.empty());
}

TEST_F(ScutilFake, ServerEntriesThatCouldAddScriptLinesAreDropped) {
  seed(R"({"State:/Network/Service/SVC-1/DNS": {"ServerAddresses": ["192.168.1.1"]}})");
  EXPECT_TRUE(scutil.replaceDns("SVC-1", {"10.8.0.1", "1.1.1.1\nremove State:/Network/Service/SVC-1/DNS-TqClientBak"}));
  EXPECT_EQ(servers(kState), (Lines{"10.8.0.1"}));
  EXPECT_EQ(servers(kBackup), (Lines{"192.168.1.1"}));
}

// The system configuration daemon rewrites the service's DNS mid-session (a Wi-Fi roam, a wake):
// each check puts the override back and takes the new network's settings as the backup, so the
// end of the session restores those and not the previous network's.
TEST_F(ScutilFake, KeepPutsTheOverrideBackAndRestoresTheCurrentNetwork) {
  seed(R"({"State:/Network/Service/SVC-1/DNS": {"ServerAddresses": ["192.168.1.1"], "DomainName": "home"}})");
  ASSERT_TRUE(scutil.replaceDns("SVC-1", {"127.0.0.1"}));
  DnsReapplyBudget budget;
  flushed.clear();
  takeInput();

  // Nothing changed: one scutil run (one process), a read, and no flush.
  scutil.keepDns("SVC-1", {"127.0.0.1"}, false, budget, 1000);
  EXPECT_EQ(takeInput(), (Lines{"show State:/Network/Service/SVC-1/DNS", "quit"}));
  EXPECT_TRUE(flushed.empty());

  // The daemon writes the new network's settings over ours.
  scutil.run("open\nd.init\nd.add ServerAddresses * 10.1.1.1\nd.add DomainName cafe\nset State:/Network/Service/SVC-1/DNS");
  scutil.keepDns("SVC-1", {"127.0.0.1"}, false, budget, 2000);
  EXPECT_EQ(servers(kState), (Lines{"127.0.0.1"}));
  EXPECT_EQ(servers(kBackup), (Lines{"10.1.1.1"}));
  EXPECT_EQ(flushed, kFlushCommands);

  scutil.recoverDns("SVC-1");
  EXPECT_EQ(servers(kState), (Lines{"10.1.1.1"}));
  EXPECT_EQ(scutilParseString(scutil.run(std::string("show ") + kState), "DomainName"), "cafe");
  EXPECT_FALSE(present(kBackup));
}

// A rewrite without servers keeps the earlier backup (an empty one would read as none); a service
// that went down (key removed) or a scutil that cannot run is left alone.
TEST_F(ScutilFake, KeepLeavesAbsentKeysAndKeepsABackupWithServers) {
  seed(R"({"State:/Network/Service/SVC-1/DNS": {"ServerAddresses": ["192.168.1.1"]}})");
  ASSERT_TRUE(scutil.replaceDns("SVC-1", {"127.0.0.1"}));
  DnsReapplyBudget budget;
  scutil.run("open\nd.init\nd.add DomainName lan\nset State:/Network/Service/SVC-1/DNS");
  scutil.keepDns("SVC-1", {"127.0.0.1"}, false, budget, 1000);
  EXPECT_EQ(servers(kState), (Lines{"127.0.0.1"}));
  EXPECT_EQ(servers(kBackup), (Lines{"192.168.1.1"}));

  flushed.clear();
  scutil.run("open\nremove State:/Network/Service/SVC-1/DNS");
  scutil.keepDns("SVC-1", {"127.0.0.1"}, false, budget, 2000);
  EXPECT_FALSE(present(kState));
  EXPECT_TRUE(flushed.empty());
  scutil.program = dir + "/missing-scutil";
  scutil.keepDns("SVC-1", {"127.0.0.1"}, false, budget, 3000);
  EXPECT_TRUE(flushed.empty());
}

// Something that rewrites the key on every check gets the override back at most kMaxReapplies
// times a minute; after that the checks only read until the window moves on.
TEST_F(ScutilFake, KeepIsBoundedWhenSomethingFightsTheOverride) {
  seed(R"({"State:/Network/Service/SVC-1/DNS": {"ServerAddresses": ["192.168.1.1"]}})");
  ASSERT_TRUE(scutil.replaceDns("SVC-1", {"127.0.0.1"}));
  DnsReapplyBudget budget;
  int reapplied = 0;
  for (int i = 0; i < DnsReapplyBudget::kMaxReapplies + 3; ++i) {
    scutil.run("open\nd.init\nd.add ServerAddresses * 10.1.1.1\nset State:/Network/Service/SVC-1/DNS");
    flushed.clear();
    scutil.keepDns("SVC-1", {"127.0.0.1"}, false, budget, 1000 + i * 5000);
    reapplied += flushed.empty() ? 0 : 1;
  }
  EXPECT_EQ(reapplied, DnsReapplyBudget::kMaxReapplies);
  EXPECT_EQ(servers(kState), (Lines{"10.1.1.1"}));
  flushed.clear();
  scutil.keepDns("SVC-1", {"127.0.0.1"}, false, budget, 1000 + DnsReapplyBudget::kWindowMs);
  EXPECT_EQ(servers(kState), (Lines{"127.0.0.1"}));
}

// Recovery after the system rewrote the key (no check ran since, or after a crash): the newer
// settings stay, the backup goes.
TEST_F(ScutilFake, RecoverKeepsSettingsTheSystemWroteSince) {
  seed(R"({"State:/Network/Service/SVC-1/DNS": {"ServerAddresses": ["192.168.1.1"]}})");
  ASSERT_TRUE(scutil.replaceDns("SVC-1", {"127.0.0.1"}));
  scutil.run("open\nd.init\nd.add ServerAddresses * 10.1.1.1\nset State:/Network/Service/SVC-1/DNS");
  flushed.clear();
  scutil.recoverDns("SVC-1");
  EXPECT_EQ(servers(kState), (Lines{"10.1.1.1"}));
  EXPECT_FALSE(present(kBackup));
  EXPECT_TRUE(flushed.empty());
}

// Start-up finds every backup left by a killed run, under services that are no longer primary too.
TEST_F(ScutilFake, EveryBackupServiceIsFoundAndRecovered) {
  seed(R"({"State:/Network/Global/IPv4": {"PrimaryService": "ETH-1"},
           "State:/Network/Service/ETH-1/DNS": {"ServerAddresses": ["192.168.1.1"]},
           "State:/Network/Service/WIFI-2/DNS": {"ServerAddresses": ["10.1.1.1"]}})");
  ASSERT_TRUE(scutil.replaceDns("WIFI-2", {"127.0.0.1"}));
  ASSERT_TRUE(scutil.replaceDns("ETH-1", {"127.0.0.1"}));
  EXPECT_EQ(scutil.backupServices(), (Lines{"ETH-1", "WIFI-2"}));
  for (const std::string& id : scutil.backupServices()) {
    scutil.recoverDns(id);
  }
  EXPECT_EQ(servers(kState), Lines{});  // SVC-1 was never touched
  EXPECT_EQ(servers("State:/Network/Service/ETH-1/DNS"), (Lines{"192.168.1.1"}));
  EXPECT_EQ(servers("State:/Network/Service/WIFI-2/DNS"), (Lines{"10.1.1.1"}));
  EXPECT_TRUE(scutil.backupServices().empty());
}
