// File: platform/fs/whole_file.cpp
#include "platform/fs/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstddef>

#include "platform/fs/beneath.hpp"
#include "platform/fs/fd.hpp"

namespace platform::fs {

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  std::string text;
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    text.reserve(static_cast<std::size_t>(st.st_size));
  // Left uninitialised: only the bytes a read filled are used, and zeroing 64 KiB per file
  // costs more than reading a small one.
  std::array<std::byte, 65536> buffer;
  for (;;) {
    auto n = read_some(fd.get(), buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  return text;
}

}  // namespace platform::fs
