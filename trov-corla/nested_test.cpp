// File: trov-corla/nested_test.cpp
// The second pass: scripts of substitutions and control-flow bodies, proc and namespace bodies,
// type aliases and enum bodies, error order, and the nesting bound.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "platform/testing/ci.hpp"
#include "trov-corla/internal/test_dump.hpp"
#include "trov-corla/parser.hpp"

namespace trov_corla {
namespace {

using ast::CommandKind;
using ast::Stmt;
using ast::WordPart;
using parser::parse;
using test::dump_errors;
using test::dump_span;
using test::dump_stmts;
using test::dump_type;

const Stmt::Command& command(const std::vector<Stmt>& stmts, std::size_t i) {
  return *stmts.at(i).get<Stmt::Command>();
}

const WordPart::Command& subst(const Stmt::Command& cmd, std::size_t word, std::size_t part = 0) {
  return *cmd.words.at(word).parts.at(part).get<WordPart::Command>();
}

TEST(CorlaNestedTest, CommandSubstitutionScripts) {
  {
    auto out = parse("puts [a; b]");
    EXPECT_EQ(dump_stmts(subst(command(out.document.stmts, 0), 1).script),
              "Plain(a)@6-7 ; Plain(b)@9-10");
  }
  {
    // Inside brackets line feeds join lines.
    auto out = parse("set x [foo\nbar]");
    EXPECT_EQ(dump_stmts(subst(command(out.document.stmts, 0), 2).script), "Plain(foo bar)@7-14");
  }
  {
    auto out = parse("puts [a \"b]");
    EXPECT_EQ(dump_errors(out.errors), "unterminated string@6-10");
    EXPECT_EQ(dump_stmts(subst(command(out.document.stmts, 0), 1).script),
              "!unterminated string@6-10");
  }
  {
    auto out = parse("[a [b]]");
    const auto& outer = subst(command(out.document.stmts, 0), 0);
    EXPECT_EQ(dump_stmts(outer.script), "Plain(a [b])@1-6");
    EXPECT_EQ(dump_stmts(subst(command(outer.script, 0), 1).script), "Plain(b)@4-5");
  }
}

/// Indexes (from 0) of the words that got a script.
std::string scripted_words(const std::string& source) {
  auto out = parse(source);
  std::string got;
  for (std::size_t i = 0; i < command(out.document.stmts, 0).words.size(); ++i) {
    if (command(out.document.stmts, 0).words[i].script)
      got += (got.empty() ? "" : ",") + std::to_string(i);
  }
  return got;
}

TEST(CorlaNestedTest, ControlFlowBodies) {
  struct FlowCase {
    std::string source;
    std::string words;
  };
  for (const FlowCase& c : {
           FlowCase{"if {$x} {set y 1} elseif {$z} {set y 2} else {set y 3}", "2,5,7"},
           FlowCase{"if {$x} then {set y 1}", ""},
           FlowCase{"if {a} {b} else", "2"},
           FlowCase{"if {a} {b} elseif {c}", "2"},
           FlowCase{"for {set i 0} {$i < 3} {incr i} {puts $i}", "1,3,4"},
           FlowCase{"foreach x $list {puts $x}", "3"},
           FlowCase{"dict for {k v} $d {puts $k}", "4"},
           FlowCase{"dict get {k v} {x}", ""},
           FlowCase{"while {1} {break}", "2"},
           FlowCase{"catch {risky} msg", "1"},
           FlowCase{"while {1} {}", ""},
           FlowCase{"while 1 body", ""},
           FlowCase{"while 1 \"body\"", ""},
           FlowCase{"{foreach}", ""},
       }) {
    EXPECT_EQ(scripted_words(c.source), c.words) << c.source;
  }
  auto out = parse("if {$x} {set y [z]} else {puts \"}");
  const auto& cmd = command(out.document.stmts, 0);
  EXPECT_EQ(dump_stmts(*cmd.words[2].script), "Set(set y [z])@9-18");
  // The body's own substitutions are walked too.
  EXPECT_EQ(dump_stmts(subst(command(*cmd.words[2].script, 0), 2).script), "Plain(z)@16-17");
  EXPECT_EQ(dump_errors(out.errors), "unterminated string@26-32");
}

TEST(CorlaNestedTest, ProcsAndNamespacesNestBothWays) {
  auto out = parse(
      "namespace eval ns {\n  proc f {a: int} string {return [g]}\n}\n"
      "proc p {} {namespace eval inner {proc q {x} {y}}}");
  ASSERT_TRUE(out.errors.empty()) << dump_errors(out.errors);
  const auto& ns = *command(out.document.stmts, 0).kind.get<CommandKind::NamespaceEval>();
  const auto& f = *command(ns.body, 0).kind.get<CommandKind::Proc>();
  ASSERT_TRUE(f.signature);
  EXPECT_EQ(f.signature->args.at(0).name, "a");
  EXPECT_EQ(dump_type(*f.signature->args.at(0).ty), "int@33-36");
  EXPECT_EQ(dump_type(*f.return_type), "string@38-44");
  EXPECT_EQ(f.signature->return_type, f.return_type);
  EXPECT_EQ(dump_span(f.signature->span), "30-36");
  EXPECT_EQ(dump_stmts(f.body), "Plain(return [g])@46-56");
  EXPECT_EQ(dump_stmts(subst(command(f.body, 0), 1).script), "Plain(g)@54-55");

  const auto& p = *command(out.document.stmts, 1).kind.get<CommandKind::Proc>();
  ASSERT_TRUE(p.signature);
  EXPECT_TRUE(p.signature->args.empty());
  const auto& inner = *command(p.body, 0).kind.get<CommandKind::NamespaceEval>();
  const auto& q = *command(inner.body, 0).kind.get<CommandKind::Proc>();
  EXPECT_EQ(q.name, "q");
  EXPECT_EQ(q.signature->args.at(0).name, "x");
  EXPECT_EQ(dump_stmts(q.body), "Plain(y)@105-106");
}

TEST(CorlaNestedTest, DeclarationBodiesKeepGoingAfterErrors) {
  {
    auto out = parse("proc f {x: Foo<} {}");
    EXPECT_EQ(dump_errors(out.errors), "expected type name, found end of input@15-15");
    const auto& f = *command(out.document.stmts, 0).kind.get<CommandKind::Proc>();
    ASSERT_TRUE(f.signature);
    EXPECT_EQ(f.signature->args.at(0).name, "x");
    EXPECT_FALSE(f.signature->args.at(0).ty);
    EXPECT_TRUE(f.body.empty());
  }
  {
    auto out = parse("proc f {} Bad< {puts [x]}");
    EXPECT_EQ(dump_errors(out.errors), "expected type name, found end of input@14-14");
    const auto& f = *command(out.document.stmts, 0).kind.get<CommandKind::Proc>();
    EXPECT_FALSE(f.return_type);
    EXPECT_FALSE(f.signature->return_type);
    EXPECT_EQ(dump_stmts(subst(command(f.body, 0), 1).script), "Plain(x)@22-23");
  }
  {
    auto out = parse("enum E {A: Bad<}");
    EXPECT_EQ(dump_errors(out.errors), "expected type name, found end of input@15-15");
    EXPECT_TRUE(command(out.document.stmts, 0).kind.get<CommandKind::Enum>()->variants.empty());
  }
  {
    auto out = parse("enum E {\n  A\n  B: int\n}");
    ASSERT_TRUE(out.errors.empty());
    const auto& variants = command(out.document.stmts, 0).kind.get<CommandKind::Enum>()->variants;
    ASSERT_EQ(variants.size(), 2u);
    EXPECT_EQ(dump_span(variants[1].name_span), "15-16");
    EXPECT_EQ(dump_type(*variants[1].payload), "int@18-21");
  }
  {
    auto out = parse("type T = List<int>");
    ASSERT_TRUE(out.errors.empty());
    EXPECT_EQ(dump_type(*command(out.document.stmts, 0).kind.get<CommandKind::Type>()->expr),
              "List@9-13<int@14-17>@9-18");
  }
  {
    auto out = parse("type T = List<int");
    EXPECT_EQ(dump_errors(out.errors),
              "unterminated generic type `List<\u2026>`: expected `>` or `,`@9-17");
    EXPECT_FALSE(command(out.document.stmts, 0).kind.get<CommandKind::Type>()->expr);
  }
}

TEST(CorlaNestedTest, ErrorOrder) {
  // Statement pass first; then per statement: substitutions, argument block, return type, body
  // parse, then what the body's own walk finds.
  auto out = parse("proc [x \"] {@} Foo< {[z \"]\n$}\nputs \\");
  EXPECT_EQ(dump_errors(out.errors),
            "trailing `\\` at end of input@30-36 ; "
            "unterminated string@6-9 ; "
            "expected attribute name after @@12-13 ; "
            "expected argument name@12-13 ; "
            "expected type name, found end of input@19-19 ; "
            "expected variable name after `$`@27-28 ; "
            "unterminated string@22-25");
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CorlaNestedTest, NestingBoundIsAnErrorNotACrash) {
  const std::string too_deep = std::string(parser::kNestingTooDeep);
  {
    // Level 257 of substitutions is refused at its text; the 256 levels above it are parsed.
    const std::size_t n = 300;
    auto out = parse(repeat("[a ", n) + repeat("]", n));
    EXPECT_EQ(dump_errors(out.errors), too_deep + "@769-943");
    auto ok = parse(repeat("[a ", 256) + repeat("]", 256));
    EXPECT_TRUE(ok.errors.empty()) << dump_errors(ok.errors);
  }
  {
    auto out = parse(repeat("while 1 {", 5000) + repeat("}", 5000));
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0].message(), too_deep);
    EXPECT_EQ(dump_span(out.errors[0].span),
              fmt::format("{}-{}", 9 * 256 + 9, 9 * 5000 + 5000 - 257));
  }
  {
    auto out = parse(repeat("proc f {} {", 1000) + repeat("}", 1000));
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0].message(), too_deep);
  }
  {
    // Generic arguments: the 257th `<` is refused.
    auto out = parse("type T = " + repeat("L<", 100000) + "int" + repeat(">", 100000));
    EXPECT_EQ(dump_errors(out.errors), too_deep + "@522-523");
    auto ok = parse("type T = " + repeat("L<", 256) + "int" + repeat(">", 256));
    EXPECT_TRUE(ok.errors.empty()) << dump_errors(ok.errors);
  }
  {
    auto out =
        parse("proc f {x: " + repeat("L<", 300) + "} {}\nenum E {A: " + repeat("L<", 300) + "}");
    ASSERT_EQ(out.errors.size(), 2u);
    EXPECT_EQ(out.errors[0].message(), too_deep);
    EXPECT_EQ(out.errors[1].message(), too_deep);
  }
  {
    // The statement pass itself does not recurse: a deep brace or bracket nest is one word.
    auto out = parse("puts " + repeat("{", 200000) + repeat("}", 200000));
    EXPECT_TRUE(out.errors.empty());
  }
}

