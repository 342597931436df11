// The client object: construction, state machine, stop rules, the local DNS relay, clean-up and
// destruction.
#include "client/client.h"

#include <event2/event.h>
#include <unistd.h>

#include "dnsproxy/dns_relay.h"
#include "nat64/nat64_detector.h"
#include "support/clock.h"
#include "support/logger.h"
#include "support/strings.h"

// Holds the client's lifecycle around one atomic state. Transitions go through compare-and-swap,
// so the control thread and the loop thread can both attempt them; a successful stop records its
// reason, raises stateChanged and breaks the event loop so that runSlice notices. Stop texts and
// the event base each have their own mutex. clean() releases what a session attached but keeps the
// event base, and has to run before prepare() will accept another session.
const char* const kCoreVersion = "20241105-1";

Client::Client() : nat64(&Nat64Detector::process()) {
  // This clock-based seed plays no part in the session key, which prepare() draws from
  // SecureRandom.
  randomGenerator.seed(millisecondSeed());
}

// The order matters: clean() frees the device event while its base still exists, the stop may
// still break the loop, and the base goes last.
Client::~Client() {
  logDebug(loggerClient, "TqClient::~TqClient start");
  clean();
  switchStateStopped("", nullptr);
  encryptContext.reset();
  decryptContext.reset();
  {
    std::lock_guard<std::mutex> guard(eventBaseLock_);
    if (eventBase != nullptr) {
      event_base_free(eventBase);
      eventBase = nullptr;
    }
  }
  logDebug(loggerClient, "TqClient::~TqClient end");
}

// A function-local static is built on the first call, and the language makes that safe when
// several threads call at once.
Client& theClient() {
  static Client client;
  return client;
}

void Client::breakLoop() {
  // The lock keeps the base from being created or freed during the call; with no base there is no
  // loop to break.
  std::lock_guard<std::mutex> guard(eventBaseLock_);
  if (eventBase != nullptr) {
    event_base_loopbreak(eventBase);
  }
}

void Client::setStopFields(const std::string& reason, const std::string& detail) {
  // Both texts change under one lock, so statusSnapshot() gets a matching pair. Separate calls to
  // the two getters may straddle a change.
  std::lock_guard<std::mutex> guard(stopLock_);
  stopReason_ = reason;
  stopDetail_ = detail;
}

std::string Client::getStopReason() const {
  std::lock_guard<std::mutex> guard(stopLock_);
  return stopReason_;
}

std::string Client::getStopDetail() const {
  std::lock_guard<std::mutex> guard(stopLock_);
  return stopDetail_;
}

ClientStatus Client::statusSnapshot() const {
  ClientStatus status;
  std::lock_guard<std::mutex> guard(stopLock_);
  status.rxBytes = rxBytes.load();
  status.txBytes = txBytes.load();
  status.state = state.load();
  status.retriable = retriable.load();
  status.stopReason = stopReason_;
  status.stopDetail = stopDetail_;
  return status;
}

void Client::switchState(int newState) {
  logDebug(loggerClient, "switchState %d to %d", state.load(), newState);
  stateTime = clockNow();
  // A stopped session is only left through preparation (state 100): a transport callback that
  // races with a stop from the control thread must not bring the session back to life.
  int current = state.load();
  for (;;) {
    if (current == StateStopped && newState != StateStopped && newState != StatePrepared) {
      logDebug(loggerClient, "switchState %d ignored: stopped", newState);
      return;
    }
    // On failure the exchange reloads current, so the stopped check above runs again on the new
    // value. On success current still holds the old state, which the comparison below relies on.
    if (state.compare_exchange_weak(current, newState)) {
      break;
    }
  }
  // The flag stays up until runSlice clears it: a repeat such as connected to connected cannot
  // erase an earlier change, and if none is pending it returns without breaking the loop.
  if (!stateChanged.load()) {
    bool changed = newState != current;
    stateChanged = changed;
    if (!changed) {
      return;
    }
  }
  breakLoop();
}

void Client::switchStateStopped(const char* reason, const char* detail) {
  std::string why = reason != nullptr ? reason : "";
  std::string what = detail != nullptr ? detail : "";
  int seen = state.load();
  // With the network lock on, a connected session survives a stop that has a reason, and only the
  // texts are recorded. An empty reason still stops it.
  if (networkLock.load() && seen == StateConnected && !why.empty()) {
    logDebug(loggerClient, "switchStateStopped: NetworkLock is on, ignore %s:%s", why.c_str(), what.c_str());
    setStopFields(why, what);
    return;
  }
  wasActive = (seen == StateAuthenticating || seen == StateConnected);
  int old;
  for (;;) {
    old = state.load();
    if (old == StateStopped) {
      std::string storedReason;
      std::string storedDetail;
      {
        std::lock_guard<std::mutex> guard(stopLock_);
        storedReason = stopReason_;
        storedDetail = stopDetail_;
      }
      logDebug(loggerClient, "switchStateStopped: already stopped, ignore %s:%s", storedReason.c_str(),
               storedDetail.c_str());
      return;
    }
    // A failed exchange overwrites its first argument, so a copy is passed and old is read afresh
    // on the next round.
    int expected = old;
    if (state.compare_exchange_strong(expected, StateStopped)) {
      break;
    }
    sleepMs(50);
  }
  setStopFields(why, what);
  // Only the remaining reasons allow a retry: "net" does, "auth." or "session." prefixes do not.
  // The flag is only ever raised here; resetSession() lowers it.
  if (startsWith(why, "auth.") || startsWith(why, "session.")) {
    // final: the server refused this user or session
  } else if (why.empty() || why == "internal" || why == "dev") {
    // final: the service itself ended the session
  } else {
    retriable = true;
  }
  logDebug(loggerClient, "switchStateStopped: old=%d, %s:%s", old, why.c_str(), what.c_str());
  stateTime = clockNow();
  // Raised before the loop is broken, so the woken pass already sees it.
  stateChanged = true;
  breakLoop();
}

void Client::clean() {
  // The read event goes before the descriptor it watches is closed.
  if (devEvent != nullptr) {
    event_free(devEvent);
    devEvent = nullptr;
  }
  if (tunDev) {
    if (tunDev->fd >= 0) {
      close(tunDev->fd);
    }
    // The handle is shared, so other holders see -1 instead of a closed descriptor number.
    tunDev->fd = -1;
    tunDev.reset();
  }
  if (dnsRelay) {
    dnsRelay->stop();
    dnsRelay.reset();
  }
  if (transport) {
    logDebug(loggerClient, "TqClient::clean() implClean");
    transport->implClean();
    transport.reset();
  }
}

// Replaces a running relay. Returns false without DNS servers or when the start fails, and then
// leaves dnsRelay empty. Needs the event base from prepare() and the servers from
// handleAuthResponse().
bool Client::launchDnsRelay(const char* address) {
  if (dnsRelay) {
    dnsRelay->stop();
    dnsRelay.reset();
  }
  if (dnsServers.empty()) {
    return false;
  }
  dnsRelay = std::make_shared<DnsRelay>();
  std::vector<std::string> upstreams = dnsServers;
  if (!dnsRelay->start(eventBase, address != nullptr ? address : "", upstreams)) {
    logError(loggerClient, "can not start dns proxy at: %s", address != nullptr ? address : "");
    dnsRelay.reset();
  }
  return static_cast<bool>(dnsRelay);
}
