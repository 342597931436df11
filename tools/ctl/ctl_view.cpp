/*
 * Turns a service's status lines and a session's state into output: readable summaries, JSON
 * objects, the rows of a live view and an exit status. parseStatusLine fills a StatusLine, which
 * the summary, the JSON builders and LiveView::onStatus then take as input. Text goes through one
 * of two filters built on the same UTF-8 check, jsonString for the events and printable for the
 * view's rows. LiveView is the only part that keeps state: its on... methods store the newest
 * values, render only reads them, and the caller passes in the clock.
 */
#include "tools/ctl/ctl_view.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/strings.h"

namespace {

// Reads the whole text as a decimal number and writes *out only on success. A plus sign, a space
// or a lone "-" makes it fail.
bool parseInt64(const std::string& text, int64_t* out) {
  // INT64_MAX has 19 digits, so longer text is refused early. The sign counts too, which leaves 18
  // digits for a negative number.
  if (text.empty() || text.size() > 19) {
    return false;
  }
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) {
    return false;
  }
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    int digit = text[i] - '0';
    // Tests for overflow before multiplying, since signed overflow is undefined. With digit 7 the
    // limit is 922337203685477580, which just lets INT64_MAX through; with digit 8 the same prefix
    // fails.
    if (value > (INT64_MAX - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  *out = text[0] == '-' ? -value : value;
  return true;
}

std::string format(const char* pattern, double value, const char* unit) {
  char buffer[64];
  snprintf(buffer, sizeof(buffer), pattern, value, unit);
  return buffer;
}

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not a valid one.
size_t utf8Length(const std::string& text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  size_t length;
  uint32_t minimum;
  if (c < 0x80) {
    // c0 and c1 could only start overlong forms and bytes above f4 only codes past U+10FFFF, so
    // the ranges here leave them out.
    return 1;
  } else if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
    minimum = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    minimum = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) {
    return 0;
  }
  // Keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07 for four.
  // For e2 82 ac this gives 2, then 0x82, then 0x20ac.
  uint32_t code = c & (0xff >> (length + 1));
  for (size_t k = 1; k < length; ++k) {
    unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xc0) != 0x80) {
      return 0;
    }
    code = (code << 6) | (next & 0x3f);
  }
  // The minimum refuses overlong forms: e0 80 80 decodes to 0, below 0x800. Surrogates are not
  // valid in UTF-8 either.
  if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
    return 0;
  }
  return length;
}

// Writes milliseconds as seconds with three decimals and no floating point, so 1500 gives
// "time":1.500. The padding matters: 1005 must become 1.005, not 1.5.
std::string timeField(int64_t timeMs) {
  char buffer[48];
  snprintf(buffer, sizeof(buffer), "\"time\":%" PRId64 ".%03d", timeMs / 1000, static_cast<int>(timeMs % 1000));
  return buffer;
}

}  // namespace

bool parseStatusLine(const std::string& line, StatusLine* out) {
  if (!startsWith(line, "status ")) {
    return false;
  }
  // The limit of six fields leaves any further commas inside the last one, the detail.
  std::vector<std::string> fields = split(line.substr(7), ",", 6);
  if (fields.size() < 6) {
    return false;
  }
  // Filled as a local first, so *out keeps its old value when a number does not parse.
  StatusLine status;
  int64_t state = 0;
  // The state is read as 64 bits and checked against the 32-bit range, so the cast below can not
  // change its value.
  if (!parseInt64(fields[0], &status.rxBytes) || !parseInt64(fields[1], &status.txBytes) ||
      !parseInt64(fields[2], &state) || state < INT32_MIN || state > INT32_MAX) {
    return false;
  }
  status.state = static_cast<int>(state);
  status.retriable = fields[3] == "retriable";
  status.reason = fields[4];
  status.detail = fields[5];
  *out = status;
  return true;
}

const char* stateName(int state) {
  switch (state) {
    case 0: return "stopped";
    case 100: return "prepared";
    case 101: return "upgrading";
    case 102: return "authenticating";
    case 200: return "connected";
    default: return "unknown";
  }
}

