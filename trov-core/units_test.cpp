// Tests of the unit scan: what each declared unit of a file names for analysis, which decides
// whether a file can lose a unit to another copy and still keep the rest of what it declares, and
// what elaborating each unit binds (instances, their bindings, configurations).
#include "trov-core/units.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/vhdl/lexer.hpp"
#include "trov-core/declaring_words.hpp"
#include "trov-core/names.hpp"
#include "trov-core/testing/text_cases.hpp"

namespace trov_core {
namespace {

using trov_core::testing::expect_names;
using trov_core::testing::TextCase;

std::string reference_text(const UnitName& reference) {
  static constexpr const char* kKinds[] = {"package", "entity",       "configuration",
                                           "context", "package body", "architecture"};
  std::string text = std::string(kKinds[static_cast<int>(reference.kind)]) + " " +
                     reference.library + "." + reference.name;
  if (!reference.architecture.empty()) text += "(" + reference.architecture + ")";
  return text;
}

// "kind library.name" of each reference a declared unit makes, in order.
std::vector<std::string> uses_of(const FileUnits& units, std::size_t unit) {
  std::vector<std::string> out;
  for (std::uint32_t index : units.declared.at(unit).uses) {
    out.push_back(reference_text(units.references.at(index)));
  }
  return out;
}

// Every reference a file makes, as `uses_of` writes them, in order.
std::vector<std::string> references_of(const FileUnits& units) {
  std::vector<std::string> out;
  for (const UnitName& reference : units.references) out.push_back(reference_text(reference));
  return out;
}

// "kind name" of each unit a file declares ("architecture e(a)", "configuration c of e").
std::vector<std::string> declared_of(const FileUnits& units) {
  static constexpr const char* kKinds[] = {"package", "entity",       "configuration",
                                           "context", "package body", "architecture"};
  std::vector<std::string> out;
  for (const DeclaredUnit& unit : units.declared) {
    std::string text = std::string(kKinds[static_cast<int>(unit.kind)]) + " " + unit.name;
    if (!unit.architecture.empty()) text += "(" + unit.architecture + ")";
    if (!unit.of.empty()) text += " of " + unit.of;
    out.push_back(std::move(text));
  }
  return out;
}

std::string binding_text(const Binding& binding) {
  switch (binding.kind) {
    case Binding::Kind::Default:
      return "";
    case Binding::Kind::Open:
      return " -> open";
    case Binding::Kind::Entity:
      return " -> entity " + binding.library + "." + binding.name +
             (binding.architecture.empty() ? "" : "(" + binding.architecture + ")");
    case Binding::Kind::Configuration:
      return " -> configuration " + binding.library + "." + binding.name;
  }
  return "";
}

// Each instance of every unit the file declares: "label: component" with " call?" for a
// `maybe_call`, " here" for a component the unit declares, then what it binds.
std::vector<std::string> instances_of(const FileUnits& units) {
  std::vector<std::string> out;
  for (const DeclaredUnit& unit : units.declared) {
    for (const Instance& instance : unit.instances) {
      out.push_back(instance.label + ":" +
                    (instance.component.empty() ? "" : " " + instance.component) +
                    (instance.maybe_call ? " call?" : "") +
                    (instance.declared_here ? " here" : "") + binding_text(instance.binding));
    }
  }
  return out;
}

TEST(ScanUnits, EachUnitKnowsWhatItNames) {
  // A context clause belongs to the unit after it, a use clause in a declarative part to the unit
  // it stands in; a reference several units make is each one's. An entity aspect naming an
  // architecture names the entity for analysis, not the architecture, which only elaboration
  // binds; a configuration's block configuration names its architecture for analysis.
  const FileUnits units = scan_units(
      "library ieee;\nuse ieee.std_logic_1164.all;\nuse work.p.all;\n"
      "package q is end;\n"
      "use work.p.all;\nentity e is end;\n"
      "architecture rtl of e is\n  use work.r.all;\n  signal s : bit;\nbegin\n"
      "  u : entity work.leaf(fast);\n"
      "  p : process begin\n    s <= work.consts.c;\n    wait;\n  end process;\nend;\n"
      "package body q is end;\n"
      "configuration c of e is for rtl end for; end;\n");
  ASSERT_EQ(units.declared.size(), 5u);
  EXPECT_EQ(uses_of(units, 0),
            (std::vector<std::string>{"package ieee.std_logic_1164", "package work.p"}));
  EXPECT_EQ(uses_of(units, 1), (std::vector<std::string>{"package work.p"}));
  EXPECT_EQ(uses_of(units, 2),
            (std::vector<std::string>{"entity work.e", "package work.r", "entity work.leaf",
                                      "package work.consts"}));
  EXPECT_EQ(uses_of(units, 3), (std::vector<std::string>{"package work.q"}));
  EXPECT_EQ(uses_of(units, 4),
            (std::vector<std::string>{"entity work.e", "architecture work.e(rtl)"}));
  EXPECT_EQ(units.libraries, std::vector<std::string>{"ieee"});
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
      {"a clause reaches its unit and that unit's secondary units, no other unit",
       "use work.all;\npackage p is end;\npackage body p is constant k : integer := in_body.c; "
       "end;\npackage q is constant k : integer := other.c; end;\n",
       {"package work.p", "package work.in_body"}},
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
      {"an entity instantiated or bound by its name alone; components and architectures are none",
       "use work.all;\nentity e is end;\narchitecture a of e is\n  component c end component;\n"
       "  for all : c use entity leaf(rtl);\nbegin\n  u : entity stage port map (a);\n"
       "  v : c;\nend architecture a;\n",
       {"entity work.e", "entity work.leaf", "entity work.stage"}},
  };
  expect_names(cases, [](const char* text) { return references_of(scan_units(text)); });
}

// What the tree declares: interface packages of generic lists are none, VHDL-2019's new reserved
// words are names in VHDL-2008 code, commented-out and quoted headers declare nothing, and text
// that does not lex or parse is passed over to the units after it.
TEST(ScanUnits, TheDeclaredUnitsAreTheTreesUnits) {
  const TextCase cases[] = {
      {"every kind, a package instance as a package",
       "context ctx is library ieee; end;\npackage p is end;\npackage body p is end;\n"
       "package i is new work.g generic map (n => 1);\nentity e is end;\n"
       "architecture a of e is begin end;\nconfiguration c of e is for a end for; end;\n",
       {"context ctx", "package p", "package body p", "package i", "entity e", "architecture e(a)",
        "configuration c of e"}},
      {"interface packages of generic lists are no design units",
       "package g is\n  generic (package ip is new work.base generic map (<>));\nend;\n"
       "entity e is generic (package q is new work.base generic map (<>)); end;\n",
       {"package g", "entity e"}},
      {"VHDL-2019's new reserved words are names in VHDL-2008 code",
       "entity view is end;\npackage private is end;\n",
       {"entity view", "package private"}},
      {"headers in comments and strings declare nothing",
       "-- entity old is end;\n/* package gone is end; */\n"
       "package p is constant s : string := \"entity quoted is\"; end;\n",
       {"package p"}},
      {"extended identifiers as written",
       "entity \\My Bench\\ is end;\narchitecture \\a\\ of \\My Bench\\ is begin end;\n",
       {"entity \\My Bench\\", "architecture \\My Bench\\(\\a\\)"}},
      {"garbage between units, and a header without its name",
       "entity a is end;\n)))) $$ what ;\nentity is end;\n\x01\x02 entity b is end;\n",
       {"entity a", "entity b"}},
      {"an ISO 8859-1 name, byte for byte", "entity caf\xe9 is end;\n", {"entity caf\xe9"}},
  };
  expect_names(cases, [](const char* text) { return declared_of(scan_units(text)); });
  // Tokens made with VHDL-2019's reserved words are read again as VHDL-2008's.
  const char* text = "entity view is end;\n";
  std::vector<platform::vhdl::Diagnostic> ignored;
  const auto tokens = platform::vhdl::tokenize(text, platform::vhdl::Standard::Vhdl2019, ignored);
  EXPECT_EQ(declared_of(scan_units(text, tokens)), std::vector<std::string>{"entity view"});
}

// A table in a declared value is read for its shape, its literals passed over unbuilt: whatever
// stands among them (names of other units, strings and characters holding brackets, quotes and
// unit headers, comments, line ends of every kind) is read as it is anywhere, and the units after
// the table are found; reading from tokens made first finds the same.
TEST(ScanUnits, WhatATableHoldsIsReadAsAnywhere) {
  const TextCase cases[] = {
      {"selected names among literals",
       "package t is\n  constant rom : rom_t := (1, 2, work.consts.k, 3, -4, work.more.m, 5);\n"
       "end;\nentity later is end;\n",
       {"package t", "  package work.consts", "  package work.more", "entity later"}},
      {"strings and characters holding brackets, quotes and headers",
       "package t is\n  constant s : names_t := (\"a(b\", \"entity x is\", \"q\"\")\", '(', ')',"
       " '\"', \"package y is\");\nend;\npackage later is end;\n",
       {"package t", "package later"}},
      {"comments and CR-only line ends inside the table",
       "package t is\r  constant rom : rom_t := (1, 2, -- 3), (4\r 5, /* entity z is */ 6,\r"
       " work.consts.k, 7);\rend;\rentity later is end;\r",
       {"package t", "  package work.consts", "entity later"}},
      {"a unit made visible by use all, after literals",
       "use work.all;\npackage t is\n  constant rom : rom_t := (1, 2, consts.k, 3);\nend;\n",
       {"package t", "  package work.consts"}},
      {"nested aggregates and calls",
       "package t is\n  constant rom : rom_t := ((1, 2), (3, f(4, 5), 6), 7, work.p.g(8, 9), 10);\n"
       "end;\n",
       {"package t", "  package work.p"}},
  };
  auto read = [](const FileUnits& units) {
    std::vector<std::string> out;
    const std::vector<std::string> declared = declared_of(units);
    for (std::size_t u = 0; u < declared.size(); ++u) {
      out.push_back(declared[u]);
      for (const std::string& use : uses_of(units, u)) out.push_back("  " + use);
    }
    return out;
  };
  expect_names(cases, [&](const char* text) { return read(scan_units(text)); });
  expect_names(cases, [&](const char* text) {
    std::vector<platform::vhdl::Diagnostic> ignored;
    return read(scan_units(
        text, platform::vhdl::tokenize(text, platform::vhdl::Standard::Vhdl2008, ignored)));
  });
}

// An apostrophe after a name, `)`, `]`, `all` or a string is a tick, never the start of a character
// literal, however the line goes on: the units after it on the line are found.
TEST(ScanUnits, TicksAreReadAsTheLexerReadsThem) {
  const TextCase cases[] = {
      {"a qualified character: character'('\"')",
       "package p is constant c : character := character'('\"'); end; entity ten_tb is end;",
       {"package p", "entity ten_tb"}},
      {"a qualified aggregate: t'(others => '0')",
       "package p is constant c : t := t'(others => '0'); end; entity e2 is end;",
       {"package p", "entity e2"}},
      {"an attribute after a name: s'path_name",
       "entity e is end; architecture a of e is begin assert s'path_name = \"\"; end; entity "
       "e3 is end;",
       {"entity e", "architecture e(a)", "entity e3"}},
      {"an attribute after all: p.all'length",
       "entity e is end; architecture a of e is begin process begin x := p.all'length; "
       "wait; end process; end; entity e4 is end;",
       {"entity e", "architecture e(a)", "entity e4"}},
      {"after a bracket and an extended identifier",
       "package p is constant c : integer := v(1)'length + \\x\\'length + f[bit]'('1'); end; "
       "entity e5 is end;",
       {"package p", "entity e5"}},
      {"character literals after reserved words and delimiters: '\"' and '-'",
       "package p is constant c : character := '\"'; constant d : string := ('-', '\"'); end; "
       "entity e6 is end;",
       {"package p", "entity e6"}},
  };
  expect_names(cases, [](const char* text) { return declared_of(scan_units(text)); });
}

// Whether a package wants a body: a subprogram, a deferred constant, a protected type or a nested
// package that wants one needs one; constants with their values, types, components, attribute
// specifications of subprograms, a subprogram instance and a package instance do not; what
// generic lists and other units declare counts for nothing.
TEST(ScanUnits, APackageKnowsWhetherItNeedsABody) {
  struct Case {
    const char* text;
    bool needs_body;
  };
  const Case cases[] = {
      {"package p is\n  constant C : integer := 5;\n  type t is range 0 to 7;\n"
       "  type r is record a : bit; b : integer; end record;\n"
       "  component c is port (x : in bit); end component;\n"
       "  function g is new work.gen generic map (N => 2);\n"
       "  attribute inline : boolean;\n  attribute inline of f : function is true;\nend package;",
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
      {"package p is\n  package inner is\n    function f return bit;\n  end package;\nend;", true},
      {"package p is\n  package inner is new work.g;\nend;", false},
      {"package q is end;\npackage p is end;\npackage body q is\n"
       "  function f return integer is begin return 1; end;\nend;\n"
       "entity e is end;\narchitecture a of e is\n  constant c : integer;\nbegin end;",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const FileUnits units = scan_units(c.text);
    const DeclaredUnit* p = nullptr;
    for (const DeclaredUnit& unit : units.declared) {
      if (unit.kind == UnitKind::Package && unit.name == "p") p = &unit;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->needs_body, c.needs_body);
  }
}

// Instances come from the statement parts of architectures, their blocks and every branch of
// their generate statements: a component declaration, a labelled call with parameters, a
// process's or subprogram's statements, an entity's passive statements and commented-out code
// hold none, and a component declared elsewhere names no unit for analysis.
TEST(ScanUnits, InstancesAreReadFromTheStatementParts) {
  const TextCase cases[] = {
      {"declaration, instance, instance without a map, labelled call, call with parameters",
       "entity e is end;\narchitecture a of e is\n"
       "  component c is port (x : in bit); end component;\n  component nomap is end component;\n"
       "  procedure step is begin end;\nbegin\n  u1 : c port map (x => '1');\n"
       "  u2 : component nomap;\n  u3 : nomap;\n  u4 : step;\n  u5 : step(1);\n  step;\n"
       "  u6 : entity work.leaf(rtl) port map (x => '1');\n  u7 : configuration work.cfg;\n"
       "  u8 : work.pkg.sub generic map (n => 1);\nend;\n",
       {"u1: c here", "u2: nomap here", "u3: nomap call? here", "u4: step call?",
        "u6: -> entity work.leaf(rtl)", "u7: -> configuration work.cfg", "u8: sub"}},
      {"processes, subprograms and entities hold look-alikes only",
       "entity e is\nbegin\n  chk : passive_check;\nend;\narchitecture a of e is\n"
       "  procedure p is begin\n    l : c port map (x);\n  end;\nbegin\n"
       "  pr : process\n    procedure q is begin end;\n  begin\n    l1 : loop exit; end loop;\n"
       "    u : c port map (x);\n    wait;\n  end process;\n"
       "  -- u9 : c port map (x);\n  /* u10 : c; */\nend;\n",
       {}},
      {"every branch of if and case generates, and blocks inside them",
       "entity e is end;\narchitecture a of e is\nbegin\n"
       "  g1 : if first : w = 1 generate\n    u1 : c port map (x);\n"
       "  elsif w = 2 generate\n    u2 : c port map (x);\n  else generate\n"
       "    b : block begin u3 : c port map (x); end block;\n  end generate;\n"
       "  g2 : case w generate\n    when 1 => u4 : c port map (x);\n"
       "    when others => u5 : entity work.d;\n  end generate;\n"
       "  g3 : for i in 0 to 1 generate\n    signal s : bit;\n  begin\n"
       "    u6 : c port map (s);\n  end generate;\nend;\n",
       {"u1: c", "u2: c", "u3: c", "u4: c", "u5: -> entity work.d", "u6: c"}},
      {"a component is declared here where a region enclosing the instance declares it",
       "entity e is end;\narchitecture a of e is\n  component outer is end component;\nbegin\n"
       "  b : block\n    component inner is end component;\n  begin\n    u1 : outer;\n"
       "    u2 : inner;\n  end block;\n  u3 : inner;\n"
       "  g : for i in 0 to 1 generate\n    component gen_only is end component;\n  begin\n"
       "    u4 : gen_only;\n  end generate;\n  u5 : gen_only;\nend;\n",
       {"u1: outer call? here", "u2: inner call? here", "u3: inner call?",
        "u4: gen_only call? here", "u5: gen_only call?"}},
      {"a component of another library's package binds nothing by its name here",
       "library vlib;\nuse vlib.UartTxComponentPkg.all;\nentity e is end;\n"
       "architecture a of e is\nbegin\n  tx : UartTx port map (d => x);\nend;\n",
       {"tx: UartTx"}},
      {"an ISO 8859-1 component, declared here byte for byte",
       "entity e is end;\narchitecture a of e is\n  component gr\xf6\xdf\x65 is end component;\n"
       "begin\n  u : GR\xf6\xdf\x65;\nend;\n",
       {"u: GR\xf6\xdf\x65 call? here"}},
  };
  expect_names(cases, [](const char* text) { return instances_of(scan_units(text)); });
  // A component of another library's package is no reference of `work`.
  const FileUnits vendor = scan_units(cases[4].text);
  EXPECT_EQ(references_of(vendor),
            (std::vector<std::string>{"package vlib.UartTxComponentPkg", "entity work.e"}));
}

// A configuration specification binds the instances of its own region's statement part, by
// label, `all` or `others` (those no specification of the region names by label); nested blocks
// and generate statements have their own. `use open` binds nothing, maps alone leave the default
// binding, and a name alone is taken from the library `use L.all` makes visible, `work` first.
TEST(ScanUnits, ConfigurationSpecificationsBindTheirRegionsInstances) {
  const TextCase cases[] = {
      {"by label, all and others, per region",
       "library lib2;\nentity e is end;\narchitecture a of e is\n"
       "  component c is end component;\n  component d is end component;\n"
       "  for u1 : c use entity work.x(fast);\n  for others : c use entity work.y;\n"
       "  for all : d use configuration work.dcfg;\nbegin\n  u1 : c;\n  u2 : c;\n"
       "  u3 : d port map (p);\n  b : block\n    for all : c use open;\n  begin\n    u4 : c;\n"
       "    inner : block begin u5 : c; end block;\n  end block;\n"
       "  g : for i in 0 to 1 generate\n    for u6 : c use entity lib2.z;\n  begin\n"
       "    u6 : c;\n    u7 : c;\n  end generate;\nend;\n",
       {"u1: c call? here -> entity work.x(fast)", "u2: c call? here -> entity work.y",
        "u3: d here -> configuration work.dcfg", "u4: c call? here -> open", "u5: c call? here",
        "u6: c call? here -> entity lib2.z", "u7: c call? here"}},
      {"others leaves the instances another specification names by label",
       "entity e is end;\narchitecture a of e is\n  component c is end component;\n"
       "  for others : c use entity work.rest;\n  for u2 : c use entity work.second;\nbegin\n"
       "  u1 : component c;\n  u2 : component c;\n  u3 : component c;\nend;\n",
       {"u1: c here -> entity work.rest", "u2: c here -> entity work.second",
        "u3: c here -> entity work.rest"}},
      {"maps alone, another component, a label of another region",
       "entity e is end;\narchitecture a of e is\n  component c is end component;\n"
       "  for all : c generic map (n => 1);\n  for all : other use entity work.o;\n"
       "  for deep : c use entity work.d;\nbegin\n  u : component c;\n"
       "  b : block begin deep : component c; end block;\nend;\n",
       {"u: c here", "deep: c here"}},
      {"names alone through use L.all, work first; a prefix no clause names kept as written",
       "library vlib;\nuse vlib.all;\nuse work.all;\nentity e is end;\n"
       "architecture a of e is\n  component c is end component;\n"
       "  for u1 : c use entity leaf;\n  for u2 : c use configuration cfg;\nbegin\n"
       "  u1 : component c;\n  u2 : component c;\n  u3 : entity Other.thing;\n"
       "  u4 : entity WORK.upper;\nend;\n",
       {"u1: c here -> entity work.leaf", "u2: c here -> configuration work.cfg",
        "u3: -> entity other.thing", "u4: -> entity work.upper"}},
      {"a library made visible alone, or none at all",
       "library vlib;\nuse vlib.all;\nentity e is end;\narchitecture a of e is begin\n"
       "  u1 : entity core;\nend;\narchitecture b of e is begin\n  u2 : entity core;\nend;\n"
       "entity f is end;\narchitecture c of f is begin\n  u3 : entity core;\nend;\n",
       {"u1: -> entity vlib.core", "u2: -> entity vlib.core", "u3: -> entity .core"}},
  };
  expect_names(cases, [](const char* text) { return instances_of(scan_units(text)); });
}

// "label : component" of each component configuration of a block, "all"/"others" for those.
std::vector<std::string> blocks_of(const DeclaredUnit& unit) {
  std::vector<std::string> out;
  for (const BlockConfiguration& block : unit.blocks) {
    out.push_back("for " + block.architecture);
    for (const ComponentConfiguration& component : block.components) {
      std::string labels;
      for (const std::string& label : component.labels) {
        labels += (labels.empty() ? "" : ",") + label;
      }
      if (labels.empty()) labels = component.others ? "others" : "all";
      out.push_back("  " + labels + " : " + component.component + binding_text(component.binding) +
                    (component.block < 0 ? "" : " [" + std::to_string(component.block) + "]"));
    }
  }
  return out;
}

// A configuration declaration: its outermost block configuration first, component
// configurations by label, `all` and `others` with their bindings, those of blocks and generate
// statements taken into the architecture's list, and a block configuration nested in a component
// configuration as an entry of its own. Analysis needs its entity, the architectures its block
// configurations name and the units its bindings name.
TEST(ScanUnits, ConfigurationDeclarationsNestTheirBindings) {
  const FileUnits units = scan_units(
      "library lib;\nuse work.all;\nconfiguration cfg of top is\n  for rtl\n"
      "    for u1, u2 : c use entity lib.x(fast);\n      for fast\n"
      "        for all : d use configuration work.dcfg; end for;\n      end for;\n"
      "    end for;\n    for others : c use open; end for;\n    for gen(1)\n      for blk\n"
      "        for all : e use entity leaf; end for;\n      end for;\n    end for;\n"
      "    for u9 : c end for;\n    for u10 : c generic map (n => 2); end for;\n  end for;\n"
      "end;\n");
  ASSERT_EQ(units.declared.size(), 1u);
  const DeclaredUnit& cfg = units.declared[0];
  EXPECT_EQ(cfg.of, "top");
  EXPECT_EQ(blocks_of(cfg), (std::vector<std::string>{
                                "for rtl", "  u1,u2 : c -> entity lib.x(fast) [1]",
                                "  others : c -> open", "  all : e -> entity work.leaf", "  u9 : c",
                                "  u10 : c", "for fast", "  all : d -> configuration work.dcfg"}));
  EXPECT_EQ(uses_of(units, 0),
            (std::vector<std::string>{"entity work.top", "architecture work.top(rtl)",
                                      "entity lib.x", "architecture lib.x(fast)",
                                      "configuration work.dcfg", "entity work.leaf"}));
  // A nested block configuration under a binding to a configuration, or to nothing, names no
  // architecture; one of a library no clause names neither.
  const FileUnits other = scan_units(
      "configuration cfg of top is\n  for rtl\n    for u : c use configuration work.cc;\n"
      "      for inner end for;\n    end for;\n    for v : c\n      for inner end for;\n"
      "    end for;\n    for w : c use entity nolib.z;\n      for inner end for;\n    end for;\n"
      "  end for;\nend;\n");
  EXPECT_EQ(uses_of(other, 0),
            (std::vector<std::string>{"entity work.top", "architecture work.top(rtl)",
                                      "configuration work.cc"}));
  EXPECT_EQ(blocks_of(other.declared[0]),
            (std::vector<std::string>{"for rtl", "  u : c -> configuration work.cc [1]",
                                      "  v : c [2]", "  w : c -> entity nolib.z [3]", "for inner",
                                      "for inner", "for inner"}));
}

// The components a unit's own declarative part declares, and the libraries it makes wholly
// visible: its context clause's, its declarative part's, and an architecture's or body's primary
// unit's where the file declares it first.
TEST(ScanUnits, UnitsKnowTheirComponentsAndVisibleLibraries) {
  const FileUnits units = scan_units(
      "library vlib;\nuse vlib.all;\npackage comps is\n  component a is end component;\n"
      "  component b is end component;\nend;\n"
      "use work.all;\nentity e is\n  use vlib.all;\nend;\n"
      "architecture rtl of e is\n  component c is end component;\nbegin\n"
      "  blk : block\n    component hidden is end component;\n  begin\n  end block;\nend;\n"
      "library lib;\narchitecture other of f is\n  use LIB.all;\nbegin\nend;\n");
  ASSERT_EQ(units.declared.size(), 4u);
  EXPECT_EQ(units.declared[0].components, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(units.declared[0].all_visible, std::vector<std::string>{"vlib"});
  EXPECT_EQ(units.declared[1].all_visible, (std::vector<std::string>{"work", "vlib"}));
  EXPECT_EQ(units.declared[2].components, std::vector<std::string>{"c"});
  EXPECT_EQ(units.declared[2].all_visible, (std::vector<std::string>{"work", "vlib"}));
  EXPECT_EQ(units.declared[3].all_visible, std::vector<std::string>{"lib"});
}

}  // namespace
}  // namespace trov_core

namespace trov_core {
namespace {

namespace vhdl = platform::vhdl;

// `lines`, each ended by `end`.
std::string ended(const std::vector<std::string>& lines, std::string_view end) {
  std::string text;
  for (const std::string& line : lines) text += line + std::string(end);
  return text;
}

// `count` lines made by `line(k)` for k from 1.
template <class Line>
std::vector<std::string> numbered(int count, Line line) {
  std::vector<std::string> out;
  for (int k = 1; k <= count; ++k) out.push_back(line(std::to_string(k)));
  return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The line the lexer gives the name `name` in the unit header that declares it (the word after
// `entity`, `package`, `body`, `architecture` or `configuration`); 0 when there is none.
std::uint32_t header_line(std::string_view text, const std::vector<vhdl::Token>& tokens,
                          std::string_view name) {
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const vhdl::Token& before = tokens[i - 1];
    const bool header =
        before.kind == vhdl::TokenKind::Keyword &&
        (before.keyword == vhdl::Keyword::Entity || before.keyword == vhdl::Keyword::Package ||
         before.keyword == vhdl::Keyword::Body || before.keyword == vhdl::Keyword::Architecture ||
         before.keyword == vhdl::Keyword::Configuration);
    const vhdl::Span& span = tokens[i].span;
    if (header && text.substr(span.begin, span.end - span.begin) == name) return span.line;
  }
  return 0;
}

// The labels of the instances of every unit the file declares.
std::vector<std::string> instance_labels(const FileUnits& units) {
  std::vector<std::string> out;
  for (const DeclaredUnit& unit : units.declared) {
    for (const Instance& instance : unit.instances) out.push_back(instance.label);
  }
  return out;
}

struct ReadingCase {
  std::string what;
  std::string text;
  std::vector<std::string> declared;                         // as `declared_of` writes them
  std::vector<std::pair<std::string, std::uint32_t>> lines;  // unit name, line of its header
  std::vector<std::string> instances;                        // labels
  std::uint32_t stray_line = 0;  // the line of the one `$`, which the lexer reports
  std::uint32_t unread_line = 0;
};

// Every reader of VHDL goes by the lexer and the parser, so their line ends and their depth are
// the scan's: lines end at CR, LF, CR LF (one line end), VT and FF, as VHDL and GHDL end them, for
// comments, tool directives and strings too; a file nested deeper than the parser reads keeps
// every unit, every instance outside the deep part, and says where it was not read whole.
TEST(ScanUnits, LinesEndAsVhdlEndsThemAndNoDepthHidesAUnit) {
  const std::vector<std::string> plain = {
      "-- header",    "package util is",     "  constant v : integer := 1; -- the value",
      "end package;", "entity e_tb is end;", "$"};
  const std::vector<std::string> plain_units = {"package util", "entity e_tb"};
  const std::vector<std::pair<std::string, std::uint32_t>> plain_lines = {{"util", 2}, {"e_tb", 5}};
  const std::string parentheses_101 = std::string(101, '(') + "1" + std::string(101, ')');
  const std::string parentheses_10000 = std::string(10000, '(') + "1" + std::string(10000, ')');

  // Nested blocks: block k on line k + 2, an instance in the innermost, one after all of them.
  auto blocks = [](int depth) {
    return std::vector<std::string>{"entity e is end;", "architecture a of e is begin"} +
           numbered(depth, [](const std::string& k) { return "b" + k + " : block begin"; }) +
           std::vector<std::string>{"inner : entity work.x;"} +
           numbered(depth, [](const std::string&) { return std::string("end block;"); }) +
           std::vector<std::string>{"top_u : entity work.y;", "end architecture;",
                                    "package util is end;", "$"};
  };
  // Nested ifs in a process, a loop in the innermost.
  auto ifs = [](int depth) {
    return std::vector<std::string>{"entity e is end;", "architecture a of e is begin",
                                    "p : process begin"} +
           numbered(depth, [](const std::string&) { return std::string("if c then"); }) +
           std::vector<std::string>{"l : loop exit; end loop;"} +
           numbered(depth, [](const std::string&) { return std::string("end if;"); }) +
           std::vector<std::string>{"wait;", "end process;",         "top_u : entity work.y;",
                                    "end;",  "package util is end;", "$"};
  };
  // Nested if generates whose alternatives end in `end label;`, generate k on line k + 2.
  auto generates = [](int depth) {
    return std::vector<std::string>{"entity e is end;", "architecture a of e is begin"} +
           numbered(
               depth,
               [](const std::string& k) { return "g" + k + " : if a" + k + " : c generate"; }) +
           std::vector<std::string>{"inner : entity work.x;"} +
           numbered(depth,
                    [depth](const std::string& i) {
                      const std::string k = std::to_string(depth + 1 - std::stoi(i));
                      return "end a" + k + "; else b" + k + " : generate u" + k +
                             " : entity work.z; end b" + k + "; end generate;";
                    }) +
           std::vector<std::string>{"top_u : entity work.y;", "end;", "package util is end;", "$"};
  };
  // Level 101 is the statement part of the 50th generate, where the 51st begins: the instances of
  // the `else` alternatives of the 49 outer ones are read, innermost first, then the one after.
  std::vector<std::string> generate_instances;
  for (int k = 49; k >= 1; --k) generate_instances.push_back("u" + std::to_string(k));
  generate_instances.push_back("top_u");
  // Nested subprogram bodies in a package body, function k on line k + 1.
  auto functions = [](int depth) {
    return std::vector<std::string>{"package body p is"} +
           numbered(depth,
                    [](const std::string& k) { return "function f" + k + " return integer is"; }) +
           numbered(
               depth,
               [](const std::string&) { return std::string("begin return 1; end function;"); }) +
           std::vector<std::string>{"end package body;", "package util is end;", "$"};
  };
  // Nested block and component configurations, block configuration k on line k + 1.
  auto configurations = [](int depth) {
    return std::vector<std::string>{"configuration c of e is"} +
           numbered(depth,
                    [](const std::string&) {
                      return std::string("for a for u : c use entity work.x;");
                    }) +
           numbered(depth, [](const std::string&) { return std::string("end for; end for;"); }) +
           std::vector<std::string>{"end configuration;", "package util is end;", "$"};
  };

  const ReadingCase cases[] = {
      {"LF", ended(plain, "\n"), plain_units, plain_lines, {}, 6},
      {"CR alone", ended(plain, "\r"), plain_units, plain_lines, {}, 6},
      {"CR LF", ended(plain, "\r\n"), plain_units, plain_lines, {}, 6},
      {"VT", ended(plain, "\v"), plain_units, plain_lines, {}, 6},
      {"FF", ended(plain, "\f"), plain_units, plain_lines, {}, 6},
      {"mixed, LF CR being two line ends",
       "-- a\r\npackage util is\rend;\n-- b\ventity e_tb is\fend;\n\r$",
       plain_units,
       plain_lines,
       {},
       8},
      {"a comment ended by CR",
       "-- entity fake_tb is\rpackage util is end; -- package fake is\rentity e_tb is end;\r$",
       plain_units,
       {{"util", 2}, {"e_tb", 3}},
       {},
       4},
      {"a directive line ended by CR",
       "`warning \"entity fake_tb is\"\rpackage util is end;\r  `if X = \"a\" then\r"
       "entity e_tb is end;\r$",
       plain_units,
       {{"util", 2}, {"e_tb", 4}},
       {},
       5},
      {"a block comment over CR line ends",
       "/* entity fake_tb is\r\r\n*/ package util is end;\rentity e_tb is end;\r$",
       plain_units,
       {{"util", 3}, {"e_tb", 4}},
       {},
       5},
      {"a string ended by CR",
       "package util is constant s : string := \"open\rend;\rentity e_tb is end;\r$",
       plain_units,
       {{"util", 1}, {"e_tb", 3}},
       {},
       4},
      {"101 nested blocks",
       ended(blocks(101), "\n"),
       {"entity e", "architecture e(a)", "package util"},
       {{"util", 208}},
       {"top_u"},
       209,
       103},
      {"101 nested ifs in a process",
       ended(ifs(101), "\n"),
       {"entity e", "architecture e(a)", "package util"},
       {{"util", 211}},
       {"top_u"},
       212},
      {"101 nested parentheses in a declaration and a statement",
       ended({"package p is", "  constant c : integer := " + parentheses_101 + ";", "end;",
              "entity e is end;", "architecture a of e is begin",
              "p : process begin x <= " + parentheses_101 + "; wait; end process;",
              "top_u : entity work.y;", "end;", "package util is end;", "$"},
             "\n"),
       {"package p", "entity e", "architecture e(a)", "package util"},
       {{"util", 9}},
       {"top_u"},
       10},
      {"101 nested if generates with alternatives that end themselves",
       ended(generates(101), "\n"),
       {"entity e", "architecture e(a)", "package util"},
       {{"util", 208}},
       generate_instances,
       209,
       53},
      {"101 nested function bodies",
       ended(functions(101), "\n"),
       {"package body p", "package util"},
       {{"util", 205}},
       {},
       206,
       // Level 101 is the declarative part of the 50th function.
       52},
      {"an end without its word and ';' right before the next unit, past the limit",
       ended(std::vector<std::string>{"entity e is end;", "architecture a of e is begin"} +
                 numbered(101, [](const std::string& k) { return "b" + k + " : block begin"; }) +
                 std::vector<std::string>{"end", "entity next_e is end;", "$"},
             "\n"),
       {"entity e", "architecture e(a)", "entity next_e"},
       {{"next_e", 105}},
       {},
       106,
       103},
      {"10,000 nested blocks",
       ended(blocks(10000), "\n"),
       {"entity e", "architecture e(a)", "package util"},
       {{"util", 20006}},
       {"top_u"},
       20007,
       103},
      {"10,000 nested ifs in a process",
       ended(ifs(10000), "\n"),
       {"entity e", "architecture e(a)", "package util"},
       {{"util", 20009}},
       {"top_u"},
       20010},
      {"10,000 nested parentheses",
       ended({"package p is", "  constant c : integer := " + parentheses_10000 + ";", "end;",
              "package util is end;", "$"},
             "\n"),
       {"package p", "package util"},
       {{"util", 4}},
       {},
       5},
      {"10,000 nested if generates",
       ended(generates(10000), "\n"),
       {"entity e", "architecture e(a)", "package util"},
       {{"util", 20006}},
       generate_instances,
       20007,
       53},
      {"10,000 nested function bodies",
       ended(functions(10000), "\n"),
       {"package body p", "package util"},
       {{"util", 20003}},
       {},
       20004,
       52},
      {"10,000 nested configurations",
       ended(configurations(10000), "\n"),
       {"configuration c of e", "package util"},
       {{"util", 20003}},
       {},
       20004,
       102},
  };
  for (const ReadingCase& c : cases) {
    SCOPED_TRACE(c.what);
    const FileUnits units = scan_units(c.text);
    EXPECT_EQ(declared_of(units), c.declared);
    EXPECT_EQ(instance_labels(units), c.instances);
    EXPECT_EQ(units.unread_line, c.unread_line);
    std::vector<vhdl::Diagnostic> diagnostics;
    const std::vector<vhdl::Token> tokens =
        vhdl::tokenize(c.text, vhdl::Standard::Vhdl2008, diagnostics);
    for (const auto& [name, line] : c.lines)
      EXPECT_EQ(header_line(c.text, tokens, name), line) << name;
    const auto stray =
        std::find_if(diagnostics.begin(), diagnostics.end(),
                     [](const vhdl::Diagnostic& d) { return d.message == "unexpected character"; });
    if (stray == diagnostics.end()) {
      ADD_FAILURE() << "the lexer reports no stray character";
    } else {
      EXPECT_EQ(stray->span.line, c.stray_line);
    }
    // The pre-filter's words hold every name the scan declares.
    std::vector<std::string> words;
    EXPECT_TRUE(declaring_words_scanner().scan(c.text, words));
    for (const DeclaredUnit& unit : units.declared) {
      EXPECT_NE(std::find(words.begin(), words.end(), name_key(unit.name)), words.end())
          << unit.name;
    }
  }
}

}  // namespace
}  // namespace trov_core
