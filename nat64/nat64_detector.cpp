/*
 * Finds the NAT64 prefix of the host's network on a background thread and caches it with the time
 * and the DNS server list. refresh() decides from these whether to look again, keeps at most one
 * thread, and polls it for a limited time; the thread's run() writes its result into Shared, where
 * prefix() reads it. One lock guards the fields of Shared, and threads are joined outside it,
 * because run() needs that lock to finish.
 */
#include "nat64/nat64_detector.h"

#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include "support/clock.h"
#include "support/logger.h"
#include "support/strings.h"

struct Nat64Detector::Shared {
  std::mutex lock;
  long long lastDetectionTime = 0;
  std::vector<std::string> dnsSnapshot;
  std::string prefix;
  std::shared_ptr<Nat64Detector::DetectorThread> detector;
};

namespace {

// The last two groups of IPv6 texts that embed the well-known IPv4 addresses, with and without the
// leading zeros that inet_ntop leaves out.
const char* const kSuffixes[] = {"c000:aa", "c000:ab", "c000:00aa", "c000:00ab"};

bool isOver(const std::shared_ptr<Nat64Detector::DetectorThread>& detector);

}  // namespace

class Nat64Detector::DetectorThread : public WorkerThread {
 public:
  explicit DetectorThread(Nat64Detector* d) : WorkerThread("Nat64Detector"), owner(d), state(d->state.get()) {}
  // Joins here rather than leaving it to the base destructor, since by then run() would have lost
  // its override and the members it uses.
  ~DetectorThread() override { waitForExit(); }
  int run() override;

  Nat64Detector* owner;
  Shared* state;
};

namespace {
// A failed start counts as over too, so that refresh() neither waits for it nor keeps it.
bool isOver(const std::shared_ptr<Nat64Detector::DetectorThread>& detector) {
  if (!detector) {
    return true;
  }
  int s = detector->getState();
  return s == WorkerThread::StartFailed || s == WorkerThread::Finished;
}
}  // namespace

Nat64Detector::Nat64Detector(const Nat64Resolver& r) : resolver(r), state(new Shared()) {}

Nat64Detector::~Nat64Detector() {
  // resolver and state outlive this body, so a run still in progress can use them until the join.
  std::shared_ptr<DetectorThread> old;
  {
    std::lock_guard<std::mutex> guard(state->lock);
    old.swap(state->detector);
  }
  old.reset();  // joins outside the lock: the detector takes it when it finishes
}

Nat64Detector& Nat64Detector::process() {
  static Nat64Detector detector;
  return detector;
}

int Nat64Detector::threadState() const {
  std::lock_guard<std::mutex> guard(state->lock);
  return state->detector ? state->detector->getState() : -1;
}

std::vector<std::string> Nat64Detector::dnsServers() const {
  return resolver.systemDnsServers ? resolver.systemDnsServers() : systemResolverServers();
}

std::vector<std::string> Nat64Detector::resolve(const std::string& name) const {
  return resolver.resolveHost ? resolver.resolveHost(name) : resolveHost(name);
}

std::vector<std::string> Nat64Detector::resolveHost(const std::string& name) {
  std::vector<std::string> out;
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  // One socket type, so that getaddrinfo lists an address once rather than once per type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* result = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
    return out;
  }
  for (struct addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      auto* sin = reinterpret_cast<struct sockaddr_in*>(ai->ai_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) != nullptr) {
        out.emplace_back(text);
      }
    } else if (ai->ai_family == AF_INET6 && ai->ai_addr != nullptr) {
      auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(ai->ai_addr);
      if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text)) != nullptr) {
        out.emplace_back(text);
      }
    }
  }
  freeaddrinfo(result);
  return out;
}

std::string Nat64Detector::prefix() const {
  std::lock_guard<std::mutex> guard(state->lock);
  return state->prefix;
}

int Nat64Detector::DetectorThread::run() {
  std::vector<std::string> addresses = owner->resolve("ipv4only.arpa");
  logDebug(loggerNat64, "nat64 detector found ip count = %d", static_cast<int>(addresses.size()));
  if (!addresses.empty()) {
    // The protocol's MT19937 (the same engine the client's generator wraps).
    std::mt19937 generator(static_cast<uint32_t>(clockNow()));
    for (size_t i = 0; i < addresses.size(); ++i) {
      uint64_t r = static_cast<uint32_t>(generator());
      // Scales 32 random bits to 0..i without a modulo: for i = 3 and r = 0x80000000, (r * 4) >>
      // 32 is 2. The product needs 64 bits. With the swap this shuffles the list, so the first
      // match below can vary between runs.
      size_t k = static_cast<size_t>((r * static_cast<uint64_t>(i + 1)) >> 32);
      std::swap(addresses[i], addresses[k]);
    }
    bool hasIpv4 = false;
    for (const std::string& a : addresses) {
      logDebug(loggerNat64, "nat64 detector resolv ip: %s", a.c_str());
      if (a.find(':') == std::string::npos) {
        hasIpv4 = true;
      }
    }
    if (hasIpv4) {
      std::lock_guard<std::mutex> guard(state->lock);
      state->prefix.clear();
      logDebug(loggerNat64, "nat64 detector found ipv4 addr, skip nat64");
    } else {
      bool found = false;
      for (const std::string& a : addresses) {
        for (const char* suffix : kSuffixes) {
          if (endsWith(a, suffix)) {
            // 64:ff9b::c000:aa loses the 7 characters of c000:aa and leaves 64:ff9b::.
            std::string prefix = a.substr(0, a.size() - std::string(suffix).size());
            std::lock_guard<std::mutex> guard(state->lock);
            state->prefix = prefix;
            logDebug(loggerNat64, "nat64 detector found ipv6 result with prefix: %s", prefix.c_str());
            found = true;
            break;
          }
        }
        if (found) {
          break;
        }
      }
    }
  }
  // Reached after an empty answer too, so that a failed lookup is not repeated before the cache
  // expires. The servers are read before locking, to keep the resolver's work out of the lock.
  std::vector<std::string> servers = owner->dnsServers();
  std::lock_guard<std::mutex> guard(state->lock);
  state->lastDetectionTime = static_cast<long long>(clockNow());
  state->dnsSnapshot = servers;
  logDebug(loggerNat64, "nat64 detector final nat64 prefix: %s", state->prefix.c_str());
  return 0;
}

