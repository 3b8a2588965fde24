// File: trov-corla/repr_test.cpp
// Preludes and dispatchers: their exact layout, and what they compute when run in tclsh.
#include "trov-corla/repr.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "trov-corla/internal/test_support.hpp"
#include "trov-corla/overload.hpp"
#include "trov-corla/parser.hpp"
#include "trov-corla/type_parse.hpp"

namespace trov_corla::repr {
namespace {

// The enum declarations of `text`, in order.
std::vector<ast::EnumDecl> enums_of(std::string_view text) {
  // Walks the top-level statements and skips whatever is not an enum. A parse error fails the test
  // without stopping it, so callers that index the result check its size first.
  parser::ParseOutput parsed = parser::parse(text);
  EXPECT_TRUE(parsed.errors.empty()) << text;
  std::vector<ast::EnumDecl> out;
  for (auto& stmt : parsed.document.stmts) {
    if (auto* command = stmt.get<ast::Stmt::Command>()) {
      if (auto* decl = command->kind.get<ast::EnumDecl>()) out.push_back(std::move(*decl));
    }
  }
  return out;
}

TEST(Repr, PrimitivePreludeHasSevenTexts) {
  const auto texts = emit_primitive_prelude();
  // Stops the test here on a wrong count, because the checks below index up to texts[6].
  ASSERT_EQ(texts.size(), 7u);
  // The int namespace stands for the common layout: repr has its own body, while the four
  // conversions share one expression.
  EXPECT_EQ(texts[1],
            "namespace eval int {\n"
            "  proc repr {args} { ::trov::kwargs $args {v \"\"}; return [format %d $v] }\n"
            "  proc from {args} { ::trov::kwargs $args {v \"\"}; return [expr {int($v)}] }\n"
            "  proc to {args} { ::trov::kwargs $args {v \"\"}; return [expr {int($v)}] }\n"
            "  proc to_raw {args} { ::trov::kwargs $args {v \"\"}; return [expr {int($v)}] }\n"
            "  proc from_raw {args} { ::trov::kwargs $args {v \"\"}; return [expr {int($v)}] }\n"
            "}\n");
  EXPECT_EQ(
      texts[6],
      "proc ::putr {v} { if {[llength $v] > 1} { puts [::list::repr -v $v] } else { puts $v } }\n");
  const char* names[] = {"string", "int", "bool", "unit", "list", "dict"};
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(texts[i].starts_with(fmt::format("namespace eval {} {{\n", names[i])));
}

TEST(Repr, EnumPreludeLayout) {
  // One enum for each path of the emitter: Shape has a variant without payload and one with, Empty
  // has no first variant for from_raw to use, and $dyn has a name that is not a literal.
  const auto decls =
      enums_of("enum Shape {\n  Dot\n  Circle: int\n}\nenum Empty {}\nenum $dyn {A}\n");
  ASSERT_EQ(decls.size(), 3u);
  // Every built-in is called by its full name: a variant may be named like any of them.
  EXPECT_EQ(emit_enum_prelude(decls[0]),
            "namespace eval Shape {\n"
            "  ::proc Dot {} { ::return [::list Dot] }\n"
            "  ::proc Circle {v} { ::return [::list Circle $v] }\n"
            "  ::proc tag {v} { ::return [::lindex $v 0] }\n"
            "  ::proc payload {v} { ::return [::lindex $v 1] }\n"
            "  ::proc repr {args} {\n"
            "    ::trov::kwargs $args {v \"\"}\n"
            "    ::switch -- [::lindex $v 0] {\n"
            "      Dot { ::return \"Dot\" }\n"
            "      Circle {\n"
            "        ::set __trov_inner [int::repr -v [::lindex $v 1]]\n"
            "        ::if {[::string first \"\\n\" $__trov_inner] >= 0} {\n"
            "          ::set __trov_indented [::string map [::list \\n \"\\n  \"] $__trov_inner]\n"
            "          ::return \"Circle(\\n  $__trov_indented\\n)\"\n"
            "        }\n"
            "        ::return \"Circle($__trov_inner)\"\n"
            "      }\n"
            "      default { ::return \"<unknown variant>\" }\n"
            "    }\n"
            "  }\n"
            "  ::proc from {args} { ::trov::kwargs $args {v \"\"}; ::return $v }\n"
            "  ::proc to {args} { ::trov::kwargs $args {v \"\"}; ::return $v }\n"
            "  ::proc to_raw {args} {\n"
            "    ::trov::kwargs $args {v \"\"}\n"
            "    ::switch -- [::lindex $v 0] {\n"
            "      Dot { ::return \"Dot\" }\n"
            "      Circle { ::return [int::to_raw -v [::lindex $v 1]] }\n"
            "      default { ::error \"unknown variant: [::lindex $v 0]\" }\n"
            "    }\n"
            "  }\n"
            "  ::proc from_raw {args} {\n"
            "    ::trov::kwargs $args {v \"\"}\n"
            "    ::return [::list Dot]\n"
            "  }\n"
            "}\n");
  // With no variants there is nothing to wrap a raw value in, so from_raw gives an empty string.
  // Just this line is checked, the rest of the layout being covered by Shape.
  const std::string empty = emit_enum_prelude(decls[1]);
  EXPECT_NE(
      empty.find("  ::proc from_raw {args} { ::trov::kwargs $args {v \"\"}; ::return \"\" }\n"),
      std::string::npos);
  EXPECT_EQ(emit_enum_prelude(decls[2]), "");
}

// Nested generics are flattened from the inside: list<int> becomes list_int, which is appended to
// dict_string to give dict_string_list_int. Qualified names keep their colons.
TEST(Repr, Mangle) {
  const struct {
    std::string_view type, mangled;
  } cases[] = {
      {"int", "int"},
      {"list<int>", "list_int"},
      {"dict<string, list<int>>", "dict_string_list_int"},
      {"Color::Red", "Color::Red"},
      {"a::b::c", "a::b::c"},
  };
  // The parse result is dereferenced unchecked, so each type in the table has to be valid.
  for (const auto& c : cases) EXPECT_EQ(mangle(*type_parse::parse(c.type, 0)), c.mangled);
}

TEST(Repr, DispatcherLayout) {
  // A set with a single variant shows the whole shape. The dispatcher first looks for the value of
  // -v, switches on its tag, then rebuilds the arguments with the payload in place of the tagged
  // value and calls the variant's procedure. The other arguments keep their order.
  const ast::OverloadInfo set{"show", "Color", "v", {{"Red", "__show__Red", {}}}, {}};
  EXPECT_EQ(overload::emit_dispatcher(set),
            "proc show {args} {\n"
            "  set __trov_disp \"\"\n"
            "  foreach {__trov_k __trov_v} $args {\n"
            "    if {$__trov_k eq \"-v\"} {\n"
            "      set __trov_disp $__trov_v\n"
            "      break\n"
            "    }\n"
            "  }\n"
            "  switch -- [lindex $__trov_disp 0] {\n"
            "    Red {\n"
            "      set __trov_new [list]\n"
            "      foreach {__trov_k __trov_v} $args {\n"
            "        if {$__trov_k eq \"-v\"} {\n"
            "          lappend __trov_new $__trov_k [lindex $__trov_v 1]\n"
            "        } else {\n"
            "          lappend __trov_new $__trov_k $__trov_v\n"
            "        }\n"
            "      }\n"
            "      return [__show__Red {*}$__trov_new]\n"
            "    }\n"
            "    default { error \"show: unknown variant '[lindex $__trov_disp 0]'\" }\n"
            "  }\n"
            "}\n");
}

// The runtime, run in the real tclsh with a stand-in for the shim's `::trov::kwargs`.
TEST(Repr, PreludesRunInTclsh) {
  // The script is built in order: kwargs and the preludes first, then the dispatcher, then the
  // calls. Tcl looks commands up when they run, so definitions may refer to later ones, but each
  // has to exist before the first call that reaches it.
  std::string script(test::kKwargsStandIn);
  for (const std::string& text : emit_primitive_prelude()) script += text;
  // Shape starts with a variant without payload and Num with one that has a payload, which covers
  // both forms of from_raw. Bag has a payload shown on several lines, Outer wraps another enum,
  // and Empty has no variants.
  for (const ast::EnumDecl& decl : enums_of("enum Shape {\n Dot\n Circle: int\n}\n"
                                            "enum Num {\n Val: int\n Other\n}\n"
                                            "enum Bag {\n Many: list\n}\n"
                                            "enum Outer {\n Wrap: Shape\n}\n"
                                            "enum Empty {}\n")) {
    script += emit_enum_prelude(decl);
  }
  // The procedures named here are defined in the Tcl text below and print the arguments they
  // receive, which makes the rewritten -v visible.
  script += overload::emit_dispatcher(ast::OverloadInfo{
      "show", "Shape", "v", {{"Dot", "__show__Dot", {}}, {"Circle", "__show__Circle", {}}}, {}});
  // The try procedure takes the place of Tcl's own command of that name. It catches an error and
  // prints it as the result, so the expected failures do not end the script and the cases after
  // them still run.
  script += R"TCL(
proc __show__Dot {args} { return "dot got $args" }
proc __show__Circle {args} { return "circle got $args" }
proc try {label script} {
  if {[catch {uplevel 1 $script} result]} { set result "error: $result" }
  puts "$label=$result"
}
try int.repr {int::repr -v 7}
try int.from {int::from -v 3.9}
try bool.repr {bool::repr -v yes}
try bool.to {bool::to -v 0}
try bool.from_raw {bool::from_raw -v true}
try unit.from {unit::from -v x}
try string.repr {string::repr -v {a b}}
try list.repr {list::repr -v {a b}}
try dict.repr {dict::repr -v {k1 {x y} k2 z}}
::putr {a b}
::putr hello
try dot {Shape::Dot}
try circle {Shape::Circle 5}
try repr {Shape::repr -v [Shape::Circle 5]}
try repr.dot {Shape::repr -v [Shape::Dot]}
try repr.unknown {Shape::repr -v {Square 1}}
try to_raw {Shape::to_raw -v {Circle 5}}
try to_raw.dot {Shape::to_raw -v Dot}
try to_raw.unknown {Shape::to_raw -v {Square 1}}
try from_raw {Shape::from_raw -v anything}
try tag {Shape::tag {Circle 5}}
try payload {Shape::payload {Dot}}
try from {Shape::from -v {Circle 5}}
try num.from_raw {Num::from_raw -v 3.9}
try roundtrip {Num::from_raw -v [Num::to_raw -v {Val 4}]}
try bag.repr {Bag::repr -v {Many {a b}}}
try outer.repr {Outer::repr -v {Wrap {Circle 5}}}
try empty.from_raw {Empty::from_raw -v x}
try show.circle {show -x 1 -v {Circle 5} -y 2}
try show.dot {show -v Dot}
try show.unknown {show -v {Square 1}}
try show.missing {show -x 1}
)TCL";
  const test::TclRun run = test::run_tclsh(script);
  // Caught errors leave the status at 0; a failure outside try, such as a prelude that does not
  // load, would end tclsh with another one.
  EXPECT_EQ(run.status, 0);
  // Some results follow from several steps. For dict.repr, k1 holds two elements and gets indented
  // lines, while k2 holds one and stays on its line. For bag.repr, the list's text "a\nb" contains
  // a line feed, so it is indented inside the parentheses; Circle(5) has none and stays inline in
  // outer.repr. For num.from_raw, 3.9 is truncated by int and wrapped in the first variant, giving
  // Val 3. For show.dot, the value has no second element, so -v arrives empty; without any -v the
  // tag itself is empty and the default branch reports it.
  EXPECT_EQ(run.out,
            "int.repr=7\n"
            "int.from=3\n"
            "bool.repr=true\n"
            "bool.to=0\n"
            "bool.from_raw=1\n"
            "unit.from=\n"
            "string.repr=a b\n"
            "list.repr=a\nb\n"
            "dict.repr=k1:\n  x\n  y\nk2 = z\n"
            "a\nb\n"
            "hello\n"
            "dot=Dot\n"
            "circle=Circle 5\n"
            "repr=Circle(5)\n"
            "repr.dot=Dot\n"
            "repr.unknown=<unknown variant>\n"
            "to_raw=5\n"
            "to_raw.dot=Dot\n"
            "to_raw.unknown=error: unknown variant: Square\n"
            "from_raw=Dot\n"
            "tag=Circle\n"
            "payload=\n"
            "from=Circle 5\n"
            "num.from_raw=Val 3\n"
            "roundtrip=Val 4\n"
            "bag.repr=Many(\n  a\n  b\n)\n"
            "outer.repr=Wrap(Circle(5))\n"
            "empty.from_raw=\n"
            "show.circle=circle got -x 1 -v 5 -y 2\n"
            "show.dot=dot got -v {}\n"
            "show.unknown=error: show: unknown variant 'Square'\n"
            "show.missing=error: show: unknown variant ''\n");
}

}  // namespace
}  // namespace trov_corla::repr
