// File: platform/vhdl/parser.hpp
// The VHDL parser: a recursive-descent parser for VHDL-2008 and VHDL-2019 that reads a design file
// into design units with their context clauses and declarative parts. Statement parts are skipped
// structurally: only instantiations, and the blocks and generate statements that hold them (with
// their declarations), are kept; a configuration declaration is read into its block and component
// configurations. Syntax errors become diagnostics and the parser goes on; nesting is bounded, so
// no input can exhaust the stack or make the parser loop: a part nested deeper is passed over to
// its end, without recursion, and noted (`DesignFile::unread`).
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/vhdl/ast.hpp"
#include "platform/vhdl/lexer.hpp"

namespace platform::vhdl {

/// Parses a whole design file. Never fails: what could not be parsed is reported in `diagnostics`
/// and left out of the result.
DesignFile parse_design_file(std::string_view source, Standard standard,
                             std::vector<Diagnostic>& diagnostics);

/// What a tree keeps of the values declarations give (an object's initial value, an attribute
/// specification's value): all of them (`Whole`), or their `Shape`, for callers that read of such
/// a value only what kind of expression it is and its literals: every aggregate in it is read for
/// its syntax and kept without its elements (`Expr::elements` empty, which no aggregate written in
/// VHDL is), each element dropped as soon as it is read. A constant table of a million elements
/// then costs its tokens, never a million nodes. Whatever else the tree holds is the same.
enum class DeclaredValues : bool { Whole, Shape };

/// Parses a whole design file from the tokens `tokenize` made of `source` with `standard` (and its
/// diagnostics already in `diagnostics`), for callers that read the tokens themselves too. The
/// tokens are read where they are, not copied; the tree holds no reference to them.
DesignFile parse_design_tokens(std::string_view source, const std::vector<Token>& tokens,
                               Standard standard, std::vector<Diagnostic>& diagnostics,
                               DeclaredValues values = DeclaredValues::Whole);

/// Lexes and parses a whole design file at once, for callers that walk its tokens after the tree:
/// `tokens` receives them as `tokenize` makes them (its diagnostics go to `diagnostics` as the
/// parse reaches them), except that with `DeclaredValues::Shape` the elements of an aggregate
/// that are one literal each, read for the value's shape and dropped, are kept as one
/// `TokenKind::SkippedElements` token for each run of them, followed by the comma after the last:
/// the literals of a table are never held, and the tokens left name and declare all the others
/// do, in the same order.
DesignFile parse_design_text(std::string_view source, Standard standard,
                             std::vector<Diagnostic>& diagnostics, DeclaredValues values,
                             std::vector<Token>& tokens);

/// Reads the file at `path` and parses it. Fails only when the file cannot be read.
std::expected<DesignFile, std::error_code> parse_file(const std::filesystem::path& path,
                                                      Standard standard,
                                                      std::vector<Diagnostic>& diagnostics);

/// Parses `source` as one expression (a conditional expression allowed); tokens after it are a
/// diagnostic.
Expr parse_expression_text(std::string_view source, Standard standard,
                           std::vector<Diagnostic>& diagnostics);

/// Parses `source` as one subtype indication.
SubtypeIndication parse_subtype_indication_text(std::string_view source, Standard standard,
                                                std::vector<Diagnostic>& diagnostics);

}  // namespace platform::vhdl
