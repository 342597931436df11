#include "support/open_files.h"

// Linux opens descriptors up to the soft limit; its ceiling (fs.nr_open) bounds the hard limit.
long processDescriptorCeiling() { return -1; }
