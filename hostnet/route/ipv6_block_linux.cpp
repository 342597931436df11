/*
 * Reads and changes the kernel's IPv6 routes through netlink messages. The free functions build
 * requests as bytes and parse route messages without touching a socket; the class sends the
 * requests, each on a fresh socket, and turns the answers into paths, log texts and error numbers.
 * Sequence numbers come from one atomic counter shared by lookups, changes and dumps. The path
 * that lookup fills in is what add later writes into a host route, and a removal builds its
 * request from the same route fields.
 */
#include "hostnet/route/ipv6_block_linux.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "hostnet/route/netlink_linux.h"

namespace {

struct RouteRequest {
  struct nlmsghdr header;
  struct rtmsg route;
  // The fullest request holds a destination (4 + 16 bytes), a gateway (20) and an interface (8),
  // 48 bytes in all. Another attribute must still fit in 64.
  char attributes[64];
};

std::vector<uint8_t> bytesOf(const RouteRequest& request) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&request);
  // Copies up to nlmsg_len, so the unused end of the attribute space is not sent.
  return std::vector<uint8_t>(p, p + request.header.nlmsg_len);
}

RouteRequest routeRequest(uint16_t type, uint16_t flags, uint32_t seq) {
  RouteRequest request;
  memset(&request, 0, sizeof(request));
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  request.header.nlmsg_seq = seq;
  request.route.rtm_family = AF_INET6;
  return request;
}

std::atomic<uint32_t> requestSeq{0};

// Sends one request on a socket of its own and reads its answers.
int exchange(const std::vector<uint8_t>& request, uint32_t seq,
             const std::function<void(const struct nlmsghdr*, size_t)>& onMessage) {
  int fd = openNetlink();
  if (fd < 0) {
    return errno != 0 ? errno : EIO;
  }
  int error = sendNetlink(fd, request.data(), request.size());
  if (error == 0) {
    error = readNetlinkAnswers(fd, seq, onMessage);
  }
  close(fd);
  return error;
}

class LinuxIpv6RouteOps : public Ipv6RouteOps {
 public:
  bool available() override {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return errno != EAFNOSUPPORT;
    }
    close(fd);
    return true;
  }

  int lookup(const uint8_t address[16], Ipv6Path* path) override {
    uint32_t seq = ++requestSeq;
    KernelIpv6Route found;
    bool answered = false;
    int error = exchange(ipv6RouteGetRequest(address, seq), seq, [&](const struct nlmsghdr* m, size_t length) {
      // The first route that parses wins: once answered is true, the parser is not called again
      // and found is not overwritten.
      answered = answered || parseKernelIpv6Route(reinterpret_cast<const uint8_t*>(m), length, &found);
    });
    if (error != 0) {
      return error;
    }
    // A reject, local or other non-unicast route gives no path to copy. ENETUNREACH lets install
    // fall back to the saved default path while it replaces a block.
    if (!answered || found.type != RTN_UNICAST || found.interfaceIndex == 0) {
      return ENETUNREACH;
    }
    char name[IF_NAMESIZE] = {};
    std::string device = if_indextoname(found.interfaceIndex, name) != nullptr ? name : std::to_string(found.interfaceIndex);
    path->interfaceIndex = found.interfaceIndex;
    path->viaRouter = found.hasGateway;
    // Sixteen bytes for a router, none for an on-link destination; ipv6RouteRequest checks for
    // exactly 16 before it adds a gateway.
    path->gateway.assign(found.gateway, found.gateway + (found.hasGateway ? 16 : 0));
    path->text = (found.hasGateway ? "via " + ipv6Text(found.gateway) + " " : std::string()) + "dev " + device;
    return 0;
  }

  int add(const Ipv6BlockRoute& route) override { return request(RTM_NEWROUTE, route); }
  int remove(const Ipv6BlockRoute& route) override { return request(RTM_DELROUTE, route); }

  int removeMarked(const std::vector<std::string>& recorded, std::vector<std::string>* removed,
                   std::vector<std::string>* foreign) override {
    uint32_t seq = ++requestSeq;
    // Routes are gathered first and deleted after the dump has ended, so the table is not changed
    // by this loop while it is being read.
    std::vector<Ipv6BlockRoute> marked;
    int error = exchange(ipv6RouteDumpRequest(seq), seq, [&](const struct nlmsghdr* m, size_t length) {
      KernelIpv6Route k;
      // Other tables are skipped because a delete request built here names the main table.
      if (!parseKernelIpv6Route(reinterpret_cast<const uint8_t*>(m), length, &k) ||
          k.protocol != kServiceRouteProtocol || k.table != RT_TABLE_MAIN) {
        return;
      }
      Ipv6BlockRoute r;
      memcpy(r.address, k.destination, 16);
      r.length = k.length;
      r.reject = k.type == RTN_UNREACHABLE;
      r.path.interfaceIndex = k.interfaceIndex;
      r.path.viaRouter = k.hasGateway;
      r.path.gateway.assign(k.gateway, k.gateway + (k.hasGateway ? 16 : 0));
      // Other route types are dropped, since a delete request can express just unreachable and
      // unicast.
      if (r.reject || k.type == RTN_UNICAST) {
        marked.push_back(r);
      }
    });
    for (const Ipv6BlockRoute& r : marked) {
      std::string key = ipv6RouteKey(r.address, r.length);
      // The key is compared with the record and the suffix is for the log: "::/1" is looked up,
      // "::/1 unreachable" is reported.
      std::string text = key + (r.reject ? " unreachable" : "");
      if (std::find(recorded.begin(), recorded.end(), key) == recorded.end()) {
        foreign->push_back(text);
        continue;
      }
      int e = remove(r);
      if (e == 0) {
        removed->push_back(text);
      } else if (error == 0) {
        error = e;
      }
    }
    return error;
  }

 private:
  int request(uint16_t type, const Ipv6BlockRoute& route) {
    uint32_t seq = ++requestSeq;
    return exchange(ipv6RouteRequest(type, route, seq), seq, nullptr);
  }
};

}  // namespace

