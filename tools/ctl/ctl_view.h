// What norvane-ctl shows: the service's lines read back, human units, the JSON events, the live
// status view's text and the exit status of a run. Pure functions; the terminal is ctl_main's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// "status rx,tx,state,retriable,reason,detail". The detail may hold commas.
struct StatusLine {
  int64_t rxBytes = 0;
  int64_t txBytes = 0;
  int state = 0;
  bool retriable = false;
  std::string reason;
  std::string detail;
};
bool parseStatusLine(const std::string& line, StatusLine* out);

const char* stateName(int state);

// The plain output's readable summary of a status line.
std::string statusSummary(const StatusLine& status);

// 1023 B, 1.0 KiB, 12.3 MiB ...; rates the same with "/s"; durations as H:MM:SS or Nd HH:MM:SS.
std::string humanBytes(int64_t bytes);
std::string humanRate(double bytesPerSecond);
std::string humanDuration(int64_t seconds);

// A JSON string literal: quotes, backslashes and control bytes escaped; bytes that are not
// valid UTF-8 become U+FFFD, so the output is always valid JSON.
std::string jsonString(const std::string& text);

// One JSON object per event, without the line feed. timeMs: wall clock of the event.
std::string jsonStatusEvent(const StatusLine& status, int64_t timeMs);
std::string jsonWarnEvent(const std::string& text, int64_t timeMs);
std::string jsonSocksEvent(const std::string& endpoint, int64_t timeMs);
std::string jsonExitEvent(int exitStatus, int serviceStatus, const StatusLine& last, int64_t timeMs);

// Text for a terminal: control characters (C0, DEL and C1) and bytes that are not UTF-8 become '?'.
std::string printable(const std::string& text);

// The live status view's state, fed with the service's lines and the clock.
class LiveView {
 public:
  void onStatus(const StatusLine& status, int64_t nowMs);
  void onSocks(const std::string& endpoint) { socks_ = endpoint; }
  void onWarn(const std::string& text) { warn_ = text; }
  void onLog(const std::string& line);
  void setTitle(const std::string& title) { title_ = title; }

  // The view's lines, each cut to width columns.
  std::vector<std::string> render(int64_t nowMs, int width) const;

  double rxRate() const { return rxRate_; }
  double txRate() const { return txRate_; }

 private:
  std::string title_;
  bool haveStatus_ = false;
  StatusLine last_;
  std::string stopReason_, stopDetail_;
  bool stopRetriable_ = false;
  int64_t connectedSinceMs_ = -1;
  int64_t sampleMs_ = -1, sampleRx_ = 0, sampleTx_ = 0;
  double rxRate_ = 0, txRate_ = 0;
  std::string socks_, warn_, log_;
};

// Cuts text to at most width characters (UTF-8 sequences count as one).
std::string fitWidth(const std::string& text, int width);

// Exit statuses of norvane-ctl.
enum : int {
  kCtlExitClosed = 0,          // the user closed the session (or the service was told to end)
  kCtlExitSessionEnded = 1,    // the session ended for another reason (server, network, internal)
  kCtlExitUsage = 2,           // bad command line or settings; the service was not started
  kCtlExitServiceFailed = 3,   // the service could not start, refused the channel or failed
  kCtlExitAuthFailed = 4,      // the server refused the credentials ("auth." reasons)
  kCtlExitUnreachable = 5,     // the server could not be reached ("net" or "timeout" before connecting)
};

struct RunOutcome {
  bool serviceConnected = false;  // the service connected to the control socket
  bool serviceExited = false;     // it ended before norvane-ctl closed the channel
  int serviceStatus = -1;         // its exit status (128 + signal when killed), -1 when unknown
  bool killedByUs = false;        // it had to be ended by a signal from norvane-ctl
  bool sessionEnded = false;      // a status line reported the end of the started session
  bool everConnected = false;     // state 200 was seen
  StatusLine last;                // the last status line
};
int exitStatusFor(const RunOutcome& outcome);
const char* exitStatusMeaning(int status);
