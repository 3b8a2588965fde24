/*
 * Collects the symbols of a parsed VHDL file and computes how much memory the result occupies. A
 * TrovSymbolFinder is driven by the design-file walk: its declaration callbacks append to one
 * symbol list, and its attribute callback looks back into that list, so a type has to be visited
 * before the attribute that encodes it. Under Trees::Take the callbacks move expression trees out
 * of the walked file, which leaves the symbols owning them. Record elements that cannot be
 * described travel along as marked fields, and become an error only when unsupported_field_error
 * is asked. The size is a recursive sum over the `owned` overloads, started by held_bytes.
 */
#include "trov-core/mapping.hpp"

#include <algorithm>
#include <utility>

#include "trov-core/names.hpp"
#include "trov-core/visitor.hpp"

namespace trov_core::mapping {

namespace vhdl = platform::vhdl;

namespace {

// The package whose declarative part holds a declaration: the unit's name when the unit is a
// package declaration.
std::optional<std::string> enclosing_package(const vhdl::DesignUnit& unit) {
  // Declarations in any other kind of unit get no package.
  if (unit.kind == vhdl::UnitKind::Package) return unit.identifier.text;
  return std::nullopt;
}

// Callers read `designator.text` as a plain name, so specifications that name no single item, and
// designators that are not identifiers, are turned away here.
bool is_identifier_designator(const vhdl::AttributeSpecification& spec) {
  return spec.target == vhdl::AttributeSpecification::Target::Designator &&
         spec.designator.kind == vhdl::DesignatorKind::Identifier;
}

// An element outside the model, kept with the reason the generator will report for it.
FieldData unsupported(FieldData field, const char* reason) {
  // Whatever was filled in before the problem was met, such as the name, stays in the field.
  field.unsupported = reason;
  return field;
}

// One record element as FieldData; an element outside the model comes back marked. The range's
// bounds are taken from the tree when `trees` says so.
FieldData field_of(const vhdl::ElementDeclaration& element, Trees trees) {
  FieldData field;
  if (!element.identifiers.empty()) field.name = element.identifiers.front().text;
  const vhdl::SubtypeIndication& subtype = element.subtype;
  // Checked before `type_name` is set, so an element refused here keeps its name but has an empty
  // type name.
  if (subtype.type_mark.kind != vhdl::Name::Kind::Simple ||
      subtype.type_mark.designator.kind != vhdl::DesignatorKind::Identifier) {
    return unsupported(std::move(field), "We don't handle other type mark kinds");
  }
  field.type_name = subtype.type_mark.designator.text;
  // An element without a constraint is fully described: it has neither a range nor a reason.
  if (!subtype.constraint) return field;
  const vhdl::Constraint& constraint = *subtype.constraint;
  if (constraint.kind != vhdl::Constraint::Kind::Index || constraint.ranges.empty()) {
    return unsupported(std::move(field), "We don't handle other constraint types");
  }
  // Only the first index range is looked at; further ranges of the constraint do not affect the
  // field.
  const vhdl::DiscreteRange& first = constraint.ranges.front();
  if (first.kind == vhdl::DiscreteRange::Kind::Subtype ||
      first.kind == vhdl::DiscreteRange::Kind::Open) {
    return unsupported(std::move(field), "We don't handle other DiscreteRange types");
  }
  // The null checks on both bounds uphold the FieldRange promise that its bounds are never empty.
  // A range given by an attribute has no left and right to take, so it is refused too.
  if (first.kind == vhdl::DiscreteRange::Kind::Attribute ||
      first.range.kind != vhdl::Range::Kind::Explicit || !first.range.left || !first.range.right) {
    return unsupported(std::move(field), "We don't handle other range types");
  }
  if (trees == Trees::Take) {
    // The walked file is the caller's own and is dropped after the walk (see Trees): its bounds
    // change owner without a copy.
    auto& range = const_cast<vhdl::Range&>(first.range);
    field.range = FieldRange{range.direction, std::move(range.left), std::move(range.right)};
  } else {
    field.range = FieldRange{first.range.direction, first.range.left, first.range.right};
  }
  return field;
}

}  // namespace

std::optional<TrovError> unsupported_field_error(const SymbolKind::Record& record) {
  // Fields are in declaration order, so with several marked elements the earliest one supplies the
  // message.
  for (const FieldData& field : record.fields) {
    if (field.unsupported) return TrovError(TrovError::CodeGen{*field.unsupported});
  }
  return std::nullopt;
}

TrovSymbolFinder::TrovSymbolFinder(std::string tag_attribute, Trees trees)
    : tag_attribute(std::move(tag_attribute)), trees(trees) {}

bool TrovSymbolFinder::visit_entity(const vhdl::DesignUnit& entity) {
  symbols.push_back(TrovSymbol::entity_named(entity.identifier.text));
  return false;
}

bool TrovSymbolFinder::visit_package(const vhdl::DesignUnit& package) {
  symbols.push_back(TrovSymbol::package_named(package.identifier.text));
  return false;
}

// An instance is recorded just like a declared package, so later code cannot tell the two apart.
bool TrovSymbolFinder::visit_package_instance(const vhdl::DesignUnit& instance) {
  symbols.push_back(TrovSymbol::package_named(instance.identifier.text));
  return false;
}

bool TrovSymbolFinder::visit_type_declaration(const vhdl::TypeDeclaration& declaration,
                                              const vhdl::DesignUnit& unit) {
  const vhdl::TypeDefinition& def = declaration.definition;
  if (def.kind == vhdl::TypeDefinition::Kind::Enumeration) {
    // The flag starts false and is raised by visit_attribute_specification once an enum_encoding
    // specification for this name is visited.
    symbols.push_back(TrovSymbol{SymbolKind{SymbolKind::Enum{false}}, declaration.identifier.text,
                                 enclosing_package(unit)});
    return false;
  }
  // Type definitions other than enumerations and records leave no symbol.
  if (def.kind != vhdl::TypeDefinition::Kind::Record) return false;
  SymbolKind::Record record;
  record.fields.reserve(def.elements.size());
  for (const vhdl::ElementDeclaration& element : def.elements) {
    // Marked elements are pushed as well, so the record has one field per element declaration, in
    // source order.
    record.fields.push_back(field_of(element, trees));
  }
  symbols.push_back(TrovSymbol{SymbolKind{std::move(record)}, declaration.identifier.text,
                               enclosing_package(unit)});
  return false;
}

bool TrovSymbolFinder::visit_object_declaration(const vhdl::ObjectDeclaration& declaration,
                                                const vhdl::DesignUnit& unit) {
  // Signals, variables and other object classes are not symbols of the model.
  if (declaration.object_class != vhdl::ObjectClass::Constant) return false;
  if (declaration.identifiers.empty()) return false;
  SymbolKind::Constant constant;
  if (trees == Trees::Take) {
    // The walked file is the caller's own and is dropped after the walk (see Trees).
    auto& taken = const_cast<vhdl::ObjectDeclaration&>(declaration);
    constant.value = std::move(taken.initial_value);
    constant.type_mark = std::move(taken.subtype.type_mark);
  } else {
    constant.value = declaration.initial_value;
    constant.type_mark = declaration.subtype.type_mark;
  }
  // The name is still intact here under Trees::Take, because only the initial value and the type
  // mark were moved out.
  symbols.push_back(TrovSymbol{SymbolKind{std::move(constant)},
                               declaration.identifiers.front().text, enclosing_package(unit)});
  return false;
}

bool TrovSymbolFinder::visit_attribute_specification(const vhdl::AttributeSpecification& spec,
                                                     const vhdl::DesignUnit&) {
  // Only the presence of the attribute counts; its value is not examined.
  if (same_name(spec.attribute.text, "enum_encoding") &&
      spec.entity_class == vhdl::EntityClass::Type && is_identifier_designator(spec)) {
    for (TrovSymbol& symbol : symbols) {
      // Null for symbols of other kinds, so a record or constant of the same name is passed over.
      auto* e = std::get_if<SymbolKind::Enum>(&symbol.kind.value);
      if (e != nullptr && same_name(symbol.name, spec.designator.text)) {
        e->has_enum_encoding = true;
        break;
      }
    }
  }
  // A separate test, not an else: if the tag attribute is itself enum_encoding, one specification
  // both sets the flag and tags the type. Names are stored as spelled in the specification,
  // without checking that a symbol exists or that the name is already listed.
  if (same_name(spec.attribute.text, tag_attribute) &&
      (spec.entity_class == vhdl::EntityClass::Type ||
       spec.entity_class == vhdl::EntityClass::Constant) &&
      is_identifier_designator(spec)) {
    tagged.push_back(spec.designator.text);
  }
  return false;
}

}  // namespace trov_core::mapping

