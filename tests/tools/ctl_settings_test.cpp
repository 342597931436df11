// norvane-ctl's command line and settings file: what is accepted, what is refused (with the file,
// line and key named), how the two merge, and the control lines that result.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tools/ctl/ctl_settings.h"

namespace {

// Puts a program name in front as argv[0] and passes the parser's result on. The list is a copy,
// so the caller's stays as it was. No null pointer follows the last argument, so the parser has to
// go by the count.
bool parseArgs(std::vector<const char*> args, CtlSettings* out, std::string* error) {
  args.insert(args.begin(), "norvane-ctl");
  return parseCommandLine(static_cast<int>(args.size()), args.data(), out, error);
}

TEST(CtlSettingsText, CommentsBlanksAndRepeatedKeys) {
  const std::string text =
      "# a comment\n"
      "\n"
      "  server =  10.0.0.1 extra  \r\n"
      "port=7443\n"
      "impl = proxy-socks\n"
      "route = 10.0.0.0/8\n"
      "route = 172.16.0.0 255.240.0.0\n"
      "port = 8443\n"
      "device-id-map = {\"mac\":\"02:00\"}\n"
      "svc = /Library/Application Support/Norvane/NorvaneSvc\n"
      "password = a=b";  // no final line feed; "=" inside the value
  CtlSettings s;
  std::string error;
  ASSERT_TRUE(parseSettingsText(text, "f.conf", &s, &error)) << error;
  EXPECT_EQ(s.values["server"], "10.0.0.1 extra");  // inner blank kept, CR and ends trimmed
  EXPECT_EQ(s.values["port"], "8443");             // the later line wins
  EXPECT_EQ(s.values["password"], "a=b");
  EXPECT_EQ(s.values["svc"], "/Library/Application Support/Norvane/NorvaneSvc");
  // Unlike port, route collects: both lines are kept in file order, and the netmask form is stored
  // as written.
  EXPECT_EQ(s.routes, (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0 255.240.0.0"}));
  EXPECT_TRUE(s.routesSet);
}

TEST(CtlSettingsText, ErrorsNameFileLineAndKey) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Comment and blank lines count towards the line number: after "# c" and an empty line, the bad
  // port is reported at x.conf:3.
  const Case cases[] = {
      {"server = a\nsever = b\n", "x.conf:2: unknown key \"sever\""},
      {"# c\n\nport = 70000\n", "x.conf:3: bad value for \"port\": expected a port number from 1 to 65535"},
      {"port = 12ab\n", "x.conf:1: bad value for \"port\""},
      {"port =\n", "x.conf:1: bad value for \"port\""},
      {"impl = wireguard\n", "x.conf:1: bad value for \"impl\": expected one of vpn, proxy-tun, proxy-socks, proxy-global"},
      {"route-mode = x\n", "x.conf:1: bad value for \"route-mode\""},
      {"network-lock = On\n", "x.conf:1: bad value for \"network-lock\""},
      {"server =\n", "x.conf:1: bad value for \"server\": empty value"},
      {"user = a\x1b[2Jb\n", "x.conf:1: bad value for \"user\": control character"},
      {"just words\n", "x.conf:1: expected \"name = value\""},
      {"duration = 5\n", "x.conf:1: unknown key \"duration\""},  // command-line only
      {"= 5\n", "x.conf:1: unknown key \"\""},
  };
  for (const Case& c : cases) {
    CtlSettings s;
    std::string error;
    EXPECT_FALSE(parseSettingsText(c.text, "x.conf", &s, &error)) << c.text;
    // Position 0 makes this a prefix match, so a case may leave off the end of a message, as "port
    // = 12ab" does with the expected range.
    EXPECT_EQ(error.find(c.error), 0u) << "got: " << error;
  }
}

// Gives each test a new directory under /tmp and removes it afterwards together with the files
// listed in it.
class CtlSettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dirTemplate[] = "/tmp/ctl-settings-test.XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    dir = dirTemplate;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the files have to go first.
    for (const std::string& f : files) unlink(f.c_str());
    rmdir(dir.c_str());
  }
  // Creates a file with the given text and mode and notes its path for TearDown. The temporary
  // stream closes at the end of its statement, so the text is written out before chmod, which sets
  // the mode whatever the umask is.
  std::string write(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    files.push_back(path);
    return path;
  }
  std::string dir;
  // Paths for TearDown to unlink. A test that creates something without write() has to add it here
  // itself.
  std::vector<std::string> files;
};

