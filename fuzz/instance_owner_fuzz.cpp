// Arbitrary lock file contents through the owner line and whole record readers; whatever parses
// formats back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/instance_lock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  InstanceOwner owner;
  if (parseInstanceOwner(text, &owner) && formatInstanceOwner(owner) != text) {
    abort();
  }
  std::vector<std::string> routes;
  if (parseInstanceRecord(text, &owner, &routes) && formatInstanceRecord(owner, routes) != text) {
    abort();
  }
  return 0;
}
