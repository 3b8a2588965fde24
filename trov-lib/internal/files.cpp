// File: trov-lib/internal/files.cpp
#include "trov-lib/internal/files.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/whole_file.hpp"
#include "platform/text/unicode.hpp"
#include "trov-core/error.hpp"

namespace trov_lib::internal {

// Answers questions about paths, reads whole files, and replaces a file through a new one beside
// it. The functions share no state and need no order of calls; read_utf8_file builds on read_file
// and turns its error code into text. A path that cannot be opened or resolved makes the yes/no
// checks answer false, while the readers and the writer hand back the error.
bool metadata_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool directory_has_entries(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool any = false;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so a
    // stale value must be cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      // An entry that cannot be read still shows that the directory holds something.
      any = errno != 0;
      break;
    }
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

DirIdentity dir_identity(const std::filesystem::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0)
    return {
        static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), {}};
  // Spellings of one unreachable path still compare equal: "a/../b" and "b" both give "b".
  return {0, 0, dir.lexically_normal().native()};
}

bool inside_canonically(const std::filesystem::path& path, const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::canonical(path, ec);
  if (ec) return false;
  const std::filesystem::path d = std::filesystem::canonical(dir, ec);
  if (ec) return false;
  // Compares whole components, so "/a/bc" is not inside "/a/b" although the text is a prefix. The
  // directory itself counts as inside.
  auto q = p.begin();
  for (auto it = d.begin(); it != d.end(); ++it, ++q)
    if (q == p.end() || *q != *it) return false;
  return true;
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  return platform::fs::read_whole_file(path);
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(platform::system_error_text(text.error()));
  if (!platform::text::is_valid_utf8(*text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view bytes) {
  // A bare file name has an empty parent, which could not be opened as a directory.
  const std::filesystem::path dir =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto dir_fd = platform::fs::open_directory(dir.string());
  if (!dir_fd) return std::unexpected(dir_fd.error());
  auto file = platform::fs::NewFile::create(dir_fd->get(), 0600);
  if (!file) return std::unexpected(file.error());
  // A replaced file keeps its permissions, a new one is readable by all (these are plain workspace
  // files, no secrets). Reading the umask would mean setting it, which races with other threads.
  struct stat old;
  // The mask drops the file type bits: 0100755 becomes 0755.
  const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  if (::fchmod(file->fd(), mode) != 0) return std::unexpected(platform::fs::last_error());
  if (auto written = platform::fs::write_all(file->fd(), std::as_bytes(std::span(bytes))); !written)
    return std::unexpected(written.error());
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(file->fd()) != 0) return std::unexpected(platform::fs::last_error());
  return file->place(path.filename().string(), platform::fs::NewFile::Replace::Yes);
}

}  // namespace trov_lib::internal