namespace trov_core::mapping {
namespace {

// The blocks an expression tree owns, as `held_bytes` counts them: one function per node type,
// each adding the blocks its members own (not its own size, which its owner counts).
std::size_t owned(const std::string& text) {
  // libstdc++ keeps up to 15 characters in the string itself.
  return text.capacity() > 15 ? heap_block_bytes(text.capacity() + 1) : 0;
}
std::size_t owned(const vhdl::Identifier& identifier) { return owned(identifier.text); }
std::size_t owned(const vhdl::Designator& designator) { return owned(designator.text); }
std::size_t owned(const vhdl::Literal& literal) {
  return owned(literal.text) + owned(literal.unit);
}
// Declared before the templates below, which find them by their names alone.
std::size_t owned(const vhdl::Expr& expr);
std::size_t owned(const vhdl::Name& name);
std::size_t owned(const vhdl::Association& association);
std::size_t owned(const vhdl::Signature& signature);
std::size_t owned(const vhdl::Choice& choice);
std::size_t owned(const vhdl::ElementAssociation& element);
std::size_t owned(const vhdl::ConditionalBranch& branch);
std::size_t owned(const vhdl::Range& range);
std::size_t owned(const vhdl::DiscreteRange& range);
std::size_t owned(const vhdl::RecordElementConstraint& element);
std::size_t owned(const vhdl::Constraint& constraint);
std::size_t owned(const vhdl::SubtypeIndication& subtype);
std::size_t owned(const FieldRange& range);
std::size_t owned(const FieldData& field);
// SymbolKind needs no declaration here, since only the TrovSymbol overload calls for it, and that
// one is defined after it.
std::size_t owned(const TrovSymbol& symbol);

template <class T>
std::size_t owned(const vhdl::Box<T>& box) {
  // A null box adds nothing, which is what ends the recursion through nested expressions.
  // sizeof(T) covers the node's direct members, so the call on the node adds only the blocks they
  // own.
  return box ? heap_block_bytes(sizeof(T)) + owned(*box) : 0;
}

template <class T>
std::size_t owned(const std::vector<T>& items) {
  // Capacity is used because reserved but unused slots take memory too. With 32-byte strings, a
  // vector of capacity 4 holding three short ones counts 144: 128 bytes of slots plus the header,
  // rounded up, and nothing for the texts.
  std::size_t bytes = heap_block_bytes(items.capacity() * sizeof(T));
  for (const T& item : items) bytes += owned(item);
  return bytes;
}

template <class T>
std::size_t owned(const std::optional<T>& value) {
  // An optional stores its value in place, so it has no block of its own to count.
  return value ? owned(*value) : 0;
}

std::size_t owned(const vhdl::Association& association) {
  return owned(association.formal) + owned(association.actual);
}
std::size_t owned(const vhdl::Signature& signature) {
  return owned(signature.parameters) + owned(signature.return_type);
}
// A member that owns memory must appear in its type's sum, or held_bytes reports too little; plain
// enums and flags are left out because their owner's size includes them.
std::size_t owned(const vhdl::Name& name) {
  return owned(name.designator) + owned(name.prefix) + owned(name.args) + owned(name.slice) +
         owned(name.signature) + owned(name.external_class) + owned(name.external_path) +
         owned(name.external_subtype);
}
std::size_t owned(const vhdl::Choice& choice) { return owned(choice.expr) + owned(choice.range); }
std::size_t owned(const vhdl::ElementAssociation& element) {
  return owned(element.choices) + owned(element.value);
}
std::size_t owned(const vhdl::ConditionalBranch& branch) {
  return owned(branch.value) + owned(branch.condition);
}
std::size_t owned(const vhdl::Expr& expr) {
  return owned(expr.lhs) + owned(expr.rhs) + owned(expr.name) + owned(expr.literal) +
         owned(expr.elements) + owned(expr.allocated) + owned(expr.branches);
}
std::size_t owned(const vhdl::Range& range) {
  return owned(range.left) + owned(range.right) + owned(range.attribute);
}
std::size_t owned(const vhdl::DiscreteRange& range) {
  return owned(range.range) + owned(range.subtype);
}
std::size_t owned(const vhdl::RecordElementConstraint& element) {
  return owned(element.element) + owned(element.constraint);
}
// The sum does not consult the constraint's kind: members that are empty add zero.
std::size_t owned(const vhdl::Constraint& constraint) {
  return owned(constraint.range) + owned(constraint.ranges) + owned(constraint.element) +
         owned(constraint.record_elements);
}
std::size_t owned(const vhdl::SubtypeIndication& subtype) {
  return owned(subtype.resolution) + owned(subtype.type_mark) + owned(subtype.constraint);
}

std::size_t owned(const FieldRange& range) { return owned(range.left) + owned(range.right); }
// The reason text counts as well: "We don't handle other range types" has 33 characters, too long
// to sit inside the string, and takes a 48-byte block.
std::size_t owned(const FieldData& field) {
  return owned(field.name) + owned(field.type_name) + owned(field.range) + owned(field.unsupported);
}
// The remaining kinds carry at most a flag, which lies inside the variant and owns no block.
std::size_t owned(const SymbolKind& kind) {
  if (const auto* constant = std::get_if<SymbolKind::Constant>(&kind.value)) {
    return owned(constant->value) + owned(constant->type_mark);
  }
  if (const auto* record = std::get_if<SymbolKind::Record>(&kind.value)) {
    return owned(record->fields);
  }
  return 0;
}
std::size_t owned(const TrovSymbol& symbol) {
  return owned(symbol.kind) + owned(symbol.name) + owned(symbol.package);
}

}  // namespace

std::size_t heap_block_bytes(std::size_t size) {
  // glibc's malloc on a 64-bit machine: a header of 8 bytes, chunks in steps of 16, 32 at least.
  if (size == 0) return 0;
  // Adding 8 for the header and 15 before masking rounds up to a multiple of 16. A request of 24
  // gives 47, masked to 32; 25 gives 48; 1 gives 16, raised to the minimum of 32.
  return std::max<std::size_t>(32, (size + 8 + 15) & ~std::size_t{15});
}

std::size_t held_bytes(const FileSymbols& symbols) {
  // sizeof already includes the two vector objects and the string object, so the other terms add
  // only what they point to.
  return sizeof(FileSymbols) + owned(symbols.symbols) + owned(symbols.tagged) +
         owned(symbols.tag_attribute);
}

FileSymbols take_file_symbols(vhdl::DesignFile& design, std::string tag_attribute) {
  // `design` is a non-const reference, which is what makes the finder's const_casts permissible.
  // Afterwards the file still exists, but the record bounds and constant values moved from it must
  // not be relied on.
  TrovSymbolFinder finder(std::move(tag_attribute), Trees::Take);
  visitor::walk_design_file(finder, design);
  // The finder is local and finished, so its lists are moved out, and the attribute name handed to
  // it goes back with them.
  return FileSymbols{std::move(finder.symbols), std::move(finder.tagged),
                     std::move(finder.tag_attribute)};
}

}  // namespace trov_core::mapping