std::vector<uint8_t> ipv6RouteRequest(uint16_t type, const Ipv6BlockRoute& route, uint32_t seq) {
  // NLM_F_EXCL makes the kernel answer EEXIST for a route already there instead of accepting it,
  // which is how install knows that the route is not its own to remove. A delete asks for the
  // acknowledgement alone.
  uint16_t flags = NLM_F_ACK | (type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0);
  RouteRequest request = routeRequest(type, flags, seq);
  request.route.rtm_dst_len = static_cast<unsigned char>(route.length);
  request.route.rtm_table = RT_TABLE_MAIN;
  request.route.rtm_protocol = kServiceRouteProtocol;
  request.route.rtm_scope = RT_SCOPE_UNIVERSE;
  request.route.rtm_type = route.reject ? RTN_UNREACHABLE : RTN_UNICAST;
  addNetlinkAttribute(&request.header, sizeof(request), RTA_DST, route.address, 16);
  if (!route.reject) {
    if (route.path.viaRouter && route.path.gateway.size() == 16) {
      addNetlinkAttribute(&request.header, sizeof(request), RTA_GATEWAY, route.path.gateway.data(), 16);
    }
    // Copied into a 32-bit variable because RTA_OIF is a four-byte attribute read from memory.
    uint32_t oif = route.path.interfaceIndex;
    addNetlinkAttribute(&request.header, sizeof(request), RTA_OIF, &oif, sizeof(oif));
  }
  return bytesOf(request);
}

std::vector<uint8_t> ipv6RouteGetRequest(const uint8_t address[16], uint32_t seq) {
  RouteRequest request = routeRequest(RTM_GETROUTE, NLM_F_ACK, seq);
  request.route.rtm_dst_len = 128;
  addNetlinkAttribute(&request.header, sizeof(request), RTA_DST, address, 16);
  return bytesOf(request);
}

std::vector<uint8_t> ipv6RouteDumpRequest(uint32_t seq) {
  return bytesOf(routeRequest(RTM_GETROUTE, NLM_F_DUMP, seq));
}

bool parseKernelIpv6Route(const uint8_t* data, size_t length, KernelIpv6Route* route) {
  struct nlmsghdr header;
  // Checked before the header is copied, so a short buffer is never read past its end; the length
  // the header claims is checked next.
  if (length < NLMSG_LENGTH(sizeof(struct rtmsg))) {
    return false;
  }
  memcpy(&header, data, sizeof(header));
  if (header.nlmsg_type != RTM_NEWROUTE || header.nlmsg_len > length ||
      header.nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg))) {
    return false;
  }
  struct rtmsg rt;
  memcpy(&rt, data + NLMSG_HDRLEN, sizeof(rt));
  if (rt.rtm_family != AF_INET6 || rt.rtm_dst_len > 128) {
    return false;
  }
  KernelIpv6Route r;
  r.length = rt.rtm_dst_len;
  r.type = rt.rtm_type;
  r.protocol = rt.rtm_protocol;
  r.table = rt.rtm_table;
  size_t offset = NLMSG_LENGTH(sizeof(struct rtmsg));
  // Keeps offset below nlmsg_len inside the loop, so the unsigned subtraction in the next check
  // can not wrap.
  while (offset + sizeof(struct rtattr) <= header.nlmsg_len) {
    struct rtattr attribute;
    memcpy(&attribute, data + offset, sizeof(attribute));
    // A length below the attribute header's four bytes would make the value size wrap, and a
    // length of 0 would keep the loop in place for ever.
    if (attribute.rta_len < sizeof(struct rtattr) || attribute.rta_len > header.nlmsg_len - offset) {
      return false;
    }
    const uint8_t* value = data + offset + RTA_LENGTH(0);
    size_t size = attribute.rta_len - RTA_LENGTH(0);
    if (attribute.rta_type == RTA_DST && size == 16) {
      memcpy(r.destination, value, 16);
    } else if (attribute.rta_type == RTA_GATEWAY && size == 16) {
      memcpy(r.gateway, value, 16);
      r.hasGateway = true;
    } else if (attribute.rta_type == RTA_OIF && size == 4) {
      memcpy(&r.interfaceIndex, value, 4);
    } else if (attribute.rta_type == RTA_TABLE && size == 4) {
      // rtm_table has 8 bits, so a table such as 1000 does not fit there; the 32-bit attribute
      // replaces it when present.
      memcpy(&r.table, value, 4);
    }
    // Attributes start on four-byte boundaries: a length of 6 moves on by 8. Padding may carry
    // offset past the end, which just ends the loop.
    offset += RTA_ALIGN(attribute.rta_len);
  }
  *route = r;
  return true;
}

Ipv6RouteOps& platformIpv6RouteOps() {
  static LinuxIpv6RouteOps ops;
  return ops;
}
