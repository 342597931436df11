#include <sys/auxv.h>

#include "service/service_environment.h"

// The kernel marks a set-user-id (or otherwise privilege-changing) start with AT_SECURE, the same
// test secure_getenv makes.
bool callerEnvironmentTrusted() { return getauxval(AT_SECURE) == 0; }
