// File: api-types/queries.cpp
// Reading the query records from form-urlencoded query strings, and the list-splitting operations.
#include "api-types/queries.hpp"

#include <array>
#include <span>

#include "api-types/internal/white_space.hpp"
#include "platform/json/form.hpp"

namespace trov_api_types_versions::v1 {

namespace {

using Fault = std::optional<std::string>;

// Turns a form-urlencoded query string into a typed record, and splits the list-valued options on
// request. Each record has a Fields table that maps a parameter name to a reader, and parse_query
// walks the decoded pairs, looks each name up and lets the reader store the value. A reader
// returns a Fault with the text of the refusal, or nothing on success, and the first fault ends
// the reading. List options are stored unsplit; arguments() and ignored() split them when called.
Fault read_text(std::string& out, std::string&& value) {
  out = std::move(value);
  return std::nullopt;
}

Fault read_optional_text(std::optional<std::string>& out, std::string&& value) {
  // A parameter given without a value becomes an empty string, which stays distinct from an absent
  // one.
  out = std::move(value);
  return std::nullopt;
}

Fault read_bool(bool& out, const std::string& value) {
  if (value == "true") {
    out = true;
    return std::nullopt;
  }
  if (value == "false") {
    out = false;
    return std::nullopt;
  }
  return "provided string was not `true` or `false`";
}

/// Unsigned decimal with an optional "+", checked digit by digit from the left, so that an
/// overflow met before a bad character is reported as the overflow.
Fault read_u32(std::optional<std::uint32_t>& out, const std::string& value) {
  if (value.empty()) return "cannot parse integer from empty string";
  std::string_view digits = value;
  // Drops a single sign only: "++1" leaves "+1", which the digit check refuses.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return "invalid digit found in string";
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after every digit keeps n at or below 4294967295 before the next multiplication, so
    // the 64-bit value cannot wrap however long the input is.
    if (n > 0xFFFFFFFFu) return "number too large to fit in target type";
  }
  out = static_cast<std::uint32_t>(n);
  return std::nullopt;
}

Fault read_kind(std::optional<TargetKind>& out, const std::string& value) {
  out = target_kind_from_string(value);
  if (out) return std::nullopt;
  return "unknown variant `" + value + "`, expected `vivado` or `talvex`";
}

// One row of a Fields table. The reader is a plain function pointer, to which a lambda without
// captures converts, so the tables can be constexpr.
template <class Q>
struct QueryField {
  std::string_view name;
  Fault (*read)(Q&, std::string&&);
  bool required = false;
};

// Declared without a body, so parse_query does not compile for a type that has no table.
template <class Q>
struct Fields;

template <>
struct Fields<ObjectStoreQuery> {
  // The array size must equal the number of rows: a larger size would compile and add a row with
  // an empty name and a null reader.
  static constexpr std::array<QueryField<ObjectStoreQuery>, 1> list{{
      {"kind", [](ObjectStoreQuery& q, std::string&& v) { return read_kind(q.kind, v); }},
  }};
};

template <>
struct Fields<GeneratedFileQuery> {
  // The trailing true makes path required; it asks for the parameter to be present, not for its
  // value to be non-empty.
  static constexpr std::array<QueryField<GeneratedFileQuery>, 1> list{{
      {"path",
       [](GeneratedFileQuery& q, std::string&& v) { return read_text(q.path, std::move(v)); },
       true},
  }};
};

template <>
struct Fields<DriverBuildQuery> {
  static constexpr std::array<QueryField<DriverBuildQuery>, 2> list{{
      {"release", [](DriverBuildQuery& q, std::string&& v) { return read_bool(q.release, v); }},
      {"args", [](DriverBuildQuery& q,
                  std::string&& v) { return read_optional_text(q.args, std::move(v)); }},
  }};
};

template <>
struct Fields<VivadoSessionQuery> {
  static constexpr std::array<QueryField<VivadoSessionQuery>, 4> list{{
      {"part", [](VivadoSessionQuery& q,
                  std::string&& v) { return read_optional_text(q.part, std::move(v)); }},
      {"variant", [](VivadoSessionQuery& q,
                     std::string&& v) { return read_optional_text(q.variant, std::move(v)); }},
      {"info_with_stack",
       [](VivadoSessionQuery& q, std::string&& v) { return read_bool(q.info_with_stack, v); }},
      {"verbose", [](VivadoSessionQuery& q, std::string&& v) { return read_bool(q.verbose, v); }},
  }};
};

template <>
struct Fields<BenchQuery> {
  static constexpr std::array<QueryField<BenchQuery>, 4> list{{
      {"filter",
       [](BenchQuery& q, std::string&& v) { return read_optional_text(q.filter, std::move(v)); }},
      {"standard",
       [](BenchQuery& q, std::string&& v) { return read_optional_text(q.standard, std::move(v)); }},
      {"concurrency", [](BenchQuery& q, std::string&& v) { return read_u32(q.concurrency, v); }},
      {"ignore",
       [](BenchQuery& q, std::string&& v) { return read_optional_text(q.ignore, std::move(v)); }},
  }};
};

}  // namespace

