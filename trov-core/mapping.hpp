// File: trov-core/mapping.hpp
// The symbol model of the library layer: the packages, entities, constants, record types and
// enumeration types a VHDL file declares, and the finder that collects them (with the names
// tagged by an attribute) from a parsed file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/vhdl/ast.hpp"
#include "trov-core/error.hpp"
#include "trov-core/visitor.hpp"

namespace trov_core::mapping {

/// The range constraint of a record element: `left to right` or `left downto right`. The bounds
/// are never empty.
struct FieldRange {
  platform::vhdl::Direction direction = platform::vhdl::Direction::Downto;
  platform::vhdl::Box<platform::vhdl::Expr> left;
  platform::vhdl::Box<platform::vhdl::Expr> right;
};

/// One element of a record type.
///
/// An element the model cannot describe (a type mark that is not a simple identifier, a constraint
/// that is not an index constraint with an explicit first range) is kept with `unsupported` set to
/// the reason, e.g. "We don't handle other constraint types". Such a record only fails when code
/// is generated for it (`unsupported_field_error`), so designs that merely declare it can still be
/// ordered and simulated. `type_name` is then empty when the type mark was the problem, and
/// `range` is absent.
struct FieldData {
  std::string name;       // the element declaration's first identifier
  std::string type_name;  // the identifier of the element's type mark
  std::optional<FieldRange> range;
  std::optional<std::string> unsupported;  // why the element is outside the model, if it is
};

/// What a symbol is, with what each kind carries.
struct SymbolKind {
  struct Package {};
  struct Entity {
    /// In a file's dependency list: the file names the entity only in a component declaration,
    /// never in a direct instantiation. Such a reference is bound at elaboration, so it need not
    /// order the files.
    bool component_only = false;
  };
  struct Constant {
    std::optional<platform::vhdl::Expr> value;  // the initial value; absent when deferred
    platform::vhdl::Name type_mark;
  };
  struct Record {
    std::vector<FieldData> fields;
  };
  struct Enum {
    bool has_enum_encoding = false;
  };

  std::variant<Package, Entity, Constant, Record, Enum> value;

  bool is_package() const { return std::holds_alternative<Package>(value); }
  bool is_entity() const { return std::holds_alternative<Entity>(value); }
  bool is_constant() const { return std::holds_alternative<Constant>(value); }
  bool is_record() const { return std::holds_alternative<Record>(value); }
  bool is_enum() const { return std::holds_alternative<Enum>(value); }
};

/// The CodeGen error for the first element of `record` that is outside the model, carrying that
/// element's reason as its message; none when every element is described.
std::optional<TrovError> unsupported_field_error(const SymbolKind::Record& record);

/// One VHDL symbol.
struct TrovSymbol {
  SymbolKind kind;
  std::string name;                    // as the parser or the text reports it
  std::optional<std::string> package;  // the enclosing package declaration, if any

  static TrovSymbol package_named(std::string name) {
    return TrovSymbol{SymbolKind{SymbolKind::Package{}}, std::move(name), std::nullopt};
  }
  static TrovSymbol entity_named(std::string name) {
    return TrovSymbol{SymbolKind{SymbolKind::Entity{}}, std::move(name), std::nullopt};
  }
};

/// The attribute that tags the constants and records the generator writes Rust for, unless a run
/// names another (`RecordProcessor::tag_attribute`).
inline constexpr std::string_view kTagAttribute = "serialize_rust";

/// What the record processor takes of one file: the symbols and tagged names a finder collects
/// from its tree (`TrovSymbolFinder`), kept by the file cache in place of the tree, which holds
/// far more (every expression, a constant table's every element where it is read whole).
struct FileSymbols {
  std::vector<TrovSymbol> symbols;
  std::vector<std::string> tagged;
  /// The tag attribute `tagged` was collected for.
  std::string tag_attribute;
};

/// The bytes of memory `symbols` holds: its own size and every block it owns, each counted as
/// glibc's allocator takes it (the block's header and rounding included), so that a bound on
/// kept symbols is a bound on memory.
std::size_t held_bytes(const FileSymbols& symbols);

/// What a block asked of the allocator for `size` bytes takes of memory (nothing for none).
std::size_t heap_block_bytes(std::size_t size);

/// Facts about one file that declares packages.
struct FileData {
  std::vector<std::string> defined_packages;
  std::vector<std::string> used_packages;

  /// Appends a copy of `name` to `defined_packages`.
  void add_defined_pkg(std::string_view name) { defined_packages.emplace_back(name); }
};

/// Whether a finder copies the expression trees of record element ranges and constant values out
/// of the walked file, or takes them (leaving those of the file empty). Take only from a file the
/// caller owns (not a const object) and drops after the walk.
enum class Trees : bool { Copy, Take };

/// Collects the symbols of one parsed design file, and the names that carry `tag_attribute`.
/// Reports no errors: a record element outside the model is kept, marked (see FieldData).
class TrovSymbolFinder final : public visitor::Visitor {
 public:
  explicit TrovSymbolFinder(std::string tag_attribute, Trees trees = Trees::Copy);

  std::vector<TrovSymbol> symbols;
  std::vector<std::string> tagged;
  std::string tag_attribute;
  Trees trees;

  bool visit_entity(const platform::vhdl::DesignUnit& entity) override;
  bool visit_package(const platform::vhdl::DesignUnit& package) override;
  bool visit_package_instance(const platform::vhdl::DesignUnit& instance) override;
  bool visit_type_declaration(const platform::vhdl::TypeDeclaration& declaration,
                              const platform::vhdl::DesignUnit& unit) override;
  bool visit_object_declaration(const platform::vhdl::ObjectDeclaration& declaration,
                                const platform::vhdl::DesignUnit& unit) override;
  bool visit_attribute_specification(const platform::vhdl::AttributeSpecification& specification,
                                     const platform::vhdl::DesignUnit& unit) override;
};

/// The symbols of `design` and the names tagged with `tag_attribute`, as a finder collects them,
/// taking the trees it keeps out of `design` (which the caller drops after).
FileSymbols take_file_symbols(platform::vhdl::DesignFile& design, std::string tag_attribute);

}  // namespace trov_core::mapping
