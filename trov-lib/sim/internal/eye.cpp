// File: trov-lib/sim/internal/eye.cpp
#include "trov-lib/sim/internal/eye.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace trov_lib::sim::internal {

void for_each_eye_window(std::span<const double> time, std::size_t rows, double ui,
                         std::size_t max_windows,
                         const std::function<void(double, std::span<const std::size_t>)>& window) {
  if (time.empty()) return;
  rows = std::min(rows, time.size());
  // Rows without a time (NaN) are in no window; the others ordered by time, equal times in row
  // order, so that each window is one stretch of this order.
  std::vector<std::size_t> order;
  order.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i)
    if (!std::isnan(time[i])) order.push_back(i);
  auto earlier = [&](std::size_t a, std::size_t b) { return time[a] < time[b]; };
  if (!std::is_sorted(order.begin(), order.end(), earlier))
    std::stable_sort(order.begin(), order.end(), earlier);

  const double last = time.back();
  std::vector<std::size_t> in_window;
  std::size_t lo = 0, hi = 0;
  double start = time.front();
  for (std::size_t count = 0; count < max_windows && std::isfinite(start) && last >= start + 2 * ui;
       ++count) {
    const double end = start + 2 * ui;
    while (lo < order.size() && time[order[lo]] < start) ++lo;
    hi = std::max(hi, lo);
    while (hi < order.size() && time[order[hi]] <= end) ++hi;
    in_window.assign(order.begin() + static_cast<std::ptrdiff_t>(lo),
                     order.begin() + static_cast<std::ptrdiff_t>(hi));
    if (!std::is_sorted(in_window.begin(), in_window.end()))
      std::sort(in_window.begin(), in_window.end());
    window(start, in_window);
    const double next = start + ui;
    // A unit interval below the resolution of the start time would never move the window on.
    if (next == start) break;
    start = next;
  }
}

}  // namespace trov_lib::sim::internal
