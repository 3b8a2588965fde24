// File: trov-lib/sim/cindal_configs.hpp
// The mixed-signal benches of a workspace: the bench sub-directories that hold a `cindal.toml`.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "trov-core/error.hpp"
#include "trov-lib/bench_config.hpp"

namespace trov_lib::sim {

/// Each immediate sub-directory of `bench_dir` (links followed) that holds a `cindal.toml`, with
/// its parsed configuration, sorted by name. A missing bench directory gives an empty list; an
/// unreadable or invalid configuration fails the whole call (Config).
std::expected<std::vector<std::pair<std::string, CindalConfig>>, trov_core::TrovError>
find_cindal_configs(const std::filesystem::path& bench_dir);

}  // namespace trov_lib::sim
