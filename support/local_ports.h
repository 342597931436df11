// The system's range of local ports for outgoing connections. Every connection towards the
// server takes one port of that range, so it bounds how many relays can be open at once.
#pragma once

// The number of ports in the range, or -1 when it can not be read.
long localPortCount();

// The number of ports from first to last (both included), or -1 for a range that is not one.
long portRangeSize(long first, long last);
