// norvane-ctl: the application side of the control channel. Listens on a private Unix socket,
// starts norvane-svc with its path, sends the settings and "start", and shows what the service
// sends: a live status view on a terminal, the lines themselves with a readable summary
// (--plain, or when the output is not a terminal), or one JSON object per event (--json).
// The channel is closed on Ctrl-C, SIGTERM, a closed terminal, after --duration, when
// --until-state is met, or when the session has ended. The exit status says how the run ended.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "service/self_install.h"
#include "support/child_process.h"
#include "support/clock.h"
#include "support/write_all.h"
#include "tools/ctl/ctl_settings.h"
#include "tools/ctl/ctl_view.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int signal) {
  int saved = errno;
  char byte = signal == SIGWINCH ? 'w' : 'q';
  ssize_t n = write(signalPipe[1], &byte, 1);
  (void)n;
  errno = saved;
}

void setCloseOnExec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// norvane-svc beside this program, or in the sbin folder next to its bin folder.
std::string defaultServicePath() {
  std::string self = selfExecutablePath();
  char resolved[PATH_MAX];
  if (self.empty() || realpath(self.c_str(), resolved) == nullptr) {
    return "norvane-svc";
  }
  std::string path = resolved;
  std::string dir = path.substr(0, path.rfind('/') + 1);
  const std::string candidates[] = {dir + "norvane-svc", dir + "../sbin/norvane-svc"};
  for (const std::string& candidate : candidates) {
    if (access(candidate.c_str(), X_OK) == 0 && realpath(candidate.c_str(), resolved) != nullptr) {
      return resolved;
    }
  }
  return candidates[0];
}

int exitStatusOf(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return 1;
}

// The service's standard error, read through a pipe while the live view owns the terminal:
// the last line is shown, the last few are kept for the end, all go to --log when given.
class ServiceLog {
 public:
  int readFd = -1;
  int fileFd = -1;
  LiveView* view = nullptr;
  std::deque<std::string> tail;

  void add(const std::string& line) {
    if (fileFd >= 0) {
      writeAll(fileFd, line + "\n");
    }
    if (view != nullptr) {
      view->onLog(line);
    }
    tail.push_back(line);
    if (tail.size() > 12) {
      tail.pop_front();
    }
  }
  void drain() {
    if (readFd < 0) {
      return;
    }
    char buffer[8192];
    for (;;) {
      ssize_t n = read(readFd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        if (n == 0) {
          close(readFd);
          readFd = -1;
        }
        break;
      }
      pending_.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = pending_.find('\n')) != std::string::npos) {
        add(pending_.substr(0, end));
        pending_.erase(0, end + 1);
      }
      if (pending_.size() > 65536) {
        add(pending_);
        pending_.clear();
      }
    }
  }

 private:
  std::string pending_;
};

// The live view on the terminal's alternate screen.
class Terminal {
 public:
  bool broken = false;

  void begin() { put("\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J"); }
  void end() { put("\x1b[?25h\x1b[?1049l"); }
  void clear() { put("\x1b[H\x1b[2J"); }
  void draw(const std::vector<std::string>& lines) {
    std::string frame = "\x1b[H";
    for (const std::string& line : lines) {
      frame += line + "\x1b[K\r\n";
    }
    put(frame + "\x1b[J");
  }
  static int width() {
    struct winsize size;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
      return size.ws_col;
    }
    return 80;
  }

 private:
  void put(const std::string& text) {
    // A terminal that went away (EIO) or a closed output ends the session like Ctrl-C.
    if (!broken && !writeAll(STDOUT_FILENO, text)) {
      broken = true;
    }
  }
};

enum class Mode { Plain, Json, Live };

struct Run {
  Mode mode = Mode::Plain;
  ServiceLog log;
  LiveView view;
  Terminal terminal;
  RunOutcome outcome;
  bool outputBroken = false;

  // A message of norvane-ctl's own: on standard error, or into the log while the view is up.
  void say(const std::string& text) {
    if (mode == Mode::Live) {
      log.add("norvane-ctl: " + text);
    } else {
      fprintf(stderr, "norvane-ctl: %s\n", text.c_str());
    }
  }
  void out(const std::string& line) {
    if (fputs(line.c_str(), stdout) < 0 || fputc('\n', stdout) < 0 || fflush(stdout) != 0) {
      outputBroken = true;
    }
  }
  void redraw() {
    if (mode == Mode::Live) {
      terminal.draw(view.render(nowMs(), Terminal::width() - 1));
      outputBroken = outputBroken || terminal.broken;
    }
  }
};

