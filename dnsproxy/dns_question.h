// The question a DNS query asks, as the relay tells one query from another: two queries from one
// client socket that share an id but ask different questions are different queries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The message's first question as a key: the name as the wire carries it (length-prefixed labels
// and the closing zero, letters folded to lower case, since a server may answer in another case
// than asked), then type and class. Empty when the message carries no question that reads
// cleanly: shorter than a header, no question counted, a compressed or cut-off name.
std::string dnsQuestionKey(const uint8_t* message, size_t length);
