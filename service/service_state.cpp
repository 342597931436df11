#include "service/service_state.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "client/tq_client.h"

std::atomic<int> controlSocket{-1};
std::atomic<bool> dnsReplaced{false};

namespace {
std::mutex primaryServiceLock;
std::string primaryServiceIdValue;

void writeLine(const std::string& line) {
  int fd = controlSocket.load();
  ssize_t written = -1;
  if (fd >= 0) {
    do {
      written = write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
  }
  if (written <= 0) {
    tqClient().switchStateStopped("internal", nullptr);
  }
}
}  // namespace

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
  TqClientStatus status = tqClient().statusSnapshot();
  char numbers[96];
  snprintf(numbers, sizeof(numbers), "%lli,%lli,%d,", static_cast<long long>(status.rxBytes),
           static_cast<long long>(status.txBytes), status.state);
  std::string line = "status ";
  line += numbers;
  line += status.retriable ? "retriable" : "";
  line += ",";
  line += status.stopReason;
  line += ",";
  line += status.stopDetail;
  line += "\n";
  return line;
}

void writeStatusLine() { writeLine(formatStatusLine()); }
void writeWarnLine(const std::string& text) { writeLine("warn " + text + "\n"); }
void writeSocksLine(const std::string& text) { writeLine("socks " + text + "\n"); }
