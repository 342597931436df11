/*
 * Turns the two sources of settings, the command line and an optional file, into the list of text
 * lines that main writes to the control channel. Both parsers look names up in one table, check
 * values with the same validator and store them through the same helper, so a setting follows the
 * same rules wherever it is given. The caller parses the arguments first, since they name the
 * file, then loads the file, merges the two and asks for the lines. Failures come back as false
 * with a one-line message. The functions share no changing state; the name table is built once and
 * only read.
 */
#include "tools/ctl/ctl_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/strings.h"

namespace {

// A settings file is a few hundred bytes; one this large is not one.
constexpr off_t kMaxSettingsFileBytes = 1 << 20;

// Names that are norvane-ctl's own: they go nowhere on the channel.
const char kSvc[] = "svc";
const char kLog[] = "log";

// An empty text is refused, so callers can pass an accepted one to atoi knowing it holds at least
// one digit and no sign. They limit the length themselves to keep the number inside an int.
bool allDigits(const std::string& text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// The match is exact and case-sensitive. The list of allowed words is built only after every
// comparison has failed, for the message in *why.
bool oneOf(const std::string& value, std::initializer_list<const char*> allowed, std::string* why) {
  for (const char* a : allowed) {
    if (value == a) {
      return true;
    }
  }
  std::string list;
  for (const char* a : allowed) {
    list += list.empty() ? "" : ", ";
    list += a;
  }
  *why = "expected one of " + list;
  return false;
}

// A non-negative decimal number of seconds, fractions allowed; -1 when it is not one, or when
// it is too large to count in milliseconds.
int64_t parseSeconds(const std::string& text) {
  // Eighteen characters can still hold a number that is too large, so this length limit does not
  // replace the check in the loop.
  if (text.empty() || text.size() > 18) {
    return -1;
  }
  // The largest whole number of seconds whose milliseconds (fraction included) fit.
  constexpr int64_t kMaxWhole = (INT64_MAX - 999) / 1000;
  int64_t whole = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Tests before multiplying, so the signed value can not overflow. The limit is
    // 9223372036854774: with 922337203685477 read so far, a next digit 4 gives (limit - 4) / 10 =
    // 922337203685477 and passes, while a 5 gives 922337203685476 and is refused.
    if (whole > (kMaxWhole - (text[i] - '0')) / 10) {
      return -1;
    }
    whole = whole * 10 + (text[i] - '0');
  }
  int64_t millis = 0;
  if (i < text.size() && text[i] == '.') {
    // Each fraction digit is worth a tenth of the one before: "1.25" gives 200 + 50, so 1250 in
    // all. From the fourth digit on the scale is 0, so "1.2345" is cut to 1234 and not rounded.
    int64_t scale = 100;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      millis += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  // Text left over after the number, such as a sign or a unit, is refused. "5." and ".5" are both
  // accepted, as 5000 and 500; a lone point is not.
  if (i != text.size() || i == 0 || text == ".") {
    return -1;
  }
  return whole * 1000 + millis;
}

// A value as an error message may quote it: control bytes become '?'.
std::string shown(const std::string& text) {
  std::string out = text.substr(0, 200);
  for (char& c : out) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, out of the control range; as a signed
    // char they would be negative and become '?'.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '?';
    }
  }
  return out;
}

// Routes add up in the order given, while for other names a later value replaces an earlier one
// from the same source. Even an empty route sets routesSet, which decides in mergeSettings whose
// list is used.
bool setValue(CtlSettings* out, const std::string& name, const std::string& value) {
  if (name == "route") {
    out->routes.push_back(value);
    out->routesSet = true;
  } else {
    out->values[name] = value;
  }
  return true;
}

bool knownName(const std::string& name) {
  for (const CtlSettingName& n : ctlSettingNames()) {
    if (name == n.name) {
      return true;
    }
  }
  return false;
}

}  // namespace

// A row added here is at once accepted in the file and as a "--" option, and is sent if it has a
// channel key; its place sets when it is sent. Value checks and the usage text are kept
// separately.
const std::vector<CtlSettingName>& ctlSettingNames() {
  // In the order their lines go out: the settings, then "impl", "routeMode" and the routes.
  static const std::vector<CtlSettingName> names = {
      {"server", "serverAddress"},   {"port", "serverPort"},          {"user", "userName"},
      {"password", "password"},      {"site", "clientSite"},          {"version", "clientVersion"},
      {"unique-id", "clientUniqueId"}, {"device-id-map", "osDeviceIdMap"}, {"extra", "clientExtra"},
      {"network-lock", "networkLock"}, {"block-ipv6", "blockIpv6"},  {"impl", "impl"},
      {"route-mode", "routeMode"},   {"route", "route"},              {kSvc, nullptr},
      {kLog, nullptr},
  };
  return names;
}

