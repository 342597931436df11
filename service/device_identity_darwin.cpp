/*
 * Fills the device identity on macOS from two sysctl texts; one that can not be read comes back
 * empty, which gives the fallback model or version "0.0.0".
 */
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "service/device_identity.h"

extern "C" int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

namespace {
std::string sysctlText(const char* key) {
  size_t size = 0;
  // The first call passes no buffer and only asks for the size.
  if (sysctlbyname(key, nullptr, &size, nullptr, 0) != 0 || size == 0) {
    return std::string();
  }
  // The extra zero byte ends the text even if the value comes without one.
  std::vector<char> buffer(size + 1, '\0');
  if (sysctlbyname(key, buffer.data(), &size, nullptr, 0) != 0) {
    return std::string();
  }
  return std::string(buffer.data());
}
}  // namespace

DeviceIdentity gatherDeviceIdentity() {
  DeviceIdentity identity;
  identity.platformName = "osx";
  std::string model = sysctlText("hw.model");
  identity.deviceModel = model.empty() ? "UNKNOWN_MAC" : model;
  // The product version ("14.2.1") carries the same three numbers as the system version selectors.
  identity.osVersion = formatOsVersion(sysctlText("kern.osproductversion"));
  return identity;
}
