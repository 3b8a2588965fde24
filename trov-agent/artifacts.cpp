// File: trov-agent/artifacts.cpp
#include "trov-agent/artifacts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/// A C0 control character, DEL, or (in UTF-8) a C1 control character.
bool holds_control_character(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < value.size()) {
      const auto next = static_cast<unsigned char>(value[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool only(std::string_view value, std::string_view extra) {
  return std::all_of(value.begin(), value.end(), [&](char c) {
    return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos;
  });
}

/// Four dot-separated decimal numbers, as S3 refuses for a bucket name.
bool looks_like_ip_address(std::string_view name) {
  int parts = 0;
  for (;;) {
    const auto dot = name.find('.');
    const std::string_view part = name.substr(0, dot);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return parts == 4;
}

/// S3's rules for bucket names: 3 to 63 characters of lower-case letters, digits, '.' and '-',
/// beginning and ending with a letter or digit, no two dots side by side, not an IP address, and
/// none of the prefixes and suffixes S3 keeps for itself. ".." in particular would be taken for a
/// step up the object's path.
bool is_bucket_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  const auto lower_or_digit = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!std::all_of(name.begin(), name.end(),
                   [&](char c) { return lower_or_digit(c) || c == '.' || c == '-'; }))
    return false;
  if (!lower_or_digit(name.front()) || !lower_or_digit(name.back())) return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (looks_like_ip_address(name)) return false;
  for (std::string_view prefix : {"xn--", "sthree-", "amzn-s3-demo-"})
    if (name.starts_with(prefix)) return false;
  for (std::string_view suffix : {"-s3alias", "--ol-s3", ".mrap", "--x-s3"})
    if (name.ends_with(suffix)) return false;
  return true;
}

}  // namespace

std::optional<std::string> target_refusal(
    const trov_api_types_versions::v1::S3Credentials& target) {
  struct Member {
    std::string_view name;
    const std::string& value;
    std::size_t max;
  };
  const Member members[] = {
      {"endpoint", target.endpoint, max_endpoint_bytes},
      {"region", target.region, max_region_bytes},
      // A bucket name's own rules bound its length.
      {"bucket", target.bucket, 63},
      {"access_key_id", target.access_key_id, max_access_key_bytes},
      {"secret_access_key", target.secret_access_key, max_secret_bytes},
  };
  // Every upload goes to the endpoint: without one, each would fail, and only the log would say
  // why. A client that copies the object store's answer unchanged sends it empty.
  if (target.endpoint.empty()) return std::string("the artifact target's endpoint is empty");
  // Lengths first, so that a huge value is refused without being walked.
  for (const Member& member : members) {
    if (member.value.size() > member.max)
      return fmt::format("the artifact target's {} is longer than {} bytes", member.name,
                         member.max);
  }
  for (const Member& member : members) {
    if (holds_control_character(member.value))
      return fmt::format("the artifact target's {} holds a control character", member.name);
  }
  if (!only(target.region, "-_"))
    return std::string(
        "the artifact target's region may hold only ASCII letters, digits, '-' and '_'");
  if (!only(target.access_key_id, "-_."))
    return std::string(
        "the artifact target's access_key_id may hold only ASCII letters, digits, '-', '_' and "
        "'.'");
  if (!is_bucket_name(target.bucket))
    return std::string(
        "the artifact target's bucket is not an S3 bucket name: 3 to 63 lower-case letters, "
        "digits, '.' and '-', beginning and ending with a letter or digit, without '..'");
  return std::nullopt;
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
