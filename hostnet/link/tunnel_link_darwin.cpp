#include "hostnet/link/tunnel_link.h"

#include "support/child_process.h"
#include "support/logger.h"

void configureTunnelLink(const std::string& name, const std::string& clientIp, const std::string& serverIp,
                         int mtu) {
  for (const HostCommand& command : ifconfigCommands(name, clientIp, serverIp, mtu)) {
    logDirect(LOG_D, "ifconfig cmd: %s", command.text.c_str());
    // ifconfig reports its own failures on our standard error; its exit status is not relied on.
    int status = runCommand(command.argv);
    (void)status;
  }
}
