// File: bench/sync/pattern_digests.cpp
// Prints the digests of N numbered 64 KiB bodies, one per line in order: body i is the line
// "0123456789abcde\n" 4095 times, then the line "%015d\n" of i. A wrk script builds each one with
// a single concatenation per request, without holding gigabytes of bodies in memory.
// Usage: pattern_digests N
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tree-sync/digest.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: pattern_digests N\n", stderr);
    return 2;
  }
  const std::size_t count = std::strtoull(argv[1], nullptr, 10);
  std::vector<std::string> digests(count);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::jthread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::string base;
      for (int r = 0; r < 4095; ++r) base += "0123456789abcde\n";
      for (std::size_t i = t; i < count; i += threads) {
        digests[i] = trov_sync::digest_bytes(base + fmt::format("{:015}\n", i)).text();
      }
    });
  }
  workers.clear();
  for (const auto& digest : digests) std::printf("%s\n", digest.c_str());
  return 0;
}
