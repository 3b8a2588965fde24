/*
 * Turns a parsed VHDL file into a depth-first sequence of calls on one Visitor. The unit walk
 * picks the callback by unit kind and hands declarative parts to the declaration walk, which calls
 * itself for subprogram bodies. Neither function keeps state of its own; a true from a callback
 * passes straight up through every level, so nothing is visited after it.
 */
#include "trov-core/visitor.hpp"

#include <variant>

namespace trov_core::visitor {

namespace vhdl = platform::vhdl;

bool walk_design_file(Visitor& visitor, const vhdl::DesignFile& file) {
  for (const vhdl::DesignUnit& unit : file.units) {
    switch (unit.kind) {
      case vhdl::UnitKind::Entity:
        if (visitor.visit_entity(unit)) return true;
        // The entity itself is reported before its declarations, so a visitor can prepare for them
        // in visit_entity.
        if (walk_declarations(visitor, unit.declarations, unit)) return true;
        break;
      case vhdl::UnitKind::Package:
        if (visitor.visit_package(unit)) return true;
        if (walk_declarations(visitor, unit.declarations, unit)) return true;
        break;
      case vhdl::UnitKind::PackageInstance:
        if (visitor.visit_package_instance(unit)) return true;
        break;
      // These kinds have no callback: a visitor meets them only as the unit passed with a
      // declaration.
      case vhdl::UnitKind::Architecture:
      case vhdl::UnitKind::PackageBody:
        if (walk_declarations(visitor, unit.declarations, unit)) return true;
        break;
      case vhdl::UnitKind::Configuration:
      case vhdl::UnitKind::Context:
        break;
    }
  }
  return false;
}

bool walk_declarations(Visitor& visitor, const std::vector<vhdl::Declaration>& declarations,
                       const vhdl::DesignUnit& unit) {
  for (const vhdl::Declaration& declaration : declarations) {
    const auto& node = declaration.node;
    if (const auto* object = std::get_if<vhdl::ObjectDeclaration>(&node)) {
      if (visitor.visit_object_declaration(*object, unit)) return true;
    } else if (const auto* type = std::get_if<vhdl::TypeDeclaration>(&node)) {
      if (visitor.visit_type_declaration(*type, unit)) return true;
    } else if (const auto* spec = std::get_if<vhdl::AttributeSpecification>(&node)) {
      if (visitor.visit_attribute_specification(*spec, unit)) return true;
    } else if (const auto* body = std::get_if<vhdl::SubprogramBody>(&node)) {
      // The subprogram body's own declarations count as the enclosing unit's.
      if (walk_declarations(visitor, body->declarations, unit)) return true;
    }
  }
  return false;
}

}  // namespace trov_core::visitor
