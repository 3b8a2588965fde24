// File: platform/testing/ci.cpp
#include "platform/testing/ci.hpp"

#include <cstdlib>

namespace platform::testing {

bool running_under_ci() { return std::getenv("CI") != nullptr; }

}  // namespace platform::testing
