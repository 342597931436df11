// Keeps IPv6 off the physical network while a full tunnel (which carries IPv4 only) is up: reject
// routes for ::/1 and 8000::/1 make every IPv6 connect or send fail at once, so nothing leaves the
// host and dual-stack names fall back to IPv4 through the tunnel. More specific routes (link-local,
// on-link prefixes, multicast) still win, so neighbour discovery, router advertisements and DHCPv6
// keep working. Destinations that must stay reachable over IPv6 (the server behind NAT64, the
// host's IPv6 DNS servers) get /128 routes through the path they used before the block.
// Every route added here carries the service's mark and is kept in the instance's record, so that
// a run that was killed can have its routes removed by the next start (and only its routes: the
// mark alone can be set by other programs).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// An IPv6 address (16 bytes) in its text form.
std::string ipv6Text(const uint8_t* address);
// How the instance's record names a route of the block: "::/1", "2001:db8::53/128".
std::string ipv6RouteKey(const uint8_t* address, int length);

// The path the kernel uses for a destination, in the platform's own form (an IPv6 router
// address or none on Linux, a gateway socket address on macOS), with its text for the log.
struct Ipv6Path {
  std::vector<uint8_t> gateway;
  unsigned interfaceIndex = 0;
  bool viaRouter = false;
  std::string text;  // "via fe80::1 dev eth0"
};

// One route of the block: a reject route for prefix/length, or a /128 host route through path.
struct Ipv6BlockRoute {
  uint8_t address[16] = {};
  int length = 128;
  bool reject = false;
  Ipv6Path path;
  std::string text() const;  // "::/1", "2001:db8::53 via fe80::1 dev eth0"
};

// The platform's routing table. Results are 0 or an error number; EAFNOSUPPORT means the host has
// no IPv6 at all.
class Ipv6RouteOps {
 public:
  virtual ~Ipv6RouteOps() = default;
  // Whether the host can use IPv6 at all.
  virtual bool available() = 0;
  // The path the kernel would use for address now.
  virtual int lookup(const uint8_t address[16], Ipv6Path* path) = 0;
  // Adds the route, marked as the service's; EEXIST when an equal route is already there.
  virtual int add(const Ipv6BlockRoute& route) = 0;
  virtual int remove(const Ipv6BlockRoute& route) = 0;
  // Removes the IPv6 routes that carry the service's mark and whose key (ipv6RouteKey) is in
  // recorded; their texts go to *removed, the texts of marked routes not recorded (another
  // program may set the same mark) to *foreign, and those stay.
  virtual int removeMarked(const std::vector<std::string>& recorded, std::vector<std::string>* removed,
                           std::vector<std::string>* foreign) = 0;
};

// The platform's routing table (ipv6_block_linux.cpp, ipv6_block_darwin.cpp).
Ipv6RouteOps& platformIpv6RouteOps();

class Ipv6Block {
 public:
  explicit Ipv6Block(Ipv6RouteOps& ops) : ops_(ops) {}

  // Installs the block: first a /128 route for each exception (IPv6 address texts) through the
  // path it uses now, then the reject routes ::/1 and 8000::/1. A block still in place changes by
  // difference: routes that stay are kept, new ones are added before those no longer wanted are
  // removed, so no IPv6 window opens; a new exception that the block itself shadows gets the path
  // the default route had before the block. True when both reject routes are in place; false when
  // the host has no IPv6 (one log line, no error) or a reject route could not be added, in which
  // case nothing of the block stays (one E-level line says so). One I-level line names what was
  // installed.
  bool install(const std::vector<std::string>& exceptions);
  // Removes what install added, reject routes first; nothing when no block is in place. One
  // I-level line names what was removed.
  void remove();
  // At start-up: removes the marked routes a killed run left behind, those it recorded as its own
  // (see setRecorder); a marked route it did not record stays, named in the log.
  void removeLeftovers(const std::vector<std::string>& recorded);
  bool active();
  // Called with the keys of every route the block may have in the table: before a route is added
  // (with it) and after routes are removed (without them), so that a run killed at any moment has
  // recorded each of its routes.
  void setRecorder(std::function<void(const std::vector<std::string>&)> recorder);

 private:
  Ipv6RouteOps& ops_;
  std::mutex lock_;
  std::vector<Ipv6BlockRoute> installed_;  // in the order added
  bool active_ = false;
  // The path the default route gave before the block went in (see install).
  Ipv6Path defaultPath_;
  bool haveDefaultPath_ = false;
  std::function<void(const std::vector<std::string>&)> recorder_;
  // Removes what is installed; log: one line names it.
  void removeLocked(bool log);
  void record(const std::vector<Ipv6BlockRoute>& routes);
};

// The process-wide block on the platform's routing table.
Ipv6Block& hostIpv6Block();
