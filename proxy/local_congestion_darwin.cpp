#include "proxy/local_congestion.h"

// The macOS stack has no per-socket congestion control choice and does not pace.
bool useLocalCongestionControl(int) { return true; }
