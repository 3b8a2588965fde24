// File: trov-corla/parse_error.hpp
// The error record shared by the statement parser and the argument, type and enum parsers.
#pragma once

#include <string>

#include "trov-corla/span.hpp"

namespace trov_corla::parser {

/// One problem found while parsing. `span` is absolute in the parsed text.
struct ParseError {
  std::string message;
  span::Span span;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

}  // namespace trov_corla::parser
