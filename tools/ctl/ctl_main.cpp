// norvane-ctl: the application side of the control channel. Listens on a private Unix socket,
// starts norvane-svc with its path, sends the settings and "start", prints every line the
// service sends (with a readable summary of status lines), and closes the channel on Ctrl-C,
// SIGTERM, after --duration, or when --until-state / --until-stop is met. Exits with the
// service's exit status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "service/self_install.h"
#include "support/clock.h"
#include "support/strings.h"

extern char** environ;

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  int saved = errno;
  char byte = 1;
  ssize_t n = write(signalPipe[1], &byte, 1);
  (void)n;
  errno = saved;
}

struct Options {
  std::string svc;
  std::vector<std::string> lines;  // settings lines, in order
  std::string settingsFile;
  bool start = true;
  int64_t durationMs = -1;
  bool untilStateSet = false;
  int untilState = 0;
  bool untilStop = false;
  int connectTimeoutSeconds = 15;
};

void usage(const char* program) {
  fprintf(stderr,
          "usage: %s [--svc PATH] [--server ADDR] [--port N] [--user NAME] [--password TEXT]\n"
          "          [--impl vpn|proxy-tun|proxy-socks|proxy-global] [--route-mode i|e] [--route LINE]...\n"
          "          [--network-lock on|off] [--unique-id ID] [--device-id-map MAP] [--site S] [--version V]\n"
          "          [--extra TEXT] [--settings FILE] [--line LINE]... [--no-start]\n"
          "          [--duration SECONDS] [--until-state N] [--until-stop]\n",
          program);
}

