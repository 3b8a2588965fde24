#include "trov-core/mapping.hpp"

#include <utility>

#include "trov-core/names.hpp"

namespace trov_core::mapping {

namespace vhdl = platform::vhdl;

namespace {

// The package whose declarative part holds a declaration: the unit's name when the unit is a
// package declaration.
std::optional<std::string> enclosing_package(const vhdl::DesignUnit& unit) {
  if (unit.kind == vhdl::UnitKind::Package) return unit.identifier.text;
  return std::nullopt;
}

bool is_identifier_designator(const vhdl::AttributeSpecification& spec) {
  return spec.target == vhdl::AttributeSpecification::Target::Designator &&
         spec.designator.kind == vhdl::DesignatorKind::Identifier;
}

// An element outside the model, kept with the reason the generator will report for it.
FieldData unsupported(FieldData field, const char* reason) {
  field.unsupported = reason;
  return field;
}

// One record element as FieldData; an element outside the model comes back marked. The range's
// bounds are taken from the tree when `trees` says so.
FieldData field_of(const vhdl::ElementDeclaration& element, Trees trees) {
  FieldData field;
  if (!element.identifiers.empty()) field.name = element.identifiers.front().text;
  const vhdl::SubtypeIndication& subtype = element.subtype;
  if (subtype.type_mark.kind != vhdl::Name::Kind::Simple ||
      subtype.type_mark.designator.kind != vhdl::DesignatorKind::Identifier) {
    return unsupported(std::move(field), "We don't handle other type mark kinds");
  }
  field.type_name = subtype.type_mark.designator.text;
  if (!subtype.constraint) return field;
  const vhdl::Constraint& constraint = *subtype.constraint;
  if (constraint.kind != vhdl::Constraint::Kind::Index || constraint.ranges.empty()) {
    return unsupported(std::move(field), "We don't handle other constraint types");
  }
  const vhdl::DiscreteRange& first = constraint.ranges.front();
  if (first.kind == vhdl::DiscreteRange::Kind::Subtype ||
      first.kind == vhdl::DiscreteRange::Kind::Open) {
    return unsupported(std::move(field), "We don't handle other DiscreteRange types");
  }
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

bool TrovSymbolFinder::visit_package_instance(const vhdl::DesignUnit& instance) {
  symbols.push_back(TrovSymbol::package_named(instance.identifier.text));
  return false;
}

bool TrovSymbolFinder::visit_type_declaration(const vhdl::TypeDeclaration& declaration,
                                              const vhdl::DesignUnit& unit) {
  const vhdl::TypeDefinition& def = declaration.definition;
  if (def.kind == vhdl::TypeDefinition::Kind::Enumeration) {
    symbols.push_back(TrovSymbol{SymbolKind{SymbolKind::Enum{false}}, declaration.identifier.text,
                                 enclosing_package(unit)});
    return false;
  }
  if (def.kind != vhdl::TypeDefinition::Kind::Record) return false;
  SymbolKind::Record record;
  record.fields.reserve(def.elements.size());
  for (const vhdl::ElementDeclaration& element : def.elements) {
    record.fields.push_back(field_of(element, trees));
  }
  symbols.push_back(TrovSymbol{SymbolKind{std::move(record)}, declaration.identifier.text,
                               enclosing_package(unit)});
  return false;
}

bool TrovSymbolFinder::visit_object_declaration(const vhdl::ObjectDeclaration& declaration,
                                                const vhdl::DesignUnit& unit) {
  if (declaration.object_class != vhdl::ObjectClass::Constant) return false;
  if (declaration.identifiers.empty()) return false;
  SymbolKind::Constant constant{declaration.initial_value, declaration.subtype.type_mark};
  symbols.push_back(TrovSymbol{SymbolKind{std::move(constant)},
                               declaration.identifiers.front().text, enclosing_package(unit)});
  return false;
}

bool TrovSymbolFinder::visit_attribute_specification(const vhdl::AttributeSpecification& spec,
                                                     const vhdl::DesignUnit&) {
  if (same_name(spec.attribute.text, "enum_encoding") &&
      spec.entity_class == vhdl::EntityClass::Type && is_identifier_designator(spec)) {
    for (TrovSymbol& symbol : symbols) {
      auto* e = std::get_if<SymbolKind::Enum>(&symbol.kind.value);
      if (e != nullptr && same_name(symbol.name, spec.designator.text)) {
        e->has_enum_encoding = true;
        break;
      }
    }
  }
  if (same_name(spec.attribute.text, tag_attribute) &&
      (spec.entity_class == vhdl::EntityClass::Type ||
       spec.entity_class == vhdl::EntityClass::Constant) &&
      is_identifier_designator(spec)) {
    tagged.push_back(spec.designator.text);
  }
  return false;
}

}  // namespace trov_core::mapping
