// Free memory that the allocator kept resident between live blocks goes back to the system.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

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
