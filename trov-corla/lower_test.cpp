// File: trov-corla/lower_test.cpp
#include "trov-corla/lower.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "trov-corla/internal/test_support.hpp"
#include "trov-corla/parser.hpp"

namespace trov_corla::lower {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Lowers every top-level command of `text`, one result per command.
std::vector<std::string> lower_all(std::string_view text, const ReplacementMap& replacements = {}) {
  // The spans in the tree are offsets into `text`, so the same text must be passed to the parser,
  // the line index and the lowering.
  const parser::ParseOutput parsed = parser::parse(text);
  // A non-fatal check is needed, as the fatal kind does not compile in a function that returns a
  // value.
  EXPECT_THAT(parsed.errors, IsEmpty()) << text;
  const line_index::LineIndex index(text);
  std::vector<std::string> out;
  for (const ast::Stmt& stmt : parsed.document.stmts) {
    // Comment statements must not be passed to the lowering, so they give no result and do not
    // count in the output.
    if (!stmt.is<ast::Stmt::Command>()) continue;
    out.push_back(lower_command_with_putr_and_index(stmt, text, replacements, index));
  }
  return out;
}

std::string lower_one(std::string_view text) {
  auto all = lower_all(text);
  // A wrong count is reported but does not stop the helper, so the empty case is handled before
  // `front()`, which is undefined on an empty vector.
  EXPECT_EQ(all.size(), 1u) << text;
  return all.empty() ? std::string() : all.front();
}

// Covers the ways a word is rebuilt: variables with and without braces, escapes, substitutions,
// array elements and words that touch. The `extern::puts` line stays unchanged because making
// those names global is the separate work of `rewrite_externs`.
TEST(Lower, PlainTclIsKept) {
  const std::string_view kept[] = {
      "set x [foo -a 1; bar]",
      "set x ${y}",
      R"(puts "a\nb")",
      R"(puts \$x\[y\]\"\\ "q\"")",
      "foreach i $l { extern::puts $i }",
      "if {$x} {set y 1} elseif {$z} {set y 2} else {set y 3}",
      "puts $a(1)",
      "puts {*}$args",
      "puts \"a\"b",
  };
  for (std::string_view text : kept) EXPECT_EQ(lower_one(text), text);
}

// Inside brackets a line feed does not end a command here, so `a` and `b` are two words of one
// command, while the semicolon starts another. The last case shows that a backslash and line feed
// within a word survive, whereas a gap between words would shrink to one space.
TEST(Lower, CommandSubstitutionsAreRejoined) {
  EXPECT_EQ(lower_one("set x [a\n  b;\n\n c]"), "set x [a b; c]");
  EXPECT_EQ(lower_one("set x [\n]"), "set x []");
  EXPECT_EQ(lower_one("set x [a [b   c]]"), "set x [a [b c]]");
  EXPECT_EQ(lower_one("puts line\\\ncontinued"), "puts line\\\ncontinued");
}

// At the top level a declaration gives an empty string. Inside the namespace it leaves no trace,
// not even a blank line, while each `src` leaves a comment line, with `<dynamic>` shown for a path
// that is not literal.
TEST(Lower, DeclarationsAndNestedSrc) {
  EXPECT_EQ(lower_one("enum Color {Red}"), "");
  EXPECT_EQ(lower_one("type T = int"), "");
  EXPECT_EQ(
      lower_one(
          "namespace eval ui {\n  enum E {A}\n  type T = int\n  src lib/x\n  src $p\n  set a 1\n}"),
      "namespace eval ui {\n"
      "# trov: unresolved `src lib/x` \u2014 loader bypass\n"
      "# trov: unresolved `src <dynamic>` \u2014 loader bypass\n"
      "set a 1\n"
      "}");
  // A name that is not literal is evaluated by Tcl, as written.
  EXPECT_EQ(lower_one("namespace eval $ns { set a 1 }"), "namespace eval $ns {\nset a 1\n}");
  // The braces must come back around the name, or Tcl would read `my` and `ns` as two words.
  EXPECT_EQ(lower_one("namespace eval {my ns} { set a 1 }"),
            "namespace eval {my ns} {\nset a 1\n}");
}

