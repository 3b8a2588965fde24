// File: trov-corla/parser.hpp
// The corla parser: `parse` reads one text into a syntax tree and a list of errors. It never fails;
// a command that cannot be read becomes a `Stmt::Error` and parsing goes on with the next one.
// The tree refers to the parsed text (word texts are views of it): keep the text alive as long as
// the tree is used.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trov-corla/ast.hpp"
#include "trov-corla/parse_error.hpp"
#include "trov-corla/span.hpp"

namespace trov_corla::parser {

using span::Span;

/// The result of `parse`: the complete tree, and every error in the order found (all errors of the
/// statement pass first, then those of the nested scripts and declaration bodies).
struct ParseOutput {
  ast::Document document;
  std::vector<ParseError> errors;
};

/// Largest text the tree can describe: offsets are 32-bit and the end of the text must fit too.
inline constexpr std::size_t kMaxSourceSize = std::numeric_limits<std::uint32_t>::max();

/// Nested scripts (command substitutions, bodies) and nested generic types deeper than this are
/// reported instead of parsed, so hostile input cannot exhaust the stack. A whole document is
/// level 0; the error's span is the text of the script that would be one level too deep (left
/// unparsed), or the `<` that opens one generic argument list too many.
inline constexpr unsigned kMaxNestingDepth = 256;

/// Message for a script or type nested deeper than `kMaxNestingDepth`.
inline constexpr std::string_view kNestingTooDeep = "nesting deeper than 256 levels";
/// Message for a text too large for 32-bit offsets; the text is not parsed.
inline constexpr std::string_view kTextTooLarge = "source text too large: 4 GiB or more";

/// Whether line feeds end statements (whole files and bodies) or are blanks (inside `[...]`).
enum class LineMode : bool { Statements, MultiLine };

/// A view of a text with a current byte position.
struct Cursor {
  std::string_view text;
  std::uint32_t pos = 0;
};

/// Parses `source` completely: the statement pass over the whole text, then `populate_procs`.
/// A text of more than `kMaxSourceSize` bytes gives an empty document and the one error
/// `kTextTooLarge` at (0, 0).
ParseOutput parse(std::string_view source);

/// Reads a text one top-level statement at a time, each complete (its nested scripts and
/// declaration bodies parsed as `populate_procs` does). The statements are those of `parse`, in
/// order, and so are the errors: a caller that handles each statement and then lets it go never
/// holds the tree of the whole text at once.
class StatementReader {
 public:
  /// `source` must outlive the reader and the statements it returns.
  explicit StatementReader(std::string_view source);
  ~StatementReader();
  StatementReader(const StatementReader&) = delete;
  StatementReader& operator=(const StatementReader&) = delete;

  /// The next top-level statement; empty at the end of the text (and for a text of more than
  /// `kMaxSourceSize` bytes).
  std::optional<ast::Stmt> next();
  /// Every error, in the order `parse` reports them; call it once `next` has returned empty.
  std::vector<ParseError> take_errors();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The statement pass over `cursor.text` from `cursor.pos` to its end. Offsets in the result are
/// relative to the start of `cursor.text`; errors are appended to `errors`. Nested scripts,
/// argument blocks, return types, bodies, type expressions and enum bodies are left empty.
ast::Document parse_document(Cursor& cursor, std::vector<ParseError>& errors, LineMode mode);

/// Adds `delta` to every span held at the statement's own level (the statement, its words and
/// their parts, and the spans of its kind); nested scripts and parsed bodies are not touched.
void shift_stmt(ast::Stmt& stmt, std::uint32_t delta);

/// The second pass: parses, in place, everything the statement pass kept only as text, relaying
/// errors with absolute spans. `source` is the whole text the statements' spans point into;
/// `depth` is the nesting level of `stmts` (0 for a whole document).
void populate_procs(std::vector<ast::Stmt>& stmts, std::string_view source,
                    std::vector<ParseError>& errors, unsigned depth = 0);

}  // namespace trov_corla::parser
