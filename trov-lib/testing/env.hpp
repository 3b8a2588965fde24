// File: trov-lib/testing/env.hpp
// Sets an environment variable for the length of a scope and restores its old value after.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace trov_lib::testing {

class ScopedEnv {
 public:
  /// Sets `name` to `value`, or unsets it when `value` is none.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace trov_lib::testing
