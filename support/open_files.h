// The process's open-files limit, and the reserve of descriptors kept for the session's own
// connections (authentication, keep-alive, DNS relay, routing and resolver work).
//
// Descriptors are handed out lowest number first, so a new descriptor numbered N means every
// number below N is taken. Local connections are refused whenever one of their descriptors
// lands in the top band [limit - reserve, limit): local clients then never hold a descriptor
// of that band, and the session always finds it free for its own work.
#pragma once

// The soft limit the service raises itself to at most (the hard limit permitting).
constexpr long kOpenFilesCeiling = 65536;
// Descriptors kept for the session: at most this many, and at most a quarter of the limit.
constexpr long kDescriptorReserveMax = 64;

// -1 stands for "unlimited" in the values below.

// The soft limit to ask for: the hard limit bounded by ceiling, never below the current soft one.
long openFilesTarget(long soft, long hard, long ceiling);
// The size of the reserve for a soft limit.
long descriptorReserve(long limit);
// True when descriptor fd lies in the reserve of a process whose soft limit is limit.
bool inDescriptorReserve(long fd, long limit);

// The most descriptors the system hands one process whatever its soft limit says (macOS lets
// root raise the soft limit to kern.maxfiles but opens descriptors only below
// kern.maxfilesperproc); -1 where the soft limit itself is that bound (Linux).
long processDescriptorCeiling();
// The limit in effect: the soft limit, bounded by the per-process ceiling (-1: none).
long effectiveOpenFilesLimit(long soft, long ceiling);

// Raises the soft open-files limit towards the hard one (bounded by kOpenFilesCeiling and the
// per-process ceiling; a system that refuses a value is asked for half as much, down to the
// current limit). Logs the outcome and returns the limit in effect.
long raiseOpenFilesLimit();
// The current limit in effect (the soft limit, bounded by the per-process ceiling).
long openFilesLimit();
// inDescriptorReserve for the current soft limit.
bool descriptorInReserve(int fd);
