/*
 * Holds values the service's threads share and sends text lines over the control channel. The
 * write functions hand each line, with the current descriptor, to one ControlWriter, and
 * waitControlInput flushes what it still holds while waiting for input. A failed write or flush
 * stops the client's session.
 */
#include "service/service_state.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "client/client.h"
#include "service/control_writer.h"
#include "service/session_driver.h"

std::atomic<int> controlSocket{-1};
std::atomic<bool> dnsReplaced{false};

namespace {
// Constant-initialized: there from the start for any thread, with no first-use guard.
DriverShutdown driverShutdownRequest;
std::mutex primaryServiceLock;
std::string primaryServiceIdValue;

void writeLine(ControlWriter::Kind kind, const std::string& line) {
  if (!controlWriter().write(controlSocket.load(), kind, line)) {
    theClient().switchStateStopped("internal", nullptr);
  }
}
}  // namespace

DriverShutdown& driverShutdown() { return driverShutdownRequest; }

std::string getPrimaryServiceId() {
  std::lock_guard<std::mutex> guard(primaryServiceLock);
  return primaryServiceIdValue;
}

void setPrimaryServiceId(const std::string& id) {
  std::lock_guard<std::mutex> guard(primaryServiceLock);
  primaryServiceIdValue = id;
}

std::mutex& routeListLock() {
  static std::mutex lock;
  return lock;
}

std::string formatStatusLine() {
  ClientStatus status = theClient().statusSnapshot();
  char numbers[96];
  // Two 64-bit numbers of up to 20 characters, an int of up to 11, three commas and the terminator
  // need 55 bytes.
  snprintf(numbers, sizeof(numbers), "%lli,%lli,%d,", static_cast<long long>(status.rxBytes),
           static_cast<long long>(status.txBytes), status.state);
  std::string line = "status ";
  line += numbers;
  // Empty fields keep their commas: 10, 20, state 3 and nothing else give "status 10,20,3,,,".
  line += status.retriable ? "retriable" : "";
  line += ",";
  line += status.stopReason;
  line += ",";
  line += status.stopDetail;
  line += "\n";
  return line;
}

ControlWriter& controlWriter() {
  static ControlWriter writer;
  return writer;
}

void writeStatusLine() { writeLine(ControlWriter::Kind::Status, formatStatusLine()); }
void writeWarnLine(const std::string& text) { writeLine(ControlWriter::Kind::Other, "warn " + text + "\n"); }
void writeSocksLine(const std::string& text) { writeLine(ControlWriter::Kind::Other, "socks " + text + "\n"); }

void waitControlInput(int fd) {
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    // POLLOUT is requested only while lines wait; a socket with room would otherwise wake poll at
    // once and spin this loop.
    if (controlWriter().pending()) {
      p.events |= POLLOUT;
    }
    // Lines queued by the driver meanwhile are picked up within a second.
    int r = poll(&p, 1, 1000);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0) {
      return;  // the receive reports the error
    }
    // After a timeout revents is 0, so both tests fail and the loop asks pending() again.
    if ((p.revents & POLLOUT) != 0 && !controlWriter().flush(fd)) {
      theClient().switchStateStopped("internal", nullptr);
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return;
    }
  }
}
