// The tunnel's addresses, MTU and up flag put on a real tun interface through rtnetlink, inside a
// network namespace that only the test's worker thread enters (it goes away with the thread).
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "common/root_only.h"
#include "common/test_tun_linux.h"
#include "hostnet/link/tunnel_link.h"

namespace {

// Runs configureTunnelLink calls in a fresh network namespace, with our standard error (where the
// failures are logged) going to a file; reports what the interface looks like after each call.
std::map<std::string, std::string> configureInOwnNamespace() {
  std::map<std::string, std::string> r;
  std::thread worker([&r] {
    if (unshare(CLONE_NEWNET) != 0) {
      r["setup"] = std::string("unshare: ") + strerror(errno);
      return;
    }
    int tun = openTestTun("nvlk0", false);
    if (tun < 0) {
      r["setup"] = "tun failed";
      return;
    }
    char errPath[] = "/tmp/nvlink-stderr-XXXXXX";
    int errFd = mkstemp(errPath);
    int savedErr = dup(STDERR_FILENO);
    if (errFd < 0 || savedErr < 0) {
      r["setup"] = "stderr capture failed";
      close(tun);
      return;
    }
    fflush(stderr);
    dup2(errFd, STDERR_FILENO);

    configureTunnelLink("nvlk0", "10.77.0.2", "10.77.0.1", 1400);
    r["addr"] = shellOutput("ip -o -4 addr show dev nvlk0");
    r["link"] = shellOutput("ip -o link show dev nvlk0");
    fflush(stderr);
    r["firstErrors"] = shellOutput(std::string("cat ") + errPath);
    // Again with another MTU: the address is already there, which is logged, and the MTU still set.
    configureTunnelLink("nvlk0", "10.77.0.2", "10.77.0.1", 1300);
    r["linkAgain"] = shellOutput("ip -o link show dev nvlk0");
    configureTunnelLink("nvnosuch0", "10.78.0.2", "10.78.0.1", 1400);
    configureTunnelLink("nvlk0", "10.79.0.2", "not-an-address", 1400);
    r["addrAfter"] = shellOutput("ip -o -4 addr show dev nvlk0");

    fflush(stderr);
    dup2(savedErr, STDERR_FILENO);
    close(savedErr);
    close(errFd);
    r["errors"] = shellOutput(std::string("cat ") + errPath);
    unlink(errPath);
    close(tun);
  });
  worker.join();
  return r;
}

}  // namespace

TEST(TunnelLink, PutsAddressPeerMtuAndUpOnTheInterface) {
  if (geteuid() != 0) SKIP_UNLESS_ROOT_REQUIRED("needs root for a network namespace and a tun device");
  auto r = configureInOwnNamespace();
  ASSERT_EQ(r.count("setup"), 0u) << r["setup"];

  EXPECT_NE(r["addr"].find("inet 10.77.0.2 peer 10.77.0.1/32 scope global nvlk0"), std::string::npos) << r["addr"];
  EXPECT_NE(r["link"].find("mtu 1400 "), std::string::npos) << r["link"];
  EXPECT_NE(r["link"].find(",UP"), std::string::npos) << r["link"];
  EXPECT_EQ(r["firstErrors"], "");

  EXPECT_NE(r["linkAgain"].find("mtu 1300 "), std::string::npos) << r["linkAgain"];
  // Nothing is added from a request that could not be formed.
  EXPECT_EQ(r["addrAfter"], r["addr"]);
  const std::string& errors = r["errors"];
  for (const char* line :
       {"interface setup failed: ip addr add \"10.77.0.2\" peer \"10.77.0.1\" dev nvlk0: File exists",
        "interface setup failed: ip addr add \"10.78.0.2\" peer \"10.78.0.1\" dev nvnosuch0: No such device",
        "interface setup failed: ip link set dev nvnosuch0 mtu 1400 up: No such device",
        "interface setup failed: ip addr add \"10.79.0.2\" peer \"not-an-address\" dev nvlk0: Invalid argument"}) {
    EXPECT_NE(errors.find(line), std::string::npos) << line << "\nin:\n" << errors;
  }
  // The MTU step after the refused address still ran without an error.
  EXPECT_EQ(errors.find("ip link set dev nvlk0"), std::string::npos) << errors;
}
