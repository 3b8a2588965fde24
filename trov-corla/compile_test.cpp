// File: trov-corla/compile_test.cpp
// The whole back end over a fixture program: load, compile, compare with the golden Tcl, and
// check that tclsh reads and runs the result.
#include "trov-corla/compile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "trov-corla/internal/test_support.hpp"
#include "trov-corla/loader.hpp"

namespace trov_corla::compile {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fixtures are found through TROV_CORLA_TESTDATA. When it is unset the path is relative, so it
// depends on the directory the test is started from.
fs::path testdata() {
  const char* dir = std::getenv("TROV_CORLA_TESTDATA");
  return dir != nullptr ? fs::path(dir) : fs::path("trov-corla/testdata");
}

// Loading needs an observer, but these tests look only at the loaded text, so both callbacks do
// nothing.
class Quiet final : public loader::LoadObserver {
 public:
  void on_source(std::string_view, const fs::path&) override {}
  void on_parsed(const fs::path&, std::string_view) override {}
};

// Loads main.corla with the dependency name colors bound to the fixture's deps/colors directory,
// and compiles the loaded text. A failed load is recorded by a non-fatal expectation and gives an
// empty program, so the calling test runs on and makes its own checks against empty output.
CompiledProgram compile_fixture() {
  const fs::path root = testdata() / "program";
  const auto resolver = src_path::Resolver().with_dep("colors", root / "deps/colors");
  Quiet quiet;
  auto program = loader::load_with_preloaded(root / "main.corla", resolver, quiet, {});
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a program that loaded.
  EXPECT_TRUE(program.has_value()) << program.error().message();
  if (!program) return {};
  return compile_program(program->text);
}

// Keeps the order in which problems were reported, which the matchers below rely on; spans and
// severities are left out.
std::vector<std::string> messages(const CompiledProgram& compiled) {
  std::vector<std::string> out;
  for (const auto& d : compiled.diagnostics) out.push_back(d.message);
  return out;
}

// Set TROV_UPDATE_GOLDEN=1 to rewrite the golden file after an intended change of the output.
TEST(Compile, FixtureProgramMatchesTheGoldenTcl) {
  const CompiledProgram compiled = compile_fixture();
  EXPECT_THAT(compiled.parse_errors, IsEmpty());
  EXPECT_THAT(messages(compiled), IsEmpty());
  const fs::path golden = testdata() / "program.expected.tcl";
  // Only the presence of the variable is tested, so an empty value rewrites the file too. The
  // temporary stream closes at the end of its statement, before the comparison reads the file
  // back; binary mode keeps the line feeds as they were produced.
  if (std::getenv("TROV_UPDATE_GOLDEN") != nullptr)
    std::ofstream(golden, std::ios::binary) << compiled.tcl;
  EXPECT_EQ(compiled.tcl, test::read_file(golden));
}

TEST(Compile, FixtureProgramIsCompleteTclThatRuns) {
  const CompiledProgram compiled = compile_fixture();
  test::TempDir tmp;
  const fs::path program = tmp.write("program.tcl", compiled.tcl);
  std::string script(test::kKwargsStandIn);
  // The compiled text is read from its file at run time rather than pasted into the script: an
  // unbalanced brace in it then shows as complete=0 instead of changing how the script itself is
  // parsed. The braces around the path keep Tcl from splitting it at blanks or substituting in it.
  script += "set f [open {" + program.string() + "}]\n";
  script += "set text [read $f]\n";
  script += "close $f\n";
  script += "puts complete=[info complete $text]\n";
  script += "eval $text\n";
  // Each puts gives one line of the expected output, after the complete= line. The calls rely on
  // the eval above having defined the procs.
  script += R"TCL(
puts "common=$::common_count loaded=$::fixture_loaded"
puts [show -v [Color::Red]]
puts [show -v [Color::Blue]]
puts [label -flag]
puts [label -text plain -width 5 -spaced ""]
puts [render -s [Shape::Circle 2]]
puts [area -s [Shape::Circle 2]]
puts [ui::draw]
puts [Align::repr -v [Align::Right]]
)TCL";
  const test::TclRun run = test::run_tclsh(script);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "complete=1\n"
            "common=1 loaded=1\n"
            "red\n"
            "blue B\n"
            "{a} [b] $c \\d \"e\"/3 a b}1\n"
            "plain/5 }\n"
            "Circle(2)\n"
            "12\n"
            "draw 1\n"
            "Right\n");
}

