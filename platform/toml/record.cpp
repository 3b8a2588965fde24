// File: platform/toml/record.cpp
#include "platform/toml/record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/text/rust_debug.hpp"

namespace platform::toml {

namespace {

bool has_position(const ::toml::source_region& where) { return where.begin.line > 0; }

// Returns a view into `text`, without the line break. Skips `line_number - 1` newlines; a number
// past the last line gives an empty view, so an excerpt can still be built.
std::string_view line_of(std::string_view text, std::size_t line_number) {
  std::size_t start = 0;
  for (std::size_t line = 1; line < line_number; ++line) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  std::string_view line =
      text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
  // With CRLF line ends the search for '\n' leaves the '\r' behind, which would otherwise be
  // printed inside the excerpt.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Keeps a float recognisable as one: 8.0 may format as "8" and becomes "8.0", while 1e+20 already
// has its exponent and stays. NaN and infinity are handled first, since they would otherwise also
// get ".0" appended.
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// The table lives on the heap, so moving a Document keeps the address of `root()`. Node references
// stay valid, and RecordReader::read() can recognise the root by address.
Document::Document(std::string text, ::toml::table root)
    : text_(std::move(text)), root_(std::make_unique<::toml::table>(std::move(root))) {}

std::expected<Document, ReadError> Document::parse(std::string text) {
  try {
    ::toml::table root = ::toml::parse(std::string_view(text));
    // The text is moved only after parsing, because the parser reads it through a view. If parsing
    // throws, `text` is therefore still whole for the handler.
    return Document(std::move(text), std::move(root));
  } catch (const ::toml::parse_error& e) {
    // error_at() quotes from the document's text, so a Document with an empty table is built just
    // to format the syntax error.
    Document failed(std::move(text), ::toml::table{});
    return std::unexpected(failed.error_at(e.source(), e.description()));
  }
}

ReadError Document::error_at(const ::toml::source_region& where, std::string_view message) const {
  if (!has_position(where)) return ReadError{fmt::format("{}\n", message)};
  const std::size_t line = where.begin.line;
  // At least 1, so that the unsigned `column - 1` below cannot wrap around.
  const std::size_t column = std::max<std::size_t>(where.begin.column, 1);
  std::string_view content = line_of(text_, line);
  // One caret is the minimum, and also what a value spanning several lines gets. On a single line
  // the end column is exclusive: "fast" with its quotes from column 9 to 15 gives 6.
  std::size_t width = 1;
  if (where.end.line == where.begin.line && where.end.column > where.begin.column)
    width = where.end.column - where.begin.column;
  // Carets stop at the end of the quoted line. The condition also keeps the subtraction from
  // wrapping when the column lies beyond that line.
  if (column - 1 < content.size()) width = std::min(width, content.size() - (column - 1));
  const std::string number = std::to_string(line);
  const std::string gutter(number.size(), ' ');
  return ReadError{
      fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}\n", line,
                  column, gutter, number, content, gutter, std::string(column - 1, ' '),
                  std::string(width, '^'), message)};
}

std::string describe_value(const ::toml::node& node) {
  switch (node.type()) {
    case ::toml::node_type::string:
      return "string " + platform::text::debug_quote(node.as_string()->get());
    case ::toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case ::toml::node_type::floating_point:
      return fmt::format("floating point `{}`", format_float(node.as_floating_point()->get()));
    case ::toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case ::toml::node_type::array:
      return "sequence";
    case ::toml::node_type::table:
      return "map";
    default:
      // Dates, times and date-times share this one word.
      return "datetime";
  }
}

// Uses the position of the value, not of its key, so the carets underline what has the wrong type.
ReadError invalid_type(const Document& doc, const ::toml::node& node, std::string_view expected) {
  return doc.error_at(node.source(),
                      fmt::format("invalid type: {}, expected {}", describe_value(node), expected));
}

std::expected<std::string, ReadError> read_string(const Document& doc, const ::toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return std::unexpected(invalid_type(doc, node, "a string"));
}

std::expected<bool, ReadError> read_bool(const Document& doc, const ::toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return std::unexpected(invalid_type(doc, node, "a boolean"));
}

std::expected<double, ReadError> read_f64(const Document& doc, const ::toml::node& node) {
  if (const auto* f = node.as_floating_point()) return f->get();
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
  return std::unexpected(invalid_type(doc, node, "f64"));
}

std::expected<std::uint32_t, ReadError> read_u32(const Document& doc, const ::toml::node& node) {
  const auto* i = node.as_integer();
  // A float is a type error here even when it is whole, such as 8.0.
  if (i == nullptr) return std::unexpected(invalid_type(doc, node, "u32"));
  const std::int64_t value = i->get();
  // Checked in 64 bits before narrowing; the cast alone would turn 4294967296 into 0 and -1 into
  // 4294967295.
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(doc.error_at(
        node.source(), fmt::format("invalid value: integer `{}`, expected u32", value)));
  return static_cast<std::uint32_t>(value);
}

std::expected<std::vector<std::string>, ReadError> read_string_list(const Document& doc,
                                                                    const ::toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) return std::unexpected(invalid_type(doc, node, "a sequence"));
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    // The first element that is not a string ends the reading, and the error points at that
    // element rather than at the array. An empty array gives an empty list.
    auto text = read_string(doc, element);
    if (!text) return std::unexpected(std::move(text).error());
    out.push_back(std::move(*text));
  }
  return out;
}