// Waits for the service; after graceMs it is asked to end (SIGTERM), then killed.
int waitForService(Run& run, pid_t child, int64_t graceMs) {
  int64_t start = nowMs();
  bool termSent = false;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) {
      run.log.drain();
      return exitStatusOf(status);
    }
    if (r < 0 && errno != EINTR) {
      return -1;
    }
    int64_t elapsed = nowMs() - start;
    if (!termSent && elapsed > graceMs) {
      run.say("service still running, sending SIGTERM");
      kill(child, SIGTERM);
      termSent = true;
      run.outcome.killedByUs = true;
    } else if (termSent && elapsed > graceMs + 10000) {
      run.say("service still running, killing it");
      kill(child, SIGKILL);
    }
    struct pollfd fd = {run.log.readFd, POLLIN, 0};
    if (poll(&fd, 1, 50) > 0) {
      run.log.drain();
    }
  }
}

// Sets the handler unless the signal was ignored when we started (nohup keeps SIGHUP ignored).
void catchSignal(int signal, bool keepIgnored) {
  struct sigaction old;
  if (keepIgnored && sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
    return;
  }
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

std::string sessionTitle(const CtlSettings& settings) {
  auto get = [&](const char* name) {
    auto found = settings.values.find(name);
    return found == settings.values.end() ? std::string() : found->second;
  };
  std::string title;
  if (!get("server").empty()) {
    title = get("server") + (get("port").empty() ? "" : ":" + get("port"));
  }
  if (!get("impl").empty()) {
    title += (title.empty() ? "" : ", ") + get("impl");
  }
  return title;
}

// The final words: the plain lines scripts already read, the exit event, or the view's last frame.
void finish(Run& run, int status) {
  int serviceStatus = run.outcome.serviceStatus;
  if (run.mode == Mode::Json) {
    run.out(jsonExitEvent(status, serviceStatus, run.outcome.last, nowMs()));
  } else if (run.mode == Mode::Live) {
    std::vector<std::string> lines = run.view.render(nowMs(), Terminal::width() - 1);
    lines.resize(lines.size() - 2);  // not the hint to press Ctrl-C
    run.terminal.end();
    if (!run.terminal.broken) {
      std::string text;
      for (const std::string& line : lines) {
        text += line + "\n";
      }
      writeAll(STDOUT_FILENO, text);
      if (status != kCtlExitClosed) {
        for (const std::string& line : run.log.tail) {
          fprintf(stderr, "%s\n", printable(line).c_str());
        }
      }
    }
  }
  if (run.mode != Mode::Live && serviceStatus >= 0) {
    fprintf(stderr, "norvane-ctl: service exited with status %d\n", serviceStatus);
  }
  if (run.mode != Mode::Live || !run.terminal.broken) {
    fprintf(stderr, "norvane-ctl: %s (exit status %d)\n", exitStatusMeaning(status), status);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CtlSettings flags;
  std::string error;
  if (!parseCommandLine(argc, argv, &flags, &error)) {
    fprintf(stderr, "norvane-ctl: %s\n%s", error.c_str(), ctlUsage(argv[0]).c_str());
    return kCtlExitUsage;
  }
  if (flags.help) {
    fputs(ctlUsage(argv[0]).c_str(), stdout);
    return 0;
  }
  CtlSettings fromFile;
  if (!flags.settingsFile.empty() && !loadSettingsFile(flags.settingsFile, &fromFile, &error)) {
    fprintf(stderr, "norvane-ctl: %s\n", error.c_str());
    return kCtlExitUsage;
  }
  CtlSettings settings = mergeSettings(fromFile, flags);
  std::vector<std::string> lines = controlLines(settings);
  std::string svc = settings.values.count("svc") ? settings.values["svc"] : defaultServicePath();

  Run run;
  if (settings.output == CtlOutput::Json) {
    run.mode = Mode::Json;
  } else if (settings.output == CtlOutput::Plain || !isatty(STDOUT_FILENO)) {
    run.mode = Mode::Plain;
  } else {
    const char* term = getenv("TERM");
    run.mode = term == nullptr || strcmp(term, "dumb") == 0 ? Mode::Plain : Mode::Live;
  }
  run.view.setTitle(sessionTitle(settings));

  int logFile = -1;
  if (settings.values.count("log")) {
    logFile = open(settings.values["log"].c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFile < 0) {
      fprintf(stderr, "norvane-ctl: %s: can not open the log file: %s\n", settings.values["log"].c_str(),
              strerror(errno));
      return kCtlExitUsage;
    }
  }

  if (pipe(signalPipe) != 0) {
    perror("norvane-ctl: pipe");
    return kCtlExitServiceFailed;
  }
  setCloseOnExec(signalPipe[0]);
  setCloseOnExec(signalPipe[1]);
  fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
  catchSignal(SIGINT, false);
  catchSignal(SIGTERM, false);
  catchSignal(SIGHUP, true);
  catchSignal(SIGWINCH, false);
  signal(SIGPIPE, SIG_IGN);

  // The service's standard error: a pipe while the view owns the terminal, else the log file
  // when one is named, else ours.
  int serviceErr = STDERR_FILENO;
  int logPipe[2] = {-1, -1};
  if (run.mode == Mode::Live) {
    if (pipe(logPipe) != 0) {
      perror("norvane-ctl: pipe");
      return kCtlExitServiceFailed;
    }
    setCloseOnExec(logPipe[0]);
    setCloseOnExec(logPipe[1]);
    fcntl(logPipe[0], F_SETFL, O_NONBLOCK);
    run.log.readFd = logPipe[0];
    run.log.fileFd = logFile;
    run.log.view = &run.view;
    serviceErr = logPipe[1];
  } else if (logFile >= 0) {
    serviceErr = logFile;
  }

  char dirTemplate[] = "/tmp/norvane-ctl.XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) {
    perror("norvane-ctl: mkdtemp");
    return kCtlExitServiceFailed;
  }
  std::string dir = dirTemplate;
  std::string path = dir + "/control.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener >= 0) {
    setCloseOnExec(listener);
  }
  struct sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  mode_t oldMask = umask(0077);
  int bound = listener < 0 ? -1 : bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
  umask(oldMask);
  if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(listener, 1) != 0) {
    perror("norvane-ctl: control socket");
    unlink(path.c_str());
    rmdir(dir.c_str());
    return kCtlExitServiceFailed;
  }
  auto cleanup = [&]() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  };

  ChildStartOptions start;
  // Standard output is ours (the view, the lines, the JSON): the service's goes with its errors.
  start.stdoutFd = serviceErr;
  start.stderrFd = serviceErr;
  // Its own process group: Ctrl-C and a hang-up reach this program, which closes the channel.
  start.ownProcessGroup = true;
  pid_t child = -1;
  int spawnError = startChild({svc, path}, start, child);
  if (logPipe[1] >= 0) {
    close(logPipe[1]);
  }
  if (spawnError != 0) {
    fprintf(stderr, "norvane-ctl: can not start %s: %s\n", svc.c_str(), strerror(spawnError));
    close(listener);
    cleanup();
    int status = exitStatusFor(run.outcome);
    if (run.mode == Mode::Json) {
      run.out(jsonExitEvent(status, -1, run.outcome.last, nowMs()));
    }
    return status;
  }
  if (run.mode == Mode::Live) {
    run.terminal.begin();
    run.redraw();
  }
  run.say("started " + svc + " (pid " + std::to_string(child) + "), control socket " + path);

  // Wait for the service to connect, or to end without connecting.
  int channel = -1;
  bool quit = false;
  int64_t connectDeadline = nowMs() + 15000;
  while (channel < 0 && !quit) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      run.log.drain();
      run.outcome.serviceStatus = exitStatusOf(status);
      run.outcome.serviceExited = true;
      run.say("service ended before connecting");
      break;
    }
    struct pollfd fds[3] = {{listener, POLLIN, 0}, {signalPipe[0], POLLIN, 0}, {run.log.readFd, POLLIN, 0}};
    int ready = poll(fds, 3, 100);
    if (ready > 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
      run.log.drain();
      run.redraw();
    }
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      char signals[16];
      ssize_t n = read(signalPipe[0], signals, sizeof(signals));
      quit = n > 0 && memchr(signals, 'q', static_cast<size_t>(n)) != nullptr;
    }
    if (!quit && ready > 0 && (fds[0].revents & POLLIN)) {
      channel = accept(listener, nullptr, nullptr);
      if (channel >= 0) {
        setCloseOnExec(channel);
      }
    }
    if (channel < 0 && !quit && nowMs() > connectDeadline) {
      run.say("service did not connect");
      quit = true;
    }
  }
  close(listener);
  cleanup();
  if (channel < 0) {
    if (!run.outcome.serviceExited) {
      kill(child, SIGTERM);
      run.outcome.serviceStatus = waitForService(run, child, 5000);
      run.outcome.killedByUs = true;
    }
    int status = exitStatusFor(run.outcome);
    finish(run, status);
    return status;
  }
  run.outcome.serviceConnected = true;

  bool startSent = false;
  for (const std::string& line : lines) {
    if (run.mode == Mode::Plain) {
      fprintf(stderr, "> %s\n", maskedLine(line).c_str());
    }
    if (!writeAll(channel, line + "\n")) {
      run.say("control channel write failed");
      break;
    }
    startSent = startSent || line == "start";
  }

  int64_t startMs = nowMs();
  int64_t nextTick = startMs;
  std::string pending;
  bool sawActive = false;
  bool done = false;
  while (!done) {
    int64_t now = nowMs();
    if (run.mode == Mode::Live && now >= nextTick) {
      // Once a second: fresh counters for the rates, and a new frame.
      nextTick = now + 1000;
      writeAll(channel, "status\n");
      run.redraw();
    }
    int timeout = run.mode == Mode::Live ? static_cast<int>(nextTick - now) : 500;
    if (settings.durationMs >= 0) {
      int64_t left = settings.durationMs - (now - startMs);
      if (left <= 0) {
        run.say("duration reached, closing the channel");
        break;
      }
      if (left < timeout) {
        timeout = static_cast<int>(left);
      }
    }
    struct pollfd fds[3] = {{channel, POLLIN, 0}, {signalPipe[0], POLLIN, 0}, {run.log.readFd, POLLIN, 0}};
    int ready = poll(fds, 3, timeout < 0 ? 0 : timeout);
    if (ready < 0 && errno != EINTR) {
      break;
    }
    if (ready > 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
      run.log.drain();
    }
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      char signals[16];
      ssize_t n = read(signalPipe[0], signals, sizeof(signals));
      if (n > 0 && memchr(signals, 'q', static_cast<size_t>(n)) != nullptr) {
        run.say("signal received, closing the channel");
        break;
      }
      if (run.mode == Mode::Live) {
        run.terminal.clear();  // the old frame may have been reflowed by the resize
        run.redraw();
      }
    }
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[16384];
      ssize_t n = recv(channel, buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        run.say("the service closed the channel");
        break;
      }
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      bool changed = false;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        StatusLine status;
        bool isStatus = parseStatusLine(line, &status);
        if (run.mode == Mode::Plain) {
          run.out(isatty(STDOUT_FILENO) ? printable(line) : line);
          if (isStatus) {
            run.out("  = " + printable(statusSummary(status)));
          }
        }
        if (isStatus) {
          run.outcome.last = status;
          run.view.onStatus(status, nowMs());
          if (run.mode == Mode::Json) {
            run.out(jsonStatusEvent(status, nowMs()));
          }
          sawActive = sawActive || status.state != 0;
          run.outcome.everConnected = run.outcome.everConnected || status.state == 200;
          // State 0 after "start" ends the session: after it was seen running, or with a reason
          // (a preparation that was refused). A request answered before the driver ran has neither.
          if (startSent && status.state == 0 && (sawActive || !status.reason.empty())) {
            run.outcome.sessionEnded = true;
            if (!settings.stay) {
              done = true;
            }
          }
          if (settings.untilStateSet && status.state == settings.untilState) {
            done = true;
          }
        } else if (line.compare(0, 6, "socks ") == 0) {
          run.view.onSocks(line.substr(6));
          if (run.mode == Mode::Json) {
            run.out(jsonSocksEvent(line.substr(6), nowMs()));
          }
        } else if (line.compare(0, 5, "warn ") == 0) {
          run.view.onWarn(line.substr(5));
          if (run.mode == Mode::Json) {
            run.out(jsonWarnEvent(line.substr(5), nowMs()));
          }
        }
        changed = true;
      }
      if (pending.size() > (1u << 20)) {
        pending.clear();
      }
      if (changed) {
        run.redraw();
      }
    }
    if (run.outputBroken) {
      // Nobody is left to read what we show (the terminal was closed, or the pipe reader left).
      run.say("output closed, closing the channel");
      break;
    }
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      run.log.drain();
      run.outcome.serviceExited = true;
      run.outcome.serviceStatus = exitStatusOf(status);
      break;
    }
  }
  close(channel);
  if (!run.outcome.serviceExited) {
    run.outcome.serviceStatus = waitForService(run, child, 30000);
  }
  int status = exitStatusFor(run.outcome);
  finish(run, status);
  return status;
}
