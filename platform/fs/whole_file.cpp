// File: platform/fs/whole_file.cpp
#include "platform/fs/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <span>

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

}  // namespace platform::fs
