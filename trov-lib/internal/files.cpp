// File: trov-lib/internal/files.cpp
#include "trov-lib/internal/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/text/unicode.hpp"
#include "trov-core/error.hpp"

namespace trov_lib::internal {

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

bool metadata_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  std::string text;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(trov_core::io_error_text(text.error()));
  if (!platform::text::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view bytes) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string pattern = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
    ::unlink(pattern.c_str());
    return std::unexpected(error);
  };
  // mkstemp creates the file 0600. A replaced file keeps its permissions, a new one is readable
  // by all (these are plain workspace files, no secrets). Reading the umask would mean setting it,
  // which races with other threads.
  struct stat old;
  const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  if (::fchmod(fd.get(), mode) != 0) return fail(last_error());
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(last_error());
  if (::close(fd.release()) != 0) return fail(last_error());
  if (::rename(pattern.c_str(), path.c_str()) != 0) return fail(last_error());
  return {};
}

std::expected<int, std::error_code> open_directory_beneath(int dir_fd, const std::filesystem::path& relative) {
  Fd current(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return std::unexpected(last_error());
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.native() == "/") return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    Fd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(last_error());
    current = Fd(next.release());
  }
  return current.release();
}

std::expected<void, std::error_code> remove_entry_at(int dir_fd, const std::string& name) {
  // Anything but a directory (a symbolic link to one included) goes with one unlink.
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0) return {};
  if (errno != EISDIR && errno != EPERM) return std::unexpected(last_error());
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    auto error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  std::expected<void, std::error_code> result;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) result = std::unexpected(last_error());
      break;
    }
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    if (auto ok = remove_entry_at(::dirfd(dir), child); !ok) {
      result = ok;
      break;
    }
  }
  ::closedir(dir);
  if (!result) return result;
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace trov_lib::internal
