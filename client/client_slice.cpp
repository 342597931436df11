// Event-loop slices: the transport's start, its timer ticks between passes, and its sign-off.
#include <event2/event.h>

#include <cerrno>
#include <cstring>

#include "client/client.h"
#include "support/clock.h"
#include "support/logger.h"

namespace {

// Drives the loop for a bounded time so the caller regains control regularly. A slice is cut into
// passes, each ended by a one-shot timer or by a state change; between passes the transport gets
// its tick. The transport must have started before any pass runs, and a session that was active
// when it stopped is signed off through sendOff().
constexpr int kPassSeconds = 2;

void onSliceTimer(evutil_socket_t, short, void* argument) {
  event_base_loopbreak(static_cast<event_base*>(argument));
}

}  // namespace

void Client::runSlice(int seconds) {
  // Cleared first, so the checks below react only to changes made during this slice.
  stateChanged = false;
  if (state.load() == StateStopped) {
    if (wasActive.load() && transport) {
      transport->sendOff();
    }
    return;
  }
  if (!transport || eventBase == nullptr) {
    // Nothing to run: only a prepared client gets here with a state other than 0.
    switchStateStopped("internal", "no transport");
    return;
  }
  if (!transportStarted) {
    if (transport->startTransport()) {
      transportStarted = true;
    } else {
      // The pause keeps repeated failures from spinning; transportStarted stays false, so the next
      // slice tries again.
      sleepMs(sliceTiming.startPauseMs);
      return;
    }
  }

  event* timer = evtimer_new(eventBase, onSliceTimer, eventBase);
  if (timer == nullptr) {
    switchStateStopped("internal", "event failed");
    return;
  }
  // Rounds up: 4 seconds give 2 passes, 5 give 3, 0 gives none.
  int passes = seconds / kPassSeconds + (seconds % kPassSeconds != 0 ? 1 : 0);
  for (int pass = 0; pass < passes; ++pass) {
    int passMs = sliceTiming.passMs;
    // Splits milliseconds for timeval: 2500 becomes 2 s and 500000 us.
    struct timeval tv = {passMs / 1000, (passMs % 1000) * 1000};
    evtimer_add(timer, &tv);
    int result = event_base_dispatch(eventBase);
    if (result < 0) {
      std::string detail = std::string("event failed") + strerror(errno);
      switchStateStopped("internal", detail.c_str());
      break;
    }
    // libevent returns 1 when no events are left to wait for.
    if (result == 1) {
      switchStateStopped("", "");
      break;
    }
    if (stateChanged.load()) {
      break;
    }
    transport->onTimer();
    // Checked again because onTimer() may itself change the state.
    if (stateChanged.load()) {
      break;
    }
  }
  event_free(timer);
  logDebug(loggerClient, "state=%d, rx=%lld, tx=%lld", state.load(), static_cast<long long>(rxBytes.load()),
           static_cast<long long>(txBytes.load()));
  if (state.load() == StateStopped && wasActive.load()) {
    transport->sendOff();
  }
}
