// While IPv6 is blocked, the local relay answers AAAA questions itself with "no data", so that
// applications do not even try IPv6: NOERROR, the question echoed, no records. ipv4only.arpa is
// the exception: NAT64 prefix discovery (RFC 7050) needs the real answer, so it is relayed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The answer to query when it is a standard query with exactly one question, of type AAAA and
// class IN, for any name but ipv4only.arpa; empty when the query is to be relayed (anything else,
// and anything that does not parse). The answer keeps the id, the opcode and the RD and CD bits,
// sets QR and RA, and carries the question's bytes as received.
std::vector<uint8_t> aaaaNoDataAnswer(const uint8_t* query, size_t length);