bool Nat64Detector::refresh(int budgetMs, const std::function<bool()>& keepWaiting) {
  Shared& s = *state;
  std::vector<std::string> servers = dnsServers();
  int dnsDiff;
  long long lastTime;
  long long timeDiff;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // The comparison is sensitive to order, so the same servers listed differently start a new
    // detection.
    dnsDiff = servers == s.dnsSnapshot ? 0 : 1;
    lastTime = s.lastDetectionTime;
    // The absolute value lets a clock set far back expire the cache as well.
    timeDiff = llabs(static_cast<long long>(clockNow()) - lastTime);
  }
  logDebug(loggerNat64, "nat64 detection: dnsDiff=%d, lastDetectionTime=%lld, timeDiff=%lld", dnsDiff,
           lastTime, timeDiff);
  // A time of 0 means nothing was stored yet. A result 30 seconds old is still used, one of 31 is
  // not.
  if (!(dnsDiff == 1 || lastTime == 0 || timeDiff > 30)) {
    logDebug(loggerNat64, "nat64 detection skipped: still valid");
    return true;
  }
  if (!servers.empty()) {
    bool hasIpv4 = false;
    bool hasIpv6 = false;
    for (const std::string& server : servers) {
      if (server.find(':') == std::string::npos) {
        hasIpv4 = true;
      } else {
        hasIpv6 = true;
      }
    }
    logDebug(loggerNat64, "nat64 detection dns check: hasIpv4=%d, hasIpv6=%d", hasIpv4 ? 1 : 0,
             hasIpv6 ? 1 : 0);
    // With IPv4 servers only, the answer is recorded as no prefix, and the stored time and list
    // make it hold as long as a detected one. An empty list does not get here and goes on to
    // detection.
    if (!hasIpv6) {
      logDebug(loggerNat64, "nat64 detection skipped, no ipv6");
      std::lock_guard<std::mutex> guard(s.lock);
      s.lastDetectionTime = static_cast<long long>(clockNow());
      s.dnsSnapshot = servers;
      s.prefix.clear();
      return true;
    }
  }

  std::shared_ptr<DetectorThread> finished;  // dropped (joined) outside the lock
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.detector && isOver(s.detector)) {
      logDebug(loggerNat64, "reset old detector thread");
      finished.swap(s.detector);
    }
    if (s.detector) {
      logDebug(loggerNat64, "wait for existing detector thread");
    } else {
      logDebug(loggerNat64, "create new detector thread");
      s.detector = std::make_shared<DetectorThread>(this);
      // A failed start shows as StartFailed, which the wait below takes as over.
      s.detector->start();
    }
  }
  finished.reset();

  int64_t startMs = nowMs();
  for (;;) {
    int64_t elapsed = nowMs() - startMs;
    if (elapsed < 0) {
      elapsed = -elapsed;
    }
    // Tested before sleeping, so a budget of 0 never waits. With 500 the checks fall near 0, 200,
    // 400 and 600 ms, and the last gives up.
    if (elapsed >= budgetMs) {
      logDebug(loggerNat64, "break waiting by timeout");
      break;
    }
    bool over;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      over = isOver(s.detector);
    }
    if (over) {
      logDebug(loggerNat64, "break waiting by detector over");
      break;
    }
    // The callback runs without the lock; an empty one means waiting out the budget.
    if (!keepWaiting || keepWaiting()) {
      sleepMs(200);
      continue;
    }
    logDebug(loggerNat64, "break waiting by callback");
    break;
  }

  bool none;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.detector && isOver(s.detector)) {
      logDebug(loggerNat64, "destroy detector thread");
      finished.swap(s.detector);
    } else if (s.detector) {
      logDebug(loggerNat64, "leave detector thread");
    } else {
      logDebug(loggerNat64, "detector thread already destroyed");
    }
    none = !s.detector;
  }
  finished.reset();
  return none;
}
