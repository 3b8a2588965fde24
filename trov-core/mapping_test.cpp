/*
 * Parses small VHDL texts and checks what a symbol walk collects from them: packages, entities,
 * constants, records and enumerations, plus the names tagged by one attribute. Most cases go
 * through `find`, which parses and walks, then compare the compact lines from `describe` or open a
 * symbol for its details. Order matters, since symbols and tags are expected in the order of the
 * text. Other cases check stopping a walk early, the memory count against glibc, and a new
 * processor's state.
 */
#include "trov-core/mapping.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/allocator.hpp"
#include "platform/vhdl/parser.hpp"
#include "platform/vhdl/printer.hpp"
#include "trov-core/record_processor.hpp"
#include "trov-core/visitor.hpp"

namespace trov_core::mapping {
namespace {

namespace vhdl = platform::vhdl;

// Both lists keep walk order and duplicates, and the expectations below rely on that.
struct Found {
  std::vector<TrovSymbol> symbols;
  std::vector<std::string> tagged;
};

// Parse trouble is reported without ending the test, so a faulty text still shows what the walk
// found. The walk must return false, meaning that no callback asked it to stop.
Found find(const std::string& text) {
  std::vector<vhdl::Diagnostic> diags;
  vhdl::DesignFile file = vhdl::parse_design_file(text, vhdl::Standard::Vhdl2008, diags);
  EXPECT_TRUE(diags.empty()) << text << "\n" << (diags.empty() ? "" : diags[0].message);
  TrovSymbolFinder finder("serialize_rust");
  EXPECT_FALSE(visitor::walk_design_file(finder, file));
  // The parsed file is gone once this returns, so the symbols have to keep alive the expressions
  // that callers print later.
  return {finder.symbols, finder.tagged};
}

// "Kind name [package]" per symbol, with an enumeration's encoding flag.
std::vector<std::string> describe(const std::vector<TrovSymbol>& symbols) {
  std::vector<std::string> out;
  for (const auto& s : symbols) {
    std::string kind = s.kind.is_package()    ? "Package"
                       : s.kind.is_entity()   ? "Entity"
                       : s.kind.is_constant() ? "Constant"
                       : s.kind.is_record()   ? "Record"
                                              : "Enum";
    // The lookup gives null for the other kinds, so the flag is read for enumerations alone; a
    // marked E comes out as `Enum* E`.
    if (const auto* e = std::get_if<SymbolKind::Enum>(&s.kind.value); e && e->has_enum_encoding) {
      kind += "*";
    }
    out.push_back(kind + " " + s.name + (s.package ? " [" + *s.package + "]" : ""));
  }
  return out;
}

// Of `A, B` the first name alone appears; the signal, subtype, array type, functions,
// configuration and the constant in the process yield nothing. Constants in the package body and
// its nested subprograms do appear, yet without a package, so Deferred is listed twice.
TEST(SymbolFinder, FindsDeclarationsWithTheirPackage) {
  Found f = find(R"(
package Pkg is
  constant A, B : integer := 3;
  constant Deferred : integer;
  signal Sig : bit;
  type Color is (red, green);
  subtype Small is integer range 0 to 3;
  type Arr is array (0 to 3) of bit;
  function F return integer;
end package;
package body Pkg is
  constant Deferred : integer := 4;
  function F return integer is
    constant InF : integer := 1;
    procedure Nested is
      constant InNested : integer := 2;
    begin end procedure;
  begin
    return InF;
  end function;
end package body;
package Inst is new work.Gen generic map (n => 1);
entity Ent is
  constant InEntity : integer := 5;
end entity;
architecture Rtl of Ent is
  constant InArch : integer := 6;
  type Rec is record a : bit; end record;
begin
  process
    constant InProcess : integer := 7;
  begin wait; end process;
end architecture;
configuration Cfg of Ent is for Rtl end for; end configuration;
)");
  EXPECT_EQ(describe(f.symbols),
            (std::vector<std::string>{"Package Pkg", "Constant A [Pkg]", "Constant Deferred [Pkg]",
                                      "Enum Color [Pkg]", "Constant Deferred", "Constant InF",
                                      "Constant InNested", "Package Inst", "Entity Ent",
                                      "Constant InEntity", "Constant InArch", "Record Rec"}));
  // Index 1 is A, with its value and type as expressions. Index 2 is Deferred as the package
  // declares it, without a value; the Deferred of the body, with value 4, sits at index 4.
  const auto& a = std::get<SymbolKind::Constant>(f.symbols[1].kind.value);
  ASSERT_TRUE(a.value.has_value());
  EXPECT_EQ(vhdl::to_vhdl(*a.value), "3");
  EXPECT_EQ(vhdl::to_vhdl(a.type_mark), "integer");
  EXPECT_FALSE(std::get<SymbolKind::Constant>(f.symbols[2].kind.value).value.has_value());
}

TEST(SymbolFinder, RecordFieldsWithRanges) {
  Found f = find(R"(
package P is
  type Frame is record
    valid, ready : std_logic;
    data : std_logic_vector(WIDTH - 1 downto 0);
    up : bit_vector(0 to 3);
    grid : mem_t(7 downto 0, 0 to 1);
    mode : mode_t;
  end record;
end package;
)");
  ASSERT_EQ(f.symbols.size(), 2u);
  const auto& record = std::get<SymbolKind::Record>(f.symbols[1].kind.value);
  EXPECT_FALSE(unsupported_field_error(record).has_value());
  const auto& fields = record.fields;
  // Five fields for six names: `valid, ready` gives one field under its first name, so data is
  // index 1, up 2, grid 3 and mode 4.
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0].name, "valid");
  EXPECT_EQ(fields[0].type_name, "std_logic");
  EXPECT_FALSE(fields[0].range.has_value());
  ASSERT_TRUE(fields[1].range.has_value());
  EXPECT_EQ(fields[1].type_name, "std_logic_vector");
  EXPECT_EQ(fields[1].range->direction, vhdl::Direction::Downto);
  // Bounds are kept as written and not evaluated: WIDTH is declared nowhere in this text, and
  // `WIDTH - 1` still comes back whole.
  EXPECT_EQ(vhdl::to_vhdl(*fields[1].range->left), "WIDTH - 1");
  EXPECT_EQ(vhdl::to_vhdl(*fields[1].range->right), "0");
  EXPECT_EQ(fields[2].range->direction, vhdl::Direction::To);
  EXPECT_EQ(vhdl::to_vhdl(*fields[3].range->left), "7");  // first range of two only
  EXPECT_EQ(fields[4].type_name, "mode_t");
  for (const FieldData& field : fields) EXPECT_FALSE(field.unsupported.has_value()) << field.name;
}

