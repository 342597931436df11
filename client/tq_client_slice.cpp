// Event-loop slices, the tun device attachment with its read callback, and the local DNS proxy.
#include <event2/event.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "client/tq_client.h"
#include "dnsproxy/tq_dns_proxy.h"
#include "support/clock.h"
#include "support/logger.h"

namespace {

constexpr int kPassSeconds = 2;
constexpr int kDefaultPassMs = kPassSeconds * 1000;
constexpr int kDefaultStartPauseMs = 1000;
std::atomic<int> passMsSetting{kDefaultPassMs};
std::atomic<int> startPauseMsSetting{kDefaultStartPauseMs};
constexpr size_t kDevReadBufferSize = 16384;
constexpr int kDevReadsPerWake = 64;

void onSliceTimer(evutil_socket_t, short, void* argument) {
  event_base_loopbreak(static_cast<event_base*>(argument));
}

void onDevReadable(evutil_socket_t, short, void* argument) {
  TqClient* client = static_cast<TqClient*>(argument);
  uint8_t buffer[kDevReadBufferSize];
  // The device is drained (up to a bound) before the loop moves on: the packets of one wake-up
  // reach the transport together, so what they turn into downstream (a local socket's input,
  // a burst of datagrams) is picked up by fewer, larger reads and writes.
  for (int i = 0; i < kDevReadsPerWake; ++i) {
    if (!client->tunDev) {
      return;
    }
    ssize_t length = readTunPacket(client->tunDev->fd, buffer, sizeof(buffer));
    // Would block: drained (or, on the first read, a wake-up without a packet). An interrupted
    // read after the first leaves the rest to the next notification.
    if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || (i > 0 && errno == EINTR))) {
      return;
    }
    if (length <= 0) {
      client->switchStateStopped("dev", "read failed");
      return;
    }
    if (client->transport) {
      client->transport->devInput(buffer, static_cast<size_t>(length));
    }
  }
}

}  // namespace

void setSliceTimingForTest(int passMs, int startPauseMs) {
  passMsSetting = passMs > 0 ? passMs : kDefaultPassMs;
  startPauseMsSetting = startPauseMs > 0 ? startPauseMs : kDefaultStartPauseMs;
}

void TqClient::runSlice(int seconds) {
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
      sleepMs(startPauseMsSetting.load());
      return;
    }
  }

  event* timer = evtimer_new(eventBase, onSliceTimer, eventBase);
  if (timer == nullptr) {
    switchStateStopped("internal", "event failed");
    return;
  }
  int passes = seconds / kPassSeconds + (seconds % kPassSeconds != 0 ? 1 : 0);
  for (int pass = 0; pass < passes; ++pass) {
    int passMs = passMsSetting.load();
    struct timeval tv = {passMs / 1000, (passMs % 1000) * 1000};
    evtimer_add(timer, &tv);
    int result = event_base_dispatch(eventBase);
    if (result < 0) {
      std::string detail = std::string("event failed") + strerror(errno);
      switchStateStopped("internal", detail.c_str());
      break;
    }
    if (result == 1) {
      switchStateStopped("", "");
      break;
    }
    if (stateChanged.load()) {
      break;
    }
    transport->onTimer();
    if (stateChanged.load()) {
      break;
    }
  }
  event_free(timer);
  logDebug(loggerTqClient, "state=%d, rx=%lld, tx=%lld", state.load(), static_cast<long long>(rxBytes.load()),
           static_cast<long long>(txBytes.load()));
  if (state.load() == StateStopped && wasActive.load()) {
    transport->sendOff();
  }
}

bool TqClient::attachDev(const TunDevPtr& handle) {
  if (tunDev || devEvent != nullptr) {
    logError(loggerTqClient, "another dev already existing");
    return false;
  }
  if (!handle || eventBase == nullptr) {
    logError(loggerTqClient, "attachDev without a device or an event base");
    return false;
  }
  // Non-blocking, so that one readiness notification can drain the queue until it is empty.
  int flags = fcntl(handle->fd, F_GETFL);
  if (flags >= 0) {
    fcntl(handle->fd, F_SETFL, flags | O_NONBLOCK);
  }
  tunDev = handle;
  logDebug(loggerTqClient, "attachDev with fd: %d", handle->fd);
  devEvent = event_new(eventBase, handle->fd, EV_READ | EV_PERSIST, onDevReadable, this);
  if (devEvent == nullptr) {
    logError(loggerTqClient, "attachDev: can not create the read event");
    tunDev.reset();
    return false;
  }
  event_add(devEvent, nullptr);
  return true;
}

bool TqClient::launchDnsProxy(const char* address) {
  if (dnsProxy) {
    dnsProxy->stop();
    dnsProxy.reset();
  }
  if (dnsServers.empty()) {
    return false;
  }
  dnsProxy = std::make_shared<TqDnsProxy>();
  std::vector<std::string> upstreams = dnsServers;
  if (!dnsProxy->start(eventBase, address != nullptr ? address : "", upstreams)) {
    logError(loggerTqClient, "can not start dns proxy at: %s", address != nullptr ? address : "");
    dnsProxy.reset();
  }
  return static_cast<bool>(dnsProxy);
}