std::string statusSummary(const StatusLine& s) {
  std::string summary = "state " + std::to_string(s.state) + " (" + stateName(s.state) + "), rx " +
                        std::to_string(s.rxBytes) + " bytes, tx " + std::to_string(s.txBytes) + " bytes";
  // A reason or a detail marks a stop; without either, the retriable flag is left out. A stop can
  // read "stopped: net - refused (retriable)".
  if (!s.reason.empty() || !s.detail.empty()) {
    summary += ", stopped: " + (s.reason.empty() ? std::string("(none)") : s.reason);
    if (!s.detail.empty()) {
      summary += " - " + s.detail;
    }
    summary += s.retriable ? " (retriable)" : " (final)";
  }
  return summary;
}

// Units are powers of 1024 with one decimal, so 1536 gives "1.5 KiB". Negative counts are shown as
// 0 B.
std::string humanBytes(int64_t bytes) {
  if (bytes < 0) {
    bytes = 0;
  }
  if (bytes < 1024) {
    return std::to_string(bytes) + " B";
  }
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 1023.96 KiB would print as "1024.0 KiB": such values move to the next unit.
  while (value >= 1023.95 && unit + 1 < sizeof(units) / sizeof(units[0])) {
    value /= 1024;
    ++unit;
  }
  return format("%.1f %s", value, units[unit]);
}

std::string humanRate(double bytesPerSecond) {
  // Written as a negated comparison so that NaN also ends here, along with zero and negative
  // rates.
  if (!(bytesPerSecond > 0)) {
    return "0 B/s";
  }
  // Converting a double outside the int64_t range is undefined; 9.0e18 lies below the limit of
  // about 9.22e18.
  if (bytesPerSecond > 9.0e18) {
    bytesPerSecond = 9.0e18;
  }
  return humanBytes(static_cast<int64_t>(bytesPerSecond + 0.5)) + "/s";
}

// Days appear only when there is at least one: 3661 gives "1:01:01" and 90061 gives "1d 01:01:01".
// Negative input counts as zero.
std::string humanDuration(int64_t seconds) {
  if (seconds < 0) {
    seconds = 0;
  }
  int64_t days = seconds / 86400;
  int h = static_cast<int>(seconds / 3600 % 24), m = static_cast<int>(seconds / 60 % 60),
      s = static_cast<int>(seconds % 60);
  char buffer[64];
  if (days > 0) {
    snprintf(buffer, sizeof(buffer), "%" PRId64 "d %02d:%02d:%02d", days, h, m, s);
  } else {
    snprintf(buffer, sizeof(buffer), "%d:%02d:%02d", h, m, s);
  }
  return buffer;
}

// Walks the text by whole UTF-8 sequences, so a character of several bytes is copied unchanged.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      snprintf(escape, sizeof(escape), "\\u%04x", c);
      out += escape;
      ++i;
    } else {
      size_t length = utf8Length(text, i);
      if (length == 0) {
        out += "\\ufffd";
        // Advances by one byte only, so a valid character right after a broken one is still found.
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
    }
  }
  return out + "\"";
}

std::string jsonStatusEvent(const StatusLine& s, int64_t timeMs) {
  return "{\"event\":\"status\"," + timeField(timeMs) + ",\"state\":" + std::to_string(s.state) +
         ",\"stateName\":" + jsonString(stateName(s.state)) + ",\"rxBytes\":" + std::to_string(s.rxBytes) +
         ",\"txBytes\":" + std::to_string(s.txBytes) + ",\"retriable\":" + (s.retriable ? "true" : "false") +
         ",\"reason\":" + jsonString(s.reason) + ",\"detail\":" + jsonString(s.detail) + "}";
}

std::string jsonWarnEvent(const std::string& text, int64_t timeMs) {
  return "{\"event\":\"warn\"," + timeField(timeMs) + ",\"text\":" + jsonString(text) + "}";
}

