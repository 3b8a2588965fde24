// File: platform/process/test_helper.cpp
// A program the process tests start: it starts `sleep 1000` through this layer with the default
// drop policy (so the sleep asks to die with it), prints the sleep's pid, and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "platform/process/process.hpp"

int main() {
  using namespace platform::process;
  auto child = spawn(Command("sleep").arg("1000"));
  if (!child) {
    std::fprintf(stderr, "%s\n", platform::report(child.error()).c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
