// How many relays the proxy transport keeps open at once. Each relay holds a connection to the
// one server address, which takes a port of the system's local port range and a descriptor; a
// TCP relay takes a second descriptor for its application.
#pragma once

#include <cstddef>

// Ports of the range left to the session's own connections (authentication, keep-alive) and
// to closed connections that still hold their port for a while: an eighth, at least this many.
constexpr long kLocalPortsKept = 64;
// The range assumed when the system's can not be read (49152-65535).
constexpr long kDefaultLocalPorts = 16384;

struct RelayLimits {
  size_t relays;    // TCP relays and UDP flows together
  // UDP flows alone: half of the relays, so that datagrams from ever new ports (one flow per
  // port) always leave room for connections.
  size_t udpFlows;
};

// openFiles: the soft open-files limit, -1 for none; localPorts: the size of the local port
// range, -1 when unknown.
RelayLimits relayLimits(long openFiles, long localPorts);
