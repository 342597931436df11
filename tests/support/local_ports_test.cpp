/*
 * Checks port range sizes, with -1 for unusable bounds, and that the system's own range can be
 * read.
 */
#include "support/local_ports.h"

#include <gtest/gtest.h>

TEST(LocalPorts, RangeSizeAndTheSystemsRange) {
  // Both ends count: 60999 - 32768 + 1 = 28232.
  EXPECT_EQ(portRangeSize(32768, 60999), 28232);
  EXPECT_EQ(portRangeSize(49152, 65535), 16384);
  EXPECT_EQ(portRangeSize(1024, 1024), 1);
  EXPECT_EQ(portRangeSize(61000, 32768), -1);  // reversed
  EXPECT_EQ(portRangeSize(0, 100), -1);
  EXPECT_EQ(portRangeSize(1024, 65536), -1);
  EXPECT_EQ(portRangeSize(-1, -1), -1);        // a setting that could not be read
  long ports = localPortCount();
  EXPECT_GT(ports, 0) << "the system's range is readable here";
  EXPECT_LE(ports, 65535);
}