// A toml++ table iterates sorted by key, so file order has to be recovered from the key positions.
// The pointers refer into `table` and hold only while it lives unchanged.
std::vector<std::pair<const ::toml::key*, const ::toml::node*>> entries_in_file_order(
    const ::toml::table& table) {
  std::vector<std::pair<const ::toml::key*, const ::toml::node*>> entries;
  entries.reserve(table.size());
  for (const auto& [key, value] : table) entries.emplace_back(&key, &value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    // Line first, then column, so keys of an inline table on one line are ordered too.
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  return entries;
}

// `doc` and `node` are kept by reference and must outlive the reader.
RecordReader::RecordReader(const Document& doc, const ::toml::node& node, std::string expected)
    : doc_(doc), node_(node), expected_(std::move(expected)) {}

// Declare each key once: read() takes the first field with a matching key, so a second required
// one would count as missing.
RecordReader& RecordReader::required(std::string key, Convert convert) {
  fields_.push_back(Field{std::move(key), true, std::move(convert)});
  return *this;
}

// When the key is absent, `convert` is not called and the target keeps the value the caller gave
// it.
RecordReader& RecordReader::optional(std::string key, Convert convert) {
  fields_.push_back(Field{std::move(key), false, std::move(convert)});
  return *this;
}

RecordReader& RecordReader::rest(Rest rest) {
  rest_ = std::move(rest);
  return *this;
}

// Converters write straight into the caller's record, so after an error the fields converted
// before it are already set.
std::expected<void, ReadError> RecordReader::read() const {
  const ::toml::table* table = node_.as_table();
  if (table == nullptr) return std::unexpected(invalid_type(doc_, node_, expected_));
  std::vector<bool> seen(fields_.size(), false);
  for (const auto& [key, value] : entries_in_file_order(*table)) {
    auto field = std::find_if(fields_.begin(), fields_.end(),
                              [&](const Field& f) { return f.key == key->str(); });
    if (field == fields_.end()) {
      // Without a handler `rest_` is empty, and calling an empty std::function would throw.
      if (rest_) rest_(*key, *value);
      continue;
    }
    seen[static_cast<std::size_t>(field - fields_.begin())] = true;
    auto converted = field->convert(*value);
    if (!converted) return converted;
  }
  // A second pass, so that a bad value anywhere in the table is reported before a missing key.
  // Walking `fields_` rather than the table gives declared order.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].required && !seen[i]) {
      // The document's own table has no place to point at; a nested one points at its header.
      const auto message = fmt::format("missing field `{}`", fields_[i].key);
      if (&node_ == &doc_.root()) return std::unexpected(ReadError{message + "\n"});
      return std::unexpected(doc_.error_at(node_.source(), message));
    }
  }
  return {};
}

std::string quote_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, the bytes of a UTF-8 sequence are negative and would pass for control
    // characters below; as unsigned they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04X}", c);
        else
          out.push_back(ch);
    }
  }
  out += '"';
  return out;
}

std::string key_text(std::string_view key) {
  // all_of is true for an empty range, hence the separate check for the empty key. A key such as
  // a.b must be quoted, or TOML would read it as b inside a table a.
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
  return bare ? std::string(key) : quote_string(key);
}

}  // namespace platform::toml
