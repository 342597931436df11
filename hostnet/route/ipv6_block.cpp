#include "hostnet/route/ipv6_block.h"

#include <arpa/inet.h>

#include <algorithm>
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

std::string ipv6RouteKey(const uint8_t* address, int length) { return ipv6Text(address) + "/" + std::to_string(length); }

void Ipv6Block::setRecorder(std::function<void(const std::vector<std::string>&)> recorder) {
  std::lock_guard<std::mutex> guard(lock_);
  recorder_ = std::move(recorder);
}

void Ipv6Block::record(const std::vector<Ipv6BlockRoute>& routes) {
  if (!recorder_) {
    return;
  }
  std::vector<std::string> keys;
  for (const Ipv6BlockRoute& r : routes) {
    std::string key = ipv6RouteKey(r.address, r.length);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      keys.push_back(key);
    }
  }
  recorder_(keys);
}

std::string Ipv6BlockRoute::text() const {
  if (reject) {
    return ipv6Text(address) + "/" + std::to_string(length);
  }
  return ipv6Text(address) + (path.text.empty() ? "" : " " + path.text);
}

bool Ipv6Block::install(const std::vector<std::string>& exceptions) {
  std::lock_guard<std::mutex> guard(lock_);
  // A block still in place (a session under the network lock ended, the next one starts) changes
  // by difference: what stays is never taken away, and what is new goes in before anything old
  // goes, so IPv6 never has a window between the two sessions.
  bool replacing = !installed_.empty();
  auto noIpv6 = [this]() {
    removeLocked(false);
    logInfo(loggerRoutePlan, "IPv6 block: the host has no IPv6, nothing to block");
    return false;
  };
  if (!ops_.available()) {
    return noIpv6();
  }
  if (!replacing) {
    // The path of a destination only the default route reaches, for exceptions added while the
    // block shadows that route.
    uint8_t probe[16] = {0x20, 0x01, 0x0d, 0xb8};
    defaultPath_ = Ipv6Path();
    haveDefaultPath_ = ops_.lookup(probe, &defaultPath_) == 0;
  }
  // Every path is taken before the first route changes anything.
  std::vector<Ipv6BlockRoute> wanted;  // the exceptions, kept or new, in the order given
  std::vector<Ipv6BlockRoute> added;   // the new ones
  for (const std::string& text : exceptions) {
    Ipv6BlockRoute r;
    if (inet_pton(AF_INET6, text.c_str(), r.address) != 1 || !needsException(r.address)) {
      continue;
    }
    bool seen = false;
    for (const Ipv6BlockRoute& h : wanted) {
      seen = seen || memcmp(h.address, r.address, 16) == 0;
    }
    if (seen) {
      continue;
    }
    const Ipv6BlockRoute* kept = nullptr;
    for (const Ipv6BlockRoute& i : installed_) {
      if (!i.reject && memcmp(i.address, r.address, 16) == 0) {
        kept = &i;
      }
    }
    if (kept != nullptr) {
      wanted.push_back(*kept);
      continue;
    }
    int error = ops_.lookup(r.address, &r.path);
    if (error == EAFNOSUPPORT) {
      return noIpv6();
    }
    if (error == ENETUNREACH && replacing && haveDefaultPath_) {
      // Our own reject route answers the lookup: before the block this went the default way.
      r.path = defaultPath_;
      error = 0;
    }
    if (error != 0) {
      logWarn(loggerRoutePlan, "IPv6 block: no route to %s to keep open: %s", text.c_str(), strerror(error));
      continue;
    }
    wanted.push_back(r);
    added.push_back(r);
  }

  // The record names every route before it goes in.
  std::vector<Ipv6BlockRoute> recorded = installed_;
  recorded.insert(recorded.end(), added.begin(), added.end());
  for (const uint8_t* prefix : {kLowerHalf, kUpperHalf}) {
    recorded.push_back(rejectRoute(prefix));
  }
  record(recorded);

  std::vector<Ipv6BlockRoute> next;  // what is installed once this is done
  std::vector<std::string> exceptionTexts;
  for (const Ipv6BlockRoute& r : wanted) {
    bool isNew = false;
    for (const Ipv6BlockRoute& a : added) {
      isNew = isNew || memcmp(a.address, r.address, 16) == 0;
    }
    int error = isNew ? ops_.add(r) : 0;
    if (error == 0) {
      next.push_back(r);
      exceptionTexts.push_back(r.text());
    } else if (error == EEXIST) {
      // A host route of its own already keeps it reachable; it is not ours to remove later.
      exceptionTexts.push_back(ipv6Text(r.address) + " (already routed)");
    } else {
      logError(loggerRoutePlan, "IPv6 block: can not add the route for %s: %s", r.text().c_str(), strerror(error));
    }
  }

  std::vector<std::string> rejectTexts;
  std::vector<std::string> missing;
  for (const uint8_t* prefix : {kLowerHalf, kUpperHalf}) {
    Ipv6BlockRoute r = rejectRoute(prefix);
    bool kept = false;
    for (const Ipv6BlockRoute& i : installed_) {
      kept = kept || (i.reject && memcmp(i.address, prefix, 16) == 0);
    }
    int error = kept ? 0 : ops_.add(r);
    if (error == EAFNOSUPPORT) {
      // What this call added goes with the rest.
      for (const Ipv6BlockRoute& n : next) {
        bool known = false;
        for (const Ipv6BlockRoute& i : installed_) {
          known = known || (!i.reject && memcmp(i.address, n.address, 16) == 0);
        }
        if (!known) {
          installed_.push_back(n);
        }
      }
      return noIpv6();
    }
    if (error != 0) {
      logError(loggerRoutePlan, "IPv6 block: can not add the reject route %s: %s", r.text().c_str(), strerror(error));
      missing.push_back(r.text());
      continue;
    }
    next.push_back(r);
    rejectTexts.push_back(r.text());
  }

  // What the new block no longer needs goes last; with a reject route missing, all of it goes.
  std::vector<Ipv6BlockRoute> old;
  old.swap(installed_);
  installed_ = next;
  std::vector<Ipv6BlockRoute> stale;
  for (const Ipv6BlockRoute& o : old) {
    bool stays = false;
    for (const Ipv6BlockRoute& n : next) {
      stays = stays || (n.reject == o.reject && memcmp(n.address, o.address, 16) == 0);
    }
    if (!stays) {
      stale.push_back(o);
    }
  }
  for (auto it = stale.rbegin(); it != stale.rend(); ++it) {
    int error = ops_.remove(*it);
    if (error != 0 && error != ESRCH && error != ENOENT) {
      logError(loggerRoutePlan, "IPv6 block: can not remove %s: %s", it->text().c_str(), strerror(error));
    }
  }
  record(installed_);
  if (!missing.empty()) {
    // Half a block keeps half of IPv6 away and the relay would still answer AAAA: no block at all
    // is the honest state, and the session knows it has none.
    logError(loggerRoutePlan, "IPv6 not blocked: %s could not be added, so the rest is removed again: unreachable %s; "
             "exceptions: %s", joined(missing).c_str(), joined(rejectTexts).c_str(), joined(exceptionTexts).c_str());
    removeLocked(false);
    return false;
  }
  active_ = true;
  logInfo(loggerRoutePlan, "IPv6 blocked: unreachable %s; exceptions: %s%s", joined(rejectTexts).c_str(),
          joined(exceptionTexts).c_str(), replacing ? " (changed in place)" : "");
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
      logError(loggerRoutePlan, "IPv6 block: can not remove %s: %s", it->text().c_str(), strerror(error));
    }
  }
  for (const Ipv6BlockRoute& r : installed_) {
    (r.reject ? rejects : hosts).push_back(r.text());
  }
  installed_.clear();
  active_ = false;
  record(installed_);
  if (!log) {
    return;
  }
  logInfo(loggerRoutePlan, "IPv6 block removed: unreachable %s; exceptions: %s", joined(rejects).c_str(),
          joined(hosts).c_str());
}

void Ipv6Block::remove() {
  std::lock_guard<std::mutex> guard(lock_);
  removeLocked(true);
}

void Ipv6Block::removeLeftovers(const std::vector<std::string>& recorded) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!ops_.available()) {
    return;
  }
  std::vector<std::string> removed;
  std::vector<std::string> foreign;
  int error = ops_.removeMarked(recorded, &removed, &foreign);
  if (error != 0) {
    logError(loggerRoutePlan, "IPv6 block: can not look for routes left by an earlier run: %s", strerror(error));
  }
  if (!removed.empty()) {
    logInfo(loggerRoutePlan, "IPv6 block: removed routes left by an earlier run: %s", joined(removed).c_str());
  }
  if (!foreign.empty()) {
    logInfo(loggerRoutePlan, "IPv6 block: marked routes the earlier run did not record as its own, left alone: %s",
            joined(foreign).c_str());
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