// The name itself is not checked here; callers do that with knownName. A name without a rule below
// takes any value free of control characters, an empty one included.
bool validateSetting(const std::string& name, const std::string& value, std::string* why) {
  for (unsigned char c : value) {
    // A line feed would end the control line early and start another one.
    if (c < 0x20 || c == 0x7f) {
      *why = "control character in the value";
      return false;
    }
  }
  if (name == "port") {
    // The length is tested before atoi, so the largest number converted is 99999. Leading zeros
    // pass within five digits, and the value is kept as written: "00080" is stored as that text.
    if (!allDigits(value) || value.size() > 5 || atoi(value.c_str()) < 1 || atoi(value.c_str()) > 65535) {
      *why = "expected a port number from 1 to 65535";
      return false;
    }
    return true;
  }
  if (name == "impl") {
    return oneOf(value, {"vpn", "proxy-tun", "proxy-socks", "proxy-global"}, why);
  }
  if (name == "route-mode") {
    return oneOf(value, {"i", "e"}, why);
  }
  if (name == "network-lock" || name == "block-ipv6") {
    return oneOf(value, {"on", "off"}, why);
  }
  // An empty route line is one the service counts and skips, as a comment line is.
  if (name == "server" || name == kSvc || name == kLog) {
    if (value.empty()) {
      *why = "empty value";
      return false;
    }
  }
  return true;
}

// Stops at the first bad line, leaving in *out what earlier lines stored; loadSettingsFile
// therefore hands it a local object.
bool parseSettingsText(const std::string& text, const std::string& fileName, CtlSettings* out, std::string* error) {
  size_t start = 0;
  int lineNumber = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // A last line without a line feed is still read: start then becomes text.size() + 1, which
      // ends the loop.
      end = text.size();
    }
    std::string raw = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    if (!raw.empty() && raw.back() == '\r') {
      raw.pop_back();
    }
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::string where = fileName + ":" + std::to_string(lineNumber) + ": ";
    // Only the first '=' separates, so "password = a=b" yields the value "a=b". A '#' further
    // along a line is likewise part of the value.
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      *error = where + "expected \"name = value\", got \"" + shown(line) + "\"";
      return false;
    }
    std::string name = trim(line.substr(0, equals));
    std::string value = trim(line.substr(equals + 1));
    if (!knownName(name)) {
      *error = where + "unknown key \"" + shown(name) + "\"";
      return false;
    }
    std::string why;
    if (!validateSetting(name, value, &why)) {
      *error = where + "bad value for \"" + name + "\": " + why;
      return false;
    }
    setValue(out, name, value);
  }
  return true;
}

bool loadSettingsFile(const std::string& path, CtlSettings* out, std::string* error) {
  // The checks are made on the descriptor that is read, so the path can not be swapped for
  // another file between them; a FIFO opens without waiting for a writer and is refused below.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat info;
  // The message is built before close, which could change errno.
  if (fd < 0 || fstat(fd, &info) != 0) {
    *error = path + ": can not read the settings file: " + strerror(errno);
    if (fd >= 0) {
      close(fd);
    }
    return false;
  }
  std::string why;
  if (S_ISDIR(info.st_mode)) {
    why = "it is a directory";
  } else if (!S_ISREG(info.st_mode)) {
    why = "it is not a regular file";
  } else if (info.st_size > kMaxSettingsFileBytes) {
    why = "larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes";
  }
  std::string text;
  // The loop is skipped when a check above has filled why, and an error inside ends it the same
  // way. The size is counted again here because st_size is only what fstat saw.
  while (why.empty()) {
    char chunk[8192];
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      why = strerror(errno);
    } else if (n == 0) {
      break;
    } else if (text.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxSettingsFileBytes)) {
      why = "larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes";  // it grew while read
    } else {
      text.append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (!why.empty()) {
    *error = path + ": can not read the settings file: " + why;
    return false;
  }
  CtlSettings parsed;
  if (!parseSettingsText(text, path, &parsed, error)) {
    return false;
  }
  // This has to follow parsing, as only then is it known whether there is a password; an empty one
  // counts too. Any group or other permission bit is enough to refuse: 0600 passes, 0640 and 0601
  // do not.
  if (parsed.values.count("password") != 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    *error = path + ": holds a password but other users may read it (chmod 600 " + path + ")";
    return false;
  }
  *out = parsed;
  return true;
}

