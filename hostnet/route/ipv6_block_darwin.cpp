// The IPv6 block on macOS: routing-socket messages marked with RTF_PROTO1.
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hostnet/route/ipv6_block.h"
#include "hostnet/route/ipv6_route_message.h"

namespace {

constexpr int kAnswerTimeoutSeconds = 2;
// Bounds a lookup on a busy system, where messages for others could keep every read from timing
// out. Interrupted reads count too.
constexpr int kMaxAnswerReads = 256;

// The gateway as the log shows it: a router's address, or "link" for the interface itself.
std::string gatewayText(const DarwinRoutePath& path) {
  // In a sockaddr_in6 the family is byte 1 and the address starts at byte 8, so 8 + 16 = 24 bytes
  // are needed before the copy.
  if (path.gateway.size() >= 24 && path.gateway[1] == kAfInet6Darwin) {
    uint8_t address[16];
    memcpy(address, &path.gateway[8], 16);
    // Matches fe80::/10. With interface index 4 embedded, fe80:4::1 is shown as fe80::1.
    if (address[0] == 0xfe && (address[1] & 0xc0) == 0x80) {
      address[2] = address[3] = 0;  // the kernel keeps the interface index in these bytes
    }
    return ipv6Text(address);
  }
  return "link";
}

DarwinRoutePath darwinPath(const Ipv6Path& path) {
  DarwinRoutePath p;
  p.gateway = path.gateway;
  p.interfaceIndex = static_cast<uint16_t>(path.interfaceIndex);
  p.viaRouter = path.viaRouter;
  return p;
}

// Writes one message on a routing socket of its own: 0 or the error number.
int writeMessage(const std::vector<uint8_t>& message) {
  if (message.empty()) {
    return EINVAL;
  }
  int fd = socket(kPfRoute, SOCK_RAW, 0);
  if (fd < 0) {
    return errno;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  shutdown(fd, SHUT_RD);  // replies are never read
  ssize_t written = write(fd, message.data(), message.size());
  // A routing socket reports a refused change through write itself, so errno here already holds
  // results such as EEXIST or ESRCH that the block tells apart.
  int error = written < 0 ? errno : 0;
  close(fd);
  return error;
}

uint32_t nextSeq() { return ++routeRequestState().seq; }

class DarwinIpv6RouteOps : public Ipv6RouteOps {
 public:
  bool available() override {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) {
      // Just EAFNOSUPPORT means there is no IPv6. Another failure, such as running out of
      // descriptors, still counts as available, so the block is attempted.
      return errno != EAFNOSUPPORT;
    }
    close(fd);
    return true;
  }

  int lookup(const uint8_t address[16], Ipv6Path* path) override {
    int fd = socket(kPfRoute, SOCK_RAW, 0);
    if (fd < 0) {
      return errno;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    struct timeval timeout = {kAnswerTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    int32_t pid = static_cast<int32_t>(getpid());
    uint32_t seq = nextSeq();
    std::vector<uint8_t> request = ipv6GetMessage(address, pid, seq);
    // Stands when all the reads are used up without a matching answer; a failed write or read
    // replaces it with errno, and a matching reply sets its own result.
    int error = ETIMEDOUT;
    DarwinRoutePath found;
    if (write(fd, request.data(), request.size()) < 0) {
      error = errno;
    } else {
      // The socket sees every routing message of the system; ours is the one with our pid and seq.
      uint8_t buffer[2048];
      for (int reads = 0; reads < kMaxAnswerReads; ++reads) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n < 0) {
          error = errno;
          break;
        }
        if (parseIpv6GetReply(buffer, static_cast<size_t>(n), pid, seq, &found, &error) == 1) {
          break;
        }
      }
    }
    close(fd);
    if (error != 0) {
      return error;
    }
    char name[IF_NAMESIZE] = {};
    // An interface that has gone since the answer has no name any more, so its number is shown
    // instead, as in "dev 7".
    std::string device = if_indextoname(found.interfaceIndex, name) != nullptr ? name : std::to_string(found.interfaceIndex);
    path->gateway = found.gateway;
    path->interfaceIndex = found.interfaceIndex;
    path->viaRouter = found.viaRouter;
    path->text = (found.viaRouter ? "via " + gatewayText(found) + " " : std::string()) + "dev " + device;
    return 0;
  }

  int add(const Ipv6BlockRoute& route) override { return writeMessage(message(kRtmAdd, route)); }
  int remove(const Ipv6BlockRoute& route) override { return writeMessage(message(kRtmDelete, route)); }

  int removeMarked(const std::vector<std::string>& recorded, std::vector<std::string>* removed,
                   std::vector<std::string>* foreign) override {
    // The kernel filters the dump by flag, so it lists just the IPv6 routes that carry RTF_PROTO1.
    int name[6] = {kCtlNet, kPfRoute, 0, kAfInet6Darwin, kNetRtFlags, kRtfProto1};
    std::vector<uint8_t> dump;
    // The table may grow between the size query and the read: a few tries with room to spare.
    int error = ENOMEM;
    for (int attempt = 0; attempt < 4 && error == ENOMEM; ++attempt) {
      size_t size = 0;
      if (sysctl(name, 6, nullptr, &size, nullptr, 0) != 0) {
        return errno;
      }
      // A reported size of 8000 gives 8000 + 2000 + 1024 = 11024 bytes. If the table outgrew even
      // that, sysctl fails with ENOMEM and the loop asks for the size again.
      dump.resize(size + size / 4 + 1024);
      size = dump.size();
      error = sysctl(name, 6, dump.data(), &size, nullptr, 0) == 0 ? 0 : errno;
      // Cut to the bytes really written, so the parser does not run into the spare room.
      dump.resize(error == 0 ? size : 0);
    }
    if (error != 0) {
      return error;
    }
    // A reference to the counter nextSeq uses, so numbers taken while the delete messages are
    // prepared are not handed out again afterwards.
    uint32_t& seq = routeRequestState().seq;
    for (const MarkedRoute& route : markedIpv6Routes(dump.data(), dump.size(), &seq)) {
      if (std::find(recorded.begin(), recorded.end(), route.key) == recorded.end()) {
        foreign->push_back(route.text);
        continue;
      }
      int e = writeMessage(route.deleteMessage);
      if (e == 0) {
        removed->push_back(route.text);
      } else if (error == 0) {
        error = e;
      }
    }
    return error;
  }

 private:
  static std::vector<uint8_t> message(uint8_t type, const Ipv6BlockRoute& route) {
    if (route.reject) {
      return ipv6RejectMessage(type, route.address, route.length, nextSeq());
    }
    // No length is passed for a host route, while a reject route needs its own, 1 for each half.
    return ipv6HostMessage(type, route.address, darwinPath(route.path), nextSeq());
  }
};

}  // namespace

Ipv6RouteOps& platformIpv6RouteOps() {
  static DarwinIpv6RouteOps ops;
  return ops;
}
