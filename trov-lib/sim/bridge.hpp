// File: trov-lib/sim/bridge.hpp
// The co-simulation bridge package of a mixed-signal bench: the cargo package written into the
// bench directory from its `cindal.toml` (manifest, build script, C++ wrapper of the circuit
// simulator, Rust modules and the user's starter testbench), and the walk over all benches.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "trov-core/error.hpp"
#include "trov-lib/bench_config.hpp"

namespace trov_lib::sim::bridge {

/// The C++ wrapper `xyce_cinterface.cpp`, written unchanged into every package.
extern const std::string_view kXyceCInterface;
/// The Rust module `src/xyce.rs` over the wrapper, written unchanged into every package.
extern const std::string_view kXyceRs;
/// The `.gitignore` of every package.
extern const std::string_view kGitignore;

/// The manifest `Cargo.toml` of the package named `name` (a TOML basic string, escaped).
std::string cargo_toml(std::string_view name);

/// The build script `build.rs` linking the simulator and its solver libraries from the two
/// installation prefixes.
std::string build_rs(std::string_view xyce_prefix, std::string_view trilinos_prefix);

/// The text of `src/generated.rs` for `config`. Port names and upper-case DAC names must be Rust
/// identifiers and the clock a finite frequency with a finite period; otherwise CodeGen "Failed to
/// parse generated code: {why}".
std::expected<std::string, trov_core::TrovError> generated_rs(const CindalConfig& config);

/// The text of the starter `src/lib.rs` for `config`; CodeGen "Failed to parse generated template:
/// {why}" on the same faults as `generated_rs`.
std::expected<std::string, trov_core::TrovError> template_lib_rs(const CindalConfig& config);

/// Writes `content` to `path` unless the file already holds exactly it (then it is left untouched,
/// its modification time included). The old file is read without following a link; a differing
/// one is replaced by a new file placed over the name (a link there is replaced, not followed),
/// which keeps the old permission bits (a new file gets 0666 before the umask). The parent
/// directory must exist. Failure: Io.
std::expected<void, trov_core::TrovError> write_file(const std::filesystem::path& path,
                                                     std::string_view content);

/// `write_file` of `<bench_dir>/.gitignore`.
std::expected<void, trov_core::TrovError> write_gitignore(const std::filesystem::path& bench_dir);

/// Generates and writes `<src_dir>/generated.rs`.
std::expected<void, trov_core::TrovError> write_generated_rs(const std::filesystem::path& src_dir,
                                                             const CindalConfig& config);

/// Generates the starter and places it at `<src_dir>/lib.rs` unless anything (a dangling link
/// too) already stands there.
std::expected<void, trov_core::TrovError> write_template_lib_rs(
    const std::filesystem::path& src_dir, const CindalConfig& config);

/// Writes the whole package into `bench_dir`: `src` (made beneath the bench directory, never
/// through a link), the manifest, the build script, the wrapper, `src/xyce.rs`,
/// `src/generated.rs`, the starter when `src/lib.rs` is absent, and `.gitignore`. Stops at the
/// first failure; files written before it stay.
std::expected<void, trov_core::TrovError> generate_scaffold(const std::filesystem::path& bench_dir,
                                                            const CindalConfig& config);

}  // namespace trov_lib::sim::bridge

namespace trov_lib::sim {

/// The package regeneration of one mixed-signal bench, as the testbench run uses it.
std::expected<void, trov_core::TrovError> scaffold(const std::filesystem::path& bench_dir,
                                                   const CindalConfig& config);

}  // namespace trov_lib::sim

namespace trov_lib {

/// Regenerates the package of every directory under `<root>/bench` that holds a `cindal.toml`,
/// in listing order, stopping at the first failure. No `bench` directory is success. Errors:
/// Config "Failed to read {}: {}" / "Failed to parse {}: {}" for a bench's `cindal.toml`, the
/// workspace configuration's error (loaded once, at the first mixed-signal bench), FileSystem
/// "bench path is not UTF-8: {}", and those of `generate_scaffold`.
std::expected<void, trov_core::TrovError> ensure_bench_scaffolds(const std::filesystem::path& root);

}  // namespace trov_lib
