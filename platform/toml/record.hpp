// File: platform/toml/record.hpp
// Reading TOML documents into plain records with the rules every configuration file of the system
// follows: the keys of a table are converted in the order they stand in the file and the first
// value that fails ends the reading; only then is the first missing required key (in declared
// order) reported; keys a record does not know are ignored; a float field also takes an integer,
// an integer field takes integers only. Errors read like
//
//   TOML parse error at line 3, column 9
//     |
//   3 | clock = "fast"
//     |         ^^^^^^
//   invalid type: string "fast", expected f64
//
// and a record that was expected is named as "struct Name".
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/toml/error.hpp"

namespace platform::toml {

/// A parsed TOML document together with its text, so that errors can quote the line they
/// point at.
class Document {
 public:
  /// Parses `text`. A syntax error (a key written twice included) is the error.
  static std::expected<Document, ReadError> parse(std::string text);

  const ::toml::table& root() const { return *root_; }

  /// An error pointing at `where` (when it has a position) with `message` below the excerpt.
  ReadError error_at(const ::toml::source_region& where, std::string_view message) const;

 private:
  Document(std::string text, ::toml::table root);
  std::string text_;
  std::unique_ptr<::toml::table> root_;
};

/// "invalid type: <what the node is>, expected <expected>", at the node.
ReadError invalid_type(const Document& doc, const ::toml::node& node, std::string_view expected);

/// How a value shows in type errors: `string "x"`, "integer `5`", "floating point `8.0`",
/// "boolean `true`", "sequence", "map", ...
std::string describe_value(const ::toml::node& node);

// Scalar and list conversions. The expected-type wording matches the record mapping's
// ("a string", "a boolean", "f64", "u32", "a sequence").
std::expected<std::string, ReadError> read_string(const Document& doc, const ::toml::node& node);
std::expected<bool, ReadError> read_bool(const Document& doc, const ::toml::node& node);
/// A float, or an integer converted to the nearest float.
std::expected<double, ReadError> read_f64(const Document& doc, const ::toml::node& node);
/// An integer from 0 to 4294967295; other integers are out of range, other types wrong.
std::expected<std::uint32_t, ReadError> read_u32(const Document& doc, const ::toml::node& node);
/// An array of strings, in the file's order.
std::expected<std::vector<std::string>, ReadError> read_string_list(const Document& doc,
                                                                    const ::toml::node& node);

/// The entries of a table in the order they stand in the file.
std::vector<std::pair<const ::toml::key*, const ::toml::node*>> entries_in_file_order(
    const ::toml::table& table);

/// Reads one record from a table node. Declare the fields in the record's order, then call
/// `read()`:
///
///   RecordReader r(doc, node, "struct Variant");
///   r.required("name", [&](const toml::node& n) { return assign(out.name, read_string(doc, n));
///   }); r.optional("default", ...); TRY(r.read());
class RecordReader {
 public:
  using Convert = std::function<std::expected<void, ReadError>(const ::toml::node&)>;
  using Rest = std::function<void(const ::toml::key&, const ::toml::node&)>;

  /// `expected` names the record in type errors ("struct Variant").
  RecordReader(const Document& doc, const ::toml::node& node, std::string expected);

  RecordReader& required(std::string key, Convert convert);
  RecordReader& optional(std::string key, Convert convert);
  /// Receives, in file order, the entries whose keys are not declared (otherwise ignored).
  RecordReader& rest(Rest rest);

  /// A type error when the node is not a table, the first failing conversion in file order,
  /// then "missing field `key`" for the first absent required key.
  std::expected<void, ReadError> read() const;

 private:
  struct Field {
    std::string key;
    bool required;
    Convert convert;
  };
  const Document& doc_;
  const ::toml::node& node_;
  std::string expected_;
  std::vector<Field> fields_;
  Rest rest_;
};

/// Stores a converted value into `out`, passing an error on.
template <class T, class U>
std::expected<void, ReadError> assign(T& out, std::expected<U, ReadError> value) {
  if (!value) return std::unexpected(std::move(value).error());
  out = std::move(*value);
  return {};
}

/// Reads a table whose keys are names and whose values are all of one kind into `out` (a hash
/// map or sorted map from string), replacing its contents. Any other value than a table is
/// "expected a map".
template <class Map, class ReadValue>
std::expected<void, ReadError> read_map(const Document& doc, const ::toml::node& node, Map& out,
                                        ReadValue read_value) {
  const ::toml::table* table = node.as_table();
  if (table == nullptr) return std::unexpected(invalid_type(doc, node, "a map"));
  out.clear();
  for (const auto& [key, value] : entries_in_file_order(*table)) {
    auto converted = read_value(*value);
    if (!converted) return std::unexpected(std::move(converted).error());
    out.insert_or_assign(std::string(key->str()), std::move(*converted));
  }
  return {};
}

/// Quotes `text` as a TOML basic string ("...") with the escapes TOML requires.
std::string quote_string(std::string_view text);

/// `key` as written in a TOML key position: bare when it is non-empty and only ASCII letters,
/// digits, `-` and `_`, otherwise quoted.
std::string key_text(std::string_view key);

}  // namespace platform::toml
