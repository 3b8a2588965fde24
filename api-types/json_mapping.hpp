// File: api-types/json_mapping.hpp
// The field tables that the strict JSON reader and writer (platform/json) use for the API records.
// Include this to read or write a record of your own that holds one of these, e.g. a file whose
// `credentials` member is an S3Credentials:
//   template <> struct platform::json::Record<Minted> {
//     static constexpr std::string_view name = "Minted";
//     static constexpr auto fields = std::make_tuple(field("credentials", &Minted::credentials),
//                                                    field("buckets", &Minted::buckets));
//   };
//   platform::json::read<Minted>(text, platform::json::Trailing::WhiteSpaceOnly);
#pragma once

#include <string>
#include <tuple>

#include "api-types/records.hpp"
#include "platform/json/strict_reader.hpp"

namespace platform::json {

// Connects the API records to the strict JSON reader and writer, which find these specializations
// by type. A Digest travels as a JSON string through Text; the other records are described by a
// name and a tuple of key and member pointer pairs. records.cpp includes this header and
// instantiates its read and write templates for these types through TROV_RECORD. A new record
// therefore needs a table here and a TROV_RECORD line there. A specialization must be visible
// before the first use that would instantiate it.
template <>
struct Text<trov_api_types_versions::v1::Digest> {
  // Returns by value because a well-formed digest is stored as bytes, so its hexadecimal text is
  // built anew on every call.
  static std::string text(const trov_api_types_versions::v1::Digest& d) { return d.text(); }
  // Does not refuse malformed text: the Digest constructor keeps such text as it came, so a caller
  // that needs 64 lower-case hexadecimal digits must check for them after reading.
  static trov_api_types_versions::v1::Digest from(std::string&& text) {
    return trov_api_types_versions::v1::Digest(text);
  }
};

// S3Credentials::deserialize and serialize_pretty in records.cpp both rest on this table, so a key
// changed here changes what they read and write together.
template <>
struct Record<trov_api_types_versions::v1::S3Credentials> {
  static constexpr std::string_view name = "S3Credentials";
  // The tuple's type depends on the type of every listed member, hence auto; the member pointers
  // are constants, which lets the whole table be constexpr.
  static constexpr auto fields = std::make_tuple(
      field("endpoint", &trov_api_types_versions::v1::S3Credentials::endpoint),
      field("port", &trov_api_types_versions::v1::S3Credentials::port),
      field("region", &trov_api_types_versions::v1::S3Credentials::region),
      field("bucket", &trov_api_types_versions::v1::S3Credentials::bucket),
      field("access_key_id", &trov_api_types_versions::v1::S3Credentials::access_key_id),
      field("secret_access_key", &trov_api_types_versions::v1::S3Credentials::secret_access_key));
};

template <>
struct Record<trov_api_types_versions::v1::Credentials> {
  static constexpr std::string_view name = "Credentials";
  static constexpr auto fields =
      std::make_tuple(field("user", &trov_api_types_versions::v1::Credentials::user),
                      field("token", &trov_api_types_versions::v1::Credentials::token));
};

template <>
struct Record<trov_api_types_versions::v1::FileEntry> {
  static constexpr std::string_view name = "FileEntry";
  static constexpr auto fields =
      std::make_tuple(field("path", &trov_api_types_versions::v1::FileEntry::path),
                      field("digest", &trov_api_types_versions::v1::FileEntry::digest),
                      field("executable", &trov_api_types_versions::v1::FileEntry::executable));
};

template <>
struct Record<trov_api_types_versions::v1::TreeManifest> {
  static constexpr std::string_view name = "TreeManifest";
  static constexpr auto fields =
      std::make_tuple(field("entries", &trov_api_types_versions::v1::TreeManifest::entries));
};

template <>
struct Record<trov_api_types_versions::v1::SyncPlan> {
  static constexpr std::string_view name = "SyncPlan";
  static constexpr auto fields =
      std::make_tuple(field("missing", &trov_api_types_versions::v1::SyncPlan::missing));
};

// Keys and members are matched only by the pairs written here. Swapping two pointers of the same
// type would still compile and would exchange their values in the JSON.
template <>
struct Record<trov_api_types_versions::v1::CommitResult> {
  static constexpr std::string_view name = "CommitResult";
  static constexpr auto fields =
      std::make_tuple(field("created", &trov_api_types_versions::v1::CommitResult::created),
                      field("updated", &trov_api_types_versions::v1::CommitResult::updated),
                      field("deleted", &trov_api_types_versions::v1::CommitResult::deleted),
                      field("unchanged", &trov_api_types_versions::v1::CommitResult::unchanged));
};

template <>
struct Record<trov_api_types_versions::v1::CleanResult> {
  static constexpr std::string_view name = "CleanResult";
  static constexpr auto fields =
      std::make_tuple(field("existed", &trov_api_types_versions::v1::CleanResult::existed),
                      field("bytes", &trov_api_types_versions::v1::CleanResult::bytes));
};

}  // namespace platform::json
