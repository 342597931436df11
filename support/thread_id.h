// The calling thread's kernel thread identifier, as log lines show it.
#pragma once

#include <cstdint>

uint64_t currentThreadId();
