// File: api-types/internal/descriptors.hpp
// The field tables that the strict JSON reader and writer use for the API records.
#pragma once

#include <string>
#include <tuple>

#include "api-types/records.hpp"
#include "platform/json/strict_reader.hpp"

namespace platform::json {

namespace v1 = trov_api_types_versions::v1;

// Describes the API records to the strict JSON layer at compile time, as specializations of its
// Text and Record templates. Text presents a Digest as a string, while a Record pairs JSON keys
// with member pointers. The tables are constants and hold no state: a value's type comes from its
// member pointer. json_mapping.hpp specializes the same templates, and C++ allows one definition
// of each per translation unit, so a source file can include only one of the two headers.
template <>
struct Text<v1::Digest> {
  static std::string& text(v1::Digest& d);
  static const std::string& text(const v1::Digest& d) { return d.text(); }
};

// The secret key is listed like the other fields, without any masking in this table.
template <>
struct Record<v1::S3Credentials> {
  static constexpr std::string_view name = "S3Credentials";
  // The key string is separate from the member name, so renaming a member leaves the JSON key as
  // it was, while changing the string changes the wire format.
  static constexpr auto fields = std::make_tuple(
      field("endpoint", &v1::S3Credentials::endpoint), field("port", &v1::S3Credentials::port),
      field("region", &v1::S3Credentials::region), field("bucket", &v1::S3Credentials::bucket),
      field("access_key_id", &v1::S3Credentials::access_key_id),
      field("secret_access_key", &v1::S3Credentials::secret_access_key));
};

template <>
struct Record<v1::Credentials> {
  static constexpr std::string_view name = "Credentials";
  static constexpr auto fields = std::make_tuple(field("user", &v1::Credentials::user),
                                                 field("token", &v1::Credentials::token));
};

template <>
struct Record<v1::FileEntry> {
  static constexpr std::string_view name = "FileEntry";
  static constexpr auto fields =
      std::make_tuple(field("path", &v1::FileEntry::path), field("digest", &v1::FileEntry::digest),
                      field("executable", &v1::FileEntry::executable));
};

template <>
struct Record<v1::TreeManifest> {
  static constexpr std::string_view name = "TreeManifest";
  static constexpr auto fields = std::make_tuple(field("entries", &v1::TreeManifest::entries));
};

template <>
struct Record<v1::SyncPlan> {
  static constexpr std::string_view name = "SyncPlan";
  static constexpr auto fields = std::make_tuple(field("missing", &v1::SyncPlan::missing));
};

// The four members are listed one by one; a member added to the struct stays unknown to this table
// until it gets its own field entry.
template <>
struct Record<v1::CommitResult> {
  static constexpr std::string_view name = "CommitResult";
  static constexpr auto fields = std::make_tuple(field("created", &v1::CommitResult::created),
                                                 field("updated", &v1::CommitResult::updated),
                                                 field("deleted", &v1::CommitResult::deleted),
                                                 field("unchanged", &v1::CommitResult::unchanged));
};

template <>
struct Record<v1::CleanResult> {
  static constexpr std::string_view name = "CleanResult";
  static constexpr auto fields = std::make_tuple(field("existed", &v1::CleanResult::existed),
                                                 field("bytes", &v1::CleanResult::bytes));
};

}  // namespace platform::json