std::string jsonSocksEvent(const std::string& endpoint, int64_t timeMs) {
  std::string out = "{\"event\":\"socks\"," + timeField(timeMs) + ",\"endpoint\":" + jsonString(endpoint);
  // The last colon separates the port, so "[::1]:1080" gives host "[::1]" and port 1080. Without a
  // port from 1 to 65535 the event carries the endpoint alone.
  size_t colon = endpoint.rfind(':');
  int64_t port = 0;
  if (colon != std::string::npos && parseInt64(endpoint.substr(colon + 1), &port) && port > 0 && port <= 65535) {
    out += ",\"host\":" + jsonString(endpoint.substr(0, colon)) + ",\"port\":" + std::to_string(port);
  }
  return out + "}";
}

// A negative serviceStatus means unknown and is written as null, which a reader can tell from a
// real status 0.
std::string jsonExitEvent(int exitStatus, int serviceStatus, const StatusLine& last, int64_t timeMs) {
  return "{\"event\":\"exit\"," + timeField(timeMs) + ",\"status\":" + std::to_string(exitStatus) +
         ",\"meaning\":" + jsonString(exitStatusMeaning(exitStatus)) +
         ",\"serviceStatus\":" + (serviceStatus < 0 ? std::string("null") : std::to_string(serviceStatus)) +
         ",\"reason\":" + jsonString(last.reason) + ",\"detail\":" + jsonString(last.detail) + "}";
}

std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = utf8Length(text, i);
    // C1 controls (U+0080 to U+009F, CSI and OSC among them) steer a terminal as C0 ones do; a
    // byte that is not UTF-8 could be taken for one by a terminal that reads 8-bit controls.
    bool c1 = length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
    if (length == 0 || c1 || c < 0x20 || c == 0x7f) {
      out += '?';
      // A control character of two bytes becomes a single '?', while an invalid byte is replaced
      // on its own.
      i += length == 0 ? 1 : length;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

std::string fitWidth(const std::string& text, int width) {
  if (width <= 0) {
    return std::string();
  }
  int columns = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xc0) == 0x80) {
      continue;  // a continuation byte belongs to the character before it
    }
    // Checked only where a new character starts, so the cut never splits one. "añbc" at width 3
    // ends before the c, at byte 4, and gives "añb".
    if (columns == width) {
      return text.substr(0, i);
    }
    ++columns;
  }
  return text;
}

// Takes in one status: the connection's start time, the last stop and the rates. last_ is replaced
// at the end because the first test compares it with the new state.
void LiveView::onStatus(const StatusLine& status, int64_t nowMs) {
  // Only the change into state 200 sets the start time; repeated 200 lines leave it, so the shown
  // duration keeps growing.
  if (status.state == 200 && (!haveStatus_ || last_.state != 200 || connectedSinceMs_ < 0)) {
    connectedSinceMs_ = nowMs;
  } else if (status.state != 200) {
    connectedSinceMs_ = -1;
  }
  // A later status without reason or detail does not clear these, so the view still shows the last
  // stop after a reconnect.
  if (!status.reason.empty() || !status.detail.empty()) {
    stopReason_ = status.reason;
    stopDetail_ = status.detail;
    stopRetriable_ = status.retriable;
  }
  if (sampleMs_ < 0 || status.rxBytes < sampleRx_ || status.txBytes < sampleTx_) {
    // First sample, or the counters started again with a new session.
    sampleMs_ = nowMs;
    sampleRx_ = status.rxBytes;
    sampleTx_ = status.txBytes;
    rxRate_ = txRate_ = 0;
  } else if (nowMs - sampleMs_ >= 900) {
    double seconds = static_cast<double>(nowMs - sampleMs_) / 1000.0;
    rxRate_ = static_cast<double>(status.rxBytes - sampleRx_) / seconds;
    txRate_ = static_cast<double>(status.txBytes - sampleTx_) / seconds;
    sampleMs_ = nowMs;
    sampleRx_ = status.rxBytes;
    sampleTx_ = status.txBytes;
  }
  last_ = status;
  haveStatus_ = true;
}

