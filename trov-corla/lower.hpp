// File: trov-corla/lower.hpp
// Lowering of corla statements to plain Tcl. The program's Tcl is kept as written; what corla adds
// changes: procedures take keyword arguments through `::trov::kwargs` (keeping each body statement
// on its source line), type and enum declarations vanish (the preludes give their runtime), a
// `src` left in a nested body becomes a comment, and `extern::name` becomes the global `::name`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "trov-corla/ast.hpp"
#include "trov-corla/line_index.hpp"
#include "trov-corla/span.hpp"

namespace trov_corla::lower {

/// Statements whose lowering is given: statement span to its text.
using ReplacementMap = std::unordered_map<span::Span, std::string>;

/// The Tcl of one command statement (no final line feed); comment and error statements must not be
/// passed. `source` is the text the statement was parsed from, `index` its line index.
std::string lower_command_with_putr_and_index(const ast::Stmt& stmt, std::string_view source,
                                              const ReplacementMap& replacements,
                                              const line_index::LineIndex& index);

/// The Tcl of one procedure declaration; `name`, when given, replaces the declared name (the arms
/// of an overload set are declared under their arm names).
std::string lower_proc_decl_with_name_and_index(const ast::Proc& proc, std::string_view source,
                                                std::optional<std::string_view> name,
                                                const ReplacementMap& replacements,
                                                const line_index::LineIndex& index);

/// The text of a bare word's parts, or the inside of a quoted word.
std::string lower_word_parts(const std::vector<ast::WordPart>& parts, std::string_view source,
                             const ReplacementMap& replacements,
                             const line_index::LineIndex& index);

/// A lowered text with `extern::name` references made global.
struct ExternRewrite {
  std::string text;
  std::vector<std::string> names;  // the distinct names, sorted
};

/// Replaces every `extern::name` (not preceded by an identifier character) by `::name`, anywhere
/// in the text, braced bodies, strings and comments included.
ExternRewrite rewrite_externs(std::string_view text);

}  // namespace trov_corla::lower
