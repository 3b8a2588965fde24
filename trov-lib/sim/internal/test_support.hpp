// File: trov-lib/sim/internal/test_support.hpp
// Shared by the tests of the mixed-signal benches: running a shell command with its output
// captured, and releasing the drawing libraries' caches at the end of a test program.
#pragma once

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace trov_lib::sim::testing {

/// A finished shell command: its wait status and its standard output (and error, when the
/// command redirects it).
struct Shell {
  int status = -1;
  std::string output;
};

inline Shell run_shell(const std::string& command) {
  Shell run;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return run;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
    run.output.append(buffer, n);
  run.status = ::pclose(p);
  return run;
}

/// cairo and fontconfig keep caches for the life of the process, which LeakSanitizer would
/// report: a test program that draws releases them when its tests are done.
class DrawingLibraries : public ::testing::Environment {
 public:
  void TearDown() override {
    cairo_debug_reset_static_data();
    FcFini();
  }
};

inline ::testing::Environment* const kDrawingLibraries =
    ::testing::AddGlobalTestEnvironment(new DrawingLibraries);

}  // namespace trov_lib::sim::testing
