/*
 * Turns a MessageMap into lines of key=value and back. The encoder may add a last "_=" line of
 * random letters, which the decoder takes in like any other, so a decoded map can hold an extra
 * "_" key.
 */
#include "protocol/message_map.h"

#include <cstdint>
#include <cstring>

#include "support/logger.h"

namespace {
constexpr size_t kDatagramTextLimit = 1200;
constexpr int kDefaultPaddingTarget = 1360;
}  // namespace

std::string encodeMessageMap(const MessageMap& map, Mt19937& generator, int targetSize) {
  std::string text;
  for (const auto& entry : map) {
    text += entry.first;
    text.push_back('=');
    size_t valueStart = text.size();
    text += entry.second;
    // A newline left in a value would make the decoder end the line there.
    for (size_t i = valueStart; i < text.size(); ++i) {
      if (text[i] == '\n') {
        text[i] = ' ';
      }
    }
    text.push_back('\n');
  }
  if (!map.empty() && text.size() > kDatagramTextLimit) {
    logError(rootLogger, "request response map is too large: size=%d, may break udp protocol",
             static_cast<int>(text.size()));
  }

  int64_t target = targetSize == -1 ? kDefaultPaddingTarget : targetSize;
  // Signed, so a text beyond the target gives a negative room and no padding. Room 3 gives modulus
  // 1 and no letters; room 100 gives 0 to 97, which with "_=" stays below the target.
  int64_t room = target - static_cast<int64_t>(text.size());
  if (room >= 3) {
    text += "_=";
    uint32_t count = generator.next() % static_cast<uint32_t>(room - 2);
    text.reserve(text.size() + count);
    for (uint32_t i = 0; i < count; ++i) {
      text.push_back(static_cast<char>('a' + generator.next() % 26));
    }
  }
  return text;
}

MessageMap decodeMessageMap(const std::string& text) {
  MessageMap map;
  size_t end = text.find('\0');
  if (end == std::string::npos) {
    end = text.size();
  }
  size_t start = 0;
  while (true) {
    size_t lineEnd = text.find('\n', start);
    if (lineEnd == std::string::npos || lineEnd > end) {
      lineEnd = end;
    }
    // Search only inside the line, so a long text of lines without "=" stays linear.
    const void* found = std::memchr(text.data() + start, '=', lineEnd - start);
    // The first "=" splits the line, so values may contain more of them; a repeated key keeps its
    // last value.
    if (found != nullptr) {
      size_t eq = static_cast<size_t>(static_cast<const char*>(found) - text.data());
      map[text.substr(start, eq - start)] = text.substr(eq + 1, lineEnd - eq - 1);
    }
    if (lineEnd >= end) {
      break;
    }
    start = lineEnd + 1;
  }
  return map;
}
