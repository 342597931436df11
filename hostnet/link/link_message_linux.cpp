/*
 * Builds two rtnetlink requests as byte vectors: one adds an address with its peer, the other sets
 * the MTU and brings the link up. Each fills a zeroed stack buffer with headers, appends
 * attributes and copies out the finished message. Nothing is sent here; the caller picks seq to
 * match the reply. Bad input returns an errno value and leaves out untouched.
 */
#include "hostnet/link/link_message_linux.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "hostnet/route/netlink_linux.h"

namespace {

// A numeric address: 0 with its family and bytes (4 or 16), or EINVAL.
int parseAddress(const std::string& text, int& family, unsigned char bytes[16], size_t& length) {
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    family = AF_INET;
    length = 4;
    return 0;
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    family = AF_INET6;
    length = 16;
    return 0;
  }
  return EINVAL;
}

void copyOut(const struct nlmsghdr* header, std::vector<uint8_t>& out) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(header);
  // Only nlmsg_len bytes are copied, so the buffer's unused attribute space is not sent.
  out.assign(bytes, bytes + header->nlmsg_len);
}

}  // namespace

int buildPeerAddressRequest(unsigned ifIndex, const std::string& local, const std::string& peer, uint32_t seq,
                            std::vector<uint8_t>& out) {
  int localFamily = 0;
  int peerFamily = 0;
  unsigned char localBytes[16];
  unsigned char peerBytes[16];
  size_t localLength = 0;
  size_t peerLength = 0;
  if (parseAddress(local, localFamily, localBytes, localLength) != 0 ||
      parseAddress(peer, peerFamily, peerBytes, peerLength) != 0) {
    return EINVAL;
  }
  if (localFamily != peerFamily) {
    return EAFNOSUPPORT;
  }

  struct {
    struct nlmsghdr header;
    struct ifaddrmsg address;
    // Two IPv6 attributes take 2 * (4 + 16) = 40 bytes, so both fit.
    char attributes[64];
  } request;
  memset(&request, 0, sizeof(request));
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifaddrmsg));
  request.header.nlmsg_type = RTM_NEWADDR;
  // With CREATE and EXCL together, an address that already exists is reported as EEXIST instead of
  // being replaced.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  request.header.nlmsg_seq = seq;
  request.address.ifa_family = static_cast<unsigned char>(localFamily);
  // A full-length prefix, 4 * 8 = 32 or 16 * 8 = 128, covers the single peer address and no
  // subnet.
  request.address.ifa_prefixlen = static_cast<unsigned char>(localLength * 8);
  request.address.ifa_scope = RT_SCOPE_UNIVERSE;
  request.address.ifa_index = ifIndex;
  // For a point-to-point address, IFA_LOCAL is this end and IFA_ADDRESS the far end; swapping them
  // would reverse the link.
  addNetlinkAttribute(&request.header, sizeof(request), IFA_LOCAL, localBytes, localLength);
  addNetlinkAttribute(&request.header, sizeof(request), IFA_ADDRESS, peerBytes, peerLength);
  copyOut(&request.header, out);
  return 0;
}

int buildLinkUpRequest(unsigned ifIndex, int mtu, uint32_t seq, std::vector<uint8_t>& out) {
  if (mtu < 0) {
    return EINVAL;
  }
  struct {
    struct nlmsghdr header;
    struct ifinfomsg link;
    char attributes[16];
  } request;
  memset(&request, 0, sizeof(request));
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
  request.header.nlmsg_type = RTM_NEWLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  request.header.nlmsg_seq = seq;
  request.link.ifi_family = AF_UNSPEC;
  request.link.ifi_index = static_cast<int>(ifIndex);
  request.link.ifi_flags = IFF_UP;
  // The change mask limits the request to IFF_UP, so the interface's other flags keep their
  // values.
  request.link.ifi_change = IFF_UP;
  uint32_t value = static_cast<uint32_t>(mtu);
  addNetlinkAttribute(&request.header, sizeof(request), IFLA_MTU, &value, sizeof(value));
  copyOut(&request.header, out);
  return 0;
}
