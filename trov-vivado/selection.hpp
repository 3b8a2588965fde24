// File: trov-vivado/selection.hpp
// What a Vivado session builds: the workspace's variant or target part, and whether its project
// lives on disk under target/trov-project (kept between sessions) or in memory.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fd.hpp"
#include "trov-vivado/worker.hpp"

namespace trov_vivado::selection {

/// The result of a successful selection.
struct WorkspaceSelection {
  /// Remarks for the client, in the order they arose.
  std::vector<std::string> notes;
  std::optional<worker::AutoProject> auto_project;
  /// The chosen variant; absent in part mode and when none was chosen.
  std::optional<std::string> variant;
};

/// The on-disk project directory and the lock that reserves it for this session.
struct PersistDir {
  std::filesystem::path dir;
  std::shared_ptr<const platform::fs::Fd> lock;
};

/// Chooses the variant or part for `root` from the client's queries. A workspace without a
/// readable trov.toml gives an empty selection; refusals are error texts.
std::expected<WorkspaceSelection, std::string> resolve_workspace_selection(
    const std::filesystem::path& root, std::optional<std::string_view> part,
    std::optional<std::string_view> variant);

/// Takes the project lock, then prepares `<root>/target/trov-project`. Absent (with a note) when
/// another session holds the lock or the directory cannot be prepared: the project then lives in
/// memory.
std::optional<PersistDir> persist_dir(const std::filesystem::path& root, std::string_view name,
                                      std::vector<std::string>& notes);

}  // namespace trov_vivado::selection
