// Where libevent's memory comes from. libevent keeps a small record for every descriptor number
// it has ever watched, for the life of its event base. Made in the middle of a burst of relays,
// those records lie between the relays' own blocks, and once the burst is over they pin nearly
// every page the relays freed: the allocator cannot hand back a page that still holds one live
// record (4,000 relays opened and closed kept 10 MB of 13 resident). The records are therefore
// taken from a region of their own.
#pragma once

#include <cstddef>

// libevent blocks of at most this size come from the records' region.
constexpr size_t kEventRecordMax = 32;

// Routes libevent's allocations through the service's functions: small blocks from the
// records' region (until it is full), everything else from the allocator as before. Call it
// before anything uses libevent; false (and libevent unchanged) when the region cannot be made.
bool installEventMemory();

// The functions installEventMemory gives libevent. Freeing a record of the region that is not
// handed out (a double free), or a pointer into the middle of one, ends the process through
// logAbort.
void* eventMemoryMalloc(size_t size);
void* eventMemoryRealloc(void* block, size_t size);
void eventMemoryFree(void* block);
