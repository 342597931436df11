// Linux tun device: /dev/net/tun in IFF_TUN mode with the 4-byte packet information header
// (flags, protocol), which keeps the one-header-per-packet framing of the utun device.
// Interfaces are named norvane0, norvane1, ...
//
// Where the kernel allows it the device also carries a virtio-net header behind the packet
// information, with checksum and TCP segmentation offload: the kernel then hands over TCP
// super-packets of up to 64 KiB, one read for what would have been dozens of packets. Reads
// split them (tun_batch); writes carry an empty virtio-net header, so the kernel checks every
// packet as it would without offloads. NORVANE_TUN_OFFLOAD=0 in the environment turns this off.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostnet/tun/tun_batch.h"
#include "hostnet/tun/tun_device.h"
#include "hostnet/tun/tun_framing.h"
#include "hostnet/tun/tun_device_linux.h"

namespace {

// Descriptors opened with a virtio-net header. Descriptors above the table get none.
constexpr int kVnetTableSize = 4096;
std::atomic<bool> vnetDescriptor[kVnetTableSize];

bool hasVnetHeader(int fd) { return fd >= 0 && fd < kVnetTableSize && vnetDescriptor[fd].load(std::memory_order_relaxed); }

void markVnet(int fd, bool on) {
  if (fd >= 0 && fd < kVnetTableSize) {
    vnetDescriptor[fd].store(on, std::memory_order_relaxed);
  }
}

bool offloadWanted() {
  // A set-user-id run takes no settings from the invoking user's environment: secure_getenv
  // sees none in such a process, also after the service has made its user ids all root.
  const char* setting = secure_getenv("NORVANE_TUN_OFFLOAD");
  return setting == nullptr || strcmp(setting, "0") != 0;
}

}  // namespace

int openTun(char* name) { return openTunNamed("norvane%d", name); }

int openTunNamed(const char* requested, char* name) {
  if (name != nullptr) {
    memset(name, 0, kTunNameSize);
  }
  // Close-on-exec: the service runs shell commands while the device is open, and a child that
  // inherited the descriptor would keep the interface alive after the session closes it.
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "Opening tun (%s): %s", "open(/dev/net/tun)", strerror(errno));
    return -1;
  }
  struct ifreq request;
  memset(&request, 0, sizeof(request));
  request.ifr_flags = IFF_TUN;  // packet information header kept
  if (requested == nullptr || strlen(requested) == 0 || strlen(requested) >= IFNAMSIZ ||
      strchr(requested, '/') != nullptr) {
    close(fd);
    fprintf(stderr, "Opening tun (%s): %s", "name", strerror(EINVAL));
    return -1;
  }
  snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", requested);
  markVnet(fd, false);
  bool vnet = fd < kVnetTableSize && offloadWanted();
  if (vnet) {
    struct ifreq withHeader = request;
    withHeader.ifr_flags = IFF_TUN | IFF_VNET_HDR;
    if (ioctl(fd, TUNSETIFF, &withHeader) == 0) {
      request = withHeader;
    } else {
      vnet = false;
    }
  }
  if (!vnet && ioctl(fd, TUNSETIFF, &request) < 0) {
    int error = errno;
    close(fd);
    fprintf(stderr, "Opening tun (%s): %s", "ioctl(TUNSETIFF)", strerror(error));
    return -1;
  }
  if (vnet) {
    int headerSize = static_cast<int>(kVnetHeaderSize);
    // Without the offloads the header stays (empty); the framing is the same either way.
    if (ioctl(fd, TUNSETVNETHDRSZ, &headerSize) == 0) {
      ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4));
    }
    markVnet(fd, true);
  }
  if (name != nullptr) {
    static_assert(IFNAMSIZ == kTunNameSize, "interface name buffer size");
    memcpy(name, request.ifr_name, kTunNameSize);
    name[kTunNameSize - 1] = '\0';
  }
  return fd;
}

ssize_t readTunPacket(int fd, uint8_t* buffer, size_t size) {
  if (!hasVnetHeader(fd)) {
    return tunReadFramed(fd, buffer, size, ::readv);
  }
  // One packet only: a super-packet does not fit this call (readTunPackets takes those).
  uint8_t header[kTunHeaderSize + kVnetHeaderSize];
  struct iovec iov[2] = {{header, sizeof(header)}, {buffer, size}};
  ssize_t n = ::readv(fd, iov, 2);
  if (n <= 0) {
    return n;
  }
  if (n < static_cast<ssize_t>(sizeof(header))) {
    return 0;
  }
  VnetHeader vnet;
  parseVnetHeader(header + kTunHeaderSize, kVnetHeaderSize, vnet);
  size_t length = static_cast<size_t>(n) - sizeof(header);
  if (length > size) {
    // The kernel reports the whole length of a packet that did not fit: what came is cut.
    errno = EMSGSIZE;
    return -1;
  }
  if ((vnet.gsoType & ~kVnetGsoEcn) != kVnetGsoNone ||
      tunCompleteChecksum(buffer, length, vnet) != OffloadResult::Ok) {
    errno = EMSGSIZE;
    return -1;
  }
  return static_cast<ssize_t>(length);
}

ssize_t readTunPackets(int fd, TunReadBatch& batch) {
  if (!hasVnetHeader(fd)) {
    ssize_t n = tunReadFramed(fd, batch.frame(), TunReadBatch::kFrameSize, ::readv);
    if (n > 0) {
      batch.takePlain(static_cast<size_t>(n));
    }
    return n;
  }
  ssize_t n = tunReadFramed(fd, batch.frame(), TunReadBatch::kFrameSize, ::readv);
  if (n > 0) {
    batch.takeOffloaded(static_cast<size_t>(n));
  }
  return n;
}

bool tunHasOffloads(int fd) { return hasVnetHeader(fd); }

TunVnetFraming::TunVnetFraming(int fd) : fd_(fd) { markVnet(fd_, true); }
TunVnetFraming::~TunVnetFraming() { markVnet(fd_, false); }

ssize_t writeTunPacket(int fd, const uint8_t* packet, size_t length) {
  // An empty virtio-net header: no offload asked, checksums checked by the kernel.
  return writeTunFrame(fd, VnetHeader(), packet, length);
}

ssize_t writeTunFrame(int fd, const VnetHeader& vnet, const uint8_t* packet, size_t length) {
  if (!hasVnetHeader(fd)) {
    return tunWriteFramed(fd, kLinuxTunHeaderIpv4, packet, length, ::writev);
  }
  uint8_t header[kTunHeaderSize + kVnetHeaderSize];
  memcpy(header, kLinuxTunHeaderIpv4, kTunHeaderSize);
  writeVnetHeader(vnet, header + kTunHeaderSize);
  struct iovec iov[2] = {{header, sizeof(header)}, {const_cast<uint8_t*>(packet), length}};
  ssize_t n = ::writev(fd, iov, 2);
  if (n <= 0) {
    return n;
  }
  if (n < static_cast<ssize_t>(sizeof(header))) {
    return 0;
  }
  return n - static_cast<ssize_t>(sizeof(header));
}
