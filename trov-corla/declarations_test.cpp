// File: trov-corla/declarations_test.cpp
// Argument blocks, type expressions and enum bodies.
#include <gtest/gtest.h>

#include <string>

#include "trov-corla/enum_parse.hpp"
#include "trov-corla/internal/test_dump.hpp"
#include "trov-corla/proc_args.hpp"
#include "trov-corla/type_parse.hpp"

namespace trov_corla {
namespace {

using test::dump_errors;
using test::dump_span;
using test::dump_type;

/// Type as written, without spans: int, List<int,string>, E::V.
std::string type_text(const ast::TypeExpr& type) {
  // Get gives null for another alternative, so the chain tries Named, then Qualified, and
  // dereferences Generic unchecked: a new kind of type expression needs a branch before that line.
  if (auto* n = type.get<ast::TypeExpr::Named>()) return n->name;
  if (auto* q = type.get<ast::TypeExpr::Qualified>()) return q->enum_name + "::" + q->variant;
  const auto& g = *type.get<ast::TypeExpr::Generic>();
  std::string out = g.name + "<";
  for (std::size_t i = 0; i < g.args.size(); ++i) out += (i ? "," : "") + type_text(g.args[i]);
  return out + ">";
}

/// name[:type][ @attr(v,v)...][ ##doc|doc]@span
std::string dump_args(const ast::ProcSignature& sig) {
  // Spans of the single parts are left out here; SpansAreAbsolute checks those. Only the span of
  // the whole argument is printed, last.
  std::string out;
  for (std::size_t i = 0; i < sig.args.size(); ++i) {
    const auto& arg = sig.args[i];
    out += i ? " ; " : "";
    out += arg.name;
    if (arg.ty) out += ":" + type_text(*arg.ty);
    for (const auto& attr : arg.attributes) {
      out += " @" + attr.name + "(";
      for (std::size_t j = 0; j < attr.args.size(); ++j) {
        // The Tcl literal keeps the kinds of value apart: an integer or identifier prints bare, a
        // string in quotes.
        out += (j ? "," : "") + attr.args[j].to_tcl_literal();
      }
      out += ")";
    }
    if (!arg.docs.empty()) {
      out += " ##";
      for (std::size_t j = 0; j < arg.docs.size(); ++j) out += (j ? "|" : "") + arg.docs[j];
    }
    out += "@" + dump_span(arg.span);
  }
  return out;
}

// Arguments and errors are both expected in every case, because the parser recovers: a block with
// errors still yields the arguments it could read. An empty errors string means that none may be
// reported.
struct ArgCase {
  std::string input;
  std::string args;
  std::string errors;
};

TEST(CorlaArgumentBlockTest, Table) {
  // The span of an untyped name takes in a space after it, where a colon could still follow: a b c
  // gives 0-2, 2-4 and 4-5. With a type, it ends at the type. A refused value leaves its attribute
  // with no arguments, as with the 20-digit integer, which exceeds 64 bits. In strings a backslash
  // just yields the next character, so backslash n becomes n, not a line feed.
  const ArgCase cases[] = {
      {"", "", ""},
      {" \n\t ", "", ""},
      {"## text", "", "doc comment with no following argument@7-7"},
      {"a b c", "a@0-2 ; b@2-4 ; c@4-5", ""},
      {"a:int b: string", "a:int@0-5 ; b:string@6-15", ""},
      {"a : int", "a:int@0-7", ""},
      // The type text stops at the blank after the comma.
      {"a: List<int, string>", "a@0-12 ; string@13-19",
       "expected type name, found end of input@12-12 ; expected argument name, found >@19-20"},
      {"a: List<int,string>", "a:List<int,string>@0-19", ""},
      {"a, b", "a@0-1 ; b@3-4", "expected argument name, found ,@1-2"},
      {"## The width\n@default(8) width: int", "width:int @default(8) ##The width@13-35", ""},
      {"@range(0, 10) @unit(ns) t: int", "t:int @range(0,10) @unit(ns)@0-30", ""},
      {"@range(0,\n  10\n) t", "t @range(0,10)@0-18", ""},
      {"@default(-) x", "x @default()@0-13", "invalid integer: -@9-10"},
      {"@default(99999999999999999999) x", "x @default()@0-32",
       "invalid integer: 99999999999999999999@9-29"},
      {"@d(\"a\\\"b\\n\") x", "x @d(\"a\\\"bn\")@0-14", ""},
      {"@ x", "x@0-3", "expected attribute name after @@0-1"},
      {"x: int # note", "x:int@0-6", ""},
      // Doc lines must come before the attributes; a # line after one is read as the name.
      {"@a\n# c\nx", "c@5-6 ; x@7-8", "expected argument name, found #@3-4"},
      {"@x(1", "", "unterminated attribute argument list@0-4 ; expected argument name@0-4"},
      {"@x(\"ab", "",
       "unterminated string@3-6 ; unterminated attribute argument list@0-6 ; expected argument "
       "name@0-6"},
      {"@x(?) y", "y @x()@0-7", "expected attribute value, found ?@3-4"},
      {"1abc", "", "expected argument name, found 1@0-1"},
      {"x: Foo<", "x@0-7", "expected type name, found end of input@7-7"},
      {"x:", "x@0-2", "expected type name, found end of input@2-2"},
      // Unicode letters in names; no-break space and vertical tab separate arguments.
      {"gr\xC3\xB6\xC3\x9F"
       "e: int",
       "gr\xC3\xB6\xC3\x9F"
       "e:int@0-12",
       ""},
      {"a\xC2\xA0"
       "b\x0B"
       "c",
       "a@0-1 ; b@3-4 ; c@5-6", ""},
  };
  for (const ArgCase& c : cases) {
    auto [sig, errors] =
        proc_args::parse_proc_args(c.input, 0, static_cast<std::uint32_t>(c.input.size()));
    EXPECT_EQ(dump_args(sig), c.args) << "block: " << c.input;
    EXPECT_EQ(dump_errors(errors), c.errors) << "block: " << c.input;
    // The signature's span is the whole block that was passed in, even when it is empty or has
    // errors.
    EXPECT_EQ(dump_span(sig.span), fmt::format("0-{}", c.input.size()));
    // A return type is written after the argument block, so parsing the block alone must leave it
    // unset.
    EXPECT_FALSE(sig.return_type);
  }
}

TEST(CorlaArgumentBlockTest, SpansAreAbsolute) {
  const std::string source = "proc f {\n  ## w\n  @default(8) w: int} {}";
  // The whole source is passed with the limits of the block: 8 is just after the opening brace and
  // 36 is the closing brace, which is excluded. Spans count from the start of the source, not of
  // the block.
  auto [sig, errors] = proc_args::parse_proc_args(source, 8, 36);
  ASSERT_TRUE(errors.empty()) << dump_errors(errors);
  ASSERT_EQ(sig.args.size(), 1u);
  const auto& arg = sig.args[0];
  EXPECT_EQ(dump_span(arg.name_span), "30-31");
  // The argument starts at its first attribute, the @ at 18. The doc line at 11-15 lies outside
  // and has its own span, which ends before the line feed.
  EXPECT_EQ(dump_span(arg.span), "18-36");
  ASSERT_TRUE(arg.doc_span);
  EXPECT_EQ(dump_span(*arg.doc_span), "11-15");
  EXPECT_EQ(dump_span(arg.attributes.at(0).name_span), "19-26");
  EXPECT_EQ(dump_span(arg.attributes.at(0).span), "18-29");
  EXPECT_EQ(dump_span(arg.attributes.at(0).args.at(0).span()), "27-28");
  EXPECT_EQ(dump_type(*arg.ty), "int@33-36");
}

// Shared by the type and enum tables; for enums a successful result is the dump_variants text.
struct TypeCase {
  std::string input;
  std::string result;  // dump_type, or the error as message@span
};

TEST(CorlaTypeExprTest, Table) {
  // A single :: makes a qualified type, but a::b::c stays one plain name. Blanks may follow a
  // comma here, whereas an argument block cuts the type text at the blank. Most errors have an
  // empty span at the offending character; an unterminated generic covers everything from its name
  // to the end, 0-8 for List<int.
  const TypeCase cases[] = {
      {"int", "int@0-3"},
      {"  int  ", "int@2-5"},
      {"List<int>", "List@0-4<int@5-8>@0-9"},
      {"Map<string, List<int>>", "Map@0-3<string@4-10, List@12-16<int@17-20>@11-21>@0-22"},
      {"Color::Red", "Color@0-5::Red@7-10@0-10"},
      {"Color :: Red ", "Color@0-5::Red@9-12@0-13"},
      {"a::b::c", "a::b::c@0-7"},
      {"Color::Red<int>", "qualified type `Color::Red` cannot take generic arguments@10-10"},
      {"a::b::c<int>", "nested-namespace type `a::b::c` cannot take generic arguments@7-7"},
      {"List<>", "expected type name, found `>`@5-5"},
      {"List<int,>", "expected type name, found `>`@9-9"},
      {"int extra", "unexpected `e` after type expression@4-4"},
      {"List<int", "unterminated generic type `List<\u2026>`: expected `>` or `,`@0-8"},
      {"List<int;", "expected `>` or `,` in generic type `List<\u2026>`, found `;`@8-8"},
      {"", "expected type name, found end of input@0-0"},
      {"Color:Red", "unexpected `:` after type expression@5-5"},
      {"a::", "expected type name, found end of input@3-3"},
      {"9x", "expected type name, found `9`@0-0"},
      {"\xC3\xBC", "expected type name, found `\xC3\xBC`@0-0"},
  };
  for (const TypeCase& c : cases) {
    // Unlike the argument block parser, this one gives either a type or a single error, so one
    // result string covers both outcomes.
    auto result = type_parse::parse(c.input, 0);
    const std::string got = result
                                ? dump_type(*result)
                                : result.error().message() + "@" + dump_span(result.error().span);
    EXPECT_EQ(got, c.result) << "type: " << c.input;
  }
  // The second argument is added to both ends of a span, so the 0-8 of the table becomes 100-108.
  auto based = type_parse::parse("List<int", 100);
  ASSERT_FALSE(based);
  EXPECT_EQ(dump_span(based.error().span), "100-108");
}

// Writes name, optional type, then p with the payload span and s with the span of the whole
// variant. The payload span is printed without a payload too: it is then empty and lies where a
// payload or the next item would start, as in p2-2 for the A of A B.
std::string dump_variants(const std::vector<ast::EnumVariant>& variants) {
  std::string out;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const auto& v = variants[i];
    out += (i ? " ; " : "") + v.name + "@" + dump_span(v.name_span);
    if (v.payload) out += ":" + dump_type(*v.payload);
    out += " p" + dump_span(v.payload_span) + " s" + dump_span(v.span);
  }
  return out;
}

TEST(CorlaEnumBodyTest, Table) {
  // Variants without a payload may share a line. After a colon the rest of the line is type text,
  // so a # note is accepted after a bare name but is an error after a payload. The variant's span
  // keeps trailing blanks and the carriage return: A: int, two blanks and a carriage return give
  // 0-9, while the type ends at 6. An empty body is a valid, empty list.
  const TypeCase cases[] = {
      {"", ""},
      {"A\nB: int", "A@0-1 p1-1 s0-1 ; B@2-3:int@5-8 p5-8 s2-8"},
      {"A B", "A@0-1 p2-2 s0-2 ; B@2-3 p3-3 s2-3"},
      {"# comment\n\nA", "A@11-12 p12-12 s11-12"},
      {"A # note", "A@0-1 p2-2 s0-2"},
      {"A: int  \r\nB", "A@0-1:int@3-6 p3-6 s0-9 ; B@10-11 p11-11 s10-11"},
      {"Ok: List<int>\nErr: string",
       "Ok@0-2:List@4-8<int@9-12>@4-13 p4-13 s0-13 ; Err@14-17:string@19-25 p19-25 s14-25"},
      {"B: int # note", "unexpected `#` after type expression@7-7"},
      {"A\n1A", "expected variant name, found `1`@2-2"},
      {"A:", "expected type name, found end of input@2-2"},
  };
  for (const TypeCase& c : cases) {
    // The first error replaces the whole result: in the case with 1A on the second line, the valid
    // A before it is not returned.
    auto result = enum_parse::parse(c.input, 0);
    const std::string got = result
                                ? dump_variants(*result)
                                : result.error().message() + "@" + dump_span(result.error().span);
    EXPECT_EQ(got, c.result) << "enum body: " << c.input;
  }
  // The base also shifts the empty payload span, from 1-1 to 51-51.
  auto based = enum_parse::parse("A", 50);
  ASSERT_TRUE(based);
  EXPECT_EQ(dump_variants(*based), "A@50-51 p51-51 s50-51");
}

}  // namespace
}  // namespace trov_corla
