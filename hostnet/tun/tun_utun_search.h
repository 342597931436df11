// Allocation of a macOS utun interface through the utun driver's kernel control socket.
// The structures and constants are the documented byte layouts of <sys/kern_control.h>,
// <sys/sys_domain.h> and <net/if_utun.h>, defined here so that the search itself is
// platform-free and testable; tun_device_darwin.cpp supplies the real system calls.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr int kPfSystem = 32;          // PF_SYSTEM, AF_SYSTEM
constexpr int kSysprotoControl = 2;    // SYSPROTO_CONTROL
constexpr int kAfSysControl = 2;       // AF_SYS_CONTROL
constexpr int kUtunOptIfname = 2;      // UTUN_OPT_IFNAME
constexpr int kUtunOptMaxPendingPackets = 16;  // UTUN_OPT_MAX_PENDING_PACKETS
// How many packets the driver may queue for the reader. Its default is one: the device pump's
// batch read then gets one packet per wake-up and waits for the next event. This matches the
// pump's reads per wake-up.
constexpr int kUtunMaxPendingPackets = 64;
constexpr int kUtunFirstUnit = 1;
constexpr int kUtunLastUnit = 255;     // 255 attempts: units 1 to 255 (utun0 to utun254)
constexpr size_t kMaxKctlNameSize = 96;  // MAX_KCTL_NAME
constexpr char kUtunControlName[] = "com.apple.net.utun_control";

// struct ctl_info: 100 bytes.
struct UtunCtlInfo {
  uint32_t ctlId;
  char ctlName[kMaxKctlNameSize];
};
static_assert(sizeof(UtunCtlInfo) == 100, "ctl_info is 100 bytes");

// CTLIOCGINFO = _IOWR('N', 3, struct ctl_info).
constexpr unsigned long kCtlIocGInfo =
    0xC0000000UL | ((static_cast<unsigned long>(sizeof(UtunCtlInfo)) & 0x1FFF) << 16) | ('N' << 8) | 3;

// struct sockaddr_ctl: 32 bytes.
struct UtunSockaddrCtl {
  uint8_t scLen;
  uint8_t scFamily;
  uint16_t ssSysaddr;
  uint32_t scId;
  uint32_t scUnit;
  uint32_t scReserved[5];
};
static_assert(sizeof(UtunSockaddrCtl) == 32, "sockaddr_ctl is 32 bytes");

// The system calls the search makes.
struct UtunSystem {
  int (*openSocket)(int domain, int type, int protocol);
  // Marks the descriptor close-on-exec, so that the ifconfig and scutil children do not inherit it.
  int (*setCloseOnExec)(int fd);
  int (*ioctlCtlInfo)(int fd, unsigned long request, UtunCtlInfo* info);
  int (*connectSocket)(int fd, const struct sockaddr* address, socklen_t length);
  int (*getSockOpt)(int fd, int level, int option, void* value, socklen_t* length);
  int (*setSockOpt)(int fd, int level, int option, const void* value, socklen_t length);
  int (*closeFd)(int fd);
  // Receives "Opening utun (%s): %s" reports; the real one writes to the standard error stream.
  void (*report)(const char* call, int error);
};

// Tries units 1 to 255 in order; the connected descriptor or -1. name (16 bytes) is zeroed first
// and, on success, receives the interface name. The connected socket's pending-packet limit is
// raised to kUtunMaxPendingPackets; a refusal is reported and the device used as it is.
int utunOpenWith(const UtunSystem& system, char* name);

// The standard-error report of a failed unit: "Opening utun (%s): %s", no newline of its own.
void utunReportToStderr(const char* call, int error);
