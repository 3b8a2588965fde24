// File: trov-corla/repr.hpp
// The runtime preludes of compiled corla programs: conversion and display procedures for the
// primitive types, one namespace per enum with its constructors and conversions, and `::putr`.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "trov-corla/ast.hpp"

namespace trov_corla::repr {

/// The seven texts of the primitive prelude, in order: the namespaces `string`, `int`, `bool`,
/// `unit`, `list` and `dict`, then the `::putr` procedure. Every line ends with a line feed.
std::vector<std::string> emit_primitive_prelude();

/// The procedures every enum's prelude defines in the enum's namespace besides its constructors.
/// A variant of one of these names would have its constructor replaced by them.
inline constexpr std::array<std::string_view, 7> kEnumRuntimeProcs = {
    "tag", "payload", "repr", "from", "to", "to_raw", "from_raw"};

/// The namespace of `decl` with its constructors, `tag`, `payload`, `repr`, `from`, `to`,
/// `to_raw` and `from_raw`; empty when the enum's name is not a literal.
std::string emit_enum_prelude(const ast::EnumDecl& decl);

/// The namespace holding the conversion procedures of `type`: a named type's name, a generic
/// type's name with `_` and each argument's mangled text appended, `E::V` for a qualified type.
std::string mangle(const ast::TypeExpr& type);

}  // namespace trov_corla::repr
