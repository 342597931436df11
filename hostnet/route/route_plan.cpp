/*
 * Collects route lines and endpoints under a lock and turns them into a list of prefixes no longer
 * than a given limit. Setting the mode clears everything else, so it has to come before the lines
 * and endpoints it applies to. Generation copies the settings, then writes them into a trie in a
 * fixed order in which later entries override earlier ones: user lines, server, reserved ranges,
 * DNS servers. The trie is then read out at coarser and coarser prefix limits until the list fits.
 */
#include "hostnet/route/route_plan.h"

#include <climits>
#include <cstdio>

#include "hostnet/route/route_trie.h"
#include "support/logger.h"

namespace {

// Written as not routed after the user's lines, so an include line cannot bring one of these
// ranges back; only a DNS server's host route can.
const char* const kReservedRanges[] = {
    "0.0.0.0/8",       "10.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",
    "169.254.0.0/16",  "172.16.0.0/12",   "192.0.0.0/24",    "192.0.2.0/24",
    "192.88.99.0/24",  "192.168.0.0/16",  "198.18.0.0/15",   "198.51.100.0/24",
    "203.0.113.0/24",  "224.0.0.0/4",     "240.0.0.0/4",     "255.255.255.255/32",
};

// Smaller limits passed to generateRoutes are raised to this value.
constexpr int kMinimumLimit = 512;

bool isScanSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One "%d" conversion as the C library scans it: leading white space, an optional sign, at
// least one decimal digit. An out-of-range number saturates at the long range and is then
// narrowed to int, as the C library stores it.
bool scanInt(const char*& p, const char* end, int& value) {
  const char* q = p;
  while (q < end && isScanSpace(*q)) {
    ++q;
  }
  bool negative = false;
  if (q < end && (*q == '+' || *q == '-')) {
    negative = *q == '-';
    ++q;
  }
  if (q >= end || *q < '0' || *q > '9') {
    return false;
  }
  // Accumulate the magnitude with saturation at 2^63.
  const uint64_t cap = static_cast<uint64_t>(LLONG_MAX) + 1u;
  uint64_t magnitude = 0;
  while (q < end && *q >= '0' && *q <= '9') {
    if (magnitude <= cap) {
      // Keeps the multiplication below from wrapping: the largest value let through is
      // 922337203685477581, and ten times that plus 9 still fits in 64 bits. Further digits are
      // consumed but no longer change the saturated result.
      if (magnitude > cap / 10u + 1u) {
        magnitude = cap + 1u;
      } else {
        magnitude = magnitude * 10u + static_cast<uint64_t>(*q - '0');
        if (magnitude > cap) {
          magnitude = cap + 1u;
        }
      }
    }
    ++q;
  }
  int64_t wide;
  if (negative) {
    // A magnitude of 2^63 has no positive int64_t form to negate, so it goes straight to
    // LLONG_MIN.
    wide = magnitude >= cap ? LLONG_MIN : -static_cast<int64_t>(magnitude);
  } else {
    wide = magnitude >= cap ? LLONG_MAX : static_cast<int64_t>(magnitude);
  }
  // Keeps the low 32 bits: 4294967297 becomes 1, and a number saturated at LLONG_MAX becomes -1.
  value = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
  p = q;
  return true;
}

bool scanLiteral(const char*& p, const char* end, char c) {
  if (p < end && *p == c) {
    ++p;
    return true;
  }
  return false;
}

// "%d.%d.%d.%d": the four numbers combined as (a << 24) + (b << 16) + (c << 8) + d in 32 bits.
bool scanDotted(const char*& p, const char* end, uint32_t& address) {
  int part[4];
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && !scanLiteral(p, end, '.')) {
      return false;
    }
    if (!scanInt(p, end, part[i])) {
      return false;
    }
  }
  address = (static_cast<uint32_t>(part[0]) << 24) + (static_cast<uint32_t>(part[1]) << 16) +
            (static_cast<uint32_t>(part[2]) << 8) + static_cast<uint32_t>(part[3]);
  return true;
}

std::string formatPrefix(const RoutePrefix& prefix) {
  char text[32];
  snprintf(text, sizeof(text), "%d.%d.%d.%d/%d", static_cast<int>(prefix.address >> 24),
           static_cast<int>((prefix.address >> 16) & 0xff), static_cast<int>((prefix.address >> 8) & 0xff),
           static_cast<int>(prefix.address & 0xff), prefix.length);
  return text;
}

// The more prefixes were inserted, the coarser the first attempt, which saves walks that would
// overflow the limit: 12000 starts at 16, while 2000 or fewer start at 30.
int startingPrefixLimit(uint64_t processed) {
  if (processed > 20000) return 14;
  if (processed > 10000) return 16;
  if (processed > 6000) return 18;
  if (processed > 3000) return 20;
  if (processed > 2000) return 24;
  return 30;
}

}  // namespace

