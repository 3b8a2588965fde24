// File: trov-agent/netrc.cpp
#include "trov-agent/netrc.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>

#include "platform/fs/beneath.hpp"
#include "platform/fs/fd.hpp"
#include "platform/text/rust_debug.hpp"
#include "platform/text/unicode.hpp"

namespace trov_agent::netrc {

namespace {

/// The next code point of UTF-8 text, or the byte itself when it does not start a well-formed
/// sequence (such a byte is neither white space nor a control character).
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  std::size_t length = byte < 0x80           ? 1
                       : (byte >> 5) == 0x6  ? 2
                       : (byte >> 4) == 0xe  ? 3
                       : (byte >> 3) == 0x1e ? 4
                                             : 0;
  if (length == 0 || at + length > text.size() ||
      !platform::text::is_valid_utf8(text.substr(at, length))) {
    ++at;
    return 0xfffd;
  }
  char32_t c = length == 1 ? byte : byte & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i)
    c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
  at += length;
  return c;
}

/// Whether a netrc reader could take `value` for anything but one token: white space separates
/// tokens, and control characters (a line end above all) have no business in a name or a token.
bool fits_one_token(std::string_view value) {
  for (std::size_t at = 0; at < value.size();) {
    const char32_t c = next_code_point(value, at);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    if (platform::text::is_unicode_white_space(c)) return false;
  }
  return true;
}

NetrcError failure(NetrcError::Kind kind, const std::filesystem::path& path,
                   std::error_code cause) {
  return NetrcError{kind, path.string(), cause};
}

}  // namespace

std::string NetrcError::message() const {
  switch (kind) {
    case Kind::CreateDir:
      return fmt::format("creating {}", path);
    case Kind::Write:
      return fmt::format("writing {}", path);
    case Kind::Owner:
      return fmt::format("reading the owner of {}", path);
    case Kind::Unsafe:
      break;
  }
  return fmt::format(
      "the credentials' {} holds white space or a control character, which a .netrc cannot carry",
      path);
}

std::string NetrcError::report() const {
  if (kind == Kind::Unsafe) return message();
  return message() + ": " + platform::fs::io_error_text(cause);
}

std::string NetrcError::debug_string() const {
  static constexpr const char* names[] = {"CreateDir", "Write", "Owner", "Unsafe"};
  if (kind == Kind::Unsafe) return "Unsafe(" + platform::text::debug_quote(path) + ")";
  return fmt::format("{}({}, {})", names[static_cast<int>(kind)], platform::text::debug_quote(path),
                     platform::fs::io_error_text(cause));
}

std::string render(const trov_api_types_versions::v1::Credentials& credentials) {
  std::string text;
  for (std::string_view host : {web_host, api_host}) {
    text += fmt::format("machine {}\n  login {}\n  password {}\n", host, credentials.user,
                        credentials.token);
  }
  return text;
}

std::expected<void, NetrcError> write(const std::filesystem::path& path,
                                      const trov_api_types_versions::v1::Credentials& credentials) {
  using Kind = NetrcError::Kind;
  // The values are checked first, so a refused call changes nothing on disk. The refusal names the
  // member, never its value: the token must not reach an answer or a log.
  if (!fits_one_token(credentials.user)) return std::unexpected(NetrcError{Kind::Unsafe, "user"});
  if (!fits_one_token(credentials.token)) return std::unexpected(NetrcError{Kind::Unsafe, "token"});
  const std::string contents = render(credentials);

  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(
        failure(Kind::Write, path, std::make_error_code(std::errc::is_a_directory)));
  }
  // A bare file name lies in the working directory, which is then the directory whose owner the
  // file takes.
  const std::filesystem::path parent =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected(failure(Kind::CreateDir, parent, error));
  }
  // The directory is opened once and everything after happens relative to that descriptor, so the
  // owner read is the owner of the directory the file lands in.
  auto dir = platform::fs::open_directory(parent.string());
  if (!dir) return std::unexpected(failure(Kind::CreateDir, parent, dir.error()));
  struct stat dir_status {};
  if (::fstat(dir->get(), &dir_status) != 0) {
    return std::unexpected(failure(Kind::Owner, parent, platform::fs::last_error()));
  }

  auto file = platform::fs::NewFile::create(dir->get(), 0600);
  if (!file) return std::unexpected(failure(Kind::Write, path, file.error()));
  // Exactly 0600 whatever the umask; the file has no name yet, so nobody can have opened it.
  if (::fchmod(file->fd(), 0600) != 0)
    return std::unexpected(failure(Kind::Write, path, platform::fs::last_error()));
  if (auto written = platform::fs::write_all(file->fd(), std::as_bytes(std::span(contents)));
      !written) {
    return std::unexpected(failure(Kind::Write, path, written.error()));
  }

  // Ownership is settled on the open descriptor, never by path: a path could be swapped for a link
  // between the write and the change.
  struct stat file_status {};
  if (::fstat(file->fd(), &file_status) != 0) {
    return std::unexpected(failure(Kind::Owner, path, platform::fs::last_error()));
  }
  if (file_status.st_uid != dir_status.st_uid || file_status.st_gid != dir_status.st_gid) {
    if (::fchown(file->fd(), dir_status.st_uid, dir_status.st_gid) != 0) {
      return std::unexpected(failure(Kind::Owner, path, platform::fs::last_error()));
    }
  }

  if (auto placed = file->place(name.string(), platform::fs::NewFile::Replace::Yes); !placed) {
    return std::unexpected(failure(Kind::Write, path, placed.error()));
  }
  return {};
}

}  // namespace trov_agent::netrc
