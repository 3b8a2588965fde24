// File: bench/plot/prn_bench.cpp
// Reads one result table with trov_lib::sim::plot::parse_prn and prints the sum of every signal
// column (so the work cannot be skipped), and, on standard error, the time taken.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "trov-lib/sim/plot.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s TABLE\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto data = trov_lib::sim::plot::parse_prn(argv[1]);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!data) {
    fmt::print(stderr, "{}\n", data.error().message());
    return 1;
  }
  double sum = 0;
  for (const auto& [name, values] : data->columns)
    for (double v : values) sum += v;
  fmt::print("{:.6e}\n", sum);
  fmt::print(stderr, "{} rows in {:.3f} s\n", data->time.size(), seconds);
  return 0;
}
