// File: trov-agent/identity.hpp
// Which instance of which environment this machine is, read from its host name, and where the
// credentials file goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "trov-agent/cli.hpp"

namespace trov_agent {

/// The kinds of instance an environment runs. A kind given on the command line that is none of
/// the three is `Other`: such an instance runs neither the object store nor the artifact uploads.
enum class InstanceKind : std::uint8_t { Artifact, Vivado, Talvex, Other };

/// The kind named exactly `name` ("artifact", "vivado", "talvex"); `Other` for any other name.
InstanceKind instance_kind(std::string_view name);

/// An instance's kind ("artifact", "vivado", "talvex") and its environment.
struct Identity {
  std::string kind;
  std::string environment;
  friend bool operator==(const Identity&, const Identity&) = default;
};

/// Where the host name comes from; the system's unless a test says otherwise.
struct HostnameSources {
  /// The host name's bytes as the system reports them, or nothing when it cannot be read.
  std::function<std::optional<std::string>()> hostname;
  /// Read whole when the host name is unusable (not UTF-8, or blank).
  std::filesystem::path etc_hostname = "/etc/hostname";
};

/// The system's host name and /etc/hostname.
HostnameSources system_hostname_sources();

/// The identity a `<kind>-<environment>` name gives: trimmed of Unicode white space, split at the
/// first "-", the kind exactly one of the three known ones, the environment not empty.
std::optional<Identity> identity_from_name(std::string_view name);

/// The identity from the host name when it is UTF-8 and not blank, else from /etc/hostname; the
/// file is not read when a usable host name does not match.
std::optional<Identity> identity_from_hostname(const HostnameSources& sources);
std::optional<Identity> identity_from_hostname();

/// Where the credentials file goes: `--netrc`, else `.netrc` under `home` (the value of HOME, used
/// only when it is valid UTF-8), else nothing.
std::optional<std::filesystem::path> netrc_path(const ServerArgs& args, const char* home);
/// `netrc_path` with the process's HOME.
std::optional<std::filesystem::path> netrc_path(const ServerArgs& args);

}  // namespace trov_agent
