#include <unistd.h>

#include "service/service_environment.h"

// issetugid: the process was started set-user-id or set-group-id.
bool callerEnvironmentTrusted() { return issetugid() == 0; }
