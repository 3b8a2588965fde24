// File: trov-corla/parser_test.cpp
// The statement pass: words, comments, doc lines, attributes, command classes, errors and spans.
#include "trov-corla/parser.hpp"

#include <gtest/gtest.h>

#include <string>

#include "trov-corla/internal/test_dump.hpp"

namespace trov_corla {
namespace {

using ast::AttributeValue;
using ast::CommandKind;
using ast::Stmt;
using ast::WordPart;
using parser::parse;
using test::dump_errors;
using test::dump_span;
using test::dump_stmts;

// Feeds short texts to the parser and compares the results with exact text dumps and half-open
// byte spans. Each `Case` row goes through one parameterized test that parses `input`, dumps the
// statements and the errors, and compares both strings. The tests after the table walk into the
// tree for what those dumps leave out: content spans, word parts and proc attributes. Two of them
// call `parse_document` and `shift_stmt` directly instead of checking only what `parse` returns.
// Offsets count bytes from the start of the input, so changing an input means recounting the spans
// after the change.
struct Case {
  const char* name;
  std::string input;
  // Expected statements joined by ` ; `, each with its words and `@start-end`. Commands show their
  // class, such as `Set(...)`; `#` marks a comment, `##` a doc line and `!` an error statement
  // carrying its message.
  std::string stmts;
  // Expected errors as `message@start-end`, joined by ` ; ` in the order reported; empty means
  // that parsing must report none.
  std::string errors;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// `Case`. Failures then show the row's name instead of a raw byte dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Has no state of its own; it only ties the parameter type `Case` to `TEST_P`.
class StatementTable : public testing::TestWithParam<Case> {};

TEST_P(StatementTable, ParsesToStatementsAndErrors) {
  const Case& c = GetParam();
  // The tree holds views into `c.input`, so the input has to outlive `out`. It does, because `c`
  // refers to the stored parameter and not to a temporary.
  const auto out = parse(c.input);
  EXPECT_EQ(dump_stmts(out.document.stmts), c.stmts) << "input: " << c.input;
  // Comparing one joined string also checks the order, which is not by position: `@a(-` must
  // report the bad value at 4-4 before the unterminated list at 0-4.
  EXPECT_EQ(dump_errors(out.errors), c.errors) << "input: " << c.input;
  // The document spans the whole input even when it yields no statements: 0-0 for the empty text,
  // 0-5 for the five blank bytes of the `blank` row.
  EXPECT_EQ(dump_span(out.document.span), fmt::format("0-{}", c.input.size()));
}

// No name generator is given, so the generated test names end in the row's index, and inserting a
// row renumbers those after it. Spans exclude their end: in `a {b; c\nd` the failed statement is
// 0-4, stopping at the semicolon at 4, and parsing resumes with `c` at 6 and `d` at 8.
INSTANTIATE_TEST_SUITE_P(
    CorlaParser, StatementTable,
    testing::Values(
        Case{"empty", "", "", ""}, Case{"blank", " \t\r\n\n", "", ""},
        Case{"semicolon", "a; b", "Plain(a)@0-1 ; Plain(b)@3-4", ""},
        Case{"line_feed", "a\nb", "Plain(a)@0-1 ; Plain(b)@2-3", ""},
        Case{"semicolon_in_bare_word", "puts a;b", "Plain(puts a)@0-6 ; Plain(b)@7-8", ""},
        Case{"trailing_comment_in_span", "a  # trailing\nb", "Plain(a)@0-13 ; Plain(b)@14-15", ""},
        Case{"backslash_newline_is_blank", "a \\\n b", "Plain(a b)@0-6", ""},
        Case{"comment", "# note", "#note@0-6", ""},
        Case{"comment_no_blank", "#note", "#note@0-5", ""},
        Case{"doc_comment_one_blank_dropped", "##  two", "## two@0-7", ""},
        Case{"docs_attach_across_blank_line", "## one\n## two\n\ncmd",
             "##one@0-6 ; ##two@7-13 ; Plain(cmd)@15-18 docs[one|two]@0-13", ""},
        Case{"plain_comment_clears_docs", "## one\n# plain\ncmd",
             "##one@0-6 ; #plain@7-14 ; Plain(cmd)@15-18", ""},
        Case{"docs_at_end_vanish", "## one", "##one@0-6", ""},
        Case{"crlf", "a b\r\nc", "Plain(a b)@0-4 ; Plain(c)@5-6", ""},
        Case{"crlf_comment_keeps_cr", "# x\r\ny", "#x\r@0-4 ; Plain(y)@5-6", ""},
        Case{"continuation_line", "cmd a\n  -opt 1\nnext",
             "Plain(cmd a -opt 1)@0-14 ; Plain(next)@15-19", ""},
        Case{"continuation_underscore", "cmd a\n\t-_x", "Plain(cmd a -_x)@0-10", ""},
        Case{"no_continuation_dash_blank", "cmd a\n- x", "Plain(cmd a)@0-5 ; Plain(- x)@6-9", ""},
        Case{"no_continuation_after_blank_line", "cmd a\n\n-opt",
             "Plain(cmd a)@0-5 ; Plain(-opt)@7-11", ""},
        Case{"proc", "proc f {a b} {puts hi}", "Proc(proc f {a b} {puts hi})@0-22", ""},
        Case{"proc_three_words", "proc f x", "Plain(proc f x)@0-8", ""},
        Case{"namespace_eval", "namespace eval ns {}", "NamespaceEval(namespace eval ns {})@0-20",
             ""},
        Case{"namespace_other", "namespace current", "Plain(namespace current)@0-17", ""},
        Case{"type_with_equals", "type T = List<int>", "Type(type T = List<int>)@0-18", ""},
        Case{"type_without_equals", "type T List<int>", "Type(type T List<int>)@0-16", ""},
        Case{"type_equals_is_the_type", "type T =", "Type(type T =)@0-8",
             "expected type name, found `=`@7-7"},
        Case{"enum", "enum E = {A B}", "Enum(enum E = {A B})@0-14", ""},
        Case{"src", "src lib/a.corla", "Src(src lib/a.corla)@0-15", ""},
        Case{"src_two_args", "src a b", "Plain(src a b)@0-7", ""},
        Case{"set", "set x 1", "Set(set x 1)@0-7", ""},
        Case{"set_braced_keyword", "{set} x 1", "Set({set} x 1)@0-9", ""},
        Case{"quoted_then_bare", "\"abc\"def", "Plain(\"abc\" def)@0-8", ""},
        Case{"nested_braces", "{a {b} c}", "Plain({a {b} c})@0-9", ""},
        Case{"escaped_brace_kept", "{a \\} b}", "Plain({a \\} b})@0-8", ""},
        Case{"multi_line_words", "\"a\nb\" {c\nd}", "Plain(\"a\nb\" {c\nd})@0-11", ""},
        Case{"quotes_in_braces_brackets_in_braces", "{\"[} \"{\"", "Plain({\"[} \"{\")@0-8", ""},
        Case{"var_then_literal", "$x(1)", "Plain($x(1))@0-5", ""},
        Case{"braced_var", "${a b}", "Plain(${a b})@0-6", ""},
        Case{"empty_var", "$ x", "Plain($ x)@0-3", ""},
        Case{"command_subst", "[a [b] c]", "Plain([a [b] c])@0-9", ""},
        Case{"escapes", "a\\tb\\n\\q", "Plain(a\\<9>b\\<a>\\<71>)@0-8", ""},
        // Errors: each ends its statement; the rest of the line is skipped.
        Case{"unterminated_string", "puts \"abc", "!unterminated string@0-9",
             "unterminated string@0-9"},
        Case{"unterminated_brace_loses_one_line", "a {b\nc d",
             "!unterminated brace group@0-4 ; Plain(c d)@5-8", "unterminated brace group@0-4"},
        Case{"dollar_at_end", "puts $", "!expected variable name after `$`@0-6",
             "expected variable name after `$`@0-6"},
        Case{"unterminated_braced_var", "puts ${ab\nx", "!unterminated `${...}`@0-11",
             "unterminated `${...}`@0-11"},
        Case{"unterminated_subst", "puts [ab", "!unterminated `[...]` command substitution@0-8",
             "unterminated `[...]` command substitution@0-8"},
        Case{"trailing_backslash", "puts \\", "!trailing `\\` at end of input@0-6",
             "trailing `\\` at end of input@0-6"},
        Case{"error_drops_docs", "## d\nputs \\", "##d@0-4 ; !trailing `\\` at end of input@5-11",
             "trailing `\\` at end of input@5-11"},
        Case{"recovery_stops_at_semicolon", "a {b; c\nd",
             "!unterminated brace group@0-4 ; Plain(c)@6-7 ; Plain(d)@8-9",
             "unterminated brace group@0-4"},
        // Statement attributes.
        Case{"attribute_on_set", "@a\nset x 1", "Set(set x 1)@3-10",
             "attribute attached to non-proc statement \u2014 only `proc` declarations accept "
             "attributes here@0-2"},
        Case{"attributes_on_plain_span_all", "@a @b(1) puts", "Plain(puts)@9-13",
             "attribute attached to non-proc statement \u2014 only `proc` declarations accept "
             "attributes here@0-8"},
        Case{"attribute_without_name", "@ x", "Plain(x)@2-3",
             "expected attribute name after `@`@0-1"},
        Case{"attribute_value_error", "@a(-) proc f {} {}", "Proc(proc f {} {})@6-18",
             "expected attribute value@4-5"},
        Case{"attribute_value_overflow", "@a(99999999999999999999)", "",
             "expected attribute value@23-24"},
        Case{"attribute_value_error_at_end", "@a(-", "",
             "expected attribute value@4-4 ; unterminated attribute argument list@0-4"},
        Case{"unterminated_attribute_list", "@a(1, x", "",
             "unterminated attribute argument list@0-7"},
        Case{"attribute_list_over_lines", "@a(1,\n 2\n)\nproc f {} {}", "Proc(proc f {} {})@11-23",
             ""}));

// The command classes carry the spans later stages use.
TEST(CorlaParserTest, ClassifiesDeclarationsWithContentSpans) {
  {
    // The argument is a string literal with static storage, so the views in the tree stay valid
    // after the call; a temporary `std::string` would leave them dangling.
    auto out = parse("proc f {a b} {puts hi}");
    const auto& proc =
        *out.document.stmts.at(0).get<Stmt::Command>()->kind.get<CommandKind::Proc>();
    EXPECT_EQ(proc.name, "f");
    EXPECT_EQ(dump_span(proc.name_span), "5-6");
    // Content spans leave out the braces: the argument word is 7-12 and its content 8-11.
    EXPECT_EQ(dump_span(proc.args_span), "8-11");
    EXPECT_EQ(dump_span(proc.body_span), "14-21");
    // With four words there is no word between arguments and body, so no return type is recorded.
    EXPECT_FALSE(proc.return_type_span);
  }
  {
    // With more than four words, the fourth is the return type and the fifth the body; the sixth,
    // `extra`, changes neither.
    auto out = parse("proc f {a} int {body} extra");
    const auto& proc =
        *out.document.stmts.at(0).get<Stmt::Command>()->kind.get<CommandKind::Proc>();
    // Must be fatal, since the next line dereferences the optional.
    ASSERT_TRUE(proc.return_type_span);
    EXPECT_EQ(dump_span(*proc.return_type_span), "11-14");
    EXPECT_EQ(dump_span(proc.body_span), "16-20");
    EXPECT_EQ(dump_span(proc.args_span), "8-9");
  }
  {
    auto out = parse("proc $n \"a\" {b}");
    const auto& proc =
        *out.document.stmts.at(0).get<Stmt::Command>()->kind.get<CommandKind::Proc>();
    // `$n` has no literal text, so the name is left empty, yet the command still counts as a proc.
    EXPECT_FALSE(proc.name);
    EXPECT_EQ(dump_span(proc.args_span), "8-11") << "a quoted word's content span keeps its quotes";
  }
  {
    auto out = parse("namespace eval ns {body}");
    const auto& ns =
        *out.document.stmts.at(0).get<Stmt::Command>()->kind.get<CommandKind::NamespaceEval>();
    EXPECT_EQ(ns.name, "ns");
    EXPECT_EQ(dump_span(ns.name_span), "15-17");
    // The span to parse as nested script: the brace opens at 18, so the content starts at 19.
    EXPECT_EQ(dump_span(ns.body_span), "19-23");
  }
  {
    auto out = parse("type T = List<int>");
    const auto& type =
        *out.document.stmts.at(0).get<Stmt::Command>()->kind.get<CommandKind::Type>();
    EXPECT_EQ(type.name, "T");
    EXPECT_EQ(dump_span(type.name_span), "5-6");
    // Starts past the `=` at 7, so the type expression is `List<int>` alone.
    EXPECT_EQ(dump_span(type.expr_span), "9-18");
  }
  {
    // The `=` is optional here; the table covers the form that has it.
    auto out = parse("enum E {A}");
    const auto& en = *out.document.stmts.at(0).get<Stmt::Command>()->kind.get<CommandKind::Enum>();
    EXPECT_EQ(en.name, "E");
    EXPECT_EQ(dump_span(en.body_span), "8-9");
  }
  {
    auto out = parse("src lib/a.corla\nsrc $p\nsrc \"q\"");
    const auto* a = out.document.stmts.at(0).get<Stmt::Command>()->kind.get<CommandKind::Src>();
    const auto* b = out.document.stmts.at(1).get<Stmt::Command>()->kind.get<CommandKind::Src>();
    const auto* c = out.document.stmts.at(2).get<Stmt::Command>()->kind.get<CommandKind::Src>();
    // Guards the dereferences below; a pointer is null when its statement was given another class.
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->path, "lib/a.corla");
    EXPECT_EQ(dump_span(a->path_span), "4-15");
    // A path with a substitution keeps the `Src` class but has no literal path.
    EXPECT_FALSE(b->path);
    // The path value drops the quotes, unlike the content span of a quoted proc argument above.
    EXPECT_EQ(c->path, "q");
  }
  {
    // The first word must be literal: a quoted keyword with a substitution is just a command.
    auto out = parse("\"proc$x\" f {} {}");
    EXPECT_TRUE(out.document.stmts.at(0).get<Stmt::Command>()->kind.is<CommandKind::Plain>());
  }
}

TEST(CorlaParserTest, WordPartsHaveSpans) {
  auto out = parse("\"q ${v w}\"a$x(1) [c d]\\n");
  ASSERT_TRUE(out.errors.empty());
  const auto& words = out.document.stmts.at(0).get<Stmt::Command>()->words;
  // Three words although only one blank separates words here: the closing quote ends the first,
  // and `a` starts the second directly at offset 10.
  ASSERT_EQ(words.size(), 3u);
  // Quoted word: Literal "q ", braced Var; a bare word starts right after the closing quote.
  EXPECT_EQ(words[0].kind, ast::WordKind::Quoted);
  // A word's span counts its quotes, while the literal inside starts after the opening one, at 1.
  EXPECT_EQ(dump_span(words[0].span), "0-10");
  ASSERT_EQ(words[0].parts.size(), 2u);
  EXPECT_EQ(words[0].parts[0].get<WordPart::Literal>()->text, "q ");
  EXPECT_EQ(dump_span(words[0].parts[0].span()), "1-3");
  EXPECT_TRUE(words[0].parts[1].get<WordPart::Var>()->braced);
  EXPECT_EQ(words[0].parts[1].get<WordPart::Var>()->name, "v w");
  // The part covers `${` and `}` as well, 3-9, though the name is only the text between them.
  EXPECT_EQ(dump_span(words[0].parts[1].span()), "3-9");
  // Bare word: Literal a, Var x, Literal (1).
  ASSERT_EQ(words[1].parts.size(), 3u);
  EXPECT_EQ(dump_span(words[1].parts[0].span()), "10-11");
  EXPECT_EQ(words[1].parts[1].get<WordPart::Var>()->name, "x");
  EXPECT_EQ(dump_span(words[1].parts[1].span()), "11-13");
  // `(1)` is not taken as an index of the variable; it becomes a literal part of the same word.
  EXPECT_EQ(dump_span(words[1].parts[2].span()), "13-16");
  EXPECT_EQ(dump_span(words[1].span), "10-16");
  // Bare word [c d]\n: a command substitution and an escape.
  ASSERT_EQ(words[2].parts.size(), 2u);
  EXPECT_EQ(words[2].parts[0].get<WordPart::Command>()->text, "c d");
  // The span includes the brackets, 17-22, but the stored text does not.
  EXPECT_EQ(dump_span(words[2].parts[0].span()), "17-22");
  EXPECT_EQ(words[2].parts[1].get<WordPart::Escape>()->ch, U'\n');
  // Two source bytes, backslash and `n`, give one decoded character, so the span cannot be derived
  // from the value's length.
  EXPECT_EQ(dump_span(words[2].parts[1].span()), "22-24");
  // A braced word's one part spans the text between the braces.
  auto braced = parse("x {a b}");
  // `word` refers into `braced`, which must stay in scope for the checks below.
  const auto& word = braced.document.stmts.at(0).get<Stmt::Command>()->words.at(1);
  EXPECT_EQ(dump_span(word.parts.at(0).span()), "3-6");
  EXPECT_EQ(dump_span(word.content_span()), "3-6");
  EXPECT_EQ(dump_span(word.span), "2-7");
}

TEST(CorlaParserTest, UnicodeNamesAndEscapes) {
  // Variable names take Unicode letters and digits; an escape decodes a whole character.
  auto out = parse(
      "puts $gr\xC3\xB6\xC3\x9F\xD9\xA3"
      "e-x \\\xF0\x9F\x98\x80");
  ASSERT_TRUE(out.errors.empty());
  const auto& words = out.document.stmts.at(0).get<Stmt::Command>()->words;
  // The literal is split before `e` because `e` is a hex digit and would otherwise be read as part
  // of the `\xA3` escape. The name itself ends at `-`, which is neither letter nor digit.
  EXPECT_EQ(words[1].parts.at(0).get<WordPart::Var>()->name,
            "gr\xC3\xB6\xC3\x9F\xD9\xA3"
            "e");
  EXPECT_EQ(words[2].parts.at(0).get<WordPart::Escape>()->ch, U'\U0001F600');
  EXPECT_EQ(words[1].parts.at(1).get<WordPart::Literal>()->text, "-x");
  // Spans count bytes, not characters: one for the backslash plus four for the UTF-8 sequence.
  EXPECT_EQ(dump_span(words[2].span), "18-23");
}

TEST(CorlaParserTest, MultiLineModeJoinsLines) {
  std::vector<parser::ParseError> errors;
  parser::Cursor cursor{"a\nb; c # note\n d", 0};
  auto doc = parser::parse_document(cursor, errors, parser::LineMode::MultiLine);
  // The line feeds at 1 and 13 act as blanks, so only the semicolon separates statements. The
  // comment at 7-13 lies inside the second statement's span without adding a word.
  EXPECT_EQ(dump_stmts(doc.stmts), "Plain(a b)@0-3 ; Plain(c d)@5-16");
  EXPECT_TRUE(errors.empty());
  // The cursor is passed by reference and ends at the text's size, showing that everything was
  // consumed.
  EXPECT_EQ(cursor.pos, 16u);
}

TEST(CorlaParserTest, StatementAttributesAttachToProcs) {
  struct AttrCase {
    std::string input;
    std::string names;  // the proc's attribute names joined by ','
  };
  for (const AttrCase& c :
       {AttrCase{"@doc(x)\nproc f {} {}", "doc"}, AttrCase{"@doc(x) proc f {} {}", "doc"},
        AttrCase{"@a @b\n\nproc f {} {}", "a,b"},
        AttrCase{"@a @ proc f {} {}", ""},         // a nameless @ discards the pending
        AttrCase{"@a\nfoo {\nproc f {} {}", "a"},  // kept past an error
        AttrCase{"@a\nproc f {} {}\nproc g {} {}", "a"}}) {
    auto out = parse(c.input);
    const Stmt* last_proc = nullptr;
    for (const auto& s : out.document.stmts) {
      // Error, comment and doc statements are not commands; for them `get` yields null and the
      // condition stops before touching `kind`.
      if (auto* cmd = s.get<Stmt::Command>(); cmd && cmd->kind.is<CommandKind::Proc>()) {
        last_proc = &s;
        // The first proc ends the search, so in the row with both `f` and `g` the names compared
        // are those of `f`.
        break;
      }
    }
    // A fatal check, because the pointer is dereferenced right below; it ends the whole test, not
    // just this row.
    ASSERT_NE(last_proc, nullptr) << c.input;
    std::string names;
    for (const auto& a :
         last_proc->get<Stmt::Command>()->kind.get<CommandKind::Proc>()->attributes) {
      // Puts a comma before each name except the first: `a`, then `a,b`.
      names += (names.empty() ? "" : ",") + a.name;
    }
    EXPECT_EQ(names, c.names) << c.input;
  }
  auto out = parse("@a\nfoo {\nproc f {} {}");
  // The failed `foo {` gives one error and none about an attribute on a non-proc statement, since
  // `@a` stays pending for the proc. Pending doc lines behave differently: the `error_drops_docs`
  // row shows an error discarding them.
  EXPECT_EQ(dump_errors(out.errors), "unterminated brace group@3-8");
}

TEST(CorlaParserTest, StatementAttributeValues) {
  auto out = parse("@a(1, -2, x, k=v, \"q\\\"\\n\", y--, k2=\"s\") proc f {} {}");
  ASSERT_TRUE(out.errors.empty()) << dump_errors(out.errors);
  const auto& attr =
      out.document.stmts.at(0).get<Stmt::Command>()->kind.get<CommandKind::Proc>()->attributes.at(
          0);
  EXPECT_EQ(attr.name, "a");
  EXPECT_EQ(dump_span(attr.name_span), "1-2");
  // Runs from the `@` through the closing parenthesis at 38, while the name span leaves out the
  // `@`.
  EXPECT_EQ(dump_span(attr.span), "0-39");
  // Fatal, so the indexing up to `args[6]` below stays in range.
  ASSERT_EQ(attr.args.size(), 7u);
  EXPECT_EQ(attr.args[0], (AttributeValue{AttributeValue::Int{1, {3, 4}}}));
  // The minus sign belongs to the number, so the span starts at 6 and not at the digit at 7.
  EXPECT_EQ(attr.args[1], (AttributeValue{AttributeValue::Int{-2, {6, 8}}}));
  EXPECT_EQ(attr.args[2], (AttributeValue{AttributeValue::Ident{"x", {10, 11}}}));
  const auto* kv = attr.args[3].get<AttributeValue::KeyValue>();
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->key, "k");
  EXPECT_EQ(dump_span(kv->key_span), "13-14");
  // The value after `=` is a full attribute value with its own span, counted from the start of the
  // text and not from the key.
  EXPECT_EQ(*kv->value, (AttributeValue{AttributeValue::Ident{"v", {15, 16}}}));
  EXPECT_EQ(dump_span(kv->span), "13-16");
  // A backslash makes the next character literal: \" is a quote, \n is the letter n.
  EXPECT_EQ(attr.args[4], (AttributeValue{AttributeValue::Str{"q\"n", {18, 25}}}));
  // Trailing dashes of an identifier are consumed but not part of the value.
  EXPECT_EQ(attr.args[5], (AttributeValue{AttributeValue::Ident{"y", {27, 30}}}));
  // Checked through its rendered form, which covers two things at once: a key may contain digits,
  // and a string value gets its quotes back.
  EXPECT_EQ(attr.args[6].to_tcl_literal(), "k2=\"s\"");
}

TEST(CorlaParserTest, ShiftMovesOnlyTheStatementLevel) {
  auto out = parse("proc f {a} {set x [y]}");
  Stmt stmt = out.document.stmts.at(0);
  // Adding 100 to spans below 100 makes it plain which moved: 0-22 turns into 100-122, while an
  // untouched span keeps its small numbers.
  parser::shift_stmt(stmt, 100);
  const auto& cmd = *stmt.get<Stmt::Command>();
  EXPECT_EQ(dump_span(cmd.span), "100-122");
  // Word parts belong to the statement's own level, so the braced body's text part moves from
  // 12-21 to 112-121.
  EXPECT_EQ(dump_span(cmd.words[3].parts[0].span()), "112-121");
  const auto& proc = *cmd.kind.get<CommandKind::Proc>();
  EXPECT_EQ(dump_span(proc.name_span), "105-106");
  EXPECT_EQ(dump_span(proc.args_span), "108-109");
  // This is the statement's record of where the body text lies, so it moves even though the
  // statements parsed from that text do not.
  EXPECT_EQ(dump_span(proc.body_span), "112-121");
  // The parsed body keeps its absolute offsets.
  EXPECT_EQ(dump_span(proc.body.at(0).span()), "12-21");
  // The parsed signature is nested content too: its argument stays at 8-9 although `args_span`
  // moved to 108-109.
  EXPECT_EQ(dump_span(proc.signature->args.at(0).name_span), "8-9");
}

}  // namespace
}  // namespace trov_corla
