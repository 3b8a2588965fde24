// File: platform/testing/ci.hpp
// Skipping a test because this machine lacks something (root, a tool) is fine on a developer's
// machine and a hidden gap under CI, which runs as root with every tool installed.
#pragma once

#include <gtest/gtest.h>

namespace platform::testing {

/// Whether the tests run under CI: the environment variable `CI` is set.
bool running_under_ci();

}  // namespace platform::testing

/// Skips the current test with `reason`, or fails it with `reason` when running under CI. Like
/// GTEST_SKIP, it returns from the function it is used in.
#define TROV_SKIP_UNLESS_CI(reason)                     \
  do {                                                  \
    if (::platform::testing::running_under_ci()) {      \
      GTEST_FAIL() << "CI must not skip: " << (reason); \
    } else {                                            \
      GTEST_SKIP() << (reason);                         \
    }                                                   \
  } while (false)
