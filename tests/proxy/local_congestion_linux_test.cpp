// The listener's sockets use a congestion control without pacing, and accepted sockets inherit
// it, whatever the host's default is.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace

TEST(LocalCongestion, AcceptedSocketsInheritAControlWithoutPacing) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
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

  std::string chosen = congestionControl(listener);
  EXPECT_TRUE(chosen == "cubic" || chosen == "reno") << chosen;
  EXPECT_EQ(chosen, congestionControl(accepted));
  close(accepted);
  close(client);
  close(listener);
}
