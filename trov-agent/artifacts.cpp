// File: trov-agent/artifacts.cpp
#include "trov-agent/artifacts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <span>

#include "platform/fs/beneath.hpp"
#include "platform/fs/fd.hpp"
#include "platform/text/rust_debug.hpp"
#include "platform/text/unicode.hpp"

namespace trov_agent::artifacts {

namespace {

ArtifactError failure(ArtifactError::Kind kind, const std::filesystem::path& path,
                      std::error_code cause) {
  return ArtifactError{kind, path.string(), cause};
}

}  // namespace

std::string ArtifactError::message() const {
  switch (kind) {
    case Kind::Write:
      return fmt::format("writing {}", path);
    case Kind::Read:
      return fmt::format("reading {}", path);
    case Kind::Corrupt:
      break;
  }
  return "the stored artifact target is not readable";
}

std::string ArtifactError::report() const {
  if (kind == Kind::Corrupt) return message();
  return message() + ": " + platform::fs::io_error_text(cause);
}

std::string ArtifactError::debug_string() const {
  if (kind == Kind::Corrupt) return "Corrupt";
  return fmt::format("{}({}, {})", kind == Kind::Write ? "Write" : "Read",
                     platform::text::debug_quote(path), platform::fs::io_error_text(cause));
}

std::expected<void, ArtifactError> remember(
    const std::filesystem::path& path, const trov_api_types_versions::v1::S3Credentials& target) {
  using Kind = ArtifactError::Kind;
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(
        failure(Kind::Write, path, std::make_error_code(std::errc::is_a_directory)));
  }
  const std::filesystem::path parent =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected(failure(Kind::Write, parent, error));
  }
  auto dir = platform::fs::open_directory(parent.string());
  if (!dir) return std::unexpected(failure(Kind::Write, parent, dir.error()));

  const std::string text = target.serialize_pretty();
  auto file = platform::fs::NewFile::create(dir->get(), 0600);
  if (!file) return std::unexpected(failure(Kind::Write, path, file.error()));
  // Exactly 0600 whatever the umask, set while the file has no name yet.
  if (::fchmod(file->fd(), 0600) != 0)
    return std::unexpected(failure(Kind::Write, path, platform::fs::last_error()));
  if (auto written = platform::fs::write_all(file->fd(), std::as_bytes(std::span(text)));
      !written) {
    return std::unexpected(failure(Kind::Write, path, written.error()));
  }
  if (auto placed = file->place(name.string(), platform::fs::NewFile::Replace::Yes); !placed) {
    return std::unexpected(failure(Kind::Write, path, placed.error()));
  }
  return {};
}

std::expected<std::optional<trov_api_types_versions::v1::S3Credentials>, ArtifactError> recall(
    const std::filesystem::path& path) {
  using Kind = ArtifactError::Kind;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;

  platform::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(failure(Kind::Read, path, platform::fs::last_error()));
  std::string text;
  std::array<std::byte, 16384> buffer{};
  for (;;) {
    auto got = platform::fs::read_some(fd.get(), buffer);
    if (!got) return std::unexpected(failure(Kind::Read, path, got.error()));
    if (*got == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  if (!platform::text::is_valid_utf8(text)) {
    return std::unexpected(
        failure(Kind::Read, path, std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  auto target = trov_api_types_versions::v1::S3Credentials::deserialize(text);
  if (!target) return std::unexpected(ArtifactError{Kind::Corrupt});
  return std::optional(std::move(*target));
}

}  // namespace trov_agent::artifacts