// Elements outside the model do not fail the walk: the record is kept, the element marked with the
// reason, and the generator's CodeGen error carries that reason byte for byte.
TEST(SymbolFinder, RecordElementsOutsideTheModelAreMarked) {
  struct Case {
    const char* element;
    const char* type_name;  // empty when the type mark itself is outside the model
    const char* reason;
  };
  // The type name survives when the mark is a plain name and the constraint is the trouble, as in
  // `integer range 0 to 15`; with a selected name or an attribute as the mark it stays empty.
  const Case cases[] = {
      {"x : ieee.numeric_std.unsigned(3 downto 0);", "", "We don't handle other type mark kinds"},
      {"x : t'base;", "", "We don't handle other type mark kinds"},
      {"x : integer range 0 to 15;", "integer", "We don't handle other constraint types"},
      {"x : rec_t(f(3 downto 0));", "rec_t", "We don't handle other constraint types"},
      {"x : arr_t(idx_t);", "arr_t", "We don't handle other DiscreteRange types"},
      {"x : arr_t(natural range 0 to 3);", "arr_t", "We don't handle other DiscreteRange types"},
      {"x : std_logic_vector(y'range);", "std_logic_vector", "We don't handle other range types"},
  };
  for (const Case& c : cases) {
    // The tried element stands between two ordinary ones and a constant follows the record, so an
    // abandoned record or walk would show as a missing field or a missing `Later`.
    Found f = find(std::string("package P is type R is record ok : bit; ") + c.element +
                   " y : std_logic_vector(3 downto 0); end record;"
                   " constant Later : integer := 1; end;");
    ASSERT_EQ(describe(f.symbols),
              (std::vector<std::string>{"Package P", "Record R [P]", "Constant Later [P]"}))
        << c.element;
    const auto& record = std::get<SymbolKind::Record>(f.symbols[1].kind.value);
    ASSERT_EQ(record.fields.size(), 3u) << c.element;
    // The elements around the marked one are described as usual.
    EXPECT_EQ(record.fields[0].type_name, "bit");
    EXPECT_FALSE(record.fields[0].unsupported.has_value());
    EXPECT_FALSE(record.fields[2].unsupported.has_value());
    ASSERT_TRUE(record.fields[2].range.has_value()) << c.element;
    EXPECT_EQ(vhdl::to_vhdl(*record.fields[2].range->left), "3");

    const FieldData& marked = record.fields[1];
    EXPECT_EQ(marked.name, "x");
    EXPECT_EQ(marked.type_name, c.type_name) << c.element;
    EXPECT_FALSE(marked.range.has_value()) << c.element;
    EXPECT_EQ(marked.unsupported, std::optional<std::string>(c.reason)) << c.element;

    // The inner CodeGen message is the bare reason, while the outer error puts `Code generation
    // failed: ` before it.
    std::optional<TrovError> error = unsupported_field_error(record);
    ASSERT_TRUE(error.has_value()) << c.element;
    ASSERT_TRUE(error->is<TrovError::CodeGen>()) << c.element;
    EXPECT_EQ(error->get_if<TrovError::CodeGen>()->message(), c.reason) << c.element;
    EXPECT_EQ(error->message(), std::string("Code generation failed: ") + c.reason) << c.element;
  }
}

