// File: trov-agent/garage/config.hpp
// The object store's settings and its configuration file `garage.toml`, written once with two
// fresh secrets and afterwards only read for the admin token.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "trov-agent/garage/error.hpp"

namespace trov_agent::garage {

/// The object store's options, from the command line.
struct Settings {
  /// The garage directory (`--garage-dir`): garage.toml, meta, data, credentials.json.
  std::filesystem::path root = "/var/lib/trov-agent/garage";
  /// The node's capacity in the cluster layout (`--garage-capacity`).
  std::string capacity = "100G";
  std::uint16_t s3_port = 3900;
  std::uint16_t admin_port = 3903;
  std::uint16_t rpc_port = 3901;
};

/// A new secret: 32 bytes from the system's secure random source as 64 lower-case hex digits.
std::string secret();

/// The full text of garage.toml for `settings` with the two secrets.
std::string config_text(const Settings& settings, const std::string& rpc_secret,
                        const std::string& admin_token);

/// The admin token. An existing regular file at `path` (links followed) is only read: its first
/// line starting with "admin_token = " gives the token, quotes around it removed; a file without
/// one is `Unexpected` ("<path> has no admin_token"). Otherwise the file is written with fresh
/// secrets, mode 0600 from its first byte, through a temporary file, and the new token returned.
std::expected<std::string, GarageError> ensure_config(const std::filesystem::path& path,
                                                      const Settings& settings);

/// Sets the file's permission bits to 0600; `Write` with the path when that fails.
std::expected<void, GarageError> restrict(const std::filesystem::path& path);

}  // namespace trov_agent::garage
