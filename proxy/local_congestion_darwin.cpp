#include "proxy/local_congestion.h"

// The macOS stack offers no per-socket choice of congestion control: its sockets keep the system's.
bool useLocalCongestionControl(int) { return true; }
