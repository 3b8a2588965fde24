// File: platform/fs/whole_file.hpp
// Reading a whole file into memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace platform::fs {

/// The bytes of the file at `path` (links followed, as for any path given from outside a managed
/// tree), read to its end with interrupted reads retried; or the error of the open or of a read.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

/// The bytes of the open file `fd` from its current position to its end. `size_hint` is what the
/// caller expects (a regular file's size from `fstat`, 0 when unknown): a file of that size is
/// then read with one read(2), and read on to its end only when it holds more.
std::expected<std::string, std::error_code> read_whole(int fd, std::uint64_t size_hint);

}  // namespace platform::fs