// In R the elements a, b and c are all marked, for three different reasons. The error carries the
// one for a, which is declared first; Fine, in the same package, has no marked element and gives
// no error.
TEST(SymbolFinder, UnsupportedFieldErrorNamesTheFirstMarkedElement) {
  Found f = find(
      "package P is type R is record ok : bit; a : integer range 0 to 15; b : t'base;"
      " c : std_logic_vector(y'range); end record; type Fine is record v : bit; end record; end;");
  ASSERT_EQ(describe(f.symbols),
            (std::vector<std::string>{"Package P", "Record R [P]", "Record Fine [P]"}));
  std::optional<TrovError> error =
      unsupported_field_error(std::get<SymbolKind::Record>(f.symbols[1].kind.value));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "Code generation failed: We don't handle other constraint types");
  EXPECT_FALSE(
      unsupported_field_error(std::get<SymbolKind::Record>(f.symbols[2].kind.value)).has_value());
}

TEST(SymbolFinder, EncodingMarksAndTags) {
  struct Case {
    const char* name;
    const char* declarations;
    std::vector<std::string> symbols;
    // Expected tags in the order of the specifications, repeats included: R appears twice when it
    // is tagged twice.
    std::vector<std::string> tagged;
  };
  // An encoding applies to an enumeration already collected, so the order of declarations decides:
  // of two types named E the first gets the mark, and an encoding ahead of its type marks nothing.
  // Tags need no matching declaration, so Elsewhere is collected though the text does not declare
  // it.
  const Case cases[] = {
      {"encoding marks the first enum of that name",
       "type E is (a, b); type E is (c, d); attribute enum_encoding : string;"
       "attribute enum_encoding of E : type is \"0 1\";",
       {"Package P", "Enum* E [P]", "Enum E [P]"},
       {}},
      {"encoding before the type marks nothing",
       "attribute enum_encoding : string; attribute enum_encoding of E : type is \"0 1\";"
       "type E is (a, b);",
       {"Package P", "Enum E [P]"},
       {}},
      {"encoding name in any letter case",
       "type E is (a, b); attribute Enum_Encoding : string;"
       "attribute Enum_Encoding of E : type is \"0 1\";",
       {"Package P", "Enum* E [P]"},
       {}},
      {"encoding designator in any letter case",
       "type E is (a, b); attribute enum_encoding : string;"
       "attribute enum_encoding of e : type is \"0 1\";",
       {"Package P", "Enum* E [P]"},
       {}},
      {"tags of types and constants, also of other files' names",
       "attribute serialize_rust : boolean;"
       "attribute serialize_rust of R, Elsewhere : type is true;"
       "attribute serialize_rust of C : constant is true;"
       "attribute serialize_rust of R : type is true;",
       {"Package P"},
       {"R", "Elsewhere", "C", "R"}},
      {"no tags for all, others or signals; the attribute in any letter case",
       "attribute serialize_rust : boolean;"
       "attribute serialize_rust of all : type is true;"
       "attribute serialize_rust of others : constant is true;"
       "attribute serialize_rust of S : signal is true;"
       "attribute Serialize_Rust of T : type is true;",
       {"Package P"},
       {"T"}},
  };
  for (const Case& c : cases) {
    Found f = find(std::string("package P is ") + c.declarations + " end package;");
    EXPECT_EQ(describe(f.symbols), c.symbols) << c.name;
    EXPECT_EQ(f.tagged, c.tagged) << c.name;
  }
}

// A callback returns true to stop the walk, and the walk then returns true as well. The package
// makes 1, type T 2 and constant C 3, where the stop comes; type U and entity E would have made it
// 5.
TEST(Visitor, StopFlagEndsTheWalk) {
  struct StopAtConstant final : visitor::Visitor {
    int seen = 0;
    bool visit_entity(const vhdl::DesignUnit&) override { return ++seen, false; }
    bool visit_package(const vhdl::DesignUnit&) override { return ++seen, false; }
    bool visit_package_instance(const vhdl::DesignUnit&) override { return ++seen, false; }
    bool visit_type_declaration(const vhdl::TypeDeclaration&, const vhdl::DesignUnit&) override {
      return ++seen, false;
    }
    bool visit_object_declaration(const vhdl::ObjectDeclaration&,
                                  const vhdl::DesignUnit&) override {
      return ++seen, true;
    }
    bool visit_attribute_specification(const vhdl::AttributeSpecification&,
                                       const vhdl::DesignUnit&) override {
      return ++seen, false;
    }
  };
  std::vector<vhdl::Diagnostic> diags;
  auto file = vhdl::parse_design_file(
      "package P is type T is (a); constant C : T := a; type U is (b); end; entity E is end;",
      vhdl::Standard::Vhdl2008, diags);
  StopAtConstant v;
  EXPECT_TRUE(visitor::walk_design_file(v, file));
  EXPECT_EQ(v.seen, 3);
}

