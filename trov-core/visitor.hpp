// File: trov-core/visitor.hpp
// A walk over the parsed design units of one VHDL file and their declarative parts, reporting
// entities, packages, package instances, type and object declarations and attribute
// specifications to a Visitor. Statement parts are not entered.
#pragma once

#include <vector>

#include "platform/vhdl/ast.hpp"

namespace trov_core::visitor {

/// The operations of a design-file walk. Each returns a stop flag: true ends the whole walk.
class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual bool visit_entity(const platform::vhdl::DesignUnit& entity) = 0;
  virtual bool visit_package(const platform::vhdl::DesignUnit& package) = 0;
  virtual bool visit_package_instance(const platform::vhdl::DesignUnit& instance) = 0;
  virtual bool visit_type_declaration(const platform::vhdl::TypeDeclaration& declaration,
                                      const platform::vhdl::DesignUnit& unit) = 0;
  virtual bool visit_object_declaration(const platform::vhdl::ObjectDeclaration& declaration,
                                        const platform::vhdl::DesignUnit& unit) = 0;
  virtual bool visit_attribute_specification(
      const platform::vhdl::AttributeSpecification& specification,
      const platform::vhdl::DesignUnit& unit) = 0;
};

/// Walks every design unit in file order: entities and packages are visited and their
/// declarative parts walked; a package instance is visited only; architectures and package bodies
/// have their declarative parts walked; configurations and contexts are skipped. Returns true when
/// a visit asked to stop.
bool walk_design_file(Visitor& visitor, const platform::vhdl::DesignFile& file);

/// Walks one declarative part in order: object and type declarations and attribute
/// specifications are visited, subprogram bodies have their own declarative parts walked (with the
/// same enclosing unit), everything else is skipped. Returns true when a visit asked to stop.
bool walk_declarations(Visitor& visitor,
                       const std::vector<platform::vhdl::Declaration>& declarations,
                       const platform::vhdl::DesignUnit& unit);

}  // namespace trov_core::visitor
