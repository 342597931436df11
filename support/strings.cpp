/*
 * Byte-string helpers that build their result separately and leave their arguments unchanged. The
 * hex encoders for strings and vectors pass their bytes to the pointer version, which shares its
 * lower-case digit table with the shell quoting. Splitting and replacing walk the text with find
 * and must handle an empty pattern first, because find matches it without moving forward and the
 * loop would not end.
 */
#include "support/strings.h"

#include <cstdio>

namespace {
const char kHexDigits[] = "0123456789abcdef";

// A fixed set, so the result does not depend on the locale as isspace would.
bool isTrimmable(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

std::string hexEncode(const uint8_t* bytes, size_t length, char separator) {
  std::string out;
  // One separator more than needed: two bytes with ':' reserve 6 characters and use 5, as in
  // "0a:ff".
  out.reserve(length * (separator ? 3 : 2));
  for (size_t i = 0; i < length; ++i) {
    if (i != 0 && separator) {
      out.push_back(separator);
    }
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0f]);
  }
  return out;
}

std::string hexEncode(const std::string& bytes, char separator) {
  return hexEncode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), separator);
}

std::string hexEncode(const std::vector<uint8_t>& bytes, char separator) {
  return hexEncode(bytes.data(), bytes.size(), separator);
}

std::string trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isTrimmable(static_cast<unsigned char>(text[begin]))) {
    ++begin;
  }
  // The begin bound matters for text that is all white space: the first loop has then reached end,
  // and the result is empty.
  while (end > begin && isTrimmable(static_cast<unsigned char>(text[end - 1]))) {
    --end;
  }
  return text.substr(begin, end - begin);
}

// "a,b,c" cut at "," with maxCount 2 gives "a" and "b,c". Empty text gives one empty element.
std::vector<std::string> split(const std::string& text, const std::string& separator, size_t maxCount) {
  std::vector<std::string> out;
  if (separator.empty()) {
    out.push_back(text);
    return out;
  }
  size_t start = 0;
  for (;;) {
    // The + 1 counts the remainder, which is added after the loop.
    if (maxCount > 0 && out.size() + 1 >= maxCount) {
      break;
    }
    size_t pos = text.find(separator, start);
    if (pos == std::string::npos) {
      break;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + separator.size();
  }
  out.push_back(text.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) {
      out += separator;
    }
    out += parts[i];
  }
  return out;
}

std::string replaceAll(const std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) {
    return text;
  }
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(from, start);
    if (pos == std::string::npos) {
      break;
    }
    out.append(text, start, pos - start);
    out += to;
    // The search goes on behind the match in the source, so inserted text is not searched again:
    // "aaa" with "aa" to "b" gives "ba".
    start = pos + from.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  // The size test must come first, or the unsigned subtraction would wrap.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string shellQuote(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up do not count as control bytes below 0x20.
  for (unsigned char c : text) {
    if (c == '"' || c == '$' || c == '`' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += "\\x";
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0x0f]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string toDecimal(int32_t value) { return std::to_string(value); }
std::string toDecimal(int64_t value) { return std::to_string(value); }
