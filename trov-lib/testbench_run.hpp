// File: trov-lib/testbench_run.hpp
// One digital testbench run from start to end: external libraries, the design files the bench
// needs, analysis, elaboration, the bench's own compiled library, and the simulation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "trov-core/error.hpp"
#include "trov-core/ext_libraries.hpp"
#include "trov-core/standard.hpp"

namespace trov_lib {

/// Switches of a testbench run; `bench-one` keeps the defaults but runs its file work inline.
struct TestbenchOptions {
  /// Search the sub-directories of `bench` for the testbench file.
  bool recursive = true;
  /// Build the bench's library even when its directory is no Cargo package.
  bool force_crate = false;
  /// For a mixed-signal bench, only regenerate its bridge package.
  bool scaffold_only = false;
  /// Where the external libraries' files are ordered: inline only for a caller whose loop serves
  /// nothing else (the `bench-one` command).
  trov_core::FileWork file_work = trov_core::FileWork::OnPool;
};

/// Runs the testbench `name` of the workspace at `root` with nvc libraries in `build_dir`
/// (created) and the wave file `<root>/target/bench/<name>/<name>.fst`; nvc writes to the agent's
/// own streams. `extra_args` go to the simulation after the top unit.
boost::asio::awaitable<std::expected<void, trov_core::TrovError>> run_testbench(
    std::filesystem::path root, std::string name, std::filesystem::path build_dir,
    std::vector<std::string> extra_args, trov_core::VhdlStandard standard,
    TestbenchOptions options = {});

/// Runs `cargo build` in `package_dir` (cargo's JSON messages on standard output, its rendered
/// diagnostics on standard error) and answers the cdylib cargo reported for the package whose
/// manifest is `<package_dir>/Cargo.toml`, fresh or not; none when it reported none. Errors:
/// Testbench "Failed to execute cargo build: {}", "cargo build failed:\n{}" (cargo's standard
/// error), "Failed to execute cargo build task: {}".
boost::asio::awaitable<std::expected<std::optional<std::string>, trov_core::TrovError>>
cargo_build_cdylib(std::filesystem::path package_dir);

/// Builds the Cargo package beside `testbench_file` with cargo and answers the path of its
/// cdylib as cargo reported it; when cargo reports none, `<bench_dir>/target/debug/lib<name>.so`.
boost::asio::awaitable<std::expected<std::string, trov_core::TrovError>> build_rust_library(
    std::filesystem::path bench_dir, std::filesystem::path testbench_file);

}  // namespace trov_lib
