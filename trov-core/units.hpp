// File: trov-core/units.hpp
// The design units a VHDL file declares, the units it needs analysed before it, and what each of
// its units binds when it is elaborated: read from the file's structure as the parser sees it
// (so that comments, strings, component declarations and procedure calls never count as uses),
// without analysing it.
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

/// A design unit that a file declares or names for analysis. Names are as written; compare them
/// with `same_name` (trov-core/names.hpp).
struct UnitName {
  UnitKind kind = UnitKind::Package;
  std::string name;          // the unit's name; for a body or an architecture, its primary unit's
  std::string architecture;  // an architecture's own name; empty for other kinds
  /// A declared configuration: the entity it configures. Empty otherwise.
  std::string of;
  /// A reference: the library it is selected from, lower case ("work", or a library named in the
  /// file's library clauses). Empty in a declaration.
  std::string library;
  /// A declared unit: the references (indices into `FileUnits::references`) made by the unit
  /// itself, its context clause included. Empty in a reference.
  std::vector<std::uint32_t> uses;
  /// A declared package: VHDL wants a body for it, since it declares a subprogram, a deferred
  /// constant or a protected type. A package instance never needs one.
  bool needs_body = false;
};

/// What an instance, a configuration specification or a component configuration binds.
struct Binding {
  enum class Kind : std::uint8_t {
    Default,        // no entity aspect: the component's default binding
    Entity,         // `entity L.e` or `entity L.e(a)`
    Configuration,  // `configuration L.c`
    Open,           // `open`: nothing is bound
  };
  Kind kind = Kind::Default;
  /// Entity, Configuration: the library the unit is selected from, lower case ("work", or a
  /// library of the file's library clauses; for a name alone made visible by `use L.all`, that
  /// L, `work` first). A prefix that is neither (a library a context declaration makes visible)
  /// is kept as written, lower case; a name alone that no `use L.all` of the unit makes visible
  /// leaves it empty.
  std::string library;
  /// Entity, Configuration: the unit's name as written.
  std::string name;
  /// Entity: the architecture named in brackets, as written; empty when none is.
  std::string architecture;
};

/// One instance in the statement part of an architecture, blocks and generate statements inside
/// it included (every branch of an if or case generate); never one inside a process or a
/// subprogram, where only a procedure call can stand, nor in an entity's statement part, which
/// holds only passive statements (`lbl : p;` there is a procedure call).
struct Instance {
  /// The instance's label as written.
  std::string label;
  /// A component instance: the component's name as written. Empty for an instance that names an
  /// entity or a configuration (its `binding` says which).
  std::string component;
  /// A component instance written `label : name;`, with no map and without the word
  /// `component`: a concurrent procedure call reads the same, so it is an instance only where a
  /// component of that name is declared (`declared_here`, or in a package the unit uses).
  bool maybe_call = false;
  /// A component instance whose component is declared in the unit itself: the declarative part
  /// of the architecture, or of a block or generate statement enclosing the instance.
  bool declared_here = false;
  /// An entity or configuration instance: what it names. A component instance: what the
  /// configuration specification that applies to it binds (by label, `all` or `others`, in the
  /// declarative part of the region whose statement part holds the instance; an enclosing
  /// block's or architecture's apply to their own statements only), `Default` where none applies
  /// or the one that applies has no entity aspect.
  Binding binding;
};

/// A component configuration of a configuration declaration: which instances of the
/// architecture it stands in it binds, and to what.
struct ComponentConfiguration {
  /// The instances by label, as written; empty for `all` and `others`.
  std::vector<std::string> labels;
  bool others = false;  // `for others : c`; `for all : c` has no labels and `others` false
  /// The component's name as written.
  std::string component;
  /// What its binding indication binds; `Default` where it has none with an entity aspect.
  Binding binding;
  /// The block configuration written inside it for the bound entity's architecture: an index
  /// into `DeclaredUnit::blocks`, or -1.
  std::int32_t block = -1;
};

/// A block configuration: an architecture, and the component configurations that bind its
/// instances (those of the block configurations of its blocks and generate statements taken in,
/// so that an instance is found by its label wherever it stands in the architecture).
struct BlockConfiguration {
  /// The architecture's name as written.
  std::string architecture;
  std::vector<ComponentConfiguration> components;
};

/// A design unit a file declares, with what elaborating it binds.
struct DeclaredUnit : UnitName {
  /// An architecture: the instances of its statement part, in order (those of a block or a
  /// generate statement where it stands). Empty for other kinds.
  std::vector<Instance> instances;
  /// A package, architecture or entity: the components its own declarative part declares, as
  /// written (an architecture's blocks and generate statements declare theirs for
  /// `Instance::declared_here`).
  std::vector<std::string> components;
  /// The libraries the unit makes wholly visible by `use L.all` (lower case, `work` among them
  /// where written), its context clause included, and for an architecture or a package body
  /// those of its primary unit where the file declares that unit before it (a primary unit's
  /// context clause and declarations reach its secondary units): an entity of L is then directly
  /// visible by its name, which a component's default binding prefers.
  std::vector<std::string> all_visible;
  /// A configuration: its block configurations; the first is the outermost, for an architecture
  /// of the entity it configures. Empty for other kinds.
  std::vector<BlockConfiguration> blocks;
};

/// What one file declares and names.
struct FileUnits {
  /// The design units the file declares, in order (interface packages in generic lists are not
  /// design units and are left out).
  std::vector<DeclaredUnit> declared;
  /// The units the file needs analysed before it, each once: selected names from `work` or a
  /// library of the file's library clauses (use clauses, entity and configuration aspects, context
  /// references, package instantiations, expanded names anywhere), a body's package, an
  /// architecture's or a configuration's entity, and the architectures a configuration's block
  /// configurations name. A component names no unit here: only elaboration binds it
  /// (`DeclaredUnit::instances`), and an architecture named in an entity aspect is bound at
  /// elaboration too. A name selected from a prefix that is neither `work` nor a library of the
  /// file's clauses names no reference (a library a context declaration makes visible is not
  /// followed).
  std::vector<UnitName> references;
  /// The logical names of the file's library clauses, lower case, each once, in order.
  std::vector<std::string> libraries;
  /// Where the file was not read whole: the line of the first part nested deeper than the parser
  /// reads (more than 100 levels), whose declarations, instances and bindings are left out above
  /// (the units after it, and every selected name, are read all the same); 0 when it was read
  /// whole.
  std::uint32_t unread_line = 0;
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
/// text that does not lex or parse is passed over.
FileUnits scan_units(std::string_view text);

/// The same from the tokens `platform::vhdl::tokenize` made of `text` (with either standard: the
/// scan reads VHDL-2019's new reserved words as names, so tokens holding them are made again).
FileUnits scan_units(std::string_view text, const std::vector<platform::vhdl::Token>& tokens);

/// The same from the VHDL-2008 tokens of `text` and the tree `platform::vhdl::parse_design_tokens`
/// made of them, or the tree and tokens `platform::vhdl::parse_design_text` made of `text` (its
/// tokens of elements passed over name nothing), for a caller that keeps the tree for other uses.
FileUnits scan_units(std::string_view text, const std::vector<platform::vhdl::Token>& tokens,
                     const platform::vhdl::DesignFile& design);

/// Whether `instance` is one by what its file says: any but a `maybe_call` whose component the
/// unit does not declare (there a package the unit uses may declare it, or it is a call).
bool names_an_instance(const Instance& instance);

}  // namespace trov_core
