/*
 * Walks the unit numbers upward and returns the first utun control socket that connects, making
 * its system calls through the caller's UtunSystem table. Each unit gets a fresh socket, which is
 * marked close-on-exec, asked for the control's id and then connected; a failure in these steps
 * closes it before the next unit is tried. The caller owns the returned descriptor.
 */
#include "hostnet/tun/tun_utun_search.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hostnet/tun/tun_device.h"

void utunReportToStderr(const char* call, int error) {
  fprintf(stderr, "Opening utun (%s): %s", call, strerror(error));
}

int utunOpenWith(const UtunSystem& system, char* name) {
  if (name != nullptr) {
    memset(name, 0, kTunNameSize);
  }
  for (int unit = kUtunFirstUnit; unit <= kUtunLastUnit; ++unit) {
    int fd = system.openSocket(kPfSystem, SOCK_DGRAM, kSysprotoControl);
    if (fd < 0) {
      system.report("socket(SYSPROTO_CONTROL)", errno);
      continue;
    }
    if (system.setCloseOnExec(fd) == -1) {
      // Saved first, since closeFd may change errno before the report.
      int error = errno;
      system.closeFd(fd);
      system.report("fcntl(FD_CLOEXEC)", error);
      continue;
    }
    UtunCtlInfo info;
    memset(&info, 0, sizeof(info));
    memcpy(info.ctlName, kUtunControlName, sizeof(kUtunControlName));
    if (system.ioctlCtlInfo(fd, kCtlIocGInfo, &info) == -1) {
      int error = errno;
      system.closeFd(fd);
      system.report("ioctl(CTLIOCGINFO)", error);
      continue;
    }
    UtunSockaddrCtl address;
    memset(&address, 0, sizeof(address));
    address.scLen = sizeof(address);
    address.scFamily = kPfSystem;
    address.ssSysaddr = kAfSysControl;
    address.scId = info.ctlId;
    address.scUnit = static_cast<uint32_t>(unit);
    // A failed connect moves on without a report, unlike the earlier steps.
    if (system.connectSocket(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof(address)) < 0) {
      system.closeFd(fd);
      continue;
    }
    if (name != nullptr) {
      socklen_t length = kTunNameSize;
      // A failed name lookup does not give up the device: the caller gets a valid descriptor and
      // an empty name.
      if (system.getSockOpt(fd, kSysprotoControl, kUtunOptIfname, name, &length) < 0) {
        memset(name, 0, kTunNameSize);
      }
      name[kTunNameSize - 1] = '\0';
    }
    int pending = kUtunMaxPendingPackets;
    if (system.setSockOpt(fd, kSysprotoControl, kUtunOptMaxPendingPackets, &pending, sizeof(pending)) < 0) {
      system.report("setsockopt(UTUN_OPT_MAX_PENDING_PACKETS)", errno);
    }
    return fd;
  }
  return -1;
}