// Both the enums and the overload sets are declared in reverse name order, so output in text order
// would fail here.
TEST(Compile, TablesAreEmittedInNameOrder) {
  const CompiledProgram compiled = compile_program(
      "enum Zeta {A}\nenum Alpha {B}\n"
      "proc zz {v: Zeta::A} {}\nproc zz {v: Zeta::B} {}\n"
      "proc aa {v: Alpha::B} {}\nproc aa {v: Alpha::C} {}\n");
  EXPECT_THAT(messages(compiled), IsEmpty());
  // A text that is not found gives npos, the largest size_t, so the comparison fails when its left
  // side is absent.
  const auto at = [&](std::string_view text) { return compiled.tcl.find(text); };
  EXPECT_LT(at("namespace eval Alpha {"), at("namespace eval Zeta {"));
  EXPECT_LT(at("namespace eval Zeta {"), at("proc aa {args} {\n"));
  // The line feed right after the brace is part of the searched text because it marks a
  // dispatcher: a lowered proc has its ::trov::kwargs call on that line.
  EXPECT_LT(at("proc aa {args} {\n"), at("proc zz {args} {\n"));
  // The arms stay among the lowered statements, behind all dispatchers, under mangled names: proc
  // zz with variant A becomes __zz__A.
  EXPECT_LT(at("proc zz {args} {\n"), at("proc __zz__A {args}"));
}

// First means first in name order, not in the text: ui::Color is declared before Color, yet Color
// is the one emitted and ui::Color gets the diagnostic.
TEST(Compile, EnumsSharingANamespaceAreReportedAndOnlyTheFirstEmitted) {
  const CompiledProgram compiled =
      compile_program("namespace eval ui {\n  enum Color {Blue}\n}\nenum Color {Red}\n");
  EXPECT_THAT(messages(compiled),
              ElementsAre("enum `ui::Color` would define the same Tcl namespace `::Color` as "
                          "enum `Color`; rename one of them"));
  EXPECT_NE(compiled.tcl.find("proc Red {}"), std::string::npos);
  EXPECT_EQ(compiled.tcl.find("proc Blue {}"), std::string::npos);
}

// A set that fails the checks is missing from the overload table, so compile_program discards its
// arm candidates and the plain lowering stays. Both procs then keep the name show, and no mangled
// name appears.
TEST(Compile, InvalidOverloadSetCompilesWithoutADispatcher) {
  const CompiledProgram compiled = compile_program(
      "proc show {v: Color::Red} { return 1 }\nproc show {c: Color::Green} { return 2 }\n");
  ASSERT_EQ(compiled.diagnostics.size(), 1u);
  EXPECT_EQ(compiled.tcl.find("__show__"), std::string::npos);
  EXPECT_NE(compiled.tcl.find("proc show {args} { ::trov::kwargs $args {v \"\"}\nreturn 1\n}\n"
                              "proc show {args} { ::trov::kwargs $args {c \"\"}\nreturn 2\n}\n"),
            std::string::npos);
}

