// norvane-routes: prints the route list a session would install.
//   norvane-routes --mode i|e [--server ADDR] [--dns A,B,...] [--limit N]
// Route lines (each the value of one "route" setting) come on standard input; the generated
// prefixes go to standard output, one a line.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostnet/route/route_plan.h"
#include "support/strings.h"

namespace {

const char kUsage[] = "usage: norvane-routes --mode i|e [--server ADDR] [--dns A,B,...] [--limit N]\n";

// Returns 2 so that main can hand it straight back as the exit status; failures of standard input
// or output exit with 1 instead.
int usageError(const char* detail) {
  fprintf(stderr, "norvane-routes: %s\n%s", detail, kUsage);
  return 2;
}

// The whole text must be one decimal number from 0 to INT_MAX: "12x" fails because strtol stops at
// the x, and an empty string is refused beforehand because strtol would report it as 0. limit is
// written only on success.
bool parseLimit(const std::string& text, int& limit) {
  if (text.empty()) {
    return false;
  }
  // strtol reports overflow through errno and does not reset it on success, so a stale value would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  long value = strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0' || value < 0 || value > INT_MAX) {
    return false;
  }
  limit = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int mode = 0;
  std::string server;
  std::vector<std::string> dns;
  int limit = 10000;

  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    std::string value;
    size_t equals = option.find('=');
    // "--mode=i" is cut at the first equals sign, so a value may hold further ones. Without one,
    // the next argument is taken as the value, even if it begins with dashes.
    if (startsWith(option, "--") && equals != std::string::npos) {
      value = option.substr(equals + 1);
      option = option.substr(0, equals);
    } else if (option == "--help" || option == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usageError(("missing value for " + option).c_str());
    }

    if (option == "--mode") {
      if (value == "i") {
        mode = 1;
      } else if (value == "e") {
        mode = 2;
      } else {
        return usageError("--mode takes i or e");
      }
    } else if (option == "--server") {
      server = value;
    } else if (option == "--dns") {
      // A repeated --dns replaces the earlier list. Blank entries are skipped, so "a, ,b" gives a
      // and b.
      dns.clear();
      for (const std::string& entry : split(value, ",")) {
        std::string address = trim(entry);
        if (!address.empty()) {
          dns.push_back(address);
        }
      }
    } else if (option == "--limit") {
      if (!parseLimit(value, limit)) {
        return usageError("--limit takes a non-negative decimal number");
      }
    } else {
      return usageError(("unknown option " + option).c_str());
    }
  }
  // 0 stands for "no --mode given"; the accepted values set 1 or 2.
  if (mode == 0) {
    return usageError("--mode is required");
  }

  RoutePlan& route = theRoutePlan();
  route.setMode(mode);
  std::string line;
  char chunk[65536];
  size_t n;
  // A route line may straddle two chunks, so the partial text stays in line between reads and is
  // handed over only at its newline.
  while ((n = fread(chunk, 1, sizeof(chunk), stdin)) > 0) {
    for (size_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        route.addRouteLine(line, 0);
        line.clear();
      } else {
        line.push_back(chunk[i]);
      }
    }
  }
  if (ferror(stdin)) {
    fprintf(stderr, "norvane-routes: cannot read standard input: %s\n", strerror(errno));
    return 1;
  }
  // Input that does not end in a newline still leaves its last line here.
  if (!line.empty()) {
    route.addRouteLine(line, 0);
  }
  route.setEndpoints(server, dns);

  std::string out;
  for (const std::string& prefix : route.generateRoutes(limit)) {
    out += prefix;
    out.push_back('\n');
  }
  route.clear();
  // Standard output is buffered, so a full disk or closed pipe may only show at the flush; both
  // results decide the exit status.
  if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0) {
    fprintf(stderr, "norvane-routes: cannot write standard output\n");
    return 1;
  }
  return 0;
}
