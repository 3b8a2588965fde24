// File: platform/fs/whole_file.hpp
// Reading a whole file into memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/fs/fd.hpp"

struct stat;

namespace platform::fs {

/// The bytes of the file at `path` (links followed, as for any path given from outside a managed
/// tree), read to its end with interrupted reads retried; or the error of the open or of a read.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

/// The bytes of the open file `fd` from its current position to its end. `size_hint` is what the
/// caller expects (a regular file's size from `fstat`, 0 when unknown): a file of that size is
/// then read with one read(2), and read on to its end only when it holds more.
std::expected<std::string, std::error_code> read_whole(int fd, std::uint64_t size_hint);

/// The error of a path that leads to something other than a regular file or a directory (a FIFO,
/// a socket, a device); its text is "not a regular file".
std::error_code not_a_regular_file();

/// Opens `path` for reading (links followed) without ever waiting in the open, and keeps the
/// descriptor only when `fstat` on it shows a regular file, whose status is left in `status`. A
/// FIFO, socket or device, also one reached through a link, fails with `not_a_regular_file()` and
/// is never read; a directory fails with EISDIR, as reading it would. The descriptor stays
/// non-blocking, which read(2) of a regular file does not heed.
std::expected<Fd, std::error_code> open_regular_file(const std::filesystem::path& path,
                                                     struct stat& status);

/// The bytes of the open regular file `fd` of `size` bytes (its size from `fstat`): no more than
/// that, so a file that grows while it is read is not followed, and fewer when it shrank.
std::expected<std::string, std::error_code> read_up_to(int fd, std::uint64_t size);

/// The bytes of the regular file at `path` (`open_regular_file`, then `read_up_to` its size).
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path);

}  // namespace platform::fs
