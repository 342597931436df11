/*
 * Fills the device identity on Linux from the DMI product name and the kernel release.
 */
#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "service/device_identity.h"

DeviceIdentity gatherDeviceIdentity() {
  DeviceIdentity identity;
  identity.platformName = "linux";
  std::string raw;
  std::ifstream in("/sys/class/dmi/id/product_name");
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    raw = text.str().substr(0, 256);
  }
  // An unopened file leaves raw empty, which selects the fallback.
  identity.deviceModel = modelOrFallback(raw, "UNKNOWN_LINUX");
  struct utsname name;
  // When uname fails, the empty text becomes "0.0.0".
  identity.osVersion = formatOsVersion(uname(&name) == 0 ? name.release : "");
  return identity;
}