/// Whether `text` lies inside `source` (is a view of it rather than a copy).
bool views(std::string_view source, std::string_view text) {
  return text.data() >= source.data() && text.data() + text.size() <= source.data() + source.size();
}

TEST(CorlaNestedTest, NestedTextsAreViewsOfTheSourceAtEveryLevel) {
  // Each level's body holds all the levels below it: copying the text per level would make the
  // tree of an n-level nest n times the size of the text (257 times at the nesting bound).
  const std::size_t levels = 120;  // two nesting levels each: a body and a substitution
  const std::string source = repeat("while 1 {set v [", levels) + "x" + repeat("]}", levels);
  const auto out = parse(source);
  ASSERT_TRUE(out.errors.empty()) << dump_errors(out.errors);
  const std::vector<Stmt>* script = &out.document.stmts;
  std::size_t seen = 0;
  for (;;) {
    const auto& loop = command(*script, 0);
    ASSERT_EQ(loop.words.size(), 3u) << "level " << seen;
    const auto& body = loop.words[2];
    ASSERT_TRUE(views(source, *body.literal())) << "level " << seen;
    ASSERT_TRUE(body.script) << "level " << seen;
    const auto& sub = subst(command(*body.script, 0), 2);
    ASSERT_TRUE(views(source, sub.text)) << "level " << seen;
    ++seen;
    const auto& next = command(sub.script, 0);
    ASSERT_TRUE(views(source, *next.words.at(0).literal())) << "level " << seen;
    if (*next.words[0].literal() != "while") {
      EXPECT_EQ(*next.words[0].literal(), "x");
      break;
    }
    script = &sub.script;
  }
  EXPECT_EQ(seen, levels);
}

