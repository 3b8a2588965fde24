// File: trov-lib/sim/internal/eye.hpp
// The windows of an eye diagram: two unit intervals long, starting at the table's first time and
// moving on by one unit interval while the table's last time still reaches a window's end.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

namespace trov_lib::sim::internal {

/// Calls `window(start, rows)` for each window over `time`, in order, with the rows (below
/// `rows`) whose time t has start <= t <= start + 2 ui, in row order. The rows are found by two
/// pointers over a stable time-sorted order, so the whole walk costs O(n log n + windows) for
/// any table. Stops after `max_windows` windows, and when adding `ui` no longer moves the start.
void for_each_eye_window(std::span<const double> time, std::size_t rows, double ui,
                         std::size_t max_windows,
                         const std::function<void(double, std::span<const std::size_t>)>& window);

}  // namespace trov_lib::sim::internal
