// File: platform/fs/whole_file.hpp
// Reading a whole file into memory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace platform::fs {

/// The bytes of the file at `path` (links followed, as for any path given from outside a managed
/// tree), read to its end with interrupted reads retried; or the error of the open or of a read.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace platform::fs
