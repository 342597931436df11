// Small string helpers shared by every subsystem. Strings are byte strings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Two lower-case hex digits per byte; separator (when not '\0') between bytes.
std::string hexEncode(const uint8_t* bytes, size_t length, char separator = '\0');
std::string hexEncode(const std::string& bytes, char separator = '\0');
std::string hexEncode(const std::vector<uint8_t>& bytes, char separator = '\0');

// Removes ASCII white space at both ends; a byte of 0x80 or above is never trimmed.
std::string trim(const std::string& text);

// Cuts at every separator; the remainder is always the last element. maxCount > 0 limits the pieces.
std::vector<std::string> split(const std::string& text, const std::string& separator, size_t maxCount = 0);

std::string join(const std::vector<std::string>& parts, const std::string& separator);
std::string replaceAll(const std::string& text, const std::string& from, const std::string& to);
bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);

// One shell argument in double quotes: " $ ` \ escaped, control bytes as \xNN.
std::string shellQuote(const std::string& text);

std::string toDecimal(int32_t value);
std::string toDecimal(int64_t value);
