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

/// The whole file's bytes, or the I/O error.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

/// The whole file as text. The error is the text users see for the failure: the operating
/// system's message ("Is a directory (os error 21)") or "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

/// Replaces `path` with `bytes` as a whole: the bytes go to a new temporary file in the same
/// directory, which is flushed and renamed over `path`, so a reader sees the old or the new
/// file, never part of one. The temporary file is removed on failure.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view bytes);

/// Opens the directory `relative` beneath the open directory `dir_fd` without following a
/// symbolic link in any of its components. The caller closes the descriptor.
std::expected<int, std::error_code> open_directory_beneath(int dir_fd, const std::filesystem::path& relative);

/// Removes the entry `name` of the open directory `dir_fd` without following symbolic links: a
/// link or file is unlinked (a link's target stays), a directory is emptied depth first the same
/// way and removed.
std::expected<void, std::error_code> remove_entry_at(int dir_fd, const std::string& name);

}  // namespace trov_lib::internal