// Options and values are separate arguments, so "--port=80" is an unknown argument. Parsing goes
// on after --help, and a later mistake still fails the whole command line.
bool parseCommandLine(int argc, const char* const* argv, CtlSettings* out, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument whatever it looks like and moves i past it, so the loop does not
    // read it again as an option: "--user --json" sets the user to "--json".
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (startsWith(arg, "--") && knownName(arg.substr(2))) {
      std::string name = arg.substr(2);
      if (!value(&v)) {
        return false;
      }
      std::string why;
      if (!validateSetting(name, v, &why)) {
        *error = arg + ": bad value \"" + shown(v) + "\": " + why;
        return false;
      }
      setValue(out, name, v);
    } else if (arg == "--settings") {
      if (!value(&v)) return false;
      out->settingsFile = v;
    } else if (arg == "--line") {
      if (!value(&v)) return false;
      // Extra lines skip validateSetting, so this is their only check. It keeps one --line to one
      // line on the channel.
      if (v.find('\n') != std::string::npos) {
        *error = "--line: the line holds a line feed";
        return false;
      }
      out->extraLines.push_back(v);
    } else if (arg == "--no-start") {
      out->start = false;
    } else if (arg == "--duration") {
      if (!value(&v)) return false;
      out->durationMs = parseSeconds(v);
      // A negative durationMs means no limit, so it can not be a given value. Zero is valid: main
      // sends the lines and closes the channel on the first pass of its loop.
      if (out->durationMs < 0) {
        *error = "--duration: bad value \"" + shown(v) + "\": expected seconds";
        return false;
      }
    } else if (arg == "--until-state") {
      if (!value(&v)) return false;
      if (!allDigits(v) || v.size() > 3) {
        *error = "--until-state: bad value \"" + shown(v) + "\": expected a state number";
        return false;
      }
      out->untilStateSet = true;
      out->untilState = atoi(v.c_str());
    } else if (arg == "--until-stop") {
      // The default: the run ends with the session.
    } else if (arg == "--stay") {
      out->stay = true;
    } else if (arg == "--plain") {
      out->output = CtlOutput::Plain;
    } else if (arg == "--json") {
      out->output = CtlOutput::Json;
    } else if (arg == "--help" || arg == "-h") {
      out->help = true;
    } else {
      *error = "unknown argument " + arg;
      return false;
    }
  }
  return true;
}

// Starts from a copy of the flags because the file can only supply values and routes. With server
// and port in the file and only a port in the flags, the result has the file's server and the
// flags' port. One --route drops all the file's routes.
CtlSettings mergeSettings(const CtlSettings& file, const CtlSettings& flags) {
  CtlSettings merged = flags;
  merged.values = file.values;
  for (const auto& entry : flags.values) {
    merged.values[entry.first] = entry.second;
  }
  if (!flags.routesSet) {
    merged.routes = file.routes;
    merged.routesSet = file.routesSet;
  }
  return merged;
}

std::vector<std::string> controlLines(const CtlSettings& settings) {
  std::vector<std::string> lines;
  for (const CtlSettingName& n : ctlSettingNames()) {
    if (n.channelKey == nullptr) {
      continue;
    }
    // Routes live in their own list and not in values, so the lookup below would not find them.
    if (std::string(n.name) == "route") {
      for (const std::string& route : settings.routes) {
        lines.push_back(std::string("route ") + route);
      }
      continue;
    }
    auto found = settings.values.find(n.name);
    if (found != settings.values.end()) {
      lines.push_back(std::string(n.channelKey) + " " + found->second);
    }
  }
  lines.insert(lines.end(), settings.extraLines.begin(), settings.extraLines.end());
  // Goes last, so the service has received the settings and extra lines before it. Without it main
  // does not take state 0 as the session's end, unless an extra line is itself "start".
  if (settings.start) {
    lines.push_back("start");
  }
  return lines;
}

std::string maskedLine(const std::string& line) {
  // Tests only how the line begins, so a password line given through --line is masked too. The
  // result is for display; main sends the unmasked line.
  if (startsWith(line, "password")) {
    return "password ***";
  }
  return line;
}

std::string ctlUsage(const char* program) {
  std::string p = program;
  // As wide as the program name; with the seven spaces that match "usage: " it lines up the
  // continuation lines under the first option.
  std::string pad(p.size(), ' ');
  return "usage: " + p + " [--settings FILE] [--server ADDR] [--port N] [--user NAME] [--password TEXT]\n" + "       " + pad +
         " [--impl vpn|proxy-tun|proxy-socks|proxy-global] [--route-mode i|e] [--route LINE]...\n" + "       " + pad +
         " [--network-lock on|off] [--block-ipv6 on|off] [--unique-id ID] [--device-id-map MAP]\n" + "       " +
         pad + " [--site S] [--version V] [--extra TEXT] [--svc PATH] [--log FILE] [--plain | --json]\n" + "       " +
         pad + " [--line LINE]... [--no-start]\n" +
         "       " + pad + " [--duration SECONDS] [--until-state N] [--stay]\n" +
         "Exit status: 0 closed by the user, 1 session ended, 2 bad usage or settings,\n"
         "             3 service could not start, 4 authentication failed, 5 server unreachable.\n"
         "See norvane-ctl(1).\n";
}
