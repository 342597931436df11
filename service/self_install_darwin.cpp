/*
 * Asks dyld for the running executable's path and resolves its symbolic links.
 */
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "service/self_install.h"

extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

std::string selfExecutablePath() {
  uint32_t size = 0;
  // With size 0 this call fails but stores the needed length in size.
  _NSGetExecutablePath(nullptr, &size);
  if (size == 0) {
    return std::string();
  }
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    return std::string();
  }
  char resolved[4096];
  if (realpath(buffer.data(), resolved) != nullptr) {
    return resolved;
  }
  return std::string(buffer.data());
}
