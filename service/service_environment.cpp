/*
 * Replaces the process's environment with a fixed PATH and locale plus, for a trusted caller, the
 * listed variables it set. enterServiceEnvironment copies the current entries, has
 * serviceEnvironment choose from that copy, then unsets each old name before setting the new
 * entries.
 */
#include "service/service_environment.h"

#include <stdlib.h>

#include <cstring>

extern char** environ;

const char* const kServicePath = "/sbin:/usr/sbin:/bin:/usr/bin";

const std::vector<std::string>& serviceEnvironmentNames() {
  static const std::vector<std::string> names = {
      "NORVANE_RESOLV_CONF", "NORVANE_RESOLV_BACKUP", "NORVANE_INSTANCE_LOCK", "NORVANE_TUN_OFFLOAD",
      "NORVANE_UDP_OFFLOAD", "ASAN_OPTIONS",          "UBSAN_OPTIONS",         "LSAN_OPTIONS",
      "TSAN_OPTIONS",
  };
  return names;
}

std::vector<std::string> serviceEnvironment(const std::vector<std::string>& current, bool trusted) {
  std::vector<std::string> result = {std::string("PATH=") + kServicePath, "LC_ALL=C"};
  if (!trusted) {
    return result;
  }
  for (const std::string& name : serviceEnvironmentNames()) {
    for (const std::string& entry : current) {
      // The '=' must directly follow the name: ASAN_OPTIONSX=1 has 'X' at index 12, so it does not
      // match ASAN_OPTIONS.
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
        result.push_back(entry);
        // The first entry wins when a name occurs twice.
        break;
      }
    }
  }
  return result;
}

void enterServiceEnvironment() {
  // Entries without a name (no '=', or one first) can not be unset by name: they leave the array
  // first, which is the process's own to change.
  if (environ != nullptr) {
    char** out = environ;
    for (char** in = environ; *in != nullptr; ++in) {
      const char* equals = strchr(*in, '=');
      if (equals != nullptr && equals != *in) {
        *out++ = *in;
      }
    }
    *out = nullptr;
  }
  // Copied before any unsetenv, which shifts the array that this loop walks.
  std::vector<std::string> current;
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    current.push_back(*entry);
    const char* equals = strchr(*entry, '=');
    names.push_back(equals != nullptr ? std::string(*entry, static_cast<size_t>(equals - *entry)) : *entry);
  }
  std::vector<std::string> next = serviceEnvironment(current, callerEnvironmentTrusted());
  for (const std::string& name : names) {
    unsetenv(name.c_str());
  }
  for (const std::string& entry : next) {
    // Splits at the first '=', so ASAN_OPTIONS=a=1 keeps a=1 as its value.
    size_t equals = entry.find('=');
    setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
}
