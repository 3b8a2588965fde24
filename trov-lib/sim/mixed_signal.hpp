// File: trov-lib/sim/mixed_signal.hpp
// The mixed-signal run of one bench: its `cindal.toml`, the bridge package regenerated from it,
// and (unless only the package is wanted) analysis, elaboration, the bridge build with cargo, the
// co-simulation under nvc and the plots of the circuit simulator's results.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "trov-core/error.hpp"
#include "trov-core/file_cache.hpp"
#include "trov-core/standard.hpp"
#include "trov-lib/bench_config.hpp"

namespace trov_lib::sim {

/// Runs the mixed-signal bench `name` whose directory `bench_dir` (`<root>/bench/<name>`) holds a
/// `cindal.toml`: reads it (Config "Failed to read cindal.toml: {}" / "Failed to parse
/// cindal.toml: {}"), regenerates the bridge package, and with `scaffold_only` stops there;
/// otherwise co-simulates with nvc libraries in `build_dir` and VHDL standard `standard`.
boost::asio::awaitable<std::expected<void, trov_core::TrovError>> run_mixed_signal(
    std::filesystem::path root, std::string name, std::filesystem::path bench_dir,
    std::filesystem::path build_dir, trov_core::VhdlStandard standard, bool scaffold_only);

/// Co-simulates the bench `name` in `bench_dir` with `config` (its package already written):
/// analyses the external libraries and the design files the entity needs into "work" under
/// `build_dir` (created), elaborates the entity, builds the bridge, creates the output directory
/// `<root>/target/bench/<name>`, runs nvc with the bridge loaded and draws the plots of the
/// circuit simulator's table when there is one (a failure of the plots is only a warning line on
/// standard error).
boost::asio::awaitable<std::expected<void, trov_core::TrovError>> run_analog_test(
    std::filesystem::path root, std::string name, std::filesystem::path bench_dir,
    std::filesystem::path build_dir, CindalConfig config, trov_core::VhdlStandard standard);

/// Builds the bridge package in `bench_dir` with "cargo build --release" (a child killed with its
/// owner, output captured) and answers the built library's path: as cargo's JSON messages report
/// it, else `<bench_dir>/../target/release/lib<name>.so` ("-" made "_"). Errors (Simulation):
/// "Failed to run cargo build: {}", "cargo build failed:\n{cargo's standard error}", "Build task
/// failed: {}", "Built library not found at: {}".
boost::asio::awaitable<std::expected<std::string, trov_core::TrovError>> build_bridge_library(
    std::filesystem::path bench_dir, std::string name);

}  // namespace trov_lib::sim
