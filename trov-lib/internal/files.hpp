// File: trov-lib/internal/files.hpp
// Small file operations shared by the workspace-model readers and writers.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace trov_lib::internal {

/// True when the path's metadata can be obtained, following symbolic links (a dangling link or
/// an unsearchable directory on the way counts as absent).
bool metadata_exists(const std::filesystem::path& path);

/// Whether `dir` can be listed and yields at least one entry (an entry that cannot be read still
/// counts).
bool directory_has_entries(const std::filesystem::path& dir);

/// What a directory is, whatever path reaches it: its device and inode (links followed), or, when
/// it cannot be looked at, its path with "." and ".." components resolved as text. Walks over
/// dependency directories visit each identity once, so that two workspaces naming each other, or
/// a path such as "hdl/..", end.
struct DirIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  std::string missing;  // the normalized path when the directory cannot be looked at

  auto operator<=>(const DirIdentity&) const = default;
};
DirIdentity dir_identity(const std::filesystem::path& dir);

/// Whether `path` lies in `dir` or below it, judged on both canonical forms (links followed).
/// False when either cannot be made canonical.
bool inside_canonically(const std::filesystem::path& path, const std::filesystem::path& dir);

/// The whole file's bytes, or the I/O error.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

/// The whole file as text. The error is the text users see for the failure: the operating
/// system's message ("Is a directory (os error 21)") or "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

/// Replaces `path` with `bytes` as a whole: the bytes go to a new file in the same directory
/// (platform::fs::NewFile), which is flushed and renamed over `path`, so a reader sees the old or
/// the new file, never part of one. Nothing is left behind on failure.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view bytes);

}  // namespace trov_lib::internal
