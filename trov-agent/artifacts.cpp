// File: trov-agent/artifacts.cpp
#include "trov-agent/artifacts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "platform/fs/beneath.hpp"
#include "platform/fs/fd.hpp"
#include "platform/text/rust_debug.hpp"
#include "platform/text/unicode.hpp"
#include "trov-agent/internal/private_file.hpp"

namespace trov_agent::artifacts {

ArtifactError::ArtifactError(Kind kind, std::string path, std::error_code error)
    : kind(kind), path(std::move(path)) {
  if (kind != Kind::Corrupt)
    io_.emplace(kind == Kind::Write ? "writing" : "reading", this->path, error);
}

std::string ArtifactError::message() const {
  if (io_) return io_->message();
  return "the stored artifact target is not readable";
}

std::string ArtifactError::debug_string() const {
  if (!io_) return "Corrupt";
  return fmt::format("{}({}, {})", kind == Kind::Write ? "Write" : "Read",
                     platform::text::debug_quote(path), platform::system_error_text(io_->code()));
}

std::expected<void, ArtifactError> remember(
    const std::filesystem::path& path, const trov_api_types_versions::v1::S3Credentials& target) {
  // Every failure of the write, the directory's included, is a Write failure here.
  auto written =
      internal::write_private_file(path, target.serialize_pretty(), internal::OwnerOfDirectory::No);
  if (!written) {
    return std::unexpected(
        ArtifactError(ArtifactError::Kind::Write, written.error().path(), written.error().code()));
  }
  return {};
}

std::expected<std::optional<trov_api_types_versions::v1::S3Credentials>, ArtifactError> recall(
    const std::filesystem::path& path) {
  using Kind = ArtifactError::Kind;
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;

  platform::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(ArtifactError(Kind::Read, path, platform::fs::last_error()));
  std::string text;
  std::array<std::byte, 16384> buffer{};
  for (;;) {
    auto got = platform::fs::read_some(fd.get(), buffer);
    if (!got) return std::unexpected(ArtifactError(Kind::Read, path, got.error()));
    if (*got == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  if (!platform::text::is_valid_utf8(text)) {
    return std::unexpected(
        ArtifactError(Kind::Read, path, std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  auto target = trov_api_types_versions::v1::S3Credentials::deserialize(text);
  if (!target) return std::unexpected(ArtifactError(Kind::Corrupt));
  return std::optional(std::move(*target));
}

}  // namespace trov_agent::artifacts
