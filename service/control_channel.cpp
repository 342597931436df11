/*
 * Turns a stream of newline-ended text commands into client settings, route changes and session
 * actions. Input may be cut anywhere, so bytes collect in a buffer until a line is complete; the
 * line is then split into key and value and dispatched. After a stop command or an unknown impl
 * value, further input is ignored.
 */
#include "service/control_channel.h"

#include <cstdlib>
#include <cstring>

#include "client/client.h"
#include "hostnet/route/route_plan.h"
#include "support/logger.h"
#include "support/strings.h"

// routeLock may be null; route changes are then made without locking.
ControlChannel::ControlChannel(Client& client, RoutePlan& route, ControlActions& actions, std::mutex* routeLock)
    : client_(client), route_(route), actions_(actions), routeLock_(routeLock) {}

void ControlChannel::feed(const char* data, size_t length) {
  if (stopped_ || fatal_) {
    return;
  }
  // Still inside an overlong line: everything through its newline is skipped, and what follows is
  // parsed normally.
  if (discarding_) {
    const void* end = memchr(data, '\n', length);
    if (end == nullptr) {
      return;
    }
    size_t skip = static_cast<size_t>(static_cast<const char*>(end) - data) + 1;
    data += skip;
    length -= skip;
    discarding_ = false;
  }
  pending_.append(data, length);
  for (;;) {
    // scanned_ marks the part already known to hold no newline, so a line arriving in small pieces
    // is not searched again from its start.
    size_t end = pending_.find('\n', scanned_);
    if (end == std::string::npos) {
      scanned_ = pending_.size();
      break;
    }
    // The line ends at its first zero byte, as a C string would.
    std::string line = pending_.substr(0, end);
    size_t zero = line.find('\0');
    if (zero != std::string::npos) {
      line.resize(zero);
    }
    handleLine(line);
    // Checked after each line, so with "stop" and "start" in one chunk the start is not run.
    if (stopped_ || fatal_) {
      return;
    }
    pending_.erase(0, end + 1);
    scanned_ = 0;
  }
  // Complete lines are already taken out, so the limit applies to the unfinished remainder.
  if (pending_.size() > kMaxLineBytes) {
    logDirect(LOG_E, "ctl line too long: %zu bytes without a line end, dropped up to the next line end",
              pending_.size());
    pending_.clear();
    pending_.shrink_to_fit();
    scanned_ = 0;
    discarding_ = true;
  }
}

void ControlChannel::handleLine(const std::string& line) {
  // Counts lines, not routes added: "route " with nothing after it counts here but adds no route
  // below.
  if (startsWith(line, "route ")) {
    ++routeCount_;
  }
  // Only the first blank separates: "userName a b" gives the value "a b". Without a blank the
  // whole line is the key and the value is empty.
  size_t blank = line.find(' ');
  std::string key = line.substr(0, blank);
  std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
  bool hasValue = blank != std::string::npos;

  auto storeText = [&](std::string Client::*field) {
    std::lock_guard<std::mutex> guard(client_.settingsLock);
    client_.*field = value;
  };

  if (key == "serverAddress") {
    storeText(&Client::serverAddress);
  } else if (key == "serverPort") {
    // Text that does not start with a number gives 0.
    client_.serverPort = atoi(value.c_str());
  } else if (key == "userName") {
    storeText(&Client::userName);
  } else if (key == "password") {
    storeText(&Client::password);
  } else if (key == "clientSite") {
    storeText(&Client::clientSite);
  } else if (key == "clientVersion") {
    storeText(&Client::clientVersion);
  } else if (key == "clientUniqueId") {
    storeText(&Client::clientUniqueId);
  } else if (key == "osDeviceIdMap") {
    storeText(&Client::osDeviceIdMap);
  } else if (key == "clientExtra") {
    storeText(&Client::clientExtra);
  } else if (key == "networkLock") {
    client_.networkLock = (value == "on");
  } else if (key == "blockIpv6") {
    if (value == "on" || value == "off") {
      client_.blockIpv6 = value == "on" ? 1 : 0;
    } else {
      // A protection is not switched off by a value nobody meant: the default applies.
      client_.blockIpv6 = -1;
      logDirect(LOG_E, "blockIpv6 %s: expected on or off, the default applies", value.c_str());
    }
  } else if (key == "impl") {
    // A bare "impl" is ignored, but "impl " with an empty value counts as unknown and is fatal.
    if (!hasValue) {
      return;
    }
    if (value == "vpn") {
      client_.implType = 0;
    } else if (value == "proxy-tun") {
      client_.implType = 1;
    } else if (value == "proxy-socks" || value == "proxy-global") {
      client_.implType = 2;
    } else {
      logDirect(LOG_E, "unknown impl: %s", value.c_str());
      // Set before the callback, so the channel is already marked as failed when unknownImpl runs.
      fatal_ = true;
      actions_.unknownImpl(value);
    }
  } else if (key == "routeMode") {
    // Values other than "i" and "e" leave the current mode unchanged.
    int mode = value == "i" ? 1 : value == "e" ? 2 : 0;
    if (mode != 0) {
      // Declared outside the if so that the lock, when there is one, is held through the route
      // change.
      std::unique_lock<std::mutex> guard;
      if (routeLock_ != nullptr) {
        guard = std::unique_lock<std::mutex>(*routeLock_);
      }
      route_.setMode(mode);
    }
  } else if (key == "route") {
    if (!value.empty()) {
      std::unique_lock<std::mutex> guard;
      if (routeLock_ != nullptr) {
        guard = std::unique_lock<std::mutex>(*routeLock_);
      }
      route_.addRouteLine(value, 0);
    }
  } else if (key == "start") {
    logDirect(LOG_D, "recv route count = %d", static_cast<int>(routeCount_));
    actions_.startSession();
  } else if (key == "stop") {
    stopped_ = true;
  } else if (key == "status") {
    actions_.writeStatus();
  } else {
    logDirect(LOG_E, "bad cmd = %s\n", line.c_str());
  }
}
