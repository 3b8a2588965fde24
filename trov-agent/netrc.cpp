// File: trov-agent/netrc.cpp
#include "trov-agent/netrc.hpp"

#include <fmt/format.h>

#include "platform/text/rust_debug.hpp"
#include "platform/text/unicode.hpp"
#include "trov-agent/internal/private_file.hpp"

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

/// The words a netrc reader treats as the start of a field wherever they stand.
constexpr std::string_view kKeywords[] = {"machine",  "default", "login",
                                          "password", "account", "macdef"};

/// Why a netrc reader would not read `value` back as one token, or nothing when it would.
std::optional<NetrcError::Refusal> refusal_of(std::string_view value) {
  using Refusal = NetrcError::Refusal;
  // The length comes first: a huge value is refused without walking it.
  if (value.size() > max_value_bytes) return Refusal::TooLong;
  if (value.empty()) return Refusal::Empty;
  if (!fits_one_token(value)) return Refusal::WhiteSpaceOrControl;
  if (value.front() == '"' || value.front() == '#') return Refusal::QuoteOrHash;
  for (std::string_view keyword : kKeywords) {
    if (value == keyword) return Refusal::Keyword;
  }
  return std::nullopt;
}

std::optional<std::string_view> action_of(NetrcError::Kind kind) {
  switch (kind) {
    case NetrcError::Kind::CreateDir:
      return "creating";
    case NetrcError::Kind::Write:
      return "writing";
    case NetrcError::Kind::Owner:
      return "reading the owner of";
    case NetrcError::Kind::Unsafe:
      break;
  }
  return std::nullopt;
}

}  // namespace

NetrcError::NetrcError(Kind kind, std::string path, std::error_code error)
    : kind(kind), path(std::move(path)) {
  if (auto action = action_of(kind)) io_.emplace(*action, this->path, error);
}

NetrcError::NetrcError(Refusal refusal, std::string member)
    : kind(Kind::Unsafe), path(std::move(member)), refusal(refusal) {}

std::string NetrcError::message() const {
  if (io_) return io_->message();
  switch (refusal) {
    case Refusal::WhiteSpaceOrControl:
      break;
    case Refusal::Empty:
      return fmt::format("the credentials' {} is empty, which a .netrc cannot carry", path);
    case Refusal::QuoteOrHash:
      return fmt::format(
          "the credentials' {} begins with '\"' or '#', which a .netrc reader takes for a quote or "
          "a comment",
          path);
    case Refusal::Keyword:
      return fmt::format(
          "the credentials' {} is a .netrc keyword, which a .netrc reader takes for the next field",
          path);
    case Refusal::TooLong:
      return fmt::format("the credentials' {} is longer than {} bytes", path, max_value_bytes);
  }
  return fmt::format(
      "the credentials' {} holds white space or a control character, which a .netrc cannot carry",
      path);
}

std::string NetrcError::debug_string() const {
  static constexpr const char* names[] = {"CreateDir", "Write", "Owner", "Unsafe"};
  if (!io_) return "Unsafe(" + platform::text::debug_quote(path) + ")";
  return fmt::format("{}({}, {})", names[static_cast<int>(kind)], platform::text::debug_quote(path),
                     platform::system_error_text(io_->code()));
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
  if (auto refusal = refusal_of(credentials.user)) {
    return std::unexpected(NetrcError(*refusal, "user"));
  }
  if (auto refusal = refusal_of(credentials.token)) {
    return std::unexpected(NetrcError(*refusal, "token"));
  }
  const std::string contents = render(credentials);

  auto written = internal::write_private_file(path, contents, internal::OwnerOfDirectory::Yes);
  if (!written) {
    const internal::PrivateFileError& e = written.error();
    const Kind kind = e.step() == internal::PrivateFileError::Step::CreateDir ? Kind::CreateDir
                      : e.step() == internal::PrivateFileError::Step::Owner   ? Kind::Owner
                                                                              : Kind::Write;
    return std::unexpected(NetrcError(kind, e.path(), e.code()));
  }
  return {};
}

}  // namespace trov_agent::netrc
