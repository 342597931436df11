// Installing routes through the tun interface.
#pragma once

// Finds the interface's link-level address for the routes that follow; 0 or -1.
int addrouteDevPrepare(const char* interfaceName);
// Adds a host route (dest is an address) or a network route (dest is address/prefix) through the
// interface prepared above. gatewayText only appears in failure messages. 0 or -1.
int addroute(bool isHost, const char* dest, const char* gatewayText);
