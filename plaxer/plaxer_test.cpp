// Tests of the record-struct generator's steps: the printer, item resolution and its refusals,
// the evaluation testbench (run under the real GHDL), reading its output and the Rust text.
#include "plaxer/plaxer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fs/test_tree.hpp"
#include "platform/vhdl/parser.hpp"
#include "plaxer/vhdl_printer.hpp"
#include "trov-core/file_cache.hpp"
#include "trov-core/ordering.hpp"

namespace plaxer::plaxer {
namespace {

using platform::fs::testing::read_file;
using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;
using trov_core::FileCache;
using trov_core::RecordProcessor;
using trov_core::VhdlStandard;

// The package of the generator's main example (testdata/regs.vhd): a constant, a five-literal
// enumeration, a nested tagged record with a `to` range and a tagged vector constant; and the
// Rust file expected from it (testdata/generated_structs.rs).
std::string testdata(const std::string& name) {
  // PLAXER_TESTDATA must be set before the tests start: getenv answers null for an unset variable,
  // and a std::string can't be built from null.
  return read_file(std::string(std::getenv("PLAXER_TESTDATA")) + "/" + name);
}

// Takes a package text through the two steps that come before evaluation, ordering and then
// resolving, since resolve_tagged works on what the ordering step has put into the processor. The
// processor and cache end with this call; the Resolution goes back by value and is used without
// them.
std::expected<Resolution, trov_core::TrovError> resolve_text(const TempDir& dir,
                                                             const std::string& text) {
  // The caller owns the directory, so pkg.vhd is still there afterwards for a test that hands it
  // to GHDL under this same name.
  write_file(dir / "pkg.vhd", text);
  std::vector<std::filesystem::path> files{dir / "pkg.vhd"};
  RecordProcessor processor(VhdlStandard::Vhdl2008);
  FileCache cache;
  auto sorted = trov_core::sort_files_by_dependencies(processor, files, cache);
  // An ordering failure comes back in the same form as a resolving failure, so callers check one
  // result.
  if (!sorted) return std::unexpected(sorted.error());
  return resolve_tagged(processor);
}

// Runs a shell command, answering its standard output; fails the test on a non-zero status.
std::string run(const std::string& command) {
  std::string out;
  // Mode "r" connects the command's standard output only; what it writes to standard error doesn't
  // reach the compared text.
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  // fread may fill just part of the buffer, so n bytes are appended each time and no terminator is
  // relied on; zero ends the loop.
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose waits for the shell and gives its exit status, so it comes after the output was read to
  // the end; a command still writing could otherwise be cut off. The check is an EXPECT because an
  // ASSERT can't be used in a function that returns a value.
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return out;
}

// Walks the generator's steps in order on one package: resolve, build the testbench, simulate,
// fill in the values, write the Rust text. GHDL must be on the path.
TEST(Plaxer, EvaluatesWidthsWithGhdlAndWritesTheRustText) {
  TempDir dir;
  auto resolution = resolve_text(dir, testdata("regs.vhd"));
  ASSERT_TRUE(resolution.has_value()) << resolution.error().message();
  std::vector<std::string> expressions;
  // The map's order fixes the numbering: a text's position here is the n of its EXPR_n line, and
  // process_sim_output needs the same list. Upper case sorts before lower case, so WIDTH comes
  // ahead of state_t.
  for (const auto& [text, sources] : resolution->table) expressions.push_back(text);
  EXPECT_EQ(expressions, (std::vector<std::string>{"WIDTH - 1", "state_t'pos(state_t'high)",
                                                   "to_integer(unsigned(MASK))"}));
  std::vector<std::string> packages(resolution->packages.begin(), resolution->packages.end());
  std::string testbench = create_testbench(expressions, packages);
  EXPECT_NE(testbench.find("use work.regs.all;\nentity constraint_evaluator is\n"),
            std::string::npos);
  EXPECT_NE(testbench.find("\n        std.textio.write(l, integer'image(WIDTH - 1));\n"),
            std::string::npos);

  // The testbench is real VHDL: GHDL analyses it beside the package and prints the values
  // ("0ns" is written as nvc accepts it; GHDL wants a blank).
  std::string tb = testbench;
  // Only the first "0ns" is changed, and the text must contain one: replace throws when find
  // answers npos.
  tb.replace(tb.find("0ns"), 3, "0 ns");
  write_file(dir / "tb.vhd", tb);
  // pkg.vhd is analysed before tb.vhd because the testbench's use clause needs the package in the
  // library already. With && the first failing step stops the chain and gives run its non-zero
  // status.
  std::string out = run("cd " + dir.path().string() +
                        " && ghdl -a --std=08 pkg.vhd tb.vhd && ghdl -e --std=08 "
                        "constraint_evaluator && ghdl -r --std=08 constraint_evaluator");
  // The three lines follow the order of the expressions: WIDTH is 12, so WIDTH - 1 prints 11; the
  // last of five enumeration literals has position 4, as positions count from 0; 165 is MASK read
  // as an unsigned number.
  EXPECT_EQ(out, "EXPR_0: 11\nEXPR_1: 4\nEXPR_2: 165\n");

  auto filled = process_sim_output(expressions, resolution->table, resolution->items, out);
  ASSERT_TRUE(filled.has_value()) << filled.error().message();
  auto rust = generate_rust_structs(resolution->items);
  ASSERT_TRUE(rust.has_value()) << rust.error().message();
  // The whole file is compared byte for byte, so a change in layout fails here as much as a wrong
  // width.
  EXPECT_EQ(*rust, testdata("generated_structs.rs"));
}

// VHDL names are the same in any letter case: the tag, the vector type mark of a constant and the
// type of a record element written otherwise than declared still resolve.
TEST(Plaxer, NamesInAnyLetterCase) {
  TempDir dir;
  auto resolution = resolve_text(dir,
                                 "library ieee;\nuse ieee.std_logic_1164.all;\npackage Regs is\n"
                                 "  attribute serialize_rust : boolean;\n"
                                 "  constant MASK : STD_LOGIC_VECTOR(7 downto 0) := x\"A5\";\n"
                                 "  attribute SERIALIZE_RUST of mask : constant is true;\n"
                                 "  type Inner is record b : STD_LOGIC; end record;\n"
                                 "  attribute serialize_rust of INNER : type is true;\n"
                                 "  type outer is record x : inner; end record;\n"
                                 "  attribute Serialize_Rust of Outer : type is true;\n"
                                 "end package;\n");
  ASSERT_TRUE(resolution.has_value()) << resolution.error().message();
  std::vector<std::string> expressions;
  for (const auto& [text, sources] : resolution->table) expressions.push_back(text);
  // MASK appears as its declaration spells it, though the tag says mask. It is the only entry
  // because the elements are a std_logic, whose bounds are known as 0 downto 0, and a nested
  // record, which has no bounds.
  EXPECT_EQ(expressions, std::vector<std::string>{"to_integer(unsigned(MASK))"});
  EXPECT_EQ(resolution->items.size(), 3u);
}

// Each case is a small package that must be refused with an exact message, either by
// resolve_tagged or, if it gets past that, by generate_rust_structs. The test doesn't tell which
// of the two refused it.
TEST(Plaxer, RefusalsName) {
  struct Case {
    const char* name;
    std::string declarations;  // inside a package that declares the attribute
    std::string message;       // the CodeGen message
  };
  // Left open on purpose: a case completes it with the name, its entity class and "is true;".
  const std::string tag = "attribute serialize_rust of ";
  const std::vector<Case> cases = {
      {"tagged enumeration", "type e is (a, b);\n" + tag + "e : type is true;",
       "Tagged type e is not of a supported type (record, enum, constant)"},
      {"unknown name", tag + "ghost : constant is true;", "Tagged type with name ghost not found"},
      {"deferred constant", "constant c : integer;\n" + tag + "c : constant is true;",
       "Constant c has no expression"},
      {"unconstrained vector",
       "type r is record d : std_logic_vector; end record;\n" + tag + "r : type is true;",
       "All fields in serialized structs must be constrained. Found unconstrained field d in "
       "record r"},
      {"untagged nested record",
       "type i is record b : std_logic; end record;\ntype r is record x : i; end record;\n" + tag +
           "r : type is true;",
       "Subtype i, not tagged for serialization. Please tag it"},
      {"encoded enumeration",
       "type e is (a, b);\nattribute enum_encoding : string;\n"
       "attribute enum_encoding of e : type is \"01 10\";\n"
       "type r is record x : e; end record;\n" +
           tag + "r : type is true;",
       "Enum e has custom encoding and cannot be serialized"},
      {"other type",
       "type r is record x : unsigned(7 downto 0); end record;\n" + tag + "r : type is true;",
       "Subtype unsigned is not a known record or enum type"},
      {"attribute in a width",
       "constant k : std_logic_vector(3 downto 0) := x\"0\";\n"
       "type r is record x : std_logic_vector(k'length downto 0); end record;\n" +
           tag + "r : type is true;",
       "unhandled name k'length"},
      {"keyword name",
       "type r is record match : std_logic; end record;\n" + tag + "r : type is true;",
       "Failed to parse generated code: expected identifier, found keyword `match`"},
      {"extended name",
       "type r is record \\a b\\ : std_logic; end record;\n" + tag + "r : type is true;",
       "Failed to parse generated code: `\\a b\\` is not a valid identifier"},
      {"null range",
       "type r is record d : std_logic_vector(0 downto 7); end record;\n" + tag +
           "r : type is true;",
       "Field d in record r has a null range"},
      {"unresolved constant", "constant c : integer := 3 + 4;\n" + tag + "c : constant is true;",
       "Constant c wasn't resolved"},
  };
  for (const Case& tc : cases) {
    TempDir dir;
    // The shared header brings in numeric_std so that a case can use unsigned, and declares the
    // attribute once so that the cases only need to apply it.
    std::string text =
        "library ieee;\nuse ieee.std_logic_1164.all;\nuse ieee.numeric_std.all;\n"
        "package p is\nattribute serialize_rust : boolean;\n" +
        tc.declarations + "\nend package;\n";
    auto resolution = resolve_text(dir, text);
    std::string message;
    if (!resolution) {
      message = resolution.error().message();
    } else {
      // No simulation: whatever waited for a value stays unresolved.
      auto rust = generate_rust_structs(resolution->items);
      ASSERT_FALSE(rust.has_value()) << tc.name;
      message = rust.error().message();
    }
    // An EXPECT lets the remaining cases run after a mismatch, and the case's name tells which one
    // it was.
    EXPECT_EQ(message, "Code generation failed: " + tc.message) << tc.name;
  }

  // Outside a package.
  TempDir dir;
  // The constant has a value and a valid tag, so its place in an entity is the only reason to
  // refuse it: no use clause could make it visible to the testbench.
  write_file(dir / "e.vhd",
             "entity e is\n  constant c : integer := 1;\n  attribute serialize_rust : boolean;\n"
             "  attribute serialize_rust of c : constant is true;\nend;\n");
  std::vector<std::filesystem::path> files{dir / "e.vhd"};
  RecordProcessor processor(VhdlStandard::Vhdl2008);
  FileCache cache;
  // Ordering is asserted by itself, which ties the refusal below to resolve_tagged.
  ASSERT_TRUE(trov_core::sort_files_by_dependencies(processor, files, cache).has_value());
  auto resolution = resolve_tagged(processor);
  ASSERT_FALSE(resolution.has_value());
  EXPECT_EQ(resolution.error().message(),
            "Code generation failed: Serialization not supported for types not in packages. "
            "Type : c");
}

TEST(Plaxer, SimulationOutput) {
  // Listed in the table's key order, so that EXPR_0, EXPR_1 and EXPR_2 stand for A, B and the
  // enumeration's last position.
  std::vector<std::string> expressions{"A", "B", "e'pos(e'high)"};
  // Each source reads item, element, kind: B fills the left bound of element 0 (x) in item 1 (r),
  // and the last text gives the width of element 1 (y) in the same record.
  ExprTable table{{"A", {{0, 0, ExprSource::Kind::ConstantValue}}},
                  {"B", {{1, 0, ExprSource::Kind::LeftBound}}},
                  {"e'pos(e'high)", {{1, 1, ExprSource::Kind::EnumWidth}}}};
  // A function rather than one shared value, because process_sim_output fills the items in place
  // and each case must start with them pending. Only x's right bound is known from the start.
  auto items = [] {
    return std::vector<ResolvedType>{
        ResolvedConstant{"A", std::nullopt},
        ResolvedRecord{"r",
                       {ResolvedField{"x", "std_logic_vector", Bounds{{}, 0}},
                        ResolvedField{"y", "e", Bounds{}}}}};
  };
  struct Case {
    const char* output;
    std::string error;  // empty: success
    std::uint64_t a = 0, x_left = 0, y_left = 0;
  };
  // Lines without the EXPR_ prefix are skipped, a carriage return or a second colon ends the
  // value, order is free, and a repeated number takes the later value. An enumeration's last
  // position becomes the index of its highest bit: 4 is binary 100, so the left bound is 2, while
  // 1 and 0 both fit one bit and give 0. Negative values, unreadable numbers and positions past
  // the list are errors.
  const std::vector<Case> cases = {
      {"noise\nEXPR_0: 7\r\nEXPR_1: 3: extra\nEXPR_2: 0\nEXPR\n", "", 7, 3, 0},
      {"EXPR_2: 4\nEXPR_0: 1\nEXPR_0: 2\nEXPR_1: 9\n", "", 2, 9, 2},
      {"EXPR_2: 1\nEXPR_0: 0\nEXPR_1: 0\n", "", 0, 0, 0},
      {"EXPR_x: 1\n",
       "Somehow generated an unparseable simulation output : invalid digit found "
       "in string.Look at sim.out"},
      {"EXPR_0: -1\n", "Expression couldn't be evaluated : invalid digit found in string"},
      {"EXPR_7: 1\n", "Somehow got expression 7 which doesn't exist"},
  };
  for (const Case& tc : cases) {
    auto filled = items();
    auto result = process_sim_output(expressions, table, filled, tc.output);
    if (!tc.error.empty()) {
      ASSERT_FALSE(result.has_value()) << tc.output;
      EXPECT_EQ(result.error().message(), "Code generation failed: " + tc.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // Comparing the optional itself with a number fails while it is still empty, so an expected 0
    // can't be mistaken for a value that was never filled.
    EXPECT_EQ(std::get<ResolvedConstant>(filled[0]).value, tc.a) << tc.output;
    const auto& record = std::get<ResolvedRecord>(filled[1]);
    EXPECT_EQ(std::get<Bounds>(record.fields[0].width).left, tc.x_left) << tc.output;
    EXPECT_EQ(std::get<Bounds>(record.fields[1].width).left, tc.y_left) << tc.output;
    // y started with both bounds pending, so this shows that an enumeration width sets the right
    // bound as well as the left.
    EXPECT_EQ(std::get<Bounds>(record.fields[1].width).right, 0u) << tc.output;
  }
}

// Parses each text and prints it again, covering the accepted forms and the refused ones. The
// doubled blanks around word operators are expected output.
TEST(VhdlPrinter, Texts) {
  struct Case {
    const char* vhdl;
    std::string text;  // or the printer's error message
  };
  const std::vector<Case> cases = {
      {"WIDTH-1", "WIDTH - 1"},
      {"a and b", "a  and  b"},
      {"(a mod 4) * 2", "(a  mod  4) * 2"},
      {"-x", "-x"},
      {"abs x", "abs x"},
      {"not x", "not x"},
      {"and v", "unary_op v"},
      {"2**N", "2 ** N"},
      {"clog2(DEPTH)", "clog2(DEPTH)"},
      {"f(a => 1, 2)", "f(a => 1, 2)"},
      {"pkg.C", "pkg.C"},
      {"\"ab\"", "\"ab\""},
      {"'a'", "'a'"},
      {"null", "null"},
      {"x\"A5\"", "x\"A5\""},
      {"10 ns", "10 ns"},
      {"v(3 downto 0)", "unhandled name v(3 downto 0)"},
      {"x'length", "unhandled name x'length"},
      {"(others => '0')", "unhandled expression (others => '0')"},
      {"t'(a)", "unhandled expression t'(a)"},
  };
  for (const Case& tc : cases) {
    std::vector<platform::vhdl::Diagnostic> diagnostics;
    auto expr = platform::vhdl::parse_expression_text(tc.vhdl, platform::vhdl::Standard::Vhdl2008,
                                                      diagnostics);
    // The parser reports problems through the list, so it must be empty before the expression is
    // used. The message after << is evaluated only on failure, when front() has an element to
    // return.
    ASSERT_TRUE(diagnostics.empty()) << tc.vhdl << ": " << diagnostics.front().message;
    auto text = vhdl_printer::expr_to_string(expr);
    // Success and failure share one expected column: the printed text if there is one, otherwise
    // the error's message.
    EXPECT_EQ(text ? *text : text.error().message(), tc.text) << tc.vhdl;
  }
}

}  // namespace
}  // namespace plaxer::plaxer
