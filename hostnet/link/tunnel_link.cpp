/*
 * Builds the argument lists and log lines for two steps, the address pair and then the link
 * settings, without running anything.
 */
#include "hostnet/link/tunnel_link.h"

#include "support/strings.h"

std::vector<HostCommand> ifconfigCommands(const std::string& name, const std::string& clientIp,
                                          const std::string& serverIp, int mtu) {
  const std::string mtuText = toDecimal(static_cast<int32_t>(mtu));
  // Only the text is quoted: argv reaches the program without a shell, so quotes there would
  // become part of the address.
  return {{{"/sbin/ifconfig", name, clientIp, serverIp},
           "/sbin/ifconfig " + name + " " + shellQuote(clientIp) + " " + shellQuote(serverIp)},
          {{"/sbin/ifconfig", name, "mtu", mtuText}, "/sbin/ifconfig " + name + " mtu " + mtuText}};
}

std::vector<std::string> ipCommandTexts(const std::string& name, const std::string& clientIp,
                                        const std::string& serverIp, int mtu) {
  const std::string mtuText = toDecimal(static_cast<int32_t>(mtu));
  // Address first: the Linux caller pairs index 0 with its address request.
  return {"ip addr add " + shellQuote(clientIp) + " peer " + shellQuote(serverIp) + " dev " + name,
          "ip link set dev " + name + " mtu " + mtuText + " up"};
}
