// File: trov-lib/constraints.cpp
#include "trov-lib/constraints.hpp"

#include "trov-lib/internal/files.hpp"
#include "trov-lib/internal/walk.hpp"
#include "trov-lib/path_order.hpp"

namespace trov_lib {

using Paths = std::vector<std::filesystem::path>;

// Collects constraint files by walking a directory tree, keeping names whose extension is accepted
// and sorting what was found. The stage functions and the whole-workspace function all go through
// design_constraints_in, which picks the directory and sorts after the walk has succeeded. A
// failed walk is turned into a discovery error and its partial list is dropped.
std::expected<void, trov_core::TrovError> find_constraint_files_impl(
    const std::filesystem::path& dir, Paths& out) {
  auto ok = internal::walk_files(dir, true, [&](const auto& path, std::string_view name) {
    if (internal::has_extension(name, {"xdc", "sdc"})) out.push_back(path);
  });
  if (!ok) return std::unexpected(internal::discovery_error(ok.error()));
  return {};
}

std::expected<Paths, trov_core::TrovError> design_constraints_in(
    const std::filesystem::path& root, std::optional<std::string_view> stage) {
  std::filesystem::path dir = root / "constraints";
  if (stage) dir /= *stage;
  Paths files;
  // Tested before the walk so that an absent directory gives an empty list. A path that exists but
  // is not a directory passes here and fails in the walk.
  if (!internal::metadata_exists(dir)) return files;
  if (auto ok = find_constraint_files_impl(dir, files); !ok)
    return std::unexpected(std::move(ok).error());
  sort_paths(files);
  return files;
}

std::expected<Paths, trov_core::TrovError> design_constraints(const std::filesystem::path& root) {
  return design_constraints_in(root, std::nullopt);
}
std::expected<Paths, trov_core::TrovError> design_synth_constraints(
    const std::filesystem::path& root) {
  return design_constraints_in(root, "synth");
}
std::expected<Paths, trov_core::TrovError> design_place_constraints(
    const std::filesystem::path& root) {
  return design_constraints_in(root, "place");
}
std::expected<Paths, trov_core::TrovError> design_route_constraints(
    const std::filesystem::path& root) {
  return design_constraints_in(root, "route");
}

}  // namespace trov_lib
