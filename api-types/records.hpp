// File: api-types/records.hpp
// The records that the agent's HTTP API carries as JSON bodies (version 1): how they are read from
// a request body under the strict rules, written as compact JSON in declared order, and described
// by their JSON Schemas in the OpenAPI document.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace trov_api_types_versions::v1 {

/// A fault met while reading a JSON text into a record: where it lies and what it is.
struct JsonError {
  /// Path of the member or element that holds the fault ("entries[2]", "user"); empty at the top.
  std::string path;
  /// The fault itself, e.g. "missing field `token`".
  std::string description;
  std::size_t line = 0;
  std::size_t column = 0;

  /// "<path>: <description> at line L column C", without "<path>: " when the path is empty.
  std::string message() const;
  /// None: the description is the whole of the fault.
  const platform::Cause* cause() const { return nullptr; }
};

/// A content digest: the BLAKE3 hash of some content in lower-case hexadecimal. Read and written as
/// a bare JSON string. Reading accepts any string; `is_well_formed` tells whether it can name
/// content. A well-formed digest is held as its 32 bytes (a manifest holds one per file); any other
/// text is kept as it came, so that it is answered back unchanged.
class Digest {
 public:
  /// The 32 bytes that a well-formed digest's text spells.
  using Bytes = std::array<std::uint8_t, 32>;

  /// The empty text (not well formed).
  Digest() = default;
  explicit Digest(std::string_view text);
  /// The well-formed digest of these bytes.
  explicit Digest(const Bytes& bytes) : bytes_(bytes), well_formed_(true) {}
  Digest(const Digest& other);
  Digest& operator=(const Digest& other);
  Digest(Digest&&) noexcept = default;
  Digest& operator=(Digest&&) noexcept = default;
  ~Digest() = default;

  /// The text, made anew on each call (keep the string it answers, not a view of it).
  [[nodiscard]] std::string text() const;

  /// True exactly when the text is 64 characters, each 0-9 or a-f. Allocates nothing.
  bool is_well_formed() const { return well_formed_; }
  static bool is_well_formed(std::string_view text);

  /// The bytes of a well-formed digest (all zero for any other text).
  const Bytes& bytes() const { return bytes_; }

  /// The debugging form: `Digest("<text>")` with the text quoted and escaped.
  std::string debug_string() const;

  /// Equal when the texts are equal; ordered by the texts compared byte by byte. Two well-formed
  /// digests compare by their bytes, without making their texts.
  friend bool operator==(const Digest& a, const Digest& b);
  friend std::strong_ordering operator<=>(const Digest& a, const Digest& b);

  /// The display form: the text alone.
  friend std::ostream& operator<<(std::ostream& out, const Digest& d) { return out << d.text(); }

  /// A hash of the text, consistent with ==.
  std::size_t hash() const;

 private:
  Bytes bytes_{};
  // The text when it is not well formed; null for a well-formed digest and for the empty text.
  std::unique_ptr<std::string> other_;
  bool well_formed_ = false;
};

/// How to reach an environment's object store, and the key that opens it.
struct S3Credentials {
  std::string endpoint;
  std::uint16_t port = 0;
  std::string region;
  std::string bucket;
  std::string access_key_id;
  std::string secret_access_key;

  /// An independent copy with the same six members.
  S3Credentials clone() const { return *this; }

  /// Reads a whole JSON text under the request-body rules; only white space may follow the record.
  /// The error is the reader's message with its position (see JsonError::message).
  static std::expected<S3Credentials, JsonError> deserialize(std::string_view text);

  /// The pretty form: one member per line, two spaces of indentation, no final line break.
  std::string serialize_pretty() const;

  friend bool operator==(const S3Credentials&, const S3Credentials&) = default;
};

/// What a build needs to fetch its dependencies from the git hosting service.
struct Credentials {
  std::string user;
  std::string token;

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

/// One file of a synchronized tree.
struct FileEntry {
  std::string path;
  Digest digest;
  bool executable = false;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

/// The complete desired state of a tree; a path absent from it must not exist.
struct TreeManifest {
  std::vector<FileEntry> entries;

  friend bool operator==(const TreeManifest&, const TreeManifest&) = default;
};

/// The answer of a plan: the digests the receiver holds nowhere.
struct SyncPlan {
  std::vector<Digest> missing;

  friend bool operator==(const SyncPlan&, const SyncPlan&) = default;
};

/// What applying a manifest did (counts of files).
struct CommitResult {
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  std::uint64_t deleted = 0;
  std::uint64_t unchanged = 0;

  friend bool operator==(const CommitResult&, const CommitResult&) = default;
};

/// What removing an instance's build output came to.
struct CleanResult {
  bool existed = false;
  std::uint64_t bytes = 0;

  friend bool operator==(const CleanResult&, const CleanResult&) = default;
};

/// Why a request body was refused; its message is the whole text of the 400 answer.
struct BodyError : platform::SimpleError {
  using SimpleError::SimpleError;
};

/// Reads a request body into a record (TreeManifest, Credentials, S3Credentials): checks the
/// Content-Type (absent means JSON), then reads the JSON strictly; only white space may follow the
/// record.
template <class T>
std::expected<T, BodyError> read_body(std::optional<std::string_view> content_type,
                                      std::string_view body);

/// Reads a request body into a record as the body arrives, piece by piece, under the rules of
/// `read_body`, so that what is held is the record being filled, never the whole body.
template <class T>
class BodyReader {
 public:
  /// Checks the Content-Type (absent means JSON); the refusal when the body is not JSON.
  static std::expected<BodyReader, BodyError> start(std::optional<std::string_view> content_type);
  BodyReader(BodyReader&&) noexcept;
  BodyReader& operator=(BodyReader&&) noexcept;
  ~BodyReader();

  /// Reads the next piece, which need only stay valid during the call. False once the body is known
  /// to be refused: the rest need not be read, and `finish` answers the refusal.
  bool feed(std::string_view piece);
  /// The end of the body: the record, or the refusal. Called once.
  std::expected<T, BodyError> finish();

 private:
  struct Impl;
  explicit BodyReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Reads a JSON text into a record under the same rules as a body, without the content-type step.
/// With `whole_text` only white space may follow the record.
template <class T>
std::expected<T, JsonError> read_json(std::string_view text, bool whole_text);

/// The record as JSON, members in declared order. Defined for every record of this header.
template <class T>
nlohmann::ordered_json to_json(const T& record);

/// The record as compact JSON text (no white space, no final line break).
template <class T>
std::string to_json_text(const T& record);

/// The record's named JSON Schema and its name. Defined for every record of this header but Digest,
/// and for the query records and TargetKind of queries.hpp.
template <class T>
nlohmann::ordered_json schema();
template <class T>
std::string_view schema_name();

/// The named schemas that the OpenAPI document refers to (the body records and TargetKind) as
/// (name, schema) pairs ordered by name: what it lists under components/schemas. The query records
/// are not among them: their properties become query parameters (see query_parameters).
std::vector<std::pair<std::string, nlohmann::ordered_json>> component_schemas();

/// Where a named schema is found in the OpenAPI document: "#/components/schemas/<name>".
std::string schema_ref(std::string_view name);

}  // namespace trov_api_types_versions::v1

template <>
struct std::hash<trov_api_types_versions::v1::Digest> {
  std::size_t operator()(const trov_api_types_versions::v1::Digest& d) const noexcept {
    return d.hash();
  }
};
