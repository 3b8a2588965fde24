// File: trov-agent/netrc.hpp
// The credentials file: the git hosting service's user and token written as a `.netrc`, the format
// git, cargo and the other fetching tools already read. The file is rewritten whole on every call,
// is readable by its owner only, and belongs to the owner of the directory it lies in.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "api-types/records.hpp"
#include "platform/base/error.hpp"
#include "trov-lib/dep_cache.hpp"

namespace trov_agent::netrc {

/// The git hosting service's web host and API host: the two `machine` entries of the file.
inline constexpr std::string_view web_host = trov_lib::git_web_host;
inline constexpr std::string_view api_host = "api.github.com";

/// The error of the credentials writer: a failure of the disk (a `platform::IoError` whose cause
/// is the operating-system error) or a refused value (no cause).
class NetrcError {
 public:
  enum class Kind : std::uint8_t { CreateDir, Write, Owner, Unsafe };
  /// Why a value was refused (Unsafe): each of these would make git or curl misread the file.
  enum class Refusal : std::uint8_t {
    WhiteSpaceOrControl,  // ends the token early, or adds entries of its own
    Empty,                // a reader takes the next word for the value
    QuoteOrHash,          // a leading '"' opens a quoted token, a leading '#' a comment
    Keyword,              // a reader takes it for the start of the next field
    TooLong,              // over `max_value_bytes`
  };

  /// `error` is the operating-system error of every kind but Unsafe.
  NetrcError(Kind kind, std::string path, std::error_code error = {});
  /// A refused value: `member` is "user" or "token".
  NetrcError(Refusal refusal, std::string member);

  Kind kind;
  /// The directory (CreateDir), the file (Write), the directory or file whose owner could not be
  /// read or set (Owner), or the name of the refused member, "user" or "token" (Unsafe).
  std::string path;

  /// Why the value was refused (Unsafe only).
  Refusal refusal = Refusal::WhiteSpaceOrControl;

  /// "creating {}", "writing {}", "reading the owner of {}", or for a refused value a sentence
  /// naming the member, never its value, e.g. "the credentials' {} holds white space or a control
  /// character, which a .netrc cannot carry".
  std::string message() const;
  /// The operating-system error (every kind but Unsafe).
  const platform::Cause* cause() const { return io_ ? io_->cause() : nullptr; }
  std::string debug_string() const;

 private:
  std::optional<platform::IoError> io_;
};

/// The longest user or token the file takes, in bytes; longer values are refused.
inline constexpr std::size_t max_value_bytes = 4096;

/// The file's contents: one entry for the web host, then one for the API host, each
/// "machine {host}\n  login {user}\n  password {token}\n".
std::string render(const trov_api_types_versions::v1::Credentials& credentials);

/// Replaces the file at `path` with the credentials. A user or token that a netrc reader could not
/// take back as the same one token is refused (Unsafe) before anything is touched: white space or
/// a control character (it would end the token early and could add entries of its own), an empty
/// value, a leading '"' or '#', a netrc keyword, or more than `max_value_bytes` bytes. Missing
/// directories on the way are created. The new file is written under a temporary name with mode
/// 0600 from its first byte, given the directory's owner and group through its open descriptor, and
/// only then renamed over whatever stood at the path (a symbolic link there is replaced, never
/// followed; a directory there is an error). A bare file name is written in the working directory.
std::expected<void, NetrcError> write(const std::filesystem::path& path,
                                      const trov_api_types_versions::v1::Credentials& credentials);

}  // namespace trov_agent::netrc
