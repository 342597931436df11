/*
 * Checks that version texts reduce to three numbers, that blank models yield the fallback, and
 * that the identity gathered on the running host is already in normal form.
 */
#include <gtest/gtest.h>

#include "service/device_identity.h"

TEST(DeviceIdentity, VersionAndModelTexts) {
  // Missing parts become 0, and an overlong part stops at 999999999.
  const std::pair<const char*, const char*> versions[] = {
      {"6.1.0-18-amd64", "6.1.0"}, {"14.2", "14.2.0"}, {"5.15.133.1-microsoft", "5.15.133"},
      {"", "0.0.0"},               {"abc", "0.0.0"},   {"99999999999999.1.2", "999999999.1.2"}};
  for (const auto& v : versions) {
    EXPECT_EQ(formatOsVersion(v.first), v.second) << v.first;
  }
  EXPECT_EQ(modelOrFallback("  Standard PC (Q35)\n", "UNKNOWN_LINUX"), "Standard PC (Q35)");
  EXPECT_EQ(modelOrFallback(" \n", "UNKNOWN_LINUX"), "UNKNOWN_LINUX");
  DeviceIdentity here = gatherDeviceIdentity();
  EXPECT_FALSE(here.deviceModel.empty());
  EXPECT_EQ(formatOsVersion(here.osVersion), here.osVersion);
}
