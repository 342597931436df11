// The commands and log lines that put the tunnel's addresses and MTU on its interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostnet/link/tunnel_link.h"

TEST(TunnelLinkCommands, AddressesAreQuoted) {
  // Run as argument vectors without a shell; logged as the shell lines they stand for.
  using Argv = std::vector<std::string>;
  EXPECT_EQ(ifconfigCommands("utun3", "10.8.0.2", "10.8.0.1", 1400),
            (std::vector<HostCommand>{
                {Argv{"/sbin/ifconfig", "utun3", "10.8.0.2", "10.8.0.1"},
                 "/sbin/ifconfig utun3 \"10.8.0.2\" \"10.8.0.1\""},
                {Argv{"/sbin/ifconfig", "utun3", "mtu", "1400"}, "/sbin/ifconfig utun3 mtu 1400"}}));
  // Linux does the same two steps through rtnetlink and logs them as these "ip" lines.
  EXPECT_EQ(ipCommandTexts("tun0", "10.8.0.2", "10.8.0.1", 1360),
            (std::vector<std::string>{"ip addr add \"10.8.0.2\" peer \"10.8.0.1\" dev tun0",
                                      "ip link set dev tun0 mtu 1360 up"}));
}