void LiveView::onLog(const std::string& line) {
  // The service's log prefix (time, thread, level, tag) is left out: the message is what helps.
  size_t tagEnd = line.find("] ");
  // The prefix is cut only when a '[' comes before the first "] "; other lines are kept whole.
  log_ = tagEnd != std::string::npos && line.find('[') < tagEnd ? line.substr(tagEnd + 2) : line;
}

// Builds all rows from stored state without changing it, so it can be called as often as the
// screen needs. Before the first status the counters are the zeros of a default StatusLine.
std::vector<std::string> LiveView::render(int64_t nowMs, int width) const {
  std::vector<std::string> lines;
  auto row = [&](const char* label, const std::string& value) {
    char head[32];
    snprintf(head, sizeof(head), "  %-16s", label);
    // Each value is filtered here, so no row can carry control characters to the terminal.
    lines.push_back(head + printable(value));
  };
  lines.push_back("norvane" + (title_.empty() ? std::string() : "  " + printable(title_)));
  if (!haveStatus_) {
    row("state", "starting");
  } else {
    row("state", std::string(stateName(last_.state)) + " (" + std::to_string(last_.state) + ")");
  }
  row("time connected", connectedSinceMs_ < 0 ? "-" : humanDuration((nowMs - connectedSinceMs_) / 1000));
  char rate[40];
  snprintf(rate, sizeof(rate), "%-14s", humanRate(rxRate_).c_str());
  row("receive", std::string(rate) + "total " + humanBytes(last_.rxBytes));
  snprintf(rate, sizeof(rate), "%-14s", humanRate(txRate_).c_str());
  row("send", std::string(rate) + "total " + humanBytes(last_.txBytes));
  row("socks", socks_.empty() ? "-" : socks_);
  if (stopReason_.empty() && stopDetail_.empty()) {
    row("last stop", "-");
  } else {
    row("last stop", (stopReason_.empty() ? std::string("(none)") : stopReason_) +
                         (stopDetail_.empty() ? std::string() : ": " + stopDetail_) +
                         (stopRetriable_ ? " (retriable)" : " (final)"));
  }
  if (!warn_.empty()) {
    row("warning", warn_);
  }
  row("service log", log_.empty() ? "-" : log_);
  lines.push_back("");
  lines.push_back("  Ctrl-C closes the session.");
  // Cut last, after filtering, because fitWidth counts characters and needs the valid UTF-8 that
  // printable leaves.
  for (std::string& line : lines) {
    line = fitWidth(line, width);
  }
  return lines;
}

// The first match wins, so the order ranks the causes: a service failure hides whatever the
// session reported. A serviceStatus of -1 is unknown and does not count as a failure.
int exitStatusFor(const RunOutcome& o) {
  if (!o.serviceConnected) {
    return kCtlExitServiceFailed;
  }
  if (o.serviceStatus != 0 && o.serviceStatus != -1) {
    return kCtlExitServiceFailed;
  }
  if (o.killedByUs) {
    return kCtlExitServiceFailed;
  }
  if (o.sessionEnded && !o.last.reason.empty()) {
    if (startsWith(o.last.reason, "auth.")) {
      return kCtlExitAuthFailed;
    }
    // "net" or "timeout" means unreachable only if state 200 was never seen; after a connection
    // the same reasons give kCtlExitSessionEnded.
    if (!o.everConnected && (o.last.reason == "net" || o.last.reason == "timeout")) {
      return kCtlExitUnreachable;
    }
    return kCtlExitSessionEnded;
  }
  return kCtlExitClosed;
}

const char* exitStatusMeaning(int status) {
  switch (status) {
    case kCtlExitClosed: return "closed";
    case kCtlExitSessionEnded: return "session ended";
    case kCtlExitUsage: return "bad usage or settings";
    case kCtlExitServiceFailed: return "service could not start";
    case kCtlExitAuthFailed: return "authentication failed";
    case kCtlExitUnreachable: return "server unreachable";
    default: return "unknown";
  }
}
