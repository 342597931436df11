// The constants and byte layouts of macOS interfaces that hostnet writes by hand, so that the code
// using them builds and is tested anywhere, checked at compile time against the SDK's own headers.
// Built on macOS only (a Mac, or the cross build of make test-macos); a header the toolchain lacks
// leaves its part to the build on a Mac.
#include <net/if.h>
#include <net/if_dl.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sysctl.h>

#include <cstddef>

#include "hostnet/route/ipv6_route_message.h"
#include "hostnet/route/route_message.h"
#include "hostnet/tun/tun_device.h"
#include "hostnet/tun/tun_framing.h"
#include "hostnet/tun/tun_utun_search.h"

namespace {

// tun_utun_search.h: the utun driver's kernel control.
static_assert(kPfSystem == PF_SYSTEM && kPfSystem == AF_SYSTEM, "PF_SYSTEM");
static_assert(kMaxKctlNameSize == MAX_KCTL_NAME, "MAX_KCTL_NAME");
static_assert(kCtlIocGInfo == CTLIOCGINFO, "CTLIOCGINFO");
static_assert(sizeof(UtunCtlInfo) == sizeof(struct ctl_info), "struct ctl_info");
static_assert(offsetof(UtunCtlInfo, ctlId) == offsetof(struct ctl_info, ctl_id), "ctl_info.ctl_id");
static_assert(offsetof(UtunCtlInfo, ctlName) == offsetof(struct ctl_info, ctl_name), "ctl_info.ctl_name");
static_assert(sizeof(UtunSockaddrCtl) == sizeof(struct sockaddr_ctl), "struct sockaddr_ctl");
static_assert(offsetof(UtunSockaddrCtl, scLen) == offsetof(struct sockaddr_ctl, sc_len), "sockaddr_ctl.sc_len");
static_assert(offsetof(UtunSockaddrCtl, scFamily) == offsetof(struct sockaddr_ctl, sc_family), "sc_family");
static_assert(offsetof(UtunSockaddrCtl, ssSysaddr) == offsetof(struct sockaddr_ctl, ss_sysaddr), "ss_sysaddr");
static_assert(offsetof(UtunSockaddrCtl, scId) == offsetof(struct sockaddr_ctl, sc_id), "sockaddr_ctl.sc_id");
static_assert(offsetof(UtunSockaddrCtl, scUnit) == offsetof(struct sockaddr_ctl, sc_unit), "sockaddr_ctl.sc_unit");
static_assert(offsetof(UtunSockaddrCtl, scReserved) == offsetof(struct sockaddr_ctl, sc_reserved), "sc_reserved");
#if __has_include(<sys/sys_domain.h>)
#include <sys/sys_domain.h>
static_assert(kSysprotoControl == SYSPROTO_CONTROL, "SYSPROTO_CONTROL");
static_assert(kAfSysControl == AF_SYS_CONTROL, "AF_SYS_CONTROL");
#endif
#if __has_include(<net/if_utun.h>)
#include <net/if_utun.h>
constexpr bool sameText(const char* a, const char* b) {
  return *a == *b && (*a == '\0' || sameText(a + 1, b + 1));
}
static_assert(kUtunOptIfname == UTUN_OPT_IFNAME, "UTUN_OPT_IFNAME");
static_assert(kUtunOptMaxPendingPackets == UTUN_OPT_MAX_PENDING_PACKETS, "UTUN_OPT_MAX_PENDING_PACKETS");
static_assert(sameText(kUtunControlName, UTUN_CONTROL_NAME), "UTUN_CONTROL_NAME");
#endif

// tun_device.h and tun_framing.h: interface names, and the utun packet's family word (network order).
static_assert(kTunNameSize == IFNAMSIZ, "IFNAMSIZ");
static_assert(kUtunHeaderIpv4[0] == 0 && kUtunHeaderIpv4[1] == 0 && kUtunHeaderIpv4[2] == 0 &&
                  kUtunHeaderIpv4[3] == AF_INET,
              "the utun header of an IPv4 packet is AF_INET in network order");

// route_message.h and ipv6_route_message.h: the routing socket's messages and the route dump.
static_assert(kPfRoute == PF_ROUTE, "PF_ROUTE");
static_assert(kRtmVersion == RTM_VERSION, "RTM_VERSION");
static_assert(kRtmAdd == RTM_ADD && kRtmDelete == RTM_DELETE && kRtmGet == RTM_GET, "RTM_ADD, RTM_DELETE, RTM_GET");
static_assert(kRtaDst == RTA_DST && kRtaGateway == RTA_GATEWAY && kRtaNetmask == RTA_NETMASK && kRtaIfp == RTA_IFP,
              "RTA_DST, RTA_GATEWAY, RTA_NETMASK, RTA_IFP");
static_assert(kRtaAddressKinds == RTAX_MAX, "RTAX_MAX");
static_assert(kRtfUp == RTF_UP && kRtfGateway == RTF_GATEWAY && kRtfHost == RTF_HOST && kRtfStatic == RTF_STATIC,
              "RTF_UP, RTF_GATEWAY, RTF_HOST, RTF_STATIC");
static_assert(kRtfReject == RTF_REJECT && kRtfBlackhole == RTF_BLACKHOLE && kRtfProto1 == RTF_PROTO1,
              "RTF_REJECT, RTF_BLACKHOLE, RTF_PROTO1");
static_assert(kAfInetDarwin == AF_INET && kAfInet6Darwin == AF_INET6 && kAfLinkDarwin == AF_LINK,
              "AF_INET, AF_INET6, AF_LINK");
static_assert(kCtlNet == CTL_NET && kNetRtFlags == NET_RT_FLAGS, "CTL_NET, NET_RT_FLAGS");
static_assert(kRtMsgHeaderSize == sizeof(struct rt_msghdr), "struct rt_msghdr");
static_assert(kSockaddrInSize == sizeof(struct sockaddr_in), "struct sockaddr_in");
static_assert(kSockaddrIn6Size == sizeof(struct sockaddr_in6), "struct sockaddr_in6");
// The field offsets the message writers and readers use (route_message.cpp, ipv6_route_message.cpp).
static_assert(offsetof(struct rt_msghdr, rtm_msglen) == 0 && offsetof(struct rt_msghdr, rtm_version) == 2 &&
                  offsetof(struct rt_msghdr, rtm_type) == 3 && offsetof(struct rt_msghdr, rtm_index) == 4 &&
                  offsetof(struct rt_msghdr, rtm_flags) == 8 && offsetof(struct rt_msghdr, rtm_addrs) == 12 &&
                  offsetof(struct rt_msghdr, rtm_pid) == 16 && offsetof(struct rt_msghdr, rtm_seq) == 20 &&
                  offsetof(struct rt_msghdr, rtm_errno) == 24,
              "rt_msghdr field offsets");
static_assert(sizeof(rt_msghdr::rtm_msglen) == 2 && sizeof(rt_msghdr::rtm_index) == 2 &&
                  sizeof(rt_msghdr::rtm_flags) == 4 && sizeof(rt_msghdr::rtm_addrs) == 4 &&
                  sizeof(rt_msghdr::rtm_pid) == 4 && sizeof(rt_msghdr::rtm_seq) == 4 && sizeof(rt_msghdr::rtm_errno) == 4,
              "rt_msghdr field sizes");
// Every socket address starts with its length and family bytes; the addresses sit at byte 4 and 8.
static_assert(offsetof(struct sockaddr_in, sin_len) == 0 && offsetof(struct sockaddr_in, sin_family) == 1 &&
                  offsetof(struct sockaddr_in, sin_addr) == 4,
              "sockaddr_in layout");
static_assert(offsetof(struct sockaddr_in6, sin6_len) == 0 && offsetof(struct sockaddr_in6, sin6_family) == 1 &&
                  offsetof(struct sockaddr_in6, sin6_addr) == 8,
              "sockaddr_in6 layout");
static_assert(offsetof(struct sockaddr_dl, sdl_len) == 0 && offsetof(struct sockaddr_dl, sdl_family) == 1,
              "sockaddr_dl layout");

}  // namespace
