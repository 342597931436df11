// Routes through a real tun device, inside a network namespace of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "hostnet/route/ipv6_block.h"
#include "hostnet/route/route_socket.h"
#include "common/root_only.h"
#include "common/test_tun_linux.h"

namespace {

// Exercises route installation and the IPv6 block against the kernel's real routing tables, in a
// throwaway network namespace so the machine's own routes stay untouched. Each test creates a
// namespace, forks a child that enters it and does the work, and gets the observations back over a
// pipe as key=value text. The assertions run in the parent, on the parsed map, so the child only
// records. The namespace object must outlive the child run, and it deletes the namespace when the
// test ends.
class Netns {
 public:
  // The pid keeps concurrent runs apart. Tests within one process share the name, so each must
  // destroy its namespace before the next one creates its own.
  Netns() : name_("nvroutes-" + std::to_string(getpid())) {
    std::string cmd = "ip netns add " + name_ + " 2>/dev/null";
    created_ = geteuid() == 0 && system(cmd.c_str()) == 0;
  }
  // Deletes only what this object created, so a failed add never removes a namespace that already
  // existed under the name.
  ~Netns() {
    if (created_) {
      std::string cmd = "ip netns del " + name_;
      if (system(cmd.c_str()) != 0) fprintf(stderr, "could not delete netns %s\n", name_.c_str());
    }
  }
  bool created() const { return created_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool created_ = false;
};

// Runs body in a forked child that has entered the namespace; returns what it printed as
// "key=value" lines.
std::map<std::string, std::string> runInNetns(const Netns& ns, const std::function<std::string()>& body) {
  std::map<std::string, std::string> result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    // setns changes only the calling thread, which in the forked child is the only one. Commands
    // the child starts inherit the namespace, while the parent stays outside.
    int nsfd = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
      out = "setup=setns failed\n";
    } else {
      out = body();
    }
    size_t off = 0;
    // A pipe write may be partial, so this continues from the offset until all the text is out.
    while (off < out.size()) {
      ssize_t n = write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise be run or flushed twice.
    _exit(0);
  }
  // The parent's copy of the write end has to go, or read would never report end of file after the
  // child exits.
  close(fds[1]);
  std::string text;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {fds[0], POLLIN, 0};
    // Waking at least once a second lets the loop notice the deadline even when the child stays
    // silent.
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (pid > 0) {
    // Zero means the child is still running, typically because the deadline passed; it is killed
    // so that the blocking wait below cannot hang.
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
    }
    waitpid(pid, &status, 0);
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Splits at the first '=' only, so values may contain more of them. A repeated key keeps its
    // last value.
    size_t eq = line.find('=');
    if (eq != std::string::npos) result[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return result;
}

// Makes multi-line command output fit the one-line-per-key format. A trailing newline becomes a
// trailing '|', which is why a count is compared with "10003|".
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n') c = '|';
  return text;
}

TEST(RouteNetlink, AddsNetworkAndHostRoutesThroughTheTun) {
  Netns ns;
  if (!ns.created()) SKIP_UNLESS_ROOT_REQUIRED("needs root and ip netns");

  auto r = runInNetns(ns, [] {
    std::string out;
    int tun = openTestTun("nvrt0", true);
    if (tun < 0) return std::string("setup=tun failed\n");
    char errPath[] = "/tmp/nvroutes-stderr-XXXXXX";
    int errFd = mkstemp(errPath);
    if (errFd < 0) return std::string("setup=mkstemp failed\n");
    // Points the child's stderr at the file so that the messages addroute prints can be checked.
    // The parent's stderr is unaffected.
    dup2(errFd, 2);

    out += "prepareMissing=" + std::to_string(addrouteDevPrepare("nvnosuch0")) + "\n";
    out += "prepare=" + std::to_string(addrouteDevPrepare("nvrt0")) + "\n";
    // Resolved by name first, while no route could carry a lookup anywhere.
    out += "unresolvable=" + std::to_string(addroute(false, "300.1.2.3/40", "10.9.0.1")) + "\n";
    out += "network=" + std::to_string(addroute(false, "10.8.0.0/16", "10.9.0.1")) + "\n";
    out += "host=" + std::to_string(addroute(true, "8.8.8.8", "10.9.0.1")) + "\n";
    out += "duplicate=" + std::to_string(addroute(true, "8.8.8.8", "10.9.0.1")) + "\n";
    out += "unmasked=" + std::to_string(addroute(false, "20.1.2.3/8", "10.9.0.1")) + "\n";
    out += "routes=" + oneLine(shellOutput("ip -4 route show dev nvrt0")) + "\n";

    // A full generated list's worth of routes, one at a time.
    int failures = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i) {
      char dest[32];
      if (i % 2 == 0) {
        snprintf(dest, sizeof(dest), "30.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
        failures += addroute(true, dest, "10.9.0.1") != 0;
      } else {
        snprintf(dest, sizeof(dest), "40.%d.%d.0/24", (i >> 8) & 255, i & 255);
        failures += addroute(false, dest, "10.9.0.1") != 0;
      }
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    out += "bulkFailures=" + std::to_string(failures) + "\n";
    out += "bulkMs=" + std::to_string(ms) + "\n";
    out += "count=" + oneLine(shellOutput("ip -4 route show dev nvrt0 | wc -l")) + "\n";

    // Flushed before cat reads the file by its path, which is also why unlink comes afterwards.
    fflush(stderr);
    out += "stderr=" + oneLine(shellOutput(std::string("cat ") + errPath)) + "\n";
    unlink(errPath);
    close(tun);
    return out;
  });

  ASSERT_EQ(r.count("setup"), 0u) << r["setup"];
  EXPECT_EQ(r["prepareMissing"], "-1");
  EXPECT_EQ(r["prepare"], "0");
  EXPECT_EQ(r["unresolvable"], "-1");
  EXPECT_EQ(r["network"], "0");
  EXPECT_EQ(r["host"], "0");
  EXPECT_EQ(r["duplicate"], "-1");
  EXPECT_EQ(r["unmasked"], "0");
  const std::string& routes = r["routes"];
  EXPECT_NE(routes.find("10.8.0.0/16 proto static scope link"), std::string::npos) << routes;
  EXPECT_NE(routes.find("8.8.8.8 proto static scope link"), std::string::npos) << routes;
  EXPECT_NE(routes.find("20.0.0.0/8 "), std::string::npos) << routes;

  const std::string& err = r["stderr"];
  EXPECT_NE(err.find("addroute failed: 300.1.2.3/40 10.9.0.1 getaddr dst|"), std::string::npos) << err;
  EXPECT_NE(err.find(std::string("addroute failed: 8.8.8.8 10.9.0.1 ") + strerror(EEXIST) + "|"), std::string::npos)
      << err;

  EXPECT_EQ(r["bulkFailures"], "0");
  EXPECT_EQ(r["count"], "10003|");
  std::cout << "[ measured ] 10000 routes added in " << r["bulkMs"] << " ms\n";
  RecordProperty("bulk_routes_ms", r["bulkMs"]);
}

// The IPv6 block on a real routing table: a dual-stack interface with a default route through a
// router, then the block with two exceptions, its removal, and the removal of leftovers by a block
// that did not install them (as the next start of the service does).
TEST(RouteNetlink, Ipv6BlockRejectsEverythingButOnLinkAndExceptions) {
  Netns ns;
  if (!ns.created()) SKIP_UNLESS_ROOT_REQUIRED("needs root and ip netns");

  auto r = runInNetns(ns, [] {
    std::string out;
    // Both veth ends must be up for the link to have carrier. nodad makes the address usable at
    // once, without waiting for duplicate address detection.
    std::string setup = shellOutput(
        "ip link set lo up && ip link add nv6d0 type veth peer name nv6d1 && ip link set nv6d1 up && ip link set nv6d0 up && "
        "ip -6 addr add fd00:1::2/64 dev nv6d0 nodad && ip -6 route add default via fd00:1::1 dev nv6d0 2>&1 && echo ok");
    if (setup.find("ok") == std::string::npos) return "setup=" + oneLine(setup) + "\n";
    Ipv6Block block(platformIpv6RouteOps());
    std::vector<std::string> recorded;
    block.setRecorder([&](const std::vector<std::string>& keys) { recorded = keys; });
    out += "install=" + std::to_string(block.install({"2001:db8:5::53", "fd00:1::9"})) + "\n";
    // Copied now because remove() empties the recorded list, and the leftover removal further down
    // needs these keys.
    std::vector<std::string> whileInstalled = recorded;
    out += "routes=" + oneLine(shellOutput("ip -6 route show proto 78")) + "\n";
    // A connect to a blocked destination fails at once; nothing is sent.
    int s = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(80);
    inet_pton(AF_INET6, "2001:db8:7::1", &to.sin6_addr);
    int rc = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    out += "connect=" + std::to_string(rc) + " " + std::to_string(rc == 0 ? 0 : errno) + "\n";
    close(s);
    for (const char* d : {"2001:db8:7::1", "fd00:1::7", "fe80::1", "ff02::1:2", "2001:db8:5::53"}) {
      // Link-local and multicast addresses need an interface to be looked up on, so fe80::1 and
      // ff02::1:2 get "oif". The test on the second letter leaves out fd00:1::7, which the /64
      // route resolves.
      std::string cmd = std::string("ip -6 route get ") + d + (d[0] == 'f' && d[1] != 'd' ? " oif nv6d0" : "") + " 2>&1";
      out += std::string("get ") + d + "=" + oneLine(shellOutput(cmd)) + "\n";
    }
    block.remove();
    out += "afterRemove=" + oneLine(shellOutput("ip -6 route show proto 78")) + "\n";
    out += "recordAfterRemove=" + std::to_string(recorded.size()) + "\n";
    // Installed again without exceptions and left in place, to serve as the leftovers.
    block.install({});
    // Another program's route with the same mark is not ours to remove.
    out += "foreign=" + oneLine(shellOutput("ip -6 route add unreachable 2001:db8:99::/48 proto 78 2>&1 && echo ok")) + "\n";
    Ipv6Block nextStart(platformIpv6RouteOps());
    // The keys come from the first install, so they also name the two exception routes that are no
    // longer present.
    nextStart.removeLeftovers(whileInstalled);
    out += "afterLeftovers=" + oneLine(shellOutput("ip -6 route show proto 78")) + "\n";
    out += "defaultKept=" + oneLine(shellOutput("ip -6 route show default")) + "\n";
    return out;
  });

  ASSERT_EQ(r.count("setup"), 0u) << r["setup"];
  EXPECT_EQ(r["install"], "1");
  const std::string& routes = r["routes"];
  // The two halves together cover every address and are more specific than the default route, so
  // they win while the default stays in the table.
  EXPECT_NE(routes.find("unreachable ::/1 dev lo metric 1024"), std::string::npos) << routes;
  EXPECT_NE(routes.find("unreachable 8000::/1 dev lo metric 1024"), std::string::npos) << routes;
  // The off-link exception goes through the default route's gateway, while the on-link one below
  // needs no gateway.
  EXPECT_NE(routes.find("2001:db8:5::53 via fd00:1::1 dev nv6d0 metric 1024"), std::string::npos) << routes;
  EXPECT_NE(routes.find("fd00:1::9 dev nv6d0 metric 1024"), std::string::npos) << routes;
  // An unreachable IPv6 route answers with EHOSTUNREACH ("No route to host").
  EXPECT_EQ(r["connect"], "-1 " + std::to_string(EHOSTUNREACH));
  EXPECT_NE(r["get 2001:db8:7::1"].find(strerror(EHOSTUNREACH)), std::string::npos) << r["get 2001:db8:7::1"];
  // On-link, link-local and multicast destinations (neighbour discovery, DHCPv6) still go out.
  EXPECT_NE(r["get fd00:1::7"].find("dev nv6d0"), std::string::npos) << r["get fd00:1::7"];
  EXPECT_NE(r["get fe80::1"].find("dev nv6d0"), std::string::npos) << r["get fe80::1"];
  EXPECT_NE(r["get ff02::1:2"].find("dev nv6d0"), std::string::npos) << r["get ff02::1:2"];
  EXPECT_NE(r["get 2001:db8:5::53"].find("via fd00:1::1 dev nv6d0"), std::string::npos) << r["get 2001:db8:5::53"];
  EXPECT_EQ(r["afterRemove"], "");
  EXPECT_EQ(r["recordAfterRemove"], "0");
  // Fatal, because without the foreign route in place its survival below would prove nothing.
  ASSERT_NE(r["foreign"].find("ok"), std::string::npos) << r["foreign"];
  EXPECT_NE(r["afterLeftovers"].find("unreachable 2001:db8:99::/48 dev lo"), std::string::npos) << r["afterLeftovers"];
  EXPECT_EQ(r["afterLeftovers"].find("::/1"), std::string::npos) << r["afterLeftovers"];
  EXPECT_NE(r["defaultKept"].find("default via fd00:1::1 dev nv6d0"), std::string::npos) << r["defaultKept"];
}

}  // namespace