TEST(CorlaNestedTest, ReadingStatementByStatementEqualsBothPassesOverTheWholeText) {
  // Doc lines and attributes pending across statements, errors of both passes interleaved in the
  // text, nested bodies and substitutions: `parse` and the statement reader, which run the second
  // pass on each statement as soon as the first pass has read it, give what the statement pass
  // over the whole text followed by the second pass gives.
  const std::string source =
      "## doc\n@attr(1) proc f {a: int @ b} Bad< {set x [y \"]}\n"
      "@lost\nset z 1\nputs \"open\n"
      "namespace eval ns {enum E {A: Bad<}; proc g {} {if {1} {[}}}\n"
      "# note\ntype T = List<int>\nforeach i $l {puts [a [b $i]]}\n@trailing\n";
  parser::Cursor cursor{source, 0};
  std::vector<parser::ParseError> errors;
  ast::Document whole = parser::parse_document(cursor, errors, parser::LineMode::Statements);
  parser::populate_procs(whole.stmts, source, errors);
  ASSERT_GE(errors.size(), 5u);

  const auto parsed = parse(source);
  EXPECT_EQ(parsed.document, whole);
  EXPECT_EQ(dump_stmts(parsed.document.stmts), dump_stmts(whole.stmts));
  EXPECT_EQ(dump_errors(parsed.errors), dump_errors(errors));

  parser::StatementReader reader(source);
  std::vector<Stmt> stmts;
  while (auto stmt = reader.next()) stmts.push_back(std::move(*stmt));
  EXPECT_EQ(stmts, whole.stmts);
  EXPECT_EQ(dump_errors(reader.take_errors()), dump_errors(errors));
}

TEST(CorlaNestedTest, RefusesTextsTooLargeForOffsets) {
  // Reserve 4 GiB of untouched address space: the parser must refuse it before reading a byte.
  const std::size_t size = std::size_t{parser::kMaxSourceSize} + 1;
  void* mem = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) TROV_SKIP_UNLESS_CI("cannot reserve 4 GiB of address space");
  auto out = parse(std::string_view(static_cast<const char*>(mem), size));
  munmap(mem, size);
  EXPECT_TRUE(out.document.stmts.empty());
  EXPECT_EQ(dump_errors(out.errors), std::string(parser::kTextTooLarge) + "@0-0");
}

}  // namespace
}  // namespace trov_corla
