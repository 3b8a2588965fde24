// File: trov-lib/constraints.hpp
// The workspace's constraint files for Vivado (`.xdc` and `.sdc` under `constraints`): all of
// them, or those of one implementation stage (`constraints/synth`, `place` or `route`).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "trov-core/error.hpp"

namespace trov_lib {

/// Appends the constraint files below `dir` (always recursive, links followed) in listing order.
/// Errors: FileSystem "Failed to read directory: <os error>", "Failed to read directory entry:
/// <os error>".
std::expected<void, trov_core::TrovError> find_constraint_files_impl(
    const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

/// The constraint files under `root`/constraints (or its `stage` subdirectory), in path order;
/// none when the directory is absent.
std::expected<std::vector<std::filesystem::path>, trov_core::TrovError> design_constraints_in(
    const std::filesystem::path& root, std::optional<std::string_view> stage);

/// Every constraint file of the workspace, stage directories included.
std::expected<std::vector<std::filesystem::path>, trov_core::TrovError> design_constraints(
    const std::filesystem::path& root);
/// The constraint files of `constraints/synth`.
std::expected<std::vector<std::filesystem::path>, trov_core::TrovError> design_synth_constraints(
    const std::filesystem::path& root);
/// The constraint files of `constraints/place`.
std::expected<std::vector<std::filesystem::path>, trov_core::TrovError> design_place_constraints(
    const std::filesystem::path& root);
/// The constraint files of `constraints/route`.
std::expected<std::vector<std::filesystem::path>, trov_core::TrovError> design_route_constraints(
    const std::filesystem::path& root);

}  // namespace trov_lib