// Variants are procedures in their enum's namespace, so a variant named like a Tcl command hides
// that command there: the runtime must still work, run in the real tclsh, whatever the name. A
// variant named like a procedure of the runtime itself would be replaced by it and is refused.
TEST(Compile, VariantsNamedLikeTclCommands) {
  struct Case {
    std::string name;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"error", false},  {"list", false},    {"set", false},       {"string", false},
      {"return", false}, {"switch", false},  {"lindex", false},    {"proc", false},
      {"if", false},     {"default", false}, {"expr", false},      {"format", false},
      {"join", false},   {"upvar", false},   {"namespace", false}, {"unknown", false},
      {"tag", true},     {"payload", true},  {"repr", true},       {"from", true},
      {"to", true},      {"to_raw", true},   {"from_raw", true},
  };
  for (const Case& c : cases) {
    const std::string& n = c.name;
    // Each name once with a payload and once without, in the first place, where `from_raw`
    // builds it.
    const std::string program =
        "enum With {\n  " + n + ": int\n  Plain\n}\nenum Bare {\n  " + n + "\n  Other: string\n}\n";
    const CompiledProgram compiled = compile_program(program);
    EXPECT_THAT(compiled.parse_errors, IsEmpty()) << n;
    if (c.refused) {
      // The enum's name occurs twice in the message, so the helper below replaces two pairs of
      // braces, each time the first one left.
      const std::string message = "enum `{}` cannot have a variant named `" + n +
                                  "`: the enum's runtime defines `::{}::" + n +
                                  "` itself; rename the variant";
      auto with = [&](std::string_view e) {
        std::string m = message;
        for (int i = 0; i < 2; ++i) m.replace(m.find("{}"), 2, e);
        return m;
      };
      // Bare is reported before With, although With is declared first, because the enums are
      // checked in name order.
      EXPECT_THAT(messages(compiled), ElementsAre(with("Bare"), with("With"))) << n;
      // This must stop the test when the count is wrong, since the lines below index the list.
      ASSERT_EQ(compiled.diagnostics.size(), 2u) << n;
      // The line feed in the searched text skips With's variant, which is followed by a colon, and
      // finds Bare's. For tag the match is at 45, so the expected span is 47 to 50, the name
      // without its indentation.
      const auto first = static_cast<std::uint32_t>(program.find("  " + n + "\n") + 2);
      EXPECT_EQ(compiled.diagnostics[0].span, (span::Span{first, first + uint32_t(n.size())})) << n;
      EXPECT_EQ(compiled.diagnostics[0].severity, validate::Severity::Error) << n;
      continue;
    }
    EXPECT_THAT(messages(compiled), IsEmpty()) << n;
    std::string script(test::kKwargsStandIn);
    script += compiled.tcl;
    // The try proc turns a Tcl error into a printed result, so one failing call does not end the
    // script and the exit status stays 0. The with.unknown line depends on this, as its expected
    // result is an error. NAME is a placeholder, filled in below.
    script += R"TCL(
proc try {label script} {
  if {[catch {uplevel 1 $script} result]} { set result "error: $result" }
  puts "$label=$result"
}
try with.new {With::NAME 5}
try with.repr {With::repr -v [With::NAME 5]}
try with.to_raw {With::to_raw -v [With::NAME 5]}
try with.from_raw {With::from_raw -v 7.2}
try with.tag {With::tag [With::NAME 5]}
try with.payload {With::payload [With::NAME 5]}
try with.plain {With::repr -v [With::Plain]}
try with.unknown {With::to_raw -v {Nope 1}}
try bare.new {Bare::NAME}
try bare.repr {Bare::repr -v [Bare::NAME]}
try bare.to_raw {Bare::to_raw -v [Bare::NAME]}
try bare.from_raw {Bare::from_raw -v x}
try bare.other {Bare::repr -v [Bare::Other "a\nb"]}
)TCL";
    // The search resumes where the replacement starts, which ends only because no name in the
    // cases contains NAME.
    for (std::size_t at = script.find("NAME"); at != std::string::npos;
         at = script.find("NAME", at)) {
      script.replace(at, 4, n);
    }
    const test::TclRun run = test::run_tclsh(script);
    EXPECT_EQ(run.status, 0) << n;
    // From_raw builds the first variant: With converts 7.2 to its int payload 7, while Bare's
    // first variant has no payload and drops the x. A payload with a line feed is shown indented
    // over several lines.
    EXPECT_EQ(run.out, "with.new=" + n + " 5\n" +           //
                           "with.repr=" + n + "(5)\n" +     //
                           "with.to_raw=5\n" +              //
                           "with.from_raw=" + n + " 7\n" +  //
                           "with.tag=" + n + "\n" +         //
                           "with.payload=5\n" +             //
                           "with.plain=Plain\n" +           //
                           "with.unknown=error: unknown variant: Nope\n" + "bare.new=" + n +
                           "\n" +                         //
                           "bare.repr=" + n + "\n" +      //
                           "bare.to_raw=" + n + "\n" +    //
                           "bare.from_raw=" + n + "\n" +  //
                           "bare.other=Other(\n  a\n  b\n)\n")
        << n;
  }
}

}  // namespace
}  // namespace trov_corla::compile