TEST_F(CtlSettingsFile, MissingUnreadableAndExposedPassword) {
  CtlSettings s;
  std::string error;
  EXPECT_FALSE(loadSettingsFile(dir + "/none.conf", &s, &error));
  EXPECT_EQ(error, dir + "/none.conf: can not read the settings file: No such file or directory");
  EXPECT_FALSE(loadSettingsFile(dir, &s, &error));
  EXPECT_NE(error.find("it is a directory"), std::string::npos) << error;

  std::string open = write("open.conf", "server = a\npassword = p\n", 0644);
  EXPECT_FALSE(loadSettingsFile(open, &s, &error));
  EXPECT_NE(error.find("holds a password but other users may read it"), std::string::npos) << error;
  // The refused file had a valid server line, yet nothing of it was stored: a failed load leaves
  // these settings untouched.
  EXPECT_TRUE(s.values.empty());

  std::string shared = write("shared.conf", "server = a\n", 0644);  // no password: fine
  EXPECT_TRUE(loadSettingsFile(shared, &s, &error)) << error;
  // Mode 0600 gives access to the owner alone, so the same password key that was refused at 0644
  // is accepted here.
  std::string own = write("own.conf", "server = b\npassword = p\n", 0600);
  EXPECT_TRUE(loadSettingsFile(own, &s, &error)) << error;
  EXPECT_EQ(s.values["password"], "p");

  std::string bad = write("bad.conf", "server = a\nport = x\n", 0600);
  EXPECT_FALSE(loadSettingsFile(bad, &s, &error));
  // Errors in the content carry the full path given to the loader, then the line, in the same form
  // parseSettingsText uses.
  EXPECT_EQ(error.find(bad + ":2: bad value for \"port\""), 0u) << error;
}

// What is read is the file the checks were made on, and only a regular file of a bounded size:
// a device that never ends (/dev/zero) or a FIFO is refused before anything is read.
TEST_F(CtlSettingsFile, OnlyARegularFileOfBoundedSize) {
  CtlSettings s;
  std::string error;
  EXPECT_FALSE(loadSettingsFile("/dev/zero", &s, &error));
  EXPECT_EQ(error, "/dev/zero: can not read the settings file: it is not a regular file");
  std::string fifo = dir + "/fifo.conf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  files.push_back(fifo);
  EXPECT_FALSE(loadSettingsFile(fifo, &s, &error));  // returns at once: nobody writes to it
  EXPECT_NE(error.find("it is not a regular file"), std::string::npos) << error;

  // 2 + 1048573 + 1 bytes make exactly 1048576, so the limit itself is still accepted. The text is
  // one long comment line, which leaves size as the only thing tested.
  std::string large = write("large.conf", "# " + std::string((1 << 20) - 3, 'x') + "\n", 0600);  // 1 MiB
  EXPECT_TRUE(loadSettingsFile(large, &s, &error)) << error;
  // 2 + 1048576 + 1 bytes, three over the limit.
  std::string over = write("over.conf", "# " + std::string(1 << 20, 'x') + "\n", 0600);
  EXPECT_FALSE(loadSettingsFile(over, &s, &error));
  EXPECT_NE(error.find("larger than 1048576 bytes"), std::string::npos) << error;
}

TEST(CtlCommandLine, OptionsAndErrors) {
  CtlSettings s;
  std::string error;
  ASSERT_TRUE(parseArgs({"--server", "h", "--port", "1", "--route", "r1", "--line", "status", "--no-start", "--json",
                         "--duration", "2.5", "--until-state", "200", "--until-stop", "--stay"},
                        &s, &error))
      << error;
  EXPECT_EQ(s.values["server"], "h");
  EXPECT_EQ(s.routes, std::vector<std::string>{"r1"});
  EXPECT_EQ(s.extraLines, std::vector<std::string>{"status"});
  EXPECT_FALSE(s.start);
  EXPECT_EQ(s.output, CtlOutput::Json);
  EXPECT_EQ(s.durationMs, 2500);
  CtlSettings longest;
  ASSERT_TRUE(parseArgs({"--duration", "9223372036854774.9"}, &longest, &error)) << error;
  // The largest int64_t is 9223372036854775807, only 907 ms more. A double could not carry this
  // input: above 2^53 its step is 2 seconds, so the .9 would be lost before the conversion to
  // milliseconds.
  EXPECT_EQ(longest.durationMs, INT64_C(9223372036854774900));
  EXPECT_TRUE(s.untilStateSet && s.untilState == 200 && s.stay);

  // The whole second 9223372036854775 is refused although its 9223372036854775000 ms would fit:
  // with a fraction of .9 it would come to ...775900, past the maximum of ...775807.
  const std::vector<std::vector<const char*>> bad = {
      {"--port"},                        // value missing
      {"--port", "0"},                   // out of range
      {"--impl", "foo"},                 // unknown implementation
      {"--server", "a\nimpl foo"},       // would smuggle a second control line
      {"--line", "status\nstart"},
      {"--duration", "soon"},
      {"--duration", "9223372036854775"},  // seconds whose milliseconds may not fit
      {"--duration", "99999999999999999"},
      {"--until-state", "-1"},
      {"--frobnicate"},
  };
  for (const auto& args : bad) {
    CtlSettings t;
    EXPECT_FALSE(parseArgs(args, &t, &error)) << args[0];
    // Looks for the first argument in the message, so a new case has to put the option at fault in
    // front.
    EXPECT_NE(error.find(args[0]), std::string::npos) << error;  // the option is named
  }
}

