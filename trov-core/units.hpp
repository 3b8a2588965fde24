// File: trov-core/units.hpp
// The design units a VHDL file declares and the units it names, read from the file's tokens (so
// that comments and strings never count) without parsing it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vhdl/lexer.hpp"

namespace trov_core {

/// The kinds of design units that files declare and name.
enum class UnitKind : std::uint8_t {
  Package,  // a package or a package instance
  Entity,
  Configuration,
  Context,
  PackageBody,   // known by its package's name
  Architecture,  // known by its entity's name and its own
};

/// How a file needs a unit it names.
enum class Need : std::uint8_t {
  Analysis,   // the simulator refuses to analyse the file before the unit
  Component,  // named by a component declaration or instantiation: bound only at elaboration
};

/// A design unit that a file declares or names. Names are as written; compare them with
/// `same_name` (trov-core/names.hpp).
struct UnitName {
  UnitKind kind = UnitKind::Package;
  std::string name;          // the unit's name; for a body or an architecture, its primary unit's
  std::string architecture;  // an architecture's own name; empty for other kinds
  /// A declared configuration: the entity it configures. Empty otherwise.
  std::string of;
  /// A reference: the library it is selected from, lower case ("work", or a library named in the
  /// file's library clauses); empty for a component, which names no library. Empty in a
  /// declaration.
  std::string library;
  Need need = Need::Analysis;
  /// A declared unit: the references (indices into `FileUnits::references`) made by the unit
  /// itself, its context clause included. Empty in a reference.
  std::vector<std::uint32_t> uses;
  /// A declared package: VHDL wants a body for it, since it declares a subprogram, a deferred
  /// constant or a protected type. A package instance never needs one.
  bool needs_body = false;
  /// A reference to an entity: an instance in the file binds it without naming an architecture
  /// (`entity work.e`, or a component instance no configuration specification of the file binds
  /// elsewhere), so it runs whichever architecture of the entity the library holds last.
  bool bound_by_default = false;
};

/// What one file declares and names.
struct FileUnits {
  /// The design units the file declares, in order (interface packages in generic lists are not
  /// design units and are left out).
  std::vector<UnitName> declared;
  /// The units the file names, each once: selected names from `work` or a library of the file's
  /// library clauses (use clauses, entity and configuration aspects, context references, package
  /// instantiations, expanded names), components (declared, or instantiated: `u : c port map`),
  /// a body's package, an architecture's or a
  /// configuration's entity, the architectures a configuration's block configurations name, and
  /// the architecture an entity aspect names (`entity work.e(rtl)`, bound only at elaboration).
  std::vector<UnitName> references;
  /// The logical names of the file's library clauses, lower case, each once, in order.
  std::vector<std::string> libraries;
};

/// The key a unit is found by: its kind, then its name and an architecture's own name, compared as
/// VHDL compares names.
std::string unit_key(UnitKind kind, std::string_view name, std::string_view architecture = {});

/// The key under which a library holds a declared unit, so that two units with one key replace
/// each other when analysed into one library: primary units (packages, entities, configurations,
/// contexts) share one name space; a package body is held by its package's name, an architecture
/// by its entity's name and its own.
std::string library_key(UnitKind kind, std::string_view name, std::string_view architecture = {});

/// The design units `text` declares and names. Comments, strings and tool directives are skipped;
/// text that does not lex is passed over.
FileUnits scan_units(std::string_view text);

/// The same from the tokens `platform::vhdl::tokenize` made of `text` (with either standard).
FileUnits scan_units(std::string_view text, const std::vector<platform::vhdl::Token>& tokens);

}  // namespace trov_core
