// Putting the tunnel's addresses and MTU on its interface: the local address with the peer of the
// point-to-point link, the MTU, and the interface up.
#pragma once

#include <string>
#include <vector>

// A command run without a shell (the program and its arguments) and the line logged for it, as it
// would read in a shell with the addresses quoted.
struct HostCommand {
  std::vector<std::string> argv;
  std::string text;

  bool operator==(const HostCommand& other) const { return argv == other.argv && text == other.text; }
};

// The two "/sbin/ifconfig" commands that do it on macOS.
std::vector<HostCommand> ifconfigCommands(const std::string& name, const std::string& clientIp,
                                          const std::string& serverIp, int mtu);
// The "ip" lines for the same two steps, which Linux logs while doing them through rtnetlink.
std::vector<std::string> ipCommandTexts(const std::string& name, const std::string& clientIp,
                                        const std::string& serverIp, int mtu);

// Both steps on this platform, each logged at debug level as "ifconfig cmd: %s" with its line
// above. A step that fails is logged with its reason and the next one is still tried; nothing is
// returned, as the session goes on either way. name must be a checked interface name.
void configureTunnelLink(const std::string& name, const std::string& clientIp, const std::string& serverIp,
                         int mtu);