bool parseRouteLine(const std::string& line, uint32_t& address, int& length) {
  const char* begin = line.data();
  const char* end = begin + line.size();
  size_t blank = line.rfind(' ');
  if (blank != std::string::npos) {
    // Address, blank, dotted netmask.
    uint32_t mask;
    const char* p = begin;
    if (!scanDotted(p, begin + blank, address)) {
      return false;
    }
    p = begin + blank + 1;
    if (!scanDotted(p, end, mask)) {
      return false;
    }
    length = mask == 0 ? 0 : 32 - __builtin_ctz(mask);
    return true;
  }
  const char* p = begin;
  int n;
  // Text after the number is not looked at, so a trailing carriage return does no harm.
  if (!scanDotted(p, end, address) || !scanLiteral(p, end, '/') || !scanInt(p, end, n)) {
    return false;
  }
  if (n < 0 || n > 32) {
    return false;
  }
  length = n;
  return true;
}

RoutePlan::RoutePlan() = default;
RoutePlan::~RoutePlan() = default;

bool RoutePlan::setMode(int newMode) {
  std::lock_guard<std::mutex> guard(lock);
  includeLines.clear();
  excludeLines.clear();
  serverAddress.clear();
  dnsServers.clear();
  mode = newMode;
  return true;
}

bool RoutePlan::addRouteLine(const std::string& line, int selector) {
  std::lock_guard<std::mutex> guard(lock);
  if (selector == 0) {
    selector = mode;
  }
  // Before a mode has been set, selector 0 resolves to 0, no list matches and the line is refused.
  std::string* list = selector == 1 ? &includeLines : selector == 2 ? &excludeLines : nullptr;
  if (list == nullptr) {
    return false;
  }
  list->append(line);
  list->push_back('\n');
  return true;
}

void RoutePlan::setEndpoints(const std::string& server, const std::vector<std::string>& dns) {
  std::lock_guard<std::mutex> guard(lock);
  serverAddress = server;
  dnsServers = dns;
}

// The mode survives, so lines added later with selector 0 still go to the same list.
void RoutePlan::clear() {
  std::lock_guard<std::mutex> guard(lock);
  includeLines.clear();
  excludeLines.clear();
  serverAddress.clear();
  dnsServers.clear();
}

std::vector<std::string> RoutePlan::generateRoutes(int limit) {
  // Work on a snapshot so that lines arriving meanwhile wait only for the copy.
  int currentMode;
  std::string include;
  std::string exclude;
  std::string server;
  std::vector<std::string> dns;
  {
    std::lock_guard<std::mutex> guard(lock);
    currentMode = mode;
    include = includeLines;
    exclude = excludeLines;
    server = serverAddress;
    dns = dnsServers;
  }

  std::vector<std::string> result;
  if (limit < kMinimumLimit) {
    limit = kMinimumLimit;
  }
  RouteTrie trie;
  // The first write call creates the root and so decides what happens to addresses no line
  // mentions. In mode 1 they stay outside the tunnel and excludes are cut out of the includes; in
  // mode 2 they go through it and includes are put back over the excludes.
  if (currentMode == 1) {
    trie.writeRouted();
    trie.insertLines(include);
    trie.writeUnrouted();
    trie.insertLines(exclude);
  } else if (currentMode == 2) {
    trie.writeUnrouted();
    trie.insertLines(exclude);
    trie.writeRouted();
    trie.insertLines(include);
  } else {
    return result;
  }

  trie.writeUnrouted();
  uint32_t serverIp = 0;
  int serverLength = 0;
  bool serverParsed = false;
  if (!server.empty()) {
    trie.insertProtected(server + "/32");
    // A server given as a name does not parse, and one that brings its own "/8" parses with length
    // 8; neither is compared with the DNS entries below.
    serverParsed = parseRouteLine(server + "/32", serverIp, serverLength) && serverLength == 32;
  }
  for (const char* range : kReservedRanges) {
    trie.insertProtected(range);
  }

  trie.writeRouted();
  for (const std::string& entry : dns) {
    RoutePrefix prefix;
    // The server's own address never goes through the tunnel, even when it also serves DNS:
    // routing it there would cut the tunnel off from the server.
    uint32_t dnsIp = 0;
    int dnsLength = 0;
    if (serverParsed && parseRouteLine(entry + "/32", dnsIp, dnsLength) && dnsIp == serverIp) {
      continue;
    }
    if (trie.insertLine(entry + "/32", &prefix) && prefix.length == 32) {
      // A DNS server's host route stays exact even inside a reserved range: the region around it
      // is followed down like a protected one, so no neighbouring reserved address is merged in.
      trie.addExactAddress(prefix.address);
    }
  }

  uint64_t processed = trie.processed();
  std::vector<RoutePrefix> prefixes;
  for (int prefixLimit = startingPrefixLimit(processed);; --prefixLimit) {
    if (trie.emit(prefixLimit, static_cast<size_t>(limit), prefixes)) {
      result.reserve(prefixes.size());
      for (const RoutePrefix& prefix : prefixes) {
        result.push_back(formatPrefix(prefix));
      }
      logDebug(loggerRoutePlan, "generateRoutes final: processed=%d, prefix=%d, count=%d",
               processed > INT_MAX ? INT_MAX : static_cast<int>(processed), prefixLimit,
               static_cast<int>(result.size()));
      return result;
    }
    // If even limit 1 yields too many prefixes, the result is empty rather than cut short.
    if (prefixLimit <= 1) {
      return result;
    }
  }
}

RoutePlan& theRoutePlan() {
  // Built on the first call; the language makes that initialization safe between threads.
  static RoutePlan instance;
  return instance;
}
