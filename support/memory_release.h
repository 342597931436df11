// Handing memory the allocator holds free back to the system. A relay in bulk takes and frees
// large buffer chains; the allocator keeps freed blocks that lie between live ones resident, so
// after a burst of bulk flows the process would go on holding its peak while the flows idle.
#pragma once

// Returns free memory of the process's allocator to the system, as far as it can.
void releaseFreeMemory();
