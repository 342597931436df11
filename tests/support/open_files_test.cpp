// The open-files limit the service asks for, and the reserve kept for the session.
#include <gtest/gtest.h>

#include "support/open_files.h"

TEST(OpenFiles, TargetIsTheHardLimitBoundedByTheCeilingAndNeverLower) {
  struct Case {
    long soft, hard, want;
  } cases[] = {
      {256, -1, kOpenFilesCeiling},     // macOS daemon: unlimited hard limit
      {256, 10240, 10240},              // a hard limit below the ceiling
      {1024, 1048576, kOpenFilesCeiling},
      {128, 128, 128},                  // nothing to raise
      {100000, -1, 100000},             // already above the ceiling: left alone
      {-1, -1, -1},                     // unlimited stays unlimited
  };
  for (const Case& c : cases) {
    EXPECT_EQ(openFilesTarget(c.soft, c.hard, kOpenFilesCeiling), c.want) << c.soft << " " << c.hard;
  }
}

TEST(OpenFiles, ReserveIsAQuarterOfASmallLimitAndAtMostSixtyFour) {
  EXPECT_EQ(descriptorReserve(128), 32);
  EXPECT_EQ(descriptorReserve(256), 64);
  EXPECT_EQ(descriptorReserve(65536), 64);
  EXPECT_EQ(descriptorReserve(-1), 64);
  // The reserve is the top band of descriptor numbers.
  EXPECT_FALSE(inDescriptorReserve(95, 128));
  EXPECT_TRUE(inDescriptorReserve(96, 128));
  EXPECT_TRUE(inDescriptorReserve(127, 128));
  EXPECT_FALSE(inDescriptorReserve(65471, 65536));
  EXPECT_TRUE(inDescriptorReserve(65472, 65536));
  EXPECT_FALSE(inDescriptorReserve(1 << 30, -1));
}

// macOS opens descriptors only below kern.maxfilesperproc, whatever soft limit root has set: that
// is the limit the reserve and the relay cap go by, and the most the service raises itself to.
TEST(OpenFiles, TheLimitInEffectIsBoundedByThePerProcessCeiling) {
  struct Case {
    long soft, ceiling, want;
  } cases[] = {
      {65536, 24576, 24576},  // root raised the soft limit past the ceiling
      {-1, 24576, 24576},     // an unlimited soft limit
      {256, 24576, 256},
      {65536, -1, 65536},     // no ceiling apart from the soft limit (Linux)
      {-1, -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effectiveOpenFilesLimit(c.soft, c.ceiling), c.want) << c.soft << " " << c.ceiling;
  }
  // The raise aims at the hard limit, bounded by the smaller of both ceilings.
  EXPECT_EQ(openFilesTarget(256, -1, effectiveOpenFilesLimit(kOpenFilesCeiling, 24576)), 24576);
  EXPECT_EQ(openFilesTarget(256, -1, effectiveOpenFilesLimit(kOpenFilesCeiling, -1)), kOpenFilesCeiling);
}
