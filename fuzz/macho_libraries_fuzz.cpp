// The Mach-O load-command reader (the installation's library check) on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/macho_libraries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> paths;
  std::string error;
  bool parsed = parseMachOLibraries(data, size, paths, error);
  if (parsed != error.empty()) __builtin_trap();
  // Every name is a piece of the input ended by a zero byte, so none is longer than the input.
  size_t total = 0;
  for (const std::string& path : paths) {
    if (path.size() >= size || path.find('\0') != std::string::npos) __builtin_trap();
    total += path.size() + 1;
    isSystemLibraryPath(path);
  }
  // A universal image may name bytes in up to 64 slices, which may overlap.
  if (total > 64 * size) __builtin_trap();
  return 0;
}
