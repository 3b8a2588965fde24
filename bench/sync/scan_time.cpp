// File: bench/sync/scan_time.cpp
// Prints how long the tree scan of DIR takes, and a plan and a commit of the manifest it gives
// (nothing missing, nothing changed), each the median of RUNS: the engine's share of a no-op sync,
// without HTTP or JSON around it. DIR is not changed; the store is an empty temporary directory.
// Usage: scan_time DIR [RUNS]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/base/error.hpp"
#include "tree-sync/scan.hpp"
#include "tree-sync/tree.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: scan_time DIR [RUNS]\n", stderr);
    return 2;
  }
  const int runs = argc == 3 ? std::max(1, std::atoi(argv[2])) : 9;
  auto median_of = [&](const std::function<bool()>& run) {
    std::vector<double> seconds;
    for (int i = 0; i < runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!run()) return -1.0;
      seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(seconds);
    return seconds[seconds.size() / 2];
  };
  const std::string root = argv[1];
  std::vector<trov_sync::scan::FileEntry> entries;
  const double scan = median_of([&] {
    auto scanned = trov_sync::scan::scan(root);
    if (!scanned) {
      fmt::print(stderr, "{}\n", platform::report(scanned.error()));
      return false;
    }
    entries = std::move(*scanned);
    return true;
  });
  if (scan < 0) return 1;
  const std::string store_dir =
      (std::filesystem::temp_directory_path() / fmt::format("scan-time-store-{}", ::getpid()))
          .string();
  const trov_sync::store::Store store(store_dir);
  const trov_sync::tree::TreeManifest manifest{entries};
  const double plan = median_of([&] {
    auto missing = trov_sync::tree::missing(root, store, manifest);
    return missing && missing->empty();
  });
  const double commit = median_of([&] {
    auto applied = trov_sync::tree::apply(root, store, manifest);
    return applied && applied->unchanged == entries.size();
  });
  std::filesystem::remove_all(store_dir);
  fmt::print("{} files: scan {:.4f}s  plan {:.4f}s  no-op commit {:.4f}s (medians of {})\n",
             entries.size(), scan, plan, commit, runs);
}
