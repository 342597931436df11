// Control messages: an ordered key/value map and its text form with random padding.
#pragma once

#include <map>
#include <string>

#include "protocol/mt19937.h"

// std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
using MessageMap = std::map<std::string, std::string>;

std::string encodeMessageMap(const MessageMap& map, Mt19937& generator, int targetSize = -1);
MessageMap decodeMessageMap(const std::string& text);
