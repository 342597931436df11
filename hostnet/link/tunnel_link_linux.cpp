// On Linux the two steps go through rtnetlink, like the routes, on a socket opened for them in the
// network namespace of the moment. Each request is acknowledged by the kernel; the wait for the
// answer is bounded by the socket's receive time-out.
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "hostnet/link/link_message_linux.h"
#include "hostnet/link/tunnel_link.h"
#include "hostnet/route/netlink_linux.h"
#include "support/logger.h"

namespace {

int exchange(int fd, const std::vector<uint8_t>& request, uint32_t seq) {
  int error = sendNetlink(fd, request.data(), request.size());
  return error != 0 ? error : readNetlinkAnswers(fd, seq, nullptr);
}

}  // namespace

void configureTunnelLink(const std::string& name, const std::string& clientIp, const std::string& serverIp,
                         int mtu) {
  const std::vector<std::string> texts = ipCommandTexts(name, clientIp, serverIp, mtu);
  int fd = openNetlink();
  int setupError = fd < 0 ? (errno != 0 ? errno : EIO) : 0;
  unsigned index = 0;
  if (setupError == 0) {
    index = if_nametoindex(name.c_str());
    setupError = index == 0 ? (errno != 0 ? errno : ENODEV) : 0;
  }
  uint32_t seq = 0;
  for (size_t step = 0; step < texts.size(); ++step) {
    logDirect(LOG_D, "ifconfig cmd: %s", texts[step].c_str());
    int error = setupError;
    if (error == 0) {
      std::vector<uint8_t> request;
      ++seq;
      error = step == 0 ? buildPeerAddressRequest(index, clientIp, serverIp, seq, request)
                        : buildLinkUpRequest(index, mtu, seq, request);
      if (error == 0) {
        error = exchange(fd, request, seq);
      }
    }
    if (error != 0) {
      logDirect(LOG_E, "interface setup failed: %s: %s", texts[step].c_str(), strerror(error));
    }
  }
  if (fd >= 0) {
    close(fd);
  }
}
