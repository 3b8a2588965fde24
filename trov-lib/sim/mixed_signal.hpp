// File: trov-lib/sim/mixed_signal.hpp
// The mixed-signal run of one bench: its `cindal.toml`, the bridge package regenerated from it,
// and (unless only the package is wanted) analysis, elaboration, the bridge build with cargo, the
// co-simulation under nvc and the plots of the circuit simulator's results.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>

#include "trov-core/error.hpp"
#include "trov-core/standard.hpp"

namespace trov_lib::sim {

/// Runs the mixed-signal bench `name` whose directory `bench_dir` (`<root>/bench/<name>`) holds a
/// `cindal.toml`: reads it (Config "Failed to read cindal.toml: {}" / "Failed to parse
/// cindal.toml: {}"), regenerates the bridge package, and with `scaffold_only` stops there;
/// otherwise co-simulates with nvc libraries in `build_dir` and VHDL standard `standard`.
boost::asio::awaitable<std::expected<void, trov_core::TrovError>> run_mixed_signal(
    std::filesystem::path root, std::string name, std::filesystem::path bench_dir,
    std::filesystem::path build_dir, trov_core::VhdlStandard standard, bool scaffold_only);

}  // namespace trov_lib::sim
