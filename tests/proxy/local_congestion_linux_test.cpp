// The listener's sockets use a congestion control without pacing, and accepted sockets inherit
// it, whatever the host's default is.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "proxy/local_congestion.h"

namespace {

std::string congestionControl(int fd) {
  char name[32] = {};
  socklen_t length = sizeof(name);
  if (getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &length) != 0) {
    return "error";
  }
  return std::string(name);
}

bool setCongestionControl(int fd, const std::string& name) {
  return setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.c_str(), static_cast<socklen_t>(name.size())) == 0;
}

// Whether this process may give a socket that congestion control.
bool settable(const std::string& name) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  bool ok = fd >= 0 && setCongestionControl(fd, name);
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace

// The listener starts with a control other than the one the helper picks, so a helper that does
// nothing fails here whatever the host's default is.
TEST(LocalCongestion, AcceptedSocketsInheritAControlWithoutPacing) {
  std::string expected = settable("cubic") ? "cubic" : "reno";
  std::string listed;
  std::string preset;
  std::ifstream available("/proc/sys/net/ipv4/tcp_available_congestion_control");
  for (std::string name; available >> name;) {
    listed += " " + name;
    if (preset.empty() && name != expected && settable(name)) preset = name;
  }
  ASSERT_FALSE(preset.empty()) << "no congestion control other than " << expected
                               << " can be set here (available:" << listed
                               << "), so the helper cannot be told from one that does nothing";

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(setCongestionControl(listener, preset));
  ASSERT_EQ(preset, congestionControl(listener));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_TRUE(useLocalCongestionControl(listener));
  ASSERT_EQ(0, listen(listener, 1));
  socklen_t length = sizeof(address);
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));

  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  EXPECT_EQ(expected, congestionControl(listener)) << "set before: " << preset;
  EXPECT_EQ(expected, congestionControl(accepted));
  close(accepted);
  close(client);
  close(listener);
}