TEST(CtlSettingsMerge, FlagsOverrideTheFileAndLinesComeInOrder) {
  CtlSettings file, flags;
  std::string error;
  ASSERT_TRUE(parseSettingsText("route = f1\nroute = f2\nimpl = vpn\nserver = file\nport = 1\n"
                                "route-mode = e\npassword = x\n",
                                "f", &file, &error));
  ASSERT_TRUE(parseArgs({"--line", "status", "--server", "flag"}, &flags, &error));
  CtlSettings merged = mergeSettings(file, flags);
  // The order is fixed by controlLines, not by the file, which names impl and the routes before
  // the server. The --line texts follow the settings, and "start" closes the list so that the
  // service has everything before it begins.
  EXPECT_EQ(controlLines(merged),
            (std::vector<std::string>{"serverAddress flag", "serverPort 1", "password x", "impl vpn", "routeMode e",
                                      "route f1", "route f2", "status", "start"}));

  // Routes on the command line replace the file's list as a whole.
  ASSERT_TRUE(parseArgs({"--route", "c1", "--no-start"}, &flags, &error));
  merged = mergeSettings(file, flags);
  std::vector<std::string> lines = controlLines(merged);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "route c1"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "route f1"), 0);
  // --no-start drops the closing line; without the option it is sent by default.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "start"), 0);
  // An empty route is passed on as the bare "route " line the service counts and skips.
  CtlSettings empty;
  // An empty route is accepted as a value, whereas an empty server in a settings file is an error.
  ASSERT_TRUE(parseArgs({"--route", "", "--route", "r2"}, &empty, &error)) << error;
  lines = controlLines(empty);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "route "), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "route r2"), 1);
  // norvane-ctl's own settings never reach the channel.
  ASSERT_TRUE(parseSettingsText("svc = /x\nlog = /y\n", "f", &file, &error));
  for (const std::string& line : controlLines(file)) {
    // The search covers the whole line, values included, so no other setting used in this test may
    // contain "svc" or "log".
    EXPECT_EQ(line.find("svc"), std::string::npos);
    EXPECT_EQ(line.find("log"), std::string::npos);
  }
}

TEST(CtlSettingsMerge, BlockIpv6FromTheFileAndTheCommandLine) {
  CtlSettings file, flags;
  std::string error;
  ASSERT_TRUE(parseSettingsText("impl = vpn\nblock-ipv6 = off\nnetwork-lock = on\n", "f", &file, &error)) << error;
  // Settings that were not given produce no line at all: there is no serverAddress here. Again the
  // file's own order, impl first, does not matter.
  EXPECT_EQ(controlLines(file), (std::vector<std::string>{"networkLock on", "blockIpv6 off", "impl vpn", "start"}));
  ASSERT_TRUE(parseArgs({"--block-ipv6", "on"}, &flags, &error)) << error;
  std::vector<std::string> lines = controlLines(mergeSettings(file, flags));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "blockIpv6 on"), 1);
  // The flag replaces the file's value instead of adding a second line, so the service never gets
  // both.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "blockIpv6 off"), 0);

  CtlSettings bad;
  EXPECT_FALSE(parseSettingsText("block-ipv6 = yes\n", "x.conf", &bad, &error));
  EXPECT_EQ(error, "x.conf:1: bad value for \"block-ipv6\": expected one of on, off");
  // Values are compared with case: "On" is refused here just as it is for network-lock in a file.
  EXPECT_FALSE(parseArgs({"--block-ipv6", "On"}, &bad, &error));
  EXPECT_NE(error.find("--block-ipv6"), std::string::npos) << error;
}

TEST(CtlSettingsMerge, PasswordIsMasked) {
  // The key stays readable and only the value is hidden, at a fixed width that does not show its
  // length.
  EXPECT_EQ(maskedLine("password hunter2"), "password ***");
  EXPECT_EQ(maskedLine("userName ann"), "userName ann");
}

}  // namespace