// Types and the return type do not reach the Tcl. An attribute belongs to the argument written
// after it, so in the case with `x` and `y` the default 5 goes to `y` and `x` gets the empty
// string.
TEST(Lower, ProcsTakeKeywordArguments) {
  const struct {
    std::string_view source;
    std::string_view lowered;
  } cases[] = {
      {"proc p {a b} {return $a}",
       "proc p {args} { ::trov::kwargs $args {a \"\" b \"\"}\nreturn $a\n}"},
      {"proc p {} {return 1}", "proc p {args} { ::trov::kwargs $args {}\nreturn 1\n}"},
      {"proc p {} {}", "proc p {args} { ::trov::kwargs $args {}\n}"},
      {"proc p {} {  }", "proc p {args} { ::trov::kwargs $args {}\n  }"},
      {"proc p {} {\n  # only a comment\n}", "proc p {args} { ::trov::kwargs $args {}\n}"},
      {"proc p {x: int @default(5) y: int} int {\n  return [expr {$x + $y}]\n}",
       "proc p {args} { ::trov::kwargs $args {x \"\" y 5}\nreturn [expr {$x + $y}]\n}"},
      {"proc p {@default(\"a b\") s @default n @default(-3) i @default(word) w} {}",
       "proc p {args} { ::trov::kwargs $args {s \"a b\" n \"\" i -3 w word}\n}"},
      {"proc p {@doc(\"x\") @default(1) @default(2) a} {}",
       "proc p {args} { ::trov::kwargs $args {a 1}\n}"},
      {"proc $name {a} {}", "proc $name {args} { ::trov::kwargs $args {a \"\"}\n}"},
      {"proc {my p} {} {}", "proc {my p} {args} { ::trov::kwargs $args {}\n}"},
      {"proc ui::p {v: Color::Red} {}", "proc ui::p {args} { ::trov::kwargs $args {v \"\"}\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_one(c.source), c.lowered) << c.source;
}

TEST(Lower, ProcBodiesKeepTheirLines) {
  const std::string_view source =
      "proc p {} {\n"         // line 0: the kwargs line stands in for it
      "  set a 1\n"           // 1
      "\n"                    // 2
      "  # comment\n"         // 3
      "  set b 2; set c 3\n"  // 4: the second statement is pushed to line 5
      "  set d 4\n"           // 5: pushed to 6
      "\n"                    // 7: absorbs the difference
      "  set e [x\n   y]\n"   // 8: one line in the output
      "  set f 5\n"           // 10
      "}";
  EXPECT_EQ(lower_one(source),
            "proc p {args} { ::trov::kwargs $args {}\n"
            "set a 1\n"
            "\n"
            "\n"
            "set b 2\n"
            "set c 3\n"
            "set d 4\n"
            "\n"
            "set e [x y]\n"
            "\n"
            "set f 5\n"
            "}");

  // A nested namespace with a proc: its lines count before the next statement.
  EXPECT_EQ(lower_one("proc p {} {\n  namespace eval n { proc q {} { x } }\n  set a 1\n}"),
            "proc p {args} { ::trov::kwargs $args {}\n"
            "namespace eval n {\n"
            "proc q {args} { ::trov::kwargs $args {}\n"
            "x\n"
            "}\n"
            "}\n"
            "set a 1\n"
            "}");
}

// The override changes the name alone; the keyword handling and the body are the same as under the
// declared name.
TEST(Lower, NameOverrideForOverloadArms) {
  const std::string_view text = "proc show {v: Color::Red} { puts red }";
  const parser::ParseOutput parsed = parser::parse(text);
  // The reference points into `parsed`, which must therefore stay alive as a named variable. The
  // chain of dereferences relies on the text starting with a procedure.
  const auto& proc =
      *parsed.document.stmts.front().get<ast::Stmt::Command>()->kind.get<ast::Proc>();
  EXPECT_EQ(lower_proc_decl_with_name_and_index(proc, text, "__show__Red", {},
                                                line_index::LineIndex(text)),
            "proc __show__Red {args} { ::trov::kwargs $args {v \"\"}\nputs red\n}");
}

// Argument blocks have no `key=value` values, but a tree built otherwise may hold one: it is
// written as the key, `=` and the value, and quoted when that is not one plain word.
TEST(Lower, KeyValueDefaults) {
  // The defaults 1 and 2 just make room in the tree: each is overwritten below, and the output
  // shows that the defaults are read from the tree and not from the source.
  const std::string_view text = "proc p {@default(1) a @default(2) b} {}";
  parser::ParseOutput parsed = parser::parse(text);
  auto& proc = *parsed.document.stmts.front().get<ast::Stmt::Command>()->kind.get<ast::Proc>();
  auto& args = proc.signature->args;
  using ast::AttributeValue;
  // `x=1` is already a plain element and is written without quoting. The second value holds a
  // space and quotes, so it is wrapped in braces.
  args[0].attributes[0].args[0] = AttributeValue{
      AttributeValue::KeyValue{"x", {}, AttributeValue{AttributeValue::Int{1, {}}}, {}}};
  args[1].attributes[0].args[0] = AttributeValue{
      AttributeValue::KeyValue{"k", {}, AttributeValue{AttributeValue::Str{"a b", {}}}, {}}};
  EXPECT_EQ(lower_proc_decl_with_name_and_index(proc, text, std::nullopt, {},
                                                line_index::LineIndex(text)),
            "proc p {args} { ::trov::kwargs $args {a x=1 b {k=\"a b\"}}\n}");
}

TEST(Lower, ReplacementMapWins) {
  const std::string_view text = "set a 1\nproc p {} {}\nenum E {A}";
  // The spans must match exactly: `set a 1` and its line feed fill bytes 0 to 7, the procedure
  // covers 8 up to 20, and the enum 21 up to 31. The enum would otherwise lower to nothing, and
  // the first command has no entry and is lowered as usual.
  ReplacementMap replacements{{span::Span{8, 20}, "# replaced proc"},
                              {span::Span{21, 31}, "# replaced enum"}};
  EXPECT_THAT(lower_all(text, replacements),
              ElementsAre("set a 1", "# replaced proc", "# replaced enum"));
}

// Names come back sorted and without repeats, so two uses of `extern::z` give one `z`. A prefix
// directly after a letter, underscore or digit is left alone, as is one with no identifier after
// it. Text inside quotes and after `#` is rewritten too.
TEST(RewriteExterns, MakesExternNamesGlobal) {
  const struct {
    std::string_view text;
    std::string_view rewritten;
    std::vector<std::string> names;
  } cases[] = {
      {"extern::puts hi", "::puts hi", {"puts"}},
      {"set x [extern::get_cells -hier]", "set x [::get_cells -hier]", {"get_cells"}},
      {"foreach i $l { extern::puts $i }", "foreach i $l { ::puts $i }", {"puts"}},
      {"myextern::x _extern::x 1extern::x", "myextern::x _extern::x 1extern::x", {}},
      {"extern::a::b c extern::a::", "::a::b c ::a::", {"a", "a::b"}},
      {"extern::z extern::a extern::z", "::z ::a ::z", {"a", "z"}},
      {"extern:: extern::-x extern::", "extern:: extern::-x extern::", {}},
      {"\"extern::s\" # extern::c", "\"::s\" # ::c", {"c", "s"}},
      {"é extern::x", "é ::x", {"x"}},
  };
  for (const auto& c : cases) {
    const ExternRewrite got = rewrite_externs(c.text);
    EXPECT_EQ(got.text, c.rewritten) << c.text;
    EXPECT_EQ(got.names, c.names) << c.text;
  }
}

// Defaults are written into the braced keyword specification. Whatever characters a string
// default holds, the generated proc must parse as intended: its body does not run when the proc
// is defined, and the default reaches the variable unchanged.
TEST(Lower, AwkwardDefaultsArriveUnchanged) {
  // These are the raw values the variable should hold, after C++ has read its own escapes: the
  // entry `"x\\\ny"` is x, a backslash, a line feed and y. Unbalanced braces and a trailing
  // backslash are there to upset the braced specification.
  const std::vector<std::string> defaults = {
      "a b",       "}",         "{",     "a}b{c", "[set ::ran 1]",
      "$::ran",    "\\",        "a\\",   "\\}",   "x\\\ny",
      "\"",        "q \"w\" e", ";",     "#x",    "}{",
      "tab\there", "{a b} {c}", "a\\nb", "]",     "line\nfeed",
  };
  std::string script(test::kKwargsStandIn);
  // The variable tells what ran too early: the default `[set ::ran 1]` would set it to 1 if it
  // were evaluated, and a body would set it to 2.
  script += "set ::ran 0\n";
  std::string expected = "ran 0\n";
  for (std::size_t i = 0; i < defaults.size(); ++i) {
    // Written the way a corla author writes it: a quoted attribute value with `\`, `"` and the
    // braces escaped (the argument block is itself a braced word).
    std::string quoted;
    // For example, `a}b{c` is written `a\}b\{c`, as a bare closing brace would end the argument
    // block early.
    for (char c : defaults[i]) {
      if (c == '\\' || c == '"' || c == '{' || c == '}') quoted += '\\';
      quoted += c;
    }
    // Doubled braces are how the format string writes single ones. Each procedure gets its own
    // number, so all the definitions can live in one script.
    const std::string source = fmt::format(
        "proc p{} {{@default(\"{}\") s: string}} {{\n  set ::ran 2\n  return $s\n}}", i, quoted);
    const std::string lowered = lower_one(source);
    // Three line feeds are the one after the keyword line and one after each of the two
    // statements. A default that holds a line feed must not add a raw one, or the body would move
    // off its source lines.
    EXPECT_EQ(std::count(lowered.begin(), lowered.end(), '\n'), 3) << lowered;
    script += lowered + "\n";
    // Two hex digits are written per byte, so `a b` is expected as 612062. The unsigned type keeps
    // bytes above 127 from being formatted as negative numbers.
    for (unsigned char c : defaults[i]) expected += fmt::format("{:02x}", c);
    expected += "\n";
  }
  // Printed after all definitions but before the first call, because a call runs a body and sets
  // the variable to 2.
  script += "puts \"ran $::ran\"\n";
  for (std::size_t i = 0; i < defaults.size(); ++i) {
    // The values are printed in hex so that a default with a line feed or a tab still takes
    // exactly one output line and can be compared byte by byte.
    script += fmt::format("puts [binary encode hex [encoding convertto utf-8 [p{}]]]\n", i);
  }
  const test::TclRun run = test::run_tclsh(script);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, expected) << script;
}

}  // namespace
}  // namespace trov_corla::lower
