// The message text decoder on arbitrary bytes, and a re-encode of what it decoded: decoding the
// re-encoded text must give the same entries back (keys never hold "=" or a line feed after a
// decode, and values never hold a line feed or a zero byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/message_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  MessageMap map = decodeMessageMap(text);
  Mt19937 generator(static_cast<uint32_t>(size) + 1);
  int target = size > 0 ? static_cast<int>(data[0]) * 8 - 1 : -1;
  std::string encoded = encodeMessageMap(map, generator, target);
  MessageMap again = decodeMessageMap(encoded);
  again.erase("_");
  map.erase("_");
  if (again != map) {
    abort();
  }
  return 0;
}
