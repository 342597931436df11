/*
 * Reduces raw release and model texts to the form the device identity carries.
 */
#include "service/device_identity.h"

#include <cstdio>

#include "support/strings.h"

std::string formatOsVersion(const std::string& release) {
  int parts[3] = {0, 0, 0};
  size_t i = 0;
  for (int p = 0; p < 3; ++p) {
    if (i >= release.size() || release[i] < '0' || release[i] > '9') {
      break;
    }
    long value = 0;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
      // Once value has nine digits, further ones are skipped over but not added, so it stays at
      // most 999999999 and fits an int.
      if (value < 100000000) {
        value = value * 10 + (release[i] - '0');
      }
      ++i;
    }
    parts[p] = static_cast<int>(value);
    // Only a dot leads to another part: "14.2" stops here after the 2 and gives "14.2.0".
    if (i < release.size() && release[i] == '.') {
      ++i;
    } else {
      break;
    }
  }
  char text[48];
  snprintf(text, sizeof(text), "%d.%d.%d", parts[0], parts[1], parts[2]);
  return text;
}

std::string modelOrFallback(const std::string& raw, const std::string& fallback) {
  std::string model = trim(raw);
  return model.empty() ? fallback : model;
}
