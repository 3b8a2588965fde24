// File: api-types/queries.hpp
// The query-string records of the endpoints that take options from the URL, read as
// application/x-www-form-urlencoded, with their schemas for the OpenAPI document.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/records.hpp"

namespace trov_api_types_versions::v1 {

/// Which source-taking half of an environment a request is about ("vivado" or "talvex").
enum class TargetKind { Vivado, Talvex };

/// The text form: "vivado" or "talvex".
std::string_view to_string(TargetKind kind);
/// Exactly "vivado" or "talvex", case-sensitive; anything else gives nothing.
std::optional<TargetKind> target_kind_from_string(std::string_view text);

/// The query of get_object_store: which bucket is wanted (absent means vivado, decided by the
/// handler).
struct ObjectStoreQuery {
  std::optional<TargetKind> kind;

  friend bool operator==(const ObjectStoreQuery&, const ObjectStoreQuery&) = default;
};

/// The query of generated_file: the file's path relative to the workspace.
struct GeneratedFileQuery {
  std::string path;

  friend bool operator==(const GeneratedFileQuery&, const GeneratedFileQuery&) = default;
};

/// The query of driver_build.
struct DriverBuildQuery {
  bool release = false;
  std::optional<std::string> args;

  /// The extra cargo arguments: `args` split at runs of Unicode white space; no empty argument.
  std::vector<std::string> arguments() const;

  friend bool operator==(const DriverBuildQuery&, const DriverBuildQuery&) = default;
};

/// The query of vivado_session.
struct VivadoSessionQuery {
  std::optional<std::string> part;
  std::optional<std::string> variant;
  bool info_with_stack = false;
  bool verbose = false;

  friend bool operator==(const VivadoSessionQuery&, const VivadoSessionQuery&) = default;
};

/// The query of bench_session.
struct BenchQuery {
  std::optional<std::string> filter;
  std::optional<std::string> standard;
  std::optional<std::uint32_t> concurrency;
  std::optional<std::string> ignore;

  /// The directory names to skip: `ignore` split at commas, each piece trimmed of Unicode white
  /// space, empty pieces dropped, order and repeats kept.
  std::vector<std::string> ignored() const;

  friend bool operator==(const BenchQuery&, const BenchQuery&) = default;
};

/// Why a query string was refused. Its message is the whole text of the 400 answer; it has no
/// cause of its own.
struct QueryError {
  /// The fault alone, e.g. "duplicate field `filter`".
  std::string detail;
  /// The whole text of the 400 answer: "unable to parse query string: " followed by the detail.
  std::string message() const;
  const platform::Cause* cause() const { return nullptr; }
};

/// Reads a raw query string (without the "?"; empty when the URL has none) into one of the five
/// query records. Unknown parameters are ignored; a repeated field is refused.
template <class Q>
std::expected<Q, QueryError> parse_query(std::string_view raw_query);

/// One query parameter of an endpoint as the OpenAPI document lists it.
struct QueryParameter {
  std::string name;
  bool required = false;
  std::optional<std::string> description;
  /// The parameter's schema (type, format, default, nullability, or a reference to TargetKind).
  nlohmann::ordered_json schema;
};

/// The query parameters of a query record, in the order of its schema's properties (sorted by
/// name).
template <class Q>
std::vector<QueryParameter> query_parameters();

}  // namespace trov_api_types_versions::v1
