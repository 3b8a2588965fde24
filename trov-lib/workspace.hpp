// File: trov-lib/workspace.hpp
// The workspace configuration file `trov.toml`: its records, its reader, and the choice of a
// variant, a target part and the top-level entity.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/toml/error.hpp"
#include "trov-core/error.hpp"
#include "trov-lib/select_error.hpp"

namespace trov_lib {

/// One entry of `[[workspace.target-parts]]`.
struct TargetPart {
  std::string part;
  /// `default = true`: chosen when no part is asked for and there are several entries.
  bool default_ = false;

  bool operator==(const TargetPart&) const = default;
};

/// One entry of `[[workspace.variants]]`: a build variant owning its part.
struct Variant {
  std::string name;
  std::string part;
  bool default_ = false;
  /// Glob patterns, relative to the workspace root, of the design files this variant owns.
  std::vector<std::string> exclusive;
  /// Overrides the workspace's `top`.
  std::optional<std::string> top;

  bool operator==(const Variant&) const = default;
};

/// The `[workspace]` table.
struct WorkspaceInfo {
  std::string name;
  std::string version;
  std::vector<TargetPart> target_parts;
  std::vector<Variant> variants;
  std::optional<std::string> top;

  bool operator==(const WorkspaceInfo&) const = default;

  /// No variants: none. One: that one. Several: the one marked default, else NoDefault or
  /// MultipleDefaults.
  std::expected<const Variant*, VariantSelectError> default_variant() const;
  /// No name: `default_variant()`. A name: the first variant with exactly that name, else
  /// UnknownVariant.
  std::expected<const Variant*, VariantSelectError> select_variant(
      std::optional<std::string_view> name) const;
  /// The named variant's `top` when it has one, otherwise the workspace's `top`.
  std::optional<std::string> resolve_top(std::optional<std::string_view> variant) const;
  /// Like `default_variant`, over the target-parts entries; the result points at a `part`.
  std::expected<const std::string*, TargetSelectError> default_target_part() const;
  /// No query: `default_target_part()`. A query: the part equal to it, else the only part that
  /// contains it; several are Ambiguous, none NoMatch.
  std::expected<const std::string*, TargetSelectError> select_target_part(
      std::optional<std::string_view> query) const;
};

/// The `[targets]` table: read and type-checked only.
struct TargetsConfig {
  std::vector<std::string> supported;
  std::vector<std::string> not_supported;

  bool operator==(const TargetsConfig&) const = default;
};

/// The git arm of a dependency source.
struct GitSource {
  std::string repo;
  std::optional<std::string> branch;
  std::optional<std::string> commit;
  /// Initialise and update the repository's submodules after checkout.
  bool submodules = false;

  bool operator==(const GitSource&) const = default;
};

/// The path arm of a dependency source.
struct PathSource {
  /// The dependency's directory, absolute or relative to the declaring workspace.
  std::string path;

  bool operator==(const PathSource&) const = default;
};

/// Where a dependency comes from, told apart by its keys: `repo` makes it Git, else `path`.
struct DependencySource {
  using Git = GitSource;
  using Path = PathSource;

  std::variant<Git, Path> value;

  bool operator==(const DependencySource&) const = default;
};

/// One entry of `[dependencies]` or `[test-dependencies]`; its name is its key.
struct Dependency {
  DependencySource source;
  /// Which of the dependency's files are its sources: directories, files or glob patterns.
  std::vector<std::string> src;
  bool recursive = false;
  /// Needed for simulation only.
  bool sim_only = false;
  std::vector<std::string> exclude;

  bool operator==(const Dependency&) const = default;
};

/// The whole `trov.toml`.
struct WorkspaceConfig {
  WorkspaceInfo workspace;
  std::unordered_map<std::string, Dependency> dependencies;
  std::unordered_map<std::string, Dependency> test_dependencies;
  std::optional<TargetsConfig> targets;

  bool operator==(const WorkspaceConfig&) const = default;
};

/// Maps the text of a `trov.toml` onto the records (no validation).
std::expected<WorkspaceConfig, platform::toml::ReadError> parse_workspace_config(std::string text);

/// Reads, parses and validates `root`/trov.toml. Errors: Config "No trov.toml file found in
/// <root>", FileSystem "Failed to read trov.toml: ...", Deserialization for TOML and mapping
/// errors, Config with the BothModes or DuplicateName text.
std::expected<WorkspaceConfig, trov_core::TrovError> load_workspace_config(
    const std::filesystem::path& root);

}  // namespace trov_lib
