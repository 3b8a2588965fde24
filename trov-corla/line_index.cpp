// File: trov-corla/line_index.cpp
#include "trov-corla/line_index.hpp"

#include <algorithm>

namespace trov_corla::line_index {

LineIndex::LineIndex(std::string_view text) : text_(text) {
  // Counted first so that the list is allocated once, at its size.
  line_starts_.reserve(static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n')) + 1);
  line_starts_.push_back(0);
  for (std::size_t i = 0; i < text_.size(); ++i) {
    if (text_[i] == '\n') line_starts_.push_back(static_cast<std::uint32_t>(i + 1));
  }
}

Position LineIndex::position(std::uint32_t offset) const {
  const std::size_t clamped = std::min<std::size_t>(offset, text_.size());
  // The last line start not greater than the offset.
  auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), clamped);
  const std::size_t line = static_cast<std::size_t>(it - line_starts_.begin()) - 1;
  // UTF-16 units: each UTF-8 lead byte starts one character; a four-byte sequence (U+10000 and
  // up) needs a surrogate pair. Continuation bytes add nothing.
  std::uint32_t column = 0;
  for (std::size_t i = line_starts_[line]; i < clamped; ++i) {
    const auto byte = static_cast<unsigned char>(text_[i]);
    if ((byte & 0xC0) == 0x80) continue;
    column += byte >= 0xF0 ? 2 : 1;
  }
  return {line, column};
}

}  // namespace trov_corla::line_index