// What the file cache bounds is memory: the bytes `held_bytes` counts for a file's symbols are the
// bytes glibc's allocator hands out for a copy of them, with expressions of many kinds in record
// ranges and constant values, and names long enough to live outside their strings.
TEST(FileSymbols, HeldBytesAreWhatTheAllocatorGives) {
#ifdef TROV_SANITIZER_ALLOCATOR
  GTEST_SKIP() << "the sanitizers' allocator keeps its own accounts";
#else
  std::string text = "package a_package_with_a_name_longer_than_fifteen is\n";
  // Each round adds one tag and four symbols: two constants, a record and an enumeration. With the
  // package that makes 801 symbols after 200 rounds.
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    text += "  constant constant_with_a_long_name_" + n + " : integer := f(" + n +
            ", g(x) + 2 ** 3, y => work.p.lo(1 to 3));\n"
            "  constant table_" +
            n +
            " : work.pkg.table_t := (0 => \"0101\", others => (others => '0'));\n"
            "  type record_type_with_a_long_name_" +
            n +
            " is record\n"
            "    field_one : std_logic_vector(WIDTH * (" +
            n +
            " + 1) - 1 downto 0);\n"
            "    field_two : t(a'length - abs b downto work.p.lo(3, x => 2.5 ns));\n"
            "    field_three : bit;\n  end record;\n"
            "  attribute serialize_rust of record_type_with_a_long_name_" +
            n +
            " : type is true;\n"
            "  type enumeration_" +
            n + " is (first_literal, second_literal);\n";
  }
  Found f = find(text + "end package;\n");
  ASSERT_EQ(f.symbols.size(), 1u + 200u * 4u);
  const FileSymbols symbols{std::move(f.symbols), std::move(f.tagged), "serialize_rust"};
  // glibc hands freed blocks of up to 1 KiB out again from a cache per thread that mallinfo2 counts
  // as in use: the cache is emptied first, so that every block of the copy comes from the arena.
  std::vector<void*> emptied;
  // Sizes run from 8 to 1032 in steps of 16, the spacing of glibc's block sizes on a 64-bit
  // platform. That is 65 sizes with 8 blocks each, 520 blocks held until both readings are done.
  for (std::size_t size = 8; size <= 1040; size += 16) {
    for (int i = 0; i < 8; ++i) emptied.push_back(std::malloc(size));
  }
  // The optional exists before the first reading and holds the object in its own storage, off the
  // heap. Between the two readings nothing but the copy may allocate, or the difference would
  // include it.
  std::optional<FileSymbols> copy;
  const struct mallinfo2 before = ::mallinfo2();
  copy.emplace(symbols);
  const struct mallinfo2 after = ::mallinfo2();
  // Freeing these before the second reading would refill the cache and disturb the count.
  for (void* block : emptied) std::free(block);
  const auto given = static_cast<double>(after.uordblks - before.uordblks);
  // `held_bytes` includes the object itself, which lives inside the optional, so its size is taken
  // off before the comparison with heap bytes.
  const auto counted = static_cast<double>(held_bytes(*copy) - sizeof(FileSymbols));
  // Without this floor, zero on both sides would pass the next check. That check allows one per
  // cent, so 5,000 bytes either way at 500,000.
  EXPECT_GT(given, 500'000.0);
  EXPECT_NEAR(counted, given, given * 0.01);
#endif
}

TEST(RecordProcessor, StartsEmptyWithTheTagAttribute) {
  RecordProcessor p(VhdlStandard::Vhdl2019);
  EXPECT_EQ(p.tag_attribute, "serialize_rust");
  EXPECT_EQ(p.standard, VhdlStandard::Vhdl2019);
  EXPECT_TRUE(p.symbols.empty() && p.symbol_files.empty() && p.tagged.empty() &&
              p.file_data.empty());
  FileData data;
  // Adding a name again appends it again: the list is not a set and keeps both entries.
  data.add_defined_pkg("a");
  data.add_defined_pkg("a");
  EXPECT_EQ(data.defined_packages, (std::vector<std::string>{"a", "a"}));
}

}  // namespace
}  // namespace trov_core::mapping
