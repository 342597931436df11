// norvane-ctl's settings: the command line and the settings file, merged into the lines sent on
// the control channel. Everything here is pure (no process, no terminal) except loadSettingsFile.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum class CtlOutput { Auto, Plain, Json };

struct CtlSettings {
  // Connection settings by their name in the file and on the command line ("server", "port", ...).
  std::map<std::string, std::string> values;
  // "route" lines in order; routesSet tells that this source named any (it then replaces the other's).
  std::vector<std::string> routes;
  bool routesSet = false;

  // Only from the command line.
  std::vector<std::string> extraLines;  // --line, sent as given after the settings
  std::string settingsFile;
  bool start = true;
  int64_t durationMs = -1;
  bool untilStateSet = false;
  int untilState = 0;
  bool stay = false;  // keep the channel open after the session ended
  CtlOutput output = CtlOutput::Auto;
  bool help = false;
};

// One setting name as the file and the command line spell it ("--" + name on the command line).
struct CtlSettingName {
  const char* name;
  const char* channelKey;  // the control-channel key, or nullptr for norvane-ctl's own settings
};
const std::vector<CtlSettingName>& ctlSettingNames();

// Checks a value for the named setting; on failure *why says what is wrong.
bool validateSetting(const std::string& name, const std::string& value, std::string* why);

// The text of a settings file: "name = value" lines, blank lines and "#" comments. On failure
// *error is one line naming the file, the line number and the key.
bool parseSettingsText(const std::string& text, const std::string& fileName, CtlSettings* out, std::string* error);

// Reads and parses a settings file. A file that holds a password must not be readable by
// group or others.
bool loadSettingsFile(const std::string& path, CtlSettings* out, std::string* error);

// The command line (argv[0] is the program). On failure *error is one line naming the option.
bool parseCommandLine(int argc, const char* const* argv, CtlSettings* out, std::string* error);

// The command line's settings over the file's: single values replace, routes replace as a list.
CtlSettings mergeSettings(const CtlSettings& file, const CtlSettings& flags);

// The control-channel lines: settings, "impl", "routeMode", the routes, the extra lines, "start".
std::vector<std::string> controlLines(const CtlSettings& settings);

// A line as it may be shown: a password's value is masked.
std::string maskedLine(const std::string& line);

std::string ctlUsage(const char* program);
