// Tests of the unit scan: what each declared unit of a file names, which decides whether a file
// can lose a unit to another copy and still keep the rest of what it declares.
#include "trov-core/units.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trov-core/testing/text_cases.hpp"

namespace trov_core {
namespace {

using trov_core::testing::expect_names;
using trov_core::testing::TextCase;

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

// Every reference a file makes, as `uses_of` writes them, in order.
std::vector<std::string> references_of(const FileUnits& units) {
  FileUnits all = units;
  all.declared.assign(1, UnitName{});
  for (std::uint32_t i = 0; i < all.references.size(); ++i) all.declared[0].uses.push_back(i);
  return uses_of(all, 0);
}

TEST(ScanUnits, AfterUseAllAUnitNamedAloneIsAUse) {
  const TextCase cases[] = {
      {"a selected name, an operator and a use clause of the package",
       "use work.all;\nentity e is end;\narchitecture a of e is\n  use Util.all;\nbegin\n"
       "  assert util.c = UTIL.\"+\"(pkg2.k, 1);\nend;\n",
       {"entity work.e", "package work.Util", "package work.pkg2"}},
      {"before the clause, a name alone is nothing",
       "entity e is end;\narchitecture a of e is begin\n  assert util.c = 1;\nend;\n"
       "use work.all;\npackage p is constant k : integer := later.c; end;\n",
       {"entity work.e", "package work.later"}},
      {"names declared in the file hide the units: signals, ports, labels, aliases",
       "use work.all;\nentity e is port (prt : in bit); end;\narchitecture a of e is\n"
       "  signal rec, other : bit;\n  alias al is util;\nbegin\n"
       "  lbl : process begin wait on rec.x, other.y, prt.z, lbl.w, al.c, util.c; end process;\n"
       "end;\n",
       {"entity work.e", "package work.util"}},
      {"std is a library without a clause; after two such clauses a name may be either's",
       "library ieee;\nuse ieee.all;\nuse work.all;\nuse std.textio.all;\nuse "
       "ieee.std_logic_1164.all;\npackage p is constant k : integer := util.c; end;\n",
       {"package ieee.std_logic_1164", "package ieee.util", "package work.util"}},
      {"comments and strings name nothing; an extended identifier is exact",
       "use work.all;\npackage p is\n  -- util.c\n  /* other.c */\n"
       "  constant s : string := \"gone.c\";\n  constant k : integer := \\Ext\\.c;\nend;\n",
       {"package work.\\Ext\\"}},
      {"an entity instantiated or bound by its name alone",
       "use work.all;\nentity e is end;\narchitecture a of e is\n  component c end component;\n"
       "  for all : c use entity leaf(rtl);\nbegin\n  u : entity stage port map (a);\n"
       "  v : c;\nend architecture a;\n",
       {"entity work.e", "entity .c at elaboration", "entity work.leaf",
        "architecture work.leaf(rtl) at elaboration", "entity work.stage"}},
  };
  expect_names(cases, [](const char* text) { return references_of(scan_units(text)); });
}

// Whether a package wants a body: a subprogram, a deferred constant or a protected type needs one;
// constants with their values, types, components, a subprogram instance and a package instance do
// not; what generic lists and other units declare counts for nothing.
TEST(ScanUnits, APackageKnowsWhetherItNeedsABody) {
  struct Case {
    const char* text;
    bool needs_body;
  };
  const Case cases[] = {
      {"package p is\n  constant C : integer := 5;\n  type t is range 0 to 7;\n"
       "  type r is record a : bit; b : integer; end record;\n"
       "  component c is port (x : in bit); end component;\n"
       "  function g is new work.gen generic map (N => 2);\nend package;",
       false},
      {"package p is new work.g generic map (N => 5);", false},
      {"package p is\n  generic (constant N : integer; function f return integer);\n"
       "  constant M : integer := N;\nend package;",
       false},
      {"package p is\n  impure function f return integer;\nend package;", true},
      {"package p is\n  procedure run (signal s : out bit);\nend package;", true},
      {"package p is\n  constant C : integer;\nend package;", true},
      {"package p is\n  constant C : bit_vector(0 to 1) := (others => '0');\n"
       "  constant D : bit_vector(0 to 1);\nend package;",
       true},
      {"package p is\n  type sb is protected\n    procedure push (v : integer);\n"
       "  end protected sb;\nend package;",
       true},
      {"package q is end;\npackage p is end;\npackage body q is\n"
       "  function f return integer is begin return 1; end;\nend;\n"
       "entity e is end;\narchitecture a of e is\n  constant c : integer;\nbegin end;",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const FileUnits units = scan_units(c.text);
    const UnitName* p = nullptr;
    for (const UnitName& unit : units.declared) {
      if (unit.kind == UnitKind::Package && unit.name == "p") p = &unit;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->needs_body, c.needs_body);
  }
}

// A component instance binds the entity of its name, as an entity aspect without an architecture
// does, and is a use of the unit it stands in; a component declaration, an aspect naming an
// architecture, a record element, a labelled statement and a component that a configuration
// specification binds elsewhere bind nothing by default.
TEST(ScanUnits, InstancesThatBindAnEntityByDefault) {
  // The entities each declared unit binds by default, in order.
  auto bound = [](const FileUnits& units, std::size_t unit) {
    std::vector<std::string> out;
    for (std::uint32_t index : units.declared.at(unit).uses) {
      const UnitName& reference = units.references.at(index);
      if (reference.kind != UnitKind::Entity || !reference.bound_by_default) continue;
      out.push_back((reference.library.empty() ? "" : reference.library + ".") + reference.name);
    }
    return out;
  };
  const FileUnits units = scan_units(
      "package comps is\n  component declared_only is end component;\n"
      "  type r is record\n    a : bit;\n    b : stage_rec;\n  end record;\nend;\n"
      "entity top is end;\n"
      "architecture rtl of top is\n  component stage is port (x : in bit); end component;\n"
      "  component bare is end component;\n  component elsewhere is end component;\n"
      "  for all : elsewhere use entity work.impl;\nbegin\n"
      "  s1 : stage port map (x => '1');\n  b1 : bare;\n  k1 : component keyworded;\n"
      "  e1 : elsewhere;\n  n1 : entity work.named(fast);\n  d1 : entity work.plain;\n"
      "  g : for i in 0 to 1 generate\n    s2 : generic_only generic map (N => i);\n"
      "  end generate;\n  p : process begin\n    l1 : loop exit; end loop;\n  wait; end process;\n"
      "end;\n");
  ASSERT_EQ(units.declared.size(), 3u);
  EXPECT_EQ(bound(units, 0), std::vector<std::string>{});
  EXPECT_EQ(bound(units, 2), (std::vector<std::string>{"stage", "bare", "work.impl", "keyworded",
                                                       "work.plain", "generic_only"}));
  // The same with the entity made visible by `use work.all`.
  const FileUnits visible = scan_units(
      "use work.all;\nentity top is end;\narchitecture rtl of top is\nbegin\n"
      "  n : entity named(fast);\n  d : entity plain;\nend;\n");
  EXPECT_EQ(bound(visible, 1), std::vector<std::string>{"work.plain"});
}

}  // namespace
}  // namespace trov_core
