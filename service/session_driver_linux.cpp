/*
 * Builds the Linux commands that set up the tunnel interface, through ipCommands.
 */
#include "service/session_driver.h"

std::vector<HostCommand> interfaceCommands(const std::string& name, const std::string& clientIp,
                                           const std::string& serverIp, int mtu) {
  return ipCommands(name, clientIp, serverIp, mtu);
}
