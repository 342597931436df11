// macOS utun device: kernel control socket of the utun driver, 4-byte protocol-family header.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "hostnet/tun/tun_batch.h"
#include "hostnet/tun/tun_device.h"
#include "hostnet/tun/tun_framing.h"
#include "hostnet/tun/tun_utun_search.h"

namespace {
// ioctl and fcntl are variadic, so wrappers with fixed parameters take their place in the function
// table.
int systemIoctlCtlInfo(int fd, unsigned long request, UtunCtlInfo* info) { return ioctl(fd, request, info); }
int systemSetCloseOnExec(int fd) { return fcntl(fd, F_SETFD, FD_CLOEXEC); }

// The system calls that utunOpenWith() is given; entries match by position, so their order must
// follow UtunSystem.
const UtunSystem kRealUtunSystem = {
    ::socket, systemSetCloseOnExec, systemIoctlCtlInfo, ::connect, ::getsockopt, ::setsockopt, ::close,
    utunReportToStderr,
};
}  // namespace

int openTun(char* name) { return utunOpenWith(kRealUtunSystem, name); }

int openTunNamed(const char*, char* name) { return openTun(name); }

ssize_t readTunPacket(int fd, uint8_t* buffer, size_t size) { return tunReadFramed(fd, buffer, size, ::readv); }

// utun has no offloads: one packet per read and per write.
bool tunHasOffloads(int) { return false; }

ssize_t writeTunFrame(int fd, const VnetHeader&, const uint8_t* packet, size_t length) {
  return tunWriteFramed(fd, kUtunHeaderIpv4, packet, length, ::writev);
}

ssize_t readTunPackets(int fd, TunReadBatch& batch) {
  // The 4-byte family header is read into a separate buffer, so the packet starts at frame() and a
  // 1504-byte read gives n = 1500.
  ssize_t n = tunReadFramed(fd, batch.frame(), TunReadBatch::kFrameSize, ::readv);
  // On 0 or an error the batch stays untouched and still describes the previous read, so the
  // result has to be checked first.
  if (n > 0) {
    batch.takePlain(static_cast<size_t>(n));
  }
  return n;
}

ssize_t writeTunPacket(int fd, const uint8_t* packet, size_t length) {
  return tunWriteFramed(fd, kUtunHeaderIpv4, packet, length, ::writev);
}
