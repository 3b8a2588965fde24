// File: platform/fs/url.hpp
// The parts of repository URLs that credential look-ups and messages need: the host of a URL, and
// a URL without its user information (which may hold a password) for showing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::fs {

/// The host of an absolute URL "scheme://[user[:password]@]host[:port][/...]" (without user
/// information or port; a bracketed IPv6 literal keeps its brackets), lower-cased. The error says
/// what part is malformed; an empty host is not an error.
std::expected<std::string, std::string> url_host(std::string_view url);

/// `url` with the user information of its authority removed ("https://u:p@h/x" gives
/// "https://h/x"); texts without "://" (local paths, the scp-like "user@host:path") are returned
/// unchanged.
std::string url_without_userinfo(std::string_view url);

}  // namespace platform::fs
