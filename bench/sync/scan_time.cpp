// File: bench/sync/scan_time.cpp
// Prints how long the tree scan of DIR takes, as the median of RUNS scans, with the number of
// files it kept: the engine's share of a plan or a no-op commit, without HTTP or JSON around it.
// Usage: scan_time DIR [RUNS]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/base/error.hpp"
#include "tree-sync/scan.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: scan_time DIR [RUNS]\n", stderr);
    return 2;
  }
  const int runs = argc == 3 ? std::max(1, std::atoi(argv[2])) : 9;
  std::vector<double> seconds;
  std::size_t files = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto scanned = trov_sync::scan::scan(argv[1]);
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!scanned) {
      fmt::print(stderr, "{}\n", platform::report(scanned.error()));
      return 1;
    }
    files = scanned->size();
  }
  std::ranges::sort(seconds);
  fmt::print("scan of {} files: median {:.4f}s, fastest {:.4f}s\n", files,
             seconds[seconds.size() / 2], seconds.front());
}
