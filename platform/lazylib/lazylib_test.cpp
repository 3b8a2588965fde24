// File: platform/lazylib/lazylib_test.cpp
// Stubs of a small test library: nothing is loaded before the first call, every kind of argument
// reaches the library, racing first calls bind once, and a missing library or function ends the
// process with a message naming it. Each case runs in a child process of its own, so that it
// starts with the library unloaded.
#include "platform/lazylib/lazylib.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/lazylib/testing/testlib.h"

extern "C" void lazylib_missing();
extern "C" void lazylib_absent();

namespace {

// Ends the child process: status 0 when `ok`, else 1 with `what` on standard error.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "failed: %s\n", what);
  std::_Exit(1);
}

void first_call_binds_and_passes_every_argument() {
  check(!platform::lazylib::is_loaded(LAZYLIB_TESTLIB), "not loaded before the first call");
  check(lazylib_weighted(1, 2, 3, 4, 5, 6, 7, 8) == 204, "integer and stack arguments");
  check(platform::lazylib::is_loaded(LAZYLIB_TESTLIB), "loaded after the first call");
  check(lazylib_mix(1, 2.5, 3, 4.25, 0.5f) == 1 + 25 + 300 + 4250 + 5000, "mixed arguments");
  char text[64];
  const int n = lazylib_format(text, sizeof text, "%d %.2f %s %.1f %ld", 7, 1.5, "x", -2.0, 9L);
  check(n == 15 && std::string(text) == "7 1.50 x -2.0 9", "variadic arguments");
  std::_Exit(0);
}

void racing_first_calls_all_succeed() {
  std::vector<std::thread> threads;
  std::vector<long> results(16);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      const long v = static_cast<long>(i);
      results[i] = lazylib_weighted(v, v, v, v, v, v, v, v);
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    check(results[i] == 36 * static_cast<long>(i), "every racing call answered");
  }
  std::_Exit(0);
}

TEST(LazyLibrary, FirstCallBindsAndPassesEveryKindOfArgument) {
  EXPECT_EXIT(first_call_binds_and_passes_every_argument(), testing::ExitedWithCode(0), "");
}

TEST(LazyLibrary, RacingFirstCallsAllSucceed) {
  EXPECT_EXIT(racing_first_calls_all_succeed(), testing::ExitedWithCode(0), "");
}

TEST(LazyLibrary, AMissingLibraryOrFunctionEndsTheProcessNamingIt) {
  EXPECT_DEATH(lazylib_missing(), "cannot load libtrov-lazylib-missing.so.0: ");
  EXPECT_DEATH(lazylib_absent(), "cannot find a function of .*lazylib_testlib.*: .*lazylib_absent");
}

}  // namespace