std::string_view to_string(TargetKind kind) {
  switch (kind) {
    case TargetKind::Vivado:
      return "vivado";
    case TargetKind::Talvex:
      return "talvex";
  }
  // Reached only if kind holds a value that is not one of the enumerators.
  return "vivado";
}

std::optional<TargetKind> target_kind_from_string(std::string_view text) {
  if (text == "vivado") return TargetKind::Vivado;
  if (text == "talvex") return TargetKind::Talvex;
  return std::nullopt;
}

std::string QueryError::message() const { return "unable to parse query string: " + detail; }

std::vector<std::string> DriverBuildQuery::arguments() const {
  std::vector<std::string> out;
  if (!args) return out;
  // Copies the pieces, so the result does not depend on args staying alive. Quotes have no meaning
  // here: 'a b' becomes two arguments.
  for (std::string_view piece : internal::split_white_space(*args)) out.emplace_back(piece);
  return out;
}

std::vector<std::string> BenchQuery::ignored() const {
  std::vector<std::string> out;
  if (!ignore) return out;
  std::string_view rest = *ignore;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view piece = internal::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // Must come before the prefix is removed: npos + 1 wraps to 0, so the last piece would be read
    // again without end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Names are compared after decoding, and a name without a row is skipped with its value unread.
// The flags in seen share their index with the table.
template <class Q>
std::expected<Q, QueryError> parse_query(std::string_view raw_query) {
  constexpr auto& fields = Fields<Q>::list;
  std::array<bool, fields.size()> seen{};
  Q query{};
  for (auto& [name, value] : platform::json::parse_form_urlencoded(raw_query)) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != name) continue;
      // Tested before the value is read, so a repeated field is reported as a duplicate even if
      // its second value is bad.
      if (seen[i]) return std::unexpected(QueryError{"duplicate field `" + name + "`"});
      seen[i] = true;
      if (Fault fault = fields[i].read(query, std::move(value)))
        return std::unexpected(QueryError{std::move(*fault)});
      break;
    }
  }
  // Waits until all pairs are read, since a required field may stand anywhere in the string.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(QueryError{"missing field `" + std::string(fields[i].name) + "`"});
    }
  }
  return query;
}

// The template's body is visible only in this source file, so other files link against these
// instantiations. A new query record needs a Fields table and a line here.
template std::expected<ObjectStoreQuery, QueryError> parse_query<ObjectStoreQuery>(
    std::string_view);
template std::expected<GeneratedFileQuery, QueryError> parse_query<GeneratedFileQuery>(
    std::string_view);
template std::expected<DriverBuildQuery, QueryError> parse_query<DriverBuildQuery>(
    std::string_view);
template std::expected<VivadoSessionQuery, QueryError> parse_query<VivadoSessionQuery>(
    std::string_view);
template std::expected<BenchQuery, QueryError> parse_query<BenchQuery>(std::string_view);

}  // namespace trov_api_types_versions::v1
