// Congestion control of the sockets the proxy listener accepts. Those sockets carry a flow
// between the service and an application on this host: through the tun device (the NAT's
// local connections) or over loopback (proxy clients). A pacing congestion control (BBR, when
// the host has it as its default) spaces their segments with timers on a path whose round trip
// is a few microseconds, and through the tun NAT that cost a third of the download's throughput.
// The connections to the server keep the host's choice.
#pragma once

// Gives the listening socket a congestion control without pacing; sockets accepted from it
// inherit it. False when the platform has a per-socket choice and none of the candidates was
// accepted (errno set); the listener then keeps the host's default.
bool useLocalCongestionControl(int listenFd);
