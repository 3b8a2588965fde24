// File: trov-corla/line_index.hpp
// Maps byte offsets of a text to line and column, columns counted in UTF-16 code units (what
// editors and language clients expect).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trov_corla::line_index {

/// Line and column of an offset, both counted from 0.
struct Position {
  std::size_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

/// The line starts of one text. The index refers to the text (for columns) without copying it: the
/// text must outlive the index, as it outlives the syntax tree parsed from it.
class LineIndex {
 public:
  /// Records offset 0 and one past every line feed.
  explicit LineIndex(std::string_view text);

  /// Line and UTF-16 column of `offset`; offsets past the end are clamped to the end.
  Position position(std::uint32_t offset) const;

  const std::vector<std::uint32_t>& line_starts() const { return line_starts_; }
  std::string_view text() const { return text_; }

 private:
  std::vector<std::uint32_t> line_starts_;
  std::string_view text_;
};

}  // namespace trov_corla::line_index
