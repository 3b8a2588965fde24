// File: trov-corla/validate.hpp
// Declaration tables of a parsed corla program (enums, type aliases, proc signatures) and its
// enum-overload sets, with the problems found while building them reported as diagnostics.
// Diagnostics never stop compilation: every builder returns a usable table.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trov-corla/ast.hpp"
#include "trov-corla/parser.hpp"
#include "trov-corla/span.hpp"

namespace trov_corla::validate {

enum class Severity : std::uint8_t { Error, Warning };

/// One problem found while building the tables.
struct Diagnostic {
  std::string message;
  span::Span span;
  Severity severity = Severity::Error;
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// The tables point into the syntax tree they were built from, which must outlive them. Keys are
// sorted, so whatever is generated from a table comes out in the same order for the same input.

/// Qualified enum name to its declaration.
using EnumTable = std::map<std::string, const ast::EnumDecl*, std::less<>>;
/// Qualified type-alias name to its declaration.
using TypeTable = std::map<std::string, const ast::TypeDecl*, std::less<>>;
/// Procedure name to its signature.
using SignatureTable = std::map<std::string, const ast::ProcSignature*, std::less<>>;
/// Overload-set name to the set.
using OverloadTable = std::map<std::string, ast::OverloadInfo, std::less<>>;

/// Every enum declared with a literal name, keyed by its name qualified by the enclosing
/// `namespace eval` blocks. A later declaration of a key replaces the earlier one (a warning).
EnumTable build_enum_decl_table(const parser::ParseOutput& parsed,
                                std::vector<Diagnostic>& diagnostics);

/// Every type alias declared with a literal name, keyed like the enum table.
TypeTable build_type_decl_table(const parser::ParseOutput& parsed,
                                std::vector<Diagnostic>& diagnostics);

/// The signature table and the overload table. `type_names` are the type table's keys: a first
/// argument typed `E::V` whose text is one of them is an ordinary type, not an overload arm.
std::pair<SignatureTable, OverloadTable> build_signature_table_with_overloads(
    const parser::ParseOutput& parsed, const std::set<std::string, std::less<>>& type_names,
    std::vector<Diagnostic>& diagnostics);

/// Each enum's prelude defines the Tcl namespace named as the enum is written, whatever
/// `namespace eval` it is declared in, so `Color` and `ui::Color` would share `::Color`. Returns
/// the entries whose preludes may be emitted: of enums that would share a namespace the first in
/// key order, the others being reported as errors.
EnumTable check_enum_namespaces(const EnumTable& enums, std::vector<Diagnostic>& diagnostics);

/// Reports every variant of `enums` named like a procedure that the enum's runtime defines in its
/// namespace (`repr::kEnumRuntimeProcs`), at the variant's name: its constructor would be replaced.
void check_enum_variant_names(const EnumTable& enums, std::vector<Diagnostic>& diagnostics);

/// Whether two type expressions denote the same type.
bool types_match(const ast::TypeExpr& a, const ast::TypeExpr& b);

/// The procedure name of the arm of overload set `name` for `variant`: `__show__Red` for `show`,
/// `ui::__show__Red` for `ui::show`.
std::string mangle_specialization(std::string_view name, std::string_view variant);

/// Reports `name` when its last `::` component starts with `__` (reserved for arm names).
void check_reserved_proc_name(std::string_view name, span::Span span,
                              std::vector<Diagnostic>& diagnostics);

}  // namespace trov_corla::validate
