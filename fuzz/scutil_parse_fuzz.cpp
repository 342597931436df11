// scutil output parsers and the resolver backup record, on arbitrary bytes.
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

  ResolvBackup backup;
  if (resolvParseBackup(text, backup)) {
    // What parses must encode back to the same record.
    if (resolvEncodeBackup(backup) != text) __builtin_trap();
  }
  resolvIsOurs(text);
  return 0;
}
