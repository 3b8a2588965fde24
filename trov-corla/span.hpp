// File: trov-corla/span.hpp
// Byte ranges into a corla source text. Every position the compiler reports is one of these.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace trov_corla::span {

/// A half-open byte range [start, end) into the text handed to the parser.
struct Span {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend constexpr bool operator==(const Span&, const Span&) = default;
  friend constexpr auto operator<=>(const Span&, const Span&) = default;

  constexpr std::uint32_t size() const { return end - start; }
  constexpr bool empty() const { return start == end; }
  /// This span moved `delta` bytes to the right.
  constexpr Span shifted(std::uint32_t delta) const { return {start + delta, end + delta}; }
};

}  // namespace trov_corla::span

template <>
struct std::hash<trov_corla::span::Span> {
  std::size_t operator()(const trov_corla::span::Span& s) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{s.start} << 32) | s.end);
  }
};
