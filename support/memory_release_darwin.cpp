#include "support/memory_release.h"

#include <malloc/malloc.h>

// Every zone gives back what it can.
void releaseFreeMemory() { malloc_zone_pressure_relief(nullptr, 0); }
