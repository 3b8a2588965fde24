// File: trov-sync-api/path_params.hpp
// The path parameters of the API's endpoints, filled from the variables of the matched path.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "api-types/records.hpp"
#include "platform/http/message.hpp"

namespace trov_sync_api {

/// Which environment a request is for: the path parameters of every endpoint but sync_blob.
struct EnvironmentPathParam {
  std::string environment;

  /// Fills the record from the path's variables by name, each taken as plain text; a variable
  /// that is not a field is ignored, a field no variable fills is refused.
  static std::expected<EnvironmentPathParam, std::string> from_path(
      const platform::http::PathVars& vars);
  /// The named JSON Schema "EnvironmentPathParam".
  static nlohmann::ordered_json schema();

  friend bool operator==(const EnvironmentPathParam&, const EnvironmentPathParam&) = default;
};

/// Which piece of content is being delivered: the path parameters of sync_blob. The digest is
/// taken as text without checking its form; the content store refuses a malformed one.
struct BlobPathParam {
  std::string environment;
  trov_api_types_versions::v1::Digest digest;

  static std::expected<BlobPathParam, std::string> from_path(const platform::http::PathVars& vars);
  /// The named JSON Schema "BlobPathParam".
  static nlohmann::ordered_json schema();

  friend bool operator==(const BlobPathParam&, const BlobPathParam&) = default;
};

}  // namespace trov_sync_api
