// Tests of the unit scan: what each declared unit of a file names, which decides whether a file
// can lose a unit to another copy and still keep the rest of what it declares.
#include "trov-core/units.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trov_core {
namespace {

// "kind name" of each reference a declared unit makes, in order, with the library and the need.
std::vector<std::string> uses_of(const FileUnits& units, std::size_t unit) {
  static constexpr const char* kKinds[] = {"package", "entity",       "configuration",
                                           "context", "package body", "architecture"};
  std::vector<std::string> out;
  for (std::uint32_t index : units.declared.at(unit).uses) {
    const UnitName& reference = units.references.at(index);
    std::string text = std::string(kKinds[static_cast<int>(reference.kind)]) + " " +
                       reference.library + "." + reference.name;
    if (!reference.architecture.empty()) text += "(" + reference.architecture + ")";
    if (reference.need == Need::Component) text += " at elaboration";
    out.push_back(std::move(text));
  }
  return out;
}

TEST(ScanUnits, EachUnitKnowsWhatItNames) {
  // A context clause belongs to the unit after it, a use clause in a declarative part to the unit
  // it stands in; a reference several units make is each one's; an entity aspect naming an
  // architecture names that architecture too, bound at elaboration.
  const FileUnits units = scan_units(
      "library ieee;\nuse ieee.std_logic_1164.all;\nuse work.p.all;\n"
      "package q is end;\n"
      "use work.p.all;\nentity e is end;\n"
      "architecture rtl of e is\n  use work.r.all;\n  signal s : bit;\nbegin\n"
      "  u : entity work.leaf(fast);\nend;\n"
      "package body q is end;\n"
      "configuration c of e is for rtl end for; end;\n");
  ASSERT_EQ(units.declared.size(), 5u);
  EXPECT_EQ(uses_of(units, 0),
            (std::vector<std::string>{"package ieee.std_logic_1164", "package work.p"}));
  EXPECT_EQ(uses_of(units, 1), (std::vector<std::string>{"package work.p"}));
  EXPECT_EQ(uses_of(units, 2),
            (std::vector<std::string>{"entity work.e", "package work.r", "entity work.leaf",
                                      "architecture work.leaf(fast) at elaboration"}));
  EXPECT_EQ(uses_of(units, 3), (std::vector<std::string>{"package work.q"}));
  EXPECT_EQ(uses_of(units, 4),
            (std::vector<std::string>{"entity work.e", "architecture work.e(rtl)"}));
}

}  // namespace
}  // namespace trov_core
