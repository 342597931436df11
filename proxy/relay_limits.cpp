#include "proxy/relay_limits.h"

#include <algorithm>

#include "support/open_files.h"

RelayLimits relayLimits(long openFiles, long localPorts) {
  long ports = localPorts > 0 ? localPorts : kDefaultLocalPorts;
  long relays = ports - std::max(kLocalPortsKept, ports / 8);
  if (openFiles >= 0) {
    // Descriptors below the session's reserve; the reserve itself is enforced where each
    // descriptor is opened.
    relays = std::min(relays, openFiles - descriptorReserve(openFiles));
  }
  relays = std::max(relays, 2L);
  return RelayLimits{static_cast<size_t>(relays), static_cast<size_t>(relays / 2)};
}