// Lines are echoed to the terminal, but never a password.
std::string masked(const std::string& line) {
  if (startsWith(line, "password")) {
    return "password ***";
  }
  return line;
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

// "status rx,tx,state,retriable,reason,detail"; false when the line is not a status line.
bool parseStatus(const std::string& line, int* state, std::string* summary) {
  if (!startsWith(line, "status ")) {
    return false;
  }
  std::vector<std::string> fields = split(line.substr(7), ",", 6);
  if (fields.size() < 6) {
    return false;
  }
  *state = atoi(fields[2].c_str());
  *summary = std::string("state ") + fields[2] + " (" + stateName(*state) + "), rx " + fields[0] + " bytes, tx " +
             fields[1] + " bytes";
  if (!fields[4].empty() || !fields[5].empty()) {
    *summary += ", stopped: " + (fields[4].empty() ? std::string("(none)") : fields[4]);
    if (!fields[5].empty()) {
      *summary += " - " + fields[5];
    }
    *summary += fields[3] == "retriable" ? " (retriable)" : " (final)";
  }
  return true;
}

bool parseArguments(int argc, char** argv, Options* options) {
  auto need = [&](int& i) -> const char* {
    if (i + 1 >= argc) {
      fprintf(stderr, "norvane-ctl: %s needs a value\n", argv[i]);
      return nullptr;
    }
    return argv[++i];
  };
  struct Setting {
    const char* flag;
    const char* key;
  };
  static const Setting settings[] = {
      {"--server", "serverAddress"}, {"--port", "serverPort"},       {"--user", "userName"},
      {"--password", "password"},    {"--impl", "impl"},             {"--route-mode", "routeMode"},
      {"--route", "route"},          {"--network-lock", "networkLock"}, {"--unique-id", "clientUniqueId"},
      {"--device-id-map", "osDeviceIdMap"}, {"--site", "clientSite"}, {"--version", "clientVersion"},
      {"--extra", "clientExtra"},
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool matched = false;
    for (const Setting& s : settings) {
      if (arg == s.flag) {
        const char* value = need(i);
        if (value == nullptr) {
          return false;
        }
        options->lines.push_back(std::string(s.key) + " " + value);
        matched = true;
        break;
      }
    }
    if (matched) {
      continue;
    }
    const char* value = nullptr;
    if (arg == "--svc") {
      if ((value = need(i)) == nullptr) return false;
      options->svc = value;
    } else if (arg == "--settings") {
      if ((value = need(i)) == nullptr) return false;
      options->settingsFile = value;
    } else if (arg == "--line") {
      if ((value = need(i)) == nullptr) return false;
      options->lines.push_back(value);
    } else if (arg == "--no-start") {
      options->start = false;
    } else if (arg == "--duration") {
      if ((value = need(i)) == nullptr) return false;
      options->durationMs = static_cast<int64_t>(atof(value) * 1000);
    } else if (arg == "--until-state") {
      if ((value = need(i)) == nullptr) return false;
      options->untilStateSet = true;
      options->untilState = atoi(value);
    } else if (arg == "--until-stop") {
      options->untilStop = true;
    } else if (arg == "--help" || arg == "-h") {
      usage(argv[0]);
      exit(0);
    } else {
      fprintf(stderr, "norvane-ctl: unknown argument %s\n", arg.c_str());
      usage(argv[0]);
      return false;
    }
  }
  return true;
}

std::string defaultServicePath() {
  char* path = realpath(selfExecutablePath().c_str(), nullptr);
  if (path == nullptr) {
    return "norvane-svc";
  }
  std::string self(path);
  free(path);
  size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + "norvane-svc";
}

bool sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
#ifdef MSG_NOSIGNAL
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
#else
    ssize_t n = send(fd, data.data() + done, data.size() - done, 0);  // SIGPIPE is ignored
#endif
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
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

// Waits for the service; after graceMs it is asked to end (SIGTERM), then killed.
int waitForService(pid_t child, int64_t graceMs) {
  int64_t start = nowMs();
  bool termSent = false;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) {
      return exitStatusOf(status);
    }
    if (r < 0 && errno != EINTR) {
      return 1;
    }
    int64_t elapsed = nowMs() - start;
    if (!termSent && elapsed > graceMs) {
      fprintf(stderr, "norvane-ctl: service still running, sending SIGTERM\n");
      kill(child, SIGTERM);
      termSent = true;
    } else if (termSent && elapsed > graceMs + 10000) {
      fprintf(stderr, "norvane-ctl: service still running, killing it\n");
      kill(child, SIGKILL);
    }
    usleep(50000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseArguments(argc, argv, &options)) {
    return 2;
  }
  if (options.svc.empty()) {
    options.svc = defaultServicePath();
  }
  std::vector<std::string> lines = options.lines;
  if (!options.settingsFile.empty()) {
    std::ifstream in(options.settingsFile);
    if (!in) {
      fprintf(stderr, "norvane-ctl: can not read %s\n", options.settingsFile.c_str());
      return 2;
    }
    std::string line;
    while (std::getline(in, line)) {
      lines.push_back(line);
    }
  }
  if (options.start) {
    lines.push_back("start");
  }

  if (pipe(signalPipe) != 0) {
    perror("norvane-ctl: pipe");
    return 2;
  }
  fcntl(signalPipe[0], F_SETFD, FD_CLOEXEC);
  fcntl(signalPipe[1], F_SETFD, FD_CLOEXEC);
  fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  char dirTemplate[] = "/tmp/norvane-ctl.XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) {
    perror("norvane-ctl: mkdtemp");
    return 2;
  }
  std::string dir = dirTemplate;
  std::string path = dir + "/control.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener >= 0 && fcntl(listener, F_SETFD, FD_CLOEXEC) != 0) {
    close(listener);
    listener = -1;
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
    rmdir(dir.c_str());
    return 2;
  }

  auto cleanup = [&]() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  };

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Its own process group: Ctrl-C reaches this program, which closes the channel in order.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> childArgs = {const_cast<char*>(options.svc.c_str()), const_cast<char*>(path.c_str()), nullptr};
  pid_t child = -1;
  int spawnError = posix_spawn(&child, options.svc.c_str(), nullptr, &attributes, childArgs.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (spawnError != 0) {
    fprintf(stderr, "norvane-ctl: can not start %s: %s\n", options.svc.c_str(), strerror(spawnError));
    close(listener);
    cleanup();
    return 2;
  }
  fprintf(stderr, "norvane-ctl: started %s (pid %d), control socket %s\n", options.svc.c_str(),
          static_cast<int>(child), path.c_str());

  // Wait for the service to connect, or to end without connecting.
  int channel = -1;
  int64_t connectDeadline = nowMs() + options.connectTimeoutSeconds * 1000LL;
  while (channel < 0) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      close(listener);
      cleanup();
      fprintf(stderr, "norvane-ctl: service ended before connecting\n");
      return exitStatusOf(status);
    }
    struct pollfd fds[2] = {{listener, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
    int ready = poll(fds, 2, 100);
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      kill(child, SIGTERM);
      close(listener);
      cleanup();
      return waitForService(child, 5000);
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      channel = accept(listener, nullptr, nullptr);
    }
    if (channel < 0 && nowMs() > connectDeadline) {
      fprintf(stderr, "norvane-ctl: service did not connect\n");
      kill(child, SIGTERM);
      close(listener);
      cleanup();
      waitForService(child, 5000);
      return 2;
    }
  }
  close(listener);
  cleanup();

  for (const std::string& line : lines) {
    fprintf(stderr, "> %s\n", masked(line).c_str());
    if (!sendAll(channel, line + "\n")) {
      fprintf(stderr, "norvane-ctl: control channel write failed\n");
      break;
    }
  }

  int64_t startMs = nowMs();
  std::string pending;
  bool sawActive = false;
  bool done = false;
  while (!done) {
    int timeout = 500;
    if (options.durationMs >= 0) {
      int64_t left = options.durationMs - (nowMs() - startMs);
      if (left <= 0) {
        fprintf(stderr, "norvane-ctl: duration reached, closing the channel\n");
        break;
      }
      if (left < timeout) {
        timeout = static_cast<int>(left);
      }
    }
    struct pollfd fds[2] = {{channel, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
    int ready = poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) {
      break;
    }
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      fprintf(stderr, "norvane-ctl: signal received, closing the channel\n");
      break;
    }
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[16384];
      ssize_t n = recv(channel, buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        fprintf(stderr, "norvane-ctl: the service closed the channel\n");
        break;
      }
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        printf("%s\n", line.c_str());
        int state = 0;
        std::string summary;
        if (parseStatus(line, &state, &summary)) {
          printf("  = %s\n", summary.c_str());
          if (state != 0) {
            sawActive = true;
          }
          if (options.untilStateSet && state == options.untilState) {
            done = true;
          }
          if (options.untilStop && sawActive && state == 0) {
            done = true;
          }
        }
        fflush(stdout);
      }
      if (pending.size() > (1u << 20)) {
        pending.clear();
      }
    }
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      close(channel);
      return exitStatusOf(status);
    }
  }
  close(channel);
  int status = waitForService(child, 30000);
  fprintf(stderr, "norvane-ctl: service exited with status %d\n", status);
  return status;
}
