// File: trov-lib/sim/internal/eye_test.cpp
// Which rows each eye window holds.
#include "trov-lib/sim/internal/eye.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace trov_lib::sim::internal {
namespace {

using Windows = std::vector<std::pair<double, std::vector<std::size_t>>>;

Windows windows(const std::vector<double>& time, double ui, std::size_t rows = SIZE_MAX,
                std::size_t max = 1000) {
  Windows out;
  for_each_eye_window(time, rows, ui, max, [&](double start, std::span<const std::size_t> r) {
    out.emplace_back(start, std::vector<std::size_t>(r.begin(), r.end()));
  });
  return out;
}

std::vector<std::size_t> span_of(std::size_t from, std::size_t to) {
  std::vector<std::size_t> v;
  for (std::size_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(EyeWindows, OverlapByOneIntervalAndStopBeforeRunningPastTheTable) {
  // Times 0 to 35 ns in 1 ns steps, 10 ns unit interval: windows from 0 and 10 ns; the one from
  // 20 ns would end after the last time.
  std::vector<double> time;
  for (int i = 0; i <= 35; ++i) time.push_back(i * 1e-9);
  const Windows got = windows(time, 1e-8);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 0.0);
  EXPECT_EQ(got[0].second, span_of(0, 20));
  EXPECT_DOUBLE_EQ(got[1].first, 1e-8);
  EXPECT_EQ(got[1].second, span_of(10, 30));
}

TEST(EyeWindows, UnorderedTimesGiveRowsInRowOrder) {
  const std::vector<double> time = {0, 3, 1, NAN, 2, 1, 4};
  const Windows got = windows(time, 1);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].second, (std::vector<std::size_t>{0, 2, 4, 5}));  // 0 <= t <= 2
  EXPECT_EQ(got[1].second, (std::vector<std::size_t>{1, 2, 4, 5}));  // 1 <= t <= 3
  EXPECT_EQ(got[2].second, (std::vector<std::size_t>{1, 4, 6}));     // 2 <= t <= 4
  // Rows past the value list are in no window.
  EXPECT_EQ(windows(time, 1, 3)[0].second, (std::vector<std::size_t>{0, 2}));
}

TEST(EyeWindows, EndsForIntervalsTooSmallToMoveOnAndAtTheLimit) {
  // At 1e9 s, adding 1e-9 s no longer changes the start: one window, not an endless loop.
  EXPECT_EQ(windows({1e9, 1e9}, 1e-9).size(), 1u);
  std::vector<double> time;
  for (int i = 0; i < 100; ++i) time.push_back(i);
  EXPECT_EQ(windows(time, 1, SIZE_MAX, 5).size(), 5u);
  EXPECT_EQ(windows(time, 1).size(), 98u);
  EXPECT_TRUE(windows({0, INFINITY}, 1, SIZE_MAX, 3).size() == 3u);
  EXPECT_TRUE(windows({NAN, 5}, 1).empty());
}

}  // namespace
}  // namespace trov_lib::sim::internal
