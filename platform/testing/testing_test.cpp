// File: platform/testing/testing_test.cpp
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/testing/ci.hpp"
#include "platform/testing/temp_dir.hpp"

namespace platform::testing {
namespace {

// Checks that TempDir objects get separate, empty, canonical directories that vanish with their
// contents, and that skipping for a missing tool becomes a fatal failure when CI is set. The
// second test sets the variable through ScopedEnv, so the setting of the surrounding run neither
// sways it nor gets lost.
TEST(TempDir, IsFreshPerObjectAndGoesWithEverythingInIt) {
  std::filesystem::path kept;
  {
    TempDir a;
    TempDir b;
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    EXPECT_EQ(a.path(), std::filesystem::canonical(a.path()));
    const auto file = a.write("deep/er/file", "content");
    EXPECT_EQ(file, a / "deep/er/file");
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content");
    // A copy, since path() refers into an object that is gone when the scope closes.
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// Sets an environment variable for a scope, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change below, which may invalidate getenv's pointer. old_ stays disengaged
    // for an unset variable, which is thus told apart from an empty one.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

void skip_for_want_of_a_tool() { TROV_SKIP_UNLESS_CI("frobnicate is not installed"); }

TEST(SkipUnlessCi, FailsInsteadOfSkippingUnderCi) {
  {
    // A null value unsets CI, so this check also holds when the tests themselves run under CI.
    ScopedEnv ci("CI", nullptr);
    EXPECT_FALSE(running_under_ci());
  }
  ScopedEnv ci("CI", "true");
  EXPECT_TRUE(running_under_ci());
  EXPECT_FATAL_FAILURE(skip_for_want_of_a_tool(), "CI must not skip: frobnicate is not installed");
}

}  // namespace
}  // namespace platform::testing
