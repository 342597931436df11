// Arbitrary bytes as a norvane-ctl settings file: parsed, merged with a command line, turned into
// control lines. No line may carry a line feed or another control byte onto the channel, and a
// refusal always names the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/ctl/ctl_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  CtlSettings file;
  std::string error;
  if (!parseSettingsText(text, "fuzz.conf", &file, &error)) {
    if (error.compare(0, 10, "fuzz.conf:") != 0 || error.find('\n') != std::string::npos) {
      abort();
    }
    return 0;
  }
  CtlSettings flags;
  const char* argv[] = {"norvane-ctl", "--server", "10.0.0.1", "--line", "status"};
  if (!parseCommandLine(5, argv, &flags, &error)) {
    abort();
  }
  for (const std::string& line : controlLines(mergeSettings(file, flags))) {
    for (unsigned char c : line) {
      if (c < 0x20 || c == 0x7f) {
        abort();
      }
    }
  }
  return 0;
}
