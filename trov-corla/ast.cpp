// File: trov-corla/ast.cpp
// Small accessors of the syntax tree and the Tcl rendering of attribute values.
#include "trov-corla/ast.hpp"

#include <string>

namespace trov_corla::ast {

namespace {
// Merges the lambdas into one callable for std::visit; a Node alternative that no lambda accepts
// is a compile error.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
}  // namespace

Span AttributeValue::span() const {
  return std::visit([](const auto& v) { return v.span; }, node);
}

std::string AttributeValue::to_tcl_literal() const {
  return std::visit(Overloaded{
                        [](const Int& v) { return std::to_string(v.value); },
                        [](const Str& v) {
                          // Backslashes are doubled before quotes are escaped. In the reverse
                          // order the backslash put before a quote would itself be doubled,
                          // leaving the quote bare to end the string early. The value a\b"c comes
                          // out as "a\\b\"c".
                          std::string doubled;
                          for (char c : v.value) {
                            if (c == '\\') doubled += '\\';
                            doubled += c;
                          }
                          std::string out = "\"";
                          for (char c : doubled) {
                            if (c == '"') out += '\\';
                            out += c;
                          }
                          out += '"';
                          return out;
                        },
                        [](const Ident& v) { return v.value; },
                        [](const KeyValue& v) { return v.key + "=" + v.value->to_tcl_literal(); },
                    },
                    node);
}

Span TypeExpr::span() const {
  return std::visit([](const auto& v) { return v.span; }, node);
}

Span WordPart::span() const {
  return std::visit([](const auto& v) { return v.span; }, node);
}

// The explicit Span& return type is needed: plain deduction would drop the reference and yield a
// copy.
Span& WordPart::span_mut() {
  return std::visit([](auto& v) -> Span& { return v.span; }, node);
}

// The pointer refers into parts, so it lasts only until that vector changes; an empty word gives
// null.
const std::string_view* Word::literal() const {
  if (parts.size() != 1) return nullptr;
  const auto* lit = parts.front().get<WordPart::Literal>();
  return lit ? &lit->text : nullptr;
}

// For {ab} at offsets 4 to 8 this gives 5 to 7.
Span Word::content_span() const {
  if (kind == WordKind::Braced && parts.size() == 1) return parts.front().span();
  return span;
}

Span Stmt::span() const {
  return std::visit([](const auto& v) { return v.span; }, node);
}

}  // namespace trov_corla::ast
