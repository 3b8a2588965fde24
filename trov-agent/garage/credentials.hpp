// File: trov-agent/garage/credentials.hpp
// The environment's key and its per-kind buckets in the store, remembered in credentials.json so
// that later starts reuse them without asking the store.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <map>
#include <string>

#include "api-types/records.hpp"
#include "platform/log/logger.hpp"
#include "trov-agent/garage/admin.hpp"
#include "trov-agent/garage/config.hpp"
#include "trov-agent/garage/error.hpp"

namespace trov_agent::garage {

/// The minted key and bucket names: the whole content of credentials.json.
struct Minted {
  /// `endpoint` and `bucket` empty, `region` "garage", `port` the S3 port when minted.
  trov_api_types_versions::v1::S3Credentials credentials;
  /// Instance kind to bucket name.
  std::map<std::string, std::string> buckets;

  friend bool operator==(const Minted&, const Minted&) = default;
};

/// The text credentials.json holds: pretty JSON, two-space indentation, no final line break.
std::string minted_text(const Minted& minted);
/// Reads credentials.json's text strictly; nothing when it is not a `Minted`.
std::optional<Minted> parse_minted(std::string_view text);

/// The environment's key and buckets. A credentials.json present as a regular file is trusted and
/// returned as it is; otherwise the key "trov-<environment>" is found or created, the buckets
/// "vivado-<environment>" and "talvex-<environment>" created or adopted and granted to it, and
/// only then is the file written (mode 0600 from its first byte, through a temporary file).
boost::asio::awaitable<std::expected<Minted, GarageError>> ensure_credentials(
    const Settings& settings, Admin& admin, std::string environment,
    const platform::log::Logger& log);

}  // namespace trov_agent::garage
