// File: trov-corla/parse_error.hpp
// The error record shared by the statement parser and the argument, type and enum parsers.
#pragma once

#include <string>
#include <utility>

#include "platform/base/error.hpp"
#include "trov-corla/span.hpp"

namespace trov_corla::parser {

/// One problem found while parsing. `span` is absolute in the parsed text.
struct ParseError {
  ParseError(std::string message, span::Span at) : span(at), message_(std::move(message)) {}

  /// What is wrong, "unterminated brace group".
  const std::string& message() const { return message_; }
  /// None: the text says everything.
  const platform::Cause* cause() const { return nullptr; }

  span::Span span;
  friend bool operator==(const ParseError&, const ParseError&) = default;

 private:
  std::string message_;
};

}  // namespace trov_corla::parser
