#include "hostnet/route/ipv6_block.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "support/logger.h"
#include "support/strings.h"

namespace {

const uint8_t kLowerHalf[16] = {0};
const uint8_t kUpperHalf[16] = {0x80};

// Addresses that need no exception: the unspecified and loopback addresses, link-local unicast
// and multicast (all reached through more specific routes than the block's).
bool needsException(const uint8_t* a) {
  static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (memcmp(a, kLowerHalf, 16) == 0 || memcmp(a, kLoopback, 16) == 0) {
    return false;
  }
  bool linkLocal = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
  return !linkLocal && a[0] != 0xff;
}

std::string joined(const std::vector<std::string>& texts) { return texts.empty() ? "none" : join(texts, ", "); }

Ipv6BlockRoute rejectRoute(const uint8_t* prefix) {
  Ipv6BlockRoute r;
  memcpy(r.address, prefix, 16);
  r.length = 1;
  r.reject = true;
  return r;
}

}  // namespace

std::string ipv6Text(const uint8_t* address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, address, text, sizeof(text));
  return text;
}

std::string Ipv6BlockRoute::text() const {
  if (reject) {
    return ipv6Text(address) + "/" + std::to_string(length);
  }
  return ipv6Text(address) + (path.text.empty() ? "" : " " + path.text);
}

bool Ipv6Block::install(const std::vector<std::string>& exceptions) {
  std::lock_guard<std::mutex> guard(lock_);
  removeLocked(true);
  auto noIpv6 = [this]() {
    removeLocked(false);
    logInfo(loggerTqRoute, "IPv6 block: the host has no IPv6, nothing to block");
    return false;
  };
  if (!ops_.available()) {
    return noIpv6();
  }
  // Every path is taken before the first route changes anything.
  std::vector<Ipv6BlockRoute> hosts;
  for (const std::string& text : exceptions) {
    Ipv6BlockRoute r;
    if (inet_pton(AF_INET6, text.c_str(), r.address) != 1 || !needsException(r.address)) {
      continue;
    }
    bool seen = false;
    for (const Ipv6BlockRoute& h : hosts) {
      seen = seen || memcmp(h.address, r.address, 16) == 0;
    }
    if (seen) {
      continue;
    }
    int error = ops_.lookup(r.address, &r.path);
    if (error == EAFNOSUPPORT) {
      return noIpv6();
    }
    if (error != 0) {
      logWarn(loggerTqRoute, "IPv6 block: no route to %s to keep open: %s", text.c_str(), strerror(error));
      continue;
    }
    hosts.push_back(r);
  }

  std::vector<std::string> exceptionTexts;
  for (const Ipv6BlockRoute& r : hosts) {
    int error = ops_.add(r);
    if (error == 0) {
      installed_.push_back(r);
      exceptionTexts.push_back(r.text());
    } else if (error == EEXIST) {
      // A host route of its own already keeps it reachable; it is not ours to remove later.
      exceptionTexts.push_back(ipv6Text(r.address) + " (already routed)");
    } else {
      logError(loggerTqRoute, "IPv6 block: can not add the route for %s: %s", r.text().c_str(), strerror(error));
    }
  }

  std::vector<std::string> rejectTexts;
  for (const uint8_t* prefix : {kLowerHalf, kUpperHalf}) {
    Ipv6BlockRoute r = rejectRoute(prefix);
    int error = ops_.add(r);
    if (error == EAFNOSUPPORT) {
      return noIpv6();
    }
    if (error != 0) {
      logError(loggerTqRoute, "IPv6 block: can not add the reject route %s: %s", r.text().c_str(), strerror(error));
      continue;
    }
    installed_.push_back(r);
    rejectTexts.push_back(r.text());
  }
  active_ = rejectTexts.size() == 2;
  logInfo(loggerTqRoute, "IPv6 blocked: unreachable %s; exceptions: %s", joined(rejectTexts).c_str(),
          joined(exceptionTexts).c_str());
  return active_;
}

void Ipv6Block::removeLocked(bool log) {
  if (installed_.empty()) {
    active_ = false;
    return;
  }
  std::vector<std::string> rejects;
  std::vector<std::string> hosts;
  // The reverse of the installation: the exceptions stay until nothing is rejected any more.
  for (auto it = installed_.rbegin(); it != installed_.rend(); ++it) {
    int error = ops_.remove(*it);
    if (error != 0 && error != ESRCH && error != ENOENT) {
      logError(loggerTqRoute, "IPv6 block: can not remove %s: %s", it->text().c_str(), strerror(error));
    }
  }
  for (const Ipv6BlockRoute& r : installed_) {
    (r.reject ? rejects : hosts).push_back(r.text());
  }
  installed_.clear();
  active_ = false;
  if (!log) {
    return;
  }
  logInfo(loggerTqRoute, "IPv6 block removed: unreachable %s; exceptions: %s", joined(rejects).c_str(),
          joined(hosts).c_str());
}

void Ipv6Block::remove() {
  std::lock_guard<std::mutex> guard(lock_);
  removeLocked(true);
}

void Ipv6Block::removeLeftovers() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!ops_.available()) {
    return;
  }
  std::vector<std::string> removed;
  int error = ops_.removeMarked(&removed);
  if (error != 0) {
    logError(loggerTqRoute, "IPv6 block: can not look for routes left by an earlier run: %s", strerror(error));
  }
  if (!removed.empty()) {
    logInfo(loggerTqRoute, "IPv6 block: removed routes left by an earlier run: %s", joined(removed).c_str());
  }
}

bool Ipv6Block::active() {
  std::lock_guard<std::mutex> guard(lock_);
  return active_;
}

Ipv6Block& hostIpv6Block() {
  static Ipv6Block block(platformIpv6RouteOps());
  return block;
}
