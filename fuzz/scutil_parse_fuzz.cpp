// scutil output parsers (values, our backup record, the backup key list) and the resolver
// backup record, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hostnet/dns/resolv_conf.h"
#include "hostnet/dns/scutil.h"
#include "support/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines = split(text, "\n");
  // The first line doubles as a key of the input's own choosing.
  const std::string ownKey = lines.empty() ? std::string() : lines.front();
  for (const std::string& key : {std::string("ServerAddresses"), std::string("PrimaryService"), ownKey}) {
    std::vector<std::string> elements = scutilParseArray(lines, key);
    for (const std::string& element : elements) {
      if (element.size() > size) __builtin_trap();
    }
    std::string value = scutilParseString(lines, key);
    if (value.size() > size) __builtin_trap();
  }

  // Our backup record, the override check and the key list of a start-up recovery.
  ScutilBackup record = scutilParseBackup(lines);
  if (record.installed.size() > lines.size() || record.servers.size() > lines.size()) __builtin_trap();
  scutilClassifyOverride(lines, record.installed);
  for (const std::string& id : scutilParseBackupServices(lines)) {
    // Every identifier found goes into script lines: it must pass the same check as any other.
    if (!scutilIsSafeServiceId(id)) __builtin_trap();
  }

  ResolvBackup backup;
  if (resolvParseBackup(text, backup)) {
    // What parses must encode back to the same record.
    if (resolvEncodeBackup(backup) != text) __builtin_trap();
  }
  resolvIsOurs(text);
  return 0;
}
