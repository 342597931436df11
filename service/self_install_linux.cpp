#include "service/self_install.h"

// The kernel's own link to the running image: it opens the executable that is running, even when
// the file was renamed or replaced since, and whatever the argument vector claims.
std::string selfExecutablePath() { return "/proc/self/exe"; }
