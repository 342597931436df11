// The device identity the client reports to the server: platform, machine model, OS version.
#pragma once

#include <string>

struct DeviceIdentity {
  std::string platformName;
  std::string deviceModel;
  std::string osVersion;
};

// Read from the running system (device_identity_<platform>.cpp).
DeviceIdentity gatherDeviceIdentity();

// "%d.%d.%d" from the leading numbers of a release text such as "6.1.0-18-amd64" or "14.2";
// missing parts count as 0.
std::string formatOsVersion(const std::string& release);
// The model text: trimmed, or fallback when nothing is left.
std::string modelOrFallback(const std::string& raw, const std::string& fallback);
