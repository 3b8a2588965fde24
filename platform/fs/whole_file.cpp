// File: platform/fs/whole_file.cpp
#include "platform/fs/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <span>
#include <string>

#include "platform/fs/beneath.hpp"
#include "platform/fs/fd.hpp"

namespace platform::fs {

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  struct stat st{};
  const bool sized = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  return read_whole(fd.get(), sized ? static_cast<std::uint64_t>(st.st_size) : 0);
}

std::expected<std::string, std::error_code> read_whole(int fd, std::uint64_t size_hint) {
  std::string text;
  // One byte more than the hint, so that the read that fills the hint leaves room to tell that
  // the file ended there. Without a hint (an empty file, or one whose size says nothing, as in
  // /proc) the buffer starts at a page and doubles.
  text.resize(size_hint > 0
                  ? static_cast<std::size_t>(std::min<std::uint64_t>(size_hint, 1u << 30)) + 1
                  : 4096);
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(text.size() * 2);
    auto n =
        read_some(fd, std::as_writable_bytes(std::span(text.data() + used, text.size() - used)));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    used += *n;
    if (used < text.size() && used == size_hint) break;
  }
  text.resize(used);
  return text;
}

namespace {

class NotRegularCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "platform.fs"; }
  std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

std::error_code not_a_regular_file() {
  static const NotRegularCategory category;
  return {1, category};
}

std::expected<Fd, std::error_code> open_regular_file(const std::filesystem::path& path,
                                                     struct stat& status) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, for ever.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(last_error());
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(last_error());
  if (S_ISDIR(status.st_mode))
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(status.st_mode)) return std::unexpected(not_a_regular_file());
  return fd;
}

std::expected<std::string, std::error_code> read_up_to(int fd, std::uint64_t size) {
  std::string text;
  std::error_code failed;
  // Read straight into the string, never first filled with zeros: the bytes of a large source
  // would be written twice, and touching its fresh pages costs more than the read.
  text.resize_and_overwrite(static_cast<std::size_t>(size), [&](char* buffer, std::size_t length) {
    std::size_t used = 0;
    while (used < length) {
      auto n = read_some(fd, std::as_writable_bytes(std::span(buffer + used, length - used)));
      if (!n) {
        failed = n.error();
        return std::size_t{0};
      }
      if (*n == 0) break;
      used += *n;
    }
    return used;
  });
  if (failed) return std::unexpected(failed);
  return text;
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path) {
  struct stat status{};
  auto fd = open_regular_file(path, status);
  if (!fd) return std::unexpected(fd.error());
  return read_up_to(fd->get(), static_cast<std::uint64_t>(status.st_size));
}

}  // namespace platform::fs
