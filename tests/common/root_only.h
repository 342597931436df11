// Tests that need root (namespaces, port 53, process checks) skip in an unprivileged developer
// run. With NORVANE_REQUIRE_ROOT_TESTS=1, which `make test` sets in CI and when run as root, such a
// skip is a failure instead, so a green run cannot hide that they never ran.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

inline bool rootTestsRequired() {
  const char* value = getenv("NORVANE_REQUIRE_ROOT_TESTS");
  return value != nullptr && strcmp(value, "1") == 0;
}

#define SKIP_UNLESS_ROOT_REQUIRED(why)                                                      \
  do {                                                                                      \
    if (rootTestsRequired()) {                                                              \
      FAIL() << "cannot run here, and NORVANE_REQUIRE_ROOT_TESTS=1 forbids skipping: " << why; \
    }                                                                                       \
    GTEST_SKIP() << why;                                                                    \
  } while (0)
