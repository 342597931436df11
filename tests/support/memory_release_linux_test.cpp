// Free memory that the allocator kept resident between live blocks goes back to the system, also
// after a burst of relays whose descriptors libevent keeps records of.
#include <event2/event.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "support/event_memory.h"
#include "support/memory_release.h"

namespace {

long residentKilobytes() {
  long pages = 0;
  long resident = 0;
  FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) {
    return -1;
  }
  int got = std::fscanf(file, "%ld %ld", &pages, &resident);
  std::fclose(file);
  return got == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

}  // namespace

TEST(MemoryRelease, FreedBlocksBetweenLiveOnesLeaveTheResidentSet) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the system allocator";
#else
  // Blocks below the allocator's mapping threshold, each followed by a small block that stays:
  // freeing the large ones leaves holes the allocator keeps, as a burst of bulk relays does.
  constexpr size_t kBlock = 96 * 1024;
  constexpr int kBlocks = 400;  // about 38 MB
  std::vector<char*> large;
  std::vector<std::unique_ptr<char[]>> spacers;
  for (int i = 0; i < kBlocks; ++i) {
    char* block = static_cast<char*>(std::malloc(kBlock));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5a, kBlock);  // resident
    large.push_back(block);
    spacers.emplace_back(new char[64]);
  }
  for (char* block : large) {
    std::free(block);
  }
  long before = residentKilobytes();
  ASSERT_GT(before, 0);
  releaseFreeMemory();
  long after = residentKilobytes();
  // Most of the 38 MB leaves; the spacers and the allocator's own bookkeeping stay.
  EXPECT_LT(after, before - 20 * 1024) << "resident before " << before << " kB, after " << after << " kB";
#endif
}

// A burst of relays: each one's blocks, then the record libevent makes for a descriptor number it
// has not watched before. When the burst is over, the blocks and events go and the records stay
// with the event base; with the records in a region of their own they pin none of the freed
// pages, and the allocator hands the burst's memory back.
TEST(MemoryRelease, DescriptorRecordsOfABurstDoNotPinItsFreedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the system allocator";
#else
  ASSERT_TRUE(installEventMemory());
  constexpr int kRelays = 3000;
  constexpr size_t kRelayBlock = 3072;  // about what a relay at rest holds
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit raised = saved;
  if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < kRelays + 64) {
    raised.rlim_cur = std::min<rlim_t>(raised.rlim_max, kRelays + 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  ASSERT_TRUE(raised.rlim_cur == RLIM_INFINITY || raised.rlim_cur >= kRelays + 64) << "open-files limit too low";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  event_base* base = event_base_new();
  ASSERT_NE(base, nullptr);
  std::vector<char*> blocks;
  std::vector<event*> events;
  std::vector<int> descriptors;
  for (int i = 0; i < kRelays; ++i) {
    char* block = static_cast<char*>(std::malloc(kRelayBlock));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5a, kRelayBlock);
    blocks.push_back(block);
    int fd = dup(fds[0]);
    ASSERT_GE(fd, 0);
    descriptors.push_back(fd);
    event* watch = event_new(base, fd, EV_READ, [](evutil_socket_t, short, void*) {}, nullptr);
    ASSERT_EQ(event_add(watch, nullptr), 0);
    events.push_back(watch);
  }
  for (event* watch : events) event_free(watch);
  for (int fd : descriptors) close(fd);
  for (char* block : blocks) std::free(block);
  long before = residentKilobytes();
  ASSERT_GT(before, 0);
  releaseFreeMemory();
  long after = residentKilobytes();
  // Most of the 9 MB leaves.
  EXPECT_LT(after, before - 6 * 1024) << "resident before " << before << " kB, after " << after << " kB";
  event_base_free(base);
  close(fds[0]);
  close(fds[1]);
  setrlimit(RLIMIT_NOFILE, &saved);
#endif
}
