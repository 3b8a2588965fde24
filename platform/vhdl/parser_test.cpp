/*
 * Tests for the VHDL lexer, parser and printer, run on short texts held in tables. Most tests hand
 * a text to an entry point of the parser, demand that the diagnostics are empty or stand at a
 * given place, and then compare the tree. To compare trees as plain text, `shape` writes out an
 * expression's grouping, and the `outline` overloads and `binding_text` turn statements and
 * configurations into lines. Further tests compare one way of reading with another: token by token
 * against a whole list, values kept for their shape against values kept whole. The last ones feed
 * in extreme nesting, floods of errors and the libraries GHDL installs, whose units a small line
 * scanner finds independently of the parser.
 */
#include "platform/vhdl/parser.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/ci.hpp"
#include "platform/vhdl/lexer.hpp"
#include "platform/vhdl/printer.hpp"

namespace platform::vhdl {
namespace {

// The tree's structure, fully parenthesised: binary and unary operations in (), parenthesised
// expressions in [], aggregates in {}, names and literals as printed.
std::string shape(const Expr& e) {
  // The kinds whose grouping matters are spelled out here; the rest fall through to the printer.
  // What stands inside a call's arguments is therefore printed as VHDL and not as a shape: an
  // aggregate there appears in round brackets, not braces.
  switch (e.kind) {
    case Expr::Kind::Binary:
      // The brackets come from the tree and not from the source, so precedence and associativity
      // become visible: `a + b * c` gives `(a + (b * c))`, and `a & b & c` gives `((a & b) & c)`.
      return "(" + shape(*e.lhs) + " " + std::string(operator_text(e.binary_op)) + " " +
             shape(*e.rhs) + ")";
    case Expr::Kind::Unary:
      // A unary operation keeps its operand in `lhs`, as parenthesised and qualified expressions
      // do.
      return "(" + std::string(operator_text(e.unary_op)) + " " + shape(*e.lhs) + ")";
    case Expr::Kind::Paren:
      return "[" + shape(*e.lhs) + "]";
    case Expr::Kind::Aggregate: {
      std::string s = "{";
      for (std::size_t i = 0; i < e.elements.size(); ++i) {
        if (i > 0) s += ", ";
        // The number before the colon counts the element's choices, so 0 marks a positional
        // element. `(0 to 3 => '1', 5 | 7 => '0')` gives `{1:'1', 2:'0'}`: a range is one choice,
        // `5 | 7` is two. The choices' own text is not shown; the tests of expressions compare the
        // printed form for that.
        s += std::to_string(e.elements[i].choices.size()) + ":" + shape(*e.elements[i].value);
      }
      return s + "}";
    }
    case Expr::Kind::Qualified:
      // The operand brings its own brackets, which tells a qualified aggregate from a qualified
      // single value: `t'(a, b)` gives `Q<t>{0:a, 0:b}`, while `t'(x)` gives `Q<t>[x]`.
      return "Q<" + to_vhdl(*e.name) + ">" + shape(*e.lhs);
    case Expr::Kind::Conditional: {
      std::string s = "C<";
      for (const auto& b : e.branches) {
        s += shape(*b.value);
        // A branch without a condition is the final `else`, so `a when c else b` comes out as `C<a
        // if c; b>`.
        if (b.condition) s += " if " + shape(*b.condition) + "; ";
      }
      return s + ">";
    }
    case Expr::Kind::Invalid:
      return "<invalid>";
    default:
      return to_vhdl(e);
  }
}

// The standard comes last and has a default, so only a test about the standard itself needs to
// name one.
Expr parse_expr(std::string_view text, std::vector<Diagnostic>& diags,
                Standard standard = Standard::Vhdl2008) {
  return parse_expression_text(text, standard, diags);
}

// Gives one line per diagnostic, as in `3:5 message`. It serves as the explanation of a failed
// check and also as the way to compare two lists of diagnostics; such a comparison covers line,
// column, message and order, but not where a span ends.
std::string diag_text(const std::vector<Diagnostic>& diags) {
  std::string s;
  for (const auto& d : diags) {
    s += std::to_string(d.span.line) + ":" + std::to_string(d.span.column) + " " + d.message + "\n";
  }
  return s;
}

// Tokens as "kind:text", kinds abbreviated: I identifier, X extended, K keyword, N number,
// C character, S string, B bit string, D delimiter.
std::vector<std::string> lex(std::string_view text, std::vector<Diagnostic>& diags) {
  std::vector<std::string> out;
  for (const Token& t : tokenize(text, Standard::Vhdl2008, diags)) {
    // The letters are indexed by the numeric value of the token's kind, so they must stand in the
    // same order as the enumerators of `TokenKind`. Inserting or moving an enumerator there needs
    // the same change in this string, or the expected lists compare against the wrong letters.
    const char* kinds = "EIXKNCSBD";
    // The end-of-file token is left out, so the expected lists need not name it.
    if (t.kind == TokenKind::EndOfFile) break;
    // The text is cut out of the source by the token's span, so the check also proves that `begin`
    // and `end` are right to the byte, with `end` one past the last byte.
    out.push_back(std::string(1, kinds[static_cast<int>(t.kind)]) + ":" +
                  std::string(text.substr(t.span.begin, t.span.end - t.span.begin)));
  }
  return out;
}

TEST(Lexer, TokensOfTrickyText) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> tokens;
  };
  // A tick is a delimiter after a name or a closing bracket and opens a character literal
  // elsewhere: in `character'('a')` the first follows a name, the second a bracket that opens.
  // Comments and the directive line leave no token. In the last case byte A0 is a no-break space
  // after `cafe` but the second half of a letter after C3. Its string is written in pieces because
  // a hexadecimal escape would otherwise swallow the letters `c`, `a`, `f` or `e` that follow.
  const Case cases[] = {
      {"attribute tick after a name and a bracket",
       "a'length f(x)'high",
       {"I:a", "D:'", "I:length", "I:f", "D:(", "I:x", "D:)", "D:'", "I:high"}},
      {"character literals",
       "('a', ''', '(')",
       {"D:(", "C:'a'", "D:,", "C:'''", "D:,", "C:'('", "D:)"}},
      {"qualified character", "character'('a')", {"I:character", "D:'", "D:(", "C:'a'", "D:)"}},
      {"Latin-1 and UTF-8 characters", "'\xe9' '\xc3\xa9'", {"C:'\xe9'", "C:'\xc3\xa9'"}},
      {"bit strings",
       "X\"0F\" 12UX\"F\" b\"1_0\" x",
       {"B:X\"0F\"", "B:12UX\"F\"", "B:b\"1_0\"", "I:x"}},
      {"strings with doubled quotes", "\"a\"\"b\"", {"S:\"a\"\"b\""}},
      {"numbers", "1_000 16#FF# 2.5E-3 1e3", {"N:1_000", "N:16#FF#", "N:2.5E-3", "N:1e3"}},
      {"comments and directives",
       "a -- x\n/* y\n z */ b\n  `if FOO then\nc",
       {"I:a", "I:b", "I:c"}},
      {"compound delimiters",
       "<= => := /= ?/= ?<= ?? << >> <> **",
       {"D:<=", "D:=>", "D::=", "D:/=", "D:?/=", "D:?<=", "D:??", "D:<<", "D:>>", "D:<>", "D:**"}},
      {"keywords in any case, identifiers as written",
       "ENTITY Foo iS \\Odd\\\\Name\\",
       {"K:ENTITY", "I:Foo", "K:iS", "X:\\Odd\\\\Name\\"}},
      {"non-ASCII identifiers and no-break spaces",
       "voil\xc3\xa0\xc2\xa0"
       "caf\xe9 cafe\xa0"
       "end",
       {"I:voil\xc3\xa0", "I:caf\xe9", "I:cafe", "K:end"}},
  };
  for (const Case& c : cases) {
    std::vector<Diagnostic> diags;
    EXPECT_EQ(lex(c.text, diags), c.tokens) << c.name;
    EXPECT_TRUE(diags.empty()) << c.name << "\n" << diag_text(diags);
  }
  std::vector<Diagnostic> diags;
  lex("a /* open\n\n", diags);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].message, "unterminated block comment");
  EXPECT_EQ(diags[0].span.line, 1u);
  EXPECT_EQ(diags[0].span.column, 3u);
}

// Compares the meaning of two tokens and their full position. Two tokens with the same spelling at
// different places are different here, which is what the callers need to catch a reader that slips
// by a byte or a line.
bool same_token(const Token& a, const Token& b) {
  return a.kind == b.kind && a.keyword == b.keyword && a.delim == b.delim &&
         a.span.begin == b.span.begin && a.span.end == b.span.end && a.span.line == b.span.line &&
         a.span.column == b.span.column;
}

// Reading token by token gives what `tokenize` gives, whatever the previous token decides (a
// tick or a character literal) and however lines end, with the same diagnostics; after the last
// token the end of the file, again and again.
TEST(Lexer, ATokenReaderReadsTheTokensTokenizeMakes) {
  // The first text mixes ticks, character literals and strings that hold a tick. The next two end
  // lines with a lone carriage return, a carriage return and line feed, a vertical tab or a form
  // feed, and the third also holds an unterminated string, a stray character and an open extended
  // identifier. The fourth is nothing but an open string, and in the last the end of the file is
  // the first token.
  const std::string texts[] = {
      "a'length f(x)'high character'('a') ('a', ''', '(') s'(\"'\") x\"4\"'\"'",
      "package p is\r  -- entity old is\r  constant c : t := (1, 2, \"a(b\", 'x');\rend;\r",
      "a /* b\r\n c */ d\v`if x\f e \"open\n f $ g \\ext",
      "\"unterminated",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::vector<Diagnostic> whole;
    const std::vector<Token> expected = tokenize(text, Standard::Vhdl2008, whole);
    std::vector<Diagnostic> read;
    TokenReader reader(text, Standard::Vhdl2008, read);
    // The expected list includes the end-of-file token, so this loop already reads up to the end
    // of the text.
    for (const Token& token : expected) EXPECT_TRUE(same_token(reader.next(), token));
    // One more read past the end must give the end-of-file token again, at the same position.
    // `back()` relies on `tokenize` ending its list with that token even when the text holds
    // nothing.
    EXPECT_TRUE(same_token(reader.next(), expected.back()));
    // The two readers report into separate lists, so a diagnostic that is missing, doubled or out
    // of order in the token reader shows up here.
    EXPECT_EQ(diag_text(read), diag_text(whole));
  }
}

TEST(Lexer, EveryReservedWordAndNoOtherWordIsAKeyword) {
  int count = 0;
  // Walks the enumeration by number, which works because the reserved words lie in one unbroken
  // run from `Abs` to `Xor`. A word added outside these two ends would not be tested, and a gap in
  // the run would fail the check for an empty text below.
  for (int k = static_cast<int>(Keyword::Abs); k <= static_cast<int>(Keyword::Xor); ++k) {
    const auto keyword = static_cast<Keyword>(k);
    const std::string word(keyword_text(keyword));
    ASSERT_FALSE(word.empty()) << k;
    ++count;
    std::string upper = word;
    // `toupper` is undefined for negative values other than end of file, and a plain `char` may be
    // signed, hence the cast to `unsigned char` first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string mixed = upper;
    // The third spelling takes the first letter as `keyword_text` gives it and the rest in
    // capitals, so the look-up is tried with both cases in one word.
    mixed[0] = word[0];
    // These two words are reserved in VHDL-2019 alone. Under VHDL-2008 the look-up must give
    // `None` for them, so that older designs can use them as names.
    const bool new_in_2019 = keyword == Keyword::Private || keyword == Keyword::View;
    for (const std::string& spelling : {word, upper, mixed}) {
      EXPECT_EQ(keyword_of(spelling, Standard::Vhdl2019), keyword) << spelling;
      EXPECT_EQ(keyword_of(spelling, Standard::Vhdl2008), new_in_2019 ? Keyword::None : keyword)
          << spelling;
    }
    // Near misses: one letter short, one letter more, a digit or an underscore added.
    for (const std::string& other : {word.substr(0, word.size() - 1), word + "s", word + "1",
                                     word + "_", "_" + word, word.substr(1)}) {
      // A near miss can itself be a reserved word: `xor` without its first letter is `or`. So a
      // hit is allowed, but then the text of the keyword found must be exactly the near miss,
      // which rules out a look-up that accepts a word for its likeness to another.
      Keyword found = keyword_of(other, Standard::Vhdl2019);
      if (found != Keyword::None) {
        EXPECT_EQ(keyword_text(found), other) << word;
      }
    }
  }
  // Fixes how many enumerators lie between `Abs` and `Xor`. A word added to or dropped from the
  // enumeration has to be reflected here on purpose.
  EXPECT_EQ(count, 117);
  // Besides plain names, these include reserved words with a letter added or swapped for a digit,
  // a word with a space in it, one with a byte beyond ASCII, and `entity` as an extended
  // identifier, which names something and is no keyword.
  for (std::string_view other : {"", "a", "std_logic", "assume_guarantees", "entityx", "ent1ty",
                                 "\\entity\\", "en tity", "caf\xe9", "restrict_guaranteed"}) {
    EXPECT_EQ(keyword_of(other, Standard::Vhdl2019), Keyword::None) << other;
  }
}

TEST(Expressions, ParseWithPrecedenceAndPrintBack) {
  struct Case {
    const char* text;
    const char* shape;
    const char* printed;
  };
  // Some rows hold rules of VHDL that surprise readers of other languages. A leading sign applies
  // to the whole term, so `-a * b` is `(- (a * b))`, yet `-a + b` is `((- a) + b)`. `not` binds
  // tighter than `=`. Brackets written in the source stay in the tree as nodes of their own, which
  // is why the printer can give them back. The printed column also shows that spacing is
  // normalised: `WIDTH-1` becomes `WIDTH - 1`.
  const Case cases[] = {
      {"a + b * c", "(a + (b * c))", "a + b * c"},
      {"a*b+c", "((a * b) + c)", "a * b + c"},
      {"-a + b", "((- a) + b)", "-a + b"},
      {"-a * b", "(- (a * b))", "-a * b"},
      {"a and b or c", "((a and b) or c)", "a and b or c"},
      {"not a = b", "((not a) = b)", "not a = b"},
      {"a & b & c", "((a & b) & c)", "a & b & c"},
      {"WIDTH-1", "(WIDTH - 1)", "WIDTH - 1"},
      {"(WIDTH - 1) / 2", "([(WIDTH - 1)] / 2)", "(WIDTH - 1) / 2"},
      {"2 ** N - 1", "((2 ** N) - 1)", "2 ** N - 1"},
      {"a sll 2 < b", "((a sll 2) < b)", "a sll 2 < b"},
      {"a ?= b", "(a ?= b)", "a ?= b"},
      {"abs x mod 3", "((abs x) mod 3)", "abs x mod 3"},
      {"and v", "(and v)", "and v"},
      {"?? x", "(?? x)", "?? x"},
      {"f(a, b => 1)", "f(a, b => 1)", "f(a, b => 1)"},
      {"x(7 downto 0)", "x(7 downto 0)", "x(7 downto 0)"},
      {"ieee.numeric_std.to_unsigned(3, 8)", "ieee.numeric_std.to_unsigned(3, 8)",
       "ieee.numeric_std.to_unsigned(3, 8)"},
      {"rec.all.field", "rec.all.field", "rec.all.field"},
      {"x'length", "x'length", "x'length"},
      {"state_t'pos(state_t'high)", "state_t'pos(state_t'high)", "state_t'pos(state_t'high)"},
      {"t'(a, b)", "Q<t>{0:a, 0:b}", "t'(a, b)"},
      {"t'(x)", "Q<t>[x]", "t'(x)"},
      {"(others => '0')", "{1:'0'}", "(others => '0')"},
      {"(0 to 3 => '1', 5 | 7 => '0')", "{1:'1', 2:'0'}", "(0 to 3 => '1', 5 | 7 => '0')"},
      {"character'('a')", "Q<character>['a']", "character'('a')"},
      {"X\"FF\" & 8UX\"0F\"", "(X\"FF\" & 8UX\"0F\")", "X\"FF\" & 8UX\"0F\""},
      {"\"and\"(a, b)", "\"and\"(a, b)", "\"and\"(a, b)"},
      {"10 ns", "10 ns", "10 ns"},
      {"<<signal .top.u0.s : std_logic_vector(3 downto 0)>>",
       "<<signal .top.u0.s : std_logic_vector(3 downto 0)>>",
       "<<signal .top.u0.s : std_logic_vector(3 downto 0)>>"},
      {"new integer'(3)", "new integer'(3)", "new integer'(3)"},
      {"new bit_vector(0 to 7)", "new bit_vector(0 to 7)", "new bit_vector(0 to 7)"},
      {"a when c else b", "C<a if c; b>", "a when c else b"},
      {"f[integer return bit]'path_name", "f[integer return bit]'path_name",
       "f[integer return bit]'path_name"},
  };
  for (const Case& c : cases) {
    std::vector<Diagnostic> diags;
    Expr e = parse_expr(c.text, diags);
    EXPECT_TRUE(diags.empty()) << c.text << "\n" << diag_text(diags);
    EXPECT_EQ(shape(e), c.shape) << c.text;
    EXPECT_EQ(to_vhdl(e), c.printed) << c.text;
    // The printed text parses back to the same tree.
    std::vector<Diagnostic> again;
    // Parsing the printed text again catches a printer that loses a bracket or a space the meaning
    // depends on. The shape is compared and not the tree's spans, since positions move when
    // spacing is normalised.
    EXPECT_EQ(shape(parse_expr(to_vhdl(e), again)), c.shape) << c.text;
  }
}

TEST(Expressions, LiteralsCarryTheirValues) {
  struct Case {
    const char* text;
    Literal::Kind kind;
    std::optional<std::uint64_t> integer;
    std::optional<double> real;
  };
  // A based literal's exponent is a power of its base: `16#1#E2` is 1 times 16 squared, 256. In
  // `16#F.8#` the digit after the point counts sixteenths, so the value is 15 + 8/16 = 15.5. The
  // 23-digit number does not fit 64 bits: it stays an integer literal but carries no value, so
  // code that reads `integer` must be ready to find it empty.
  const Case cases[] = {
      {"42", Literal::Kind::Integer, 42, std::nullopt},
      {"1_000", Literal::Kind::Integer, 1000, std::nullopt},
      {"16#FF#", Literal::Kind::Integer, 255, std::nullopt},
      {"2#1010_1010#", Literal::Kind::Integer, 170, std::nullopt},
      {"1E3", Literal::Kind::Integer, 1000, std::nullopt},
      {"16#1#E2", Literal::Kind::Integer, 256, std::nullopt},
      {"99999999999999999999999", Literal::Kind::Integer, std::nullopt, std::nullopt},
      {"2.5e3", Literal::Kind::Real, std::nullopt, 2500.0},
      {"0.5", Literal::Kind::Real, std::nullopt, 0.5},
      {"16#F.8#", Literal::Kind::Real, std::nullopt, 15.5},
  };
  for (const Case& c : cases) {
    std::vector<Diagnostic> diags;
    Expr e = parse_expr(c.text, diags);
    // The checks below read the literal's fields, which mean something only for this kind, so a
    // wrong kind ends the test at once.
    ASSERT_EQ(e.kind, Expr::Kind::Literal) << c.text;
    EXPECT_EQ(e.literal.kind, c.kind) << c.text;
    EXPECT_EQ(e.literal.integer, c.integer) << c.text;
    // Exact comparison of floating-point numbers is sound here, because 2500, 0.5 and 15.5 all
    // have an exact binary form. A row such as 0.1 would need more thought.
    EXPECT_EQ(e.literal.real, c.real) << c.text;
    // The source spelling is kept beside the value, with underscores, base and exponent as
    // written.
    EXPECT_EQ(e.literal.text, c.text);
  }
}

TEST(Expressions, SpansCoverTheirSource) {
  std::vector<Diagnostic> diags;
  std::string text = "a +\n  b*c";
  Expr e = parse_expr(text, diags);
  ASSERT_EQ(e.kind, Expr::Kind::Binary);
  EXPECT_EQ(e.span.begin, 0u);
  // Spans are half open: `end` is one past the last byte, so a span over the whole text ends at
  // its size, 9 here.
  EXPECT_EQ(e.span.end, text.size());
  const Expr& rhs = *e.rhs;
  // The right operand is `b*c` at bytes 6 to 9, without the line break and the indentation before
  // it. Offsets count from 0 over the whole text, while line and column count from 1 and the
  // column starts anew on each line.
  EXPECT_EQ(text.substr(rhs.span.begin, rhs.span.end - rhs.span.begin), "b*c");
  EXPECT_EQ(rhs.span.line, 2u);
  EXPECT_EQ(rhs.span.column, 3u);
  // This is the name `c`, the right operand of the product, at the fifth column of the second
  // line. It checks that a position is also right deep inside the tree, not just at its top.
  EXPECT_EQ(rhs.rhs->name->designator.span.column, 5u);
}

TEST(Expressions, ConditionalExpressionsAndViewFollowTheStandard) {
  // `view` is a reserved word in VHDL-2019 only.
  std::vector<Diagnostic> d2008;
  Expr e = parse_expr("view + 1", d2008, Standard::Vhdl2008);
  EXPECT_TRUE(d2008.empty()) << diag_text(d2008);
  EXPECT_EQ(shape(e), "(view + 1)");
  std::vector<Diagnostic> d2019;
  // The result is dropped because only the error matters: a reserved word cannot begin an
  // expression.
  parse_expr("view + 1", d2019, Standard::Vhdl2019);
  EXPECT_FALSE(d2019.empty());
}

const char* const kAllUnits = R"(-- every kind of design unit
library ieee, work;
use ieee.std_logic_1164.all;
context work.my_ctx;

entity Top_Level is
  generic (N : integer := 4);
  port (clk : in std_logic; q : out std_logic_vector(N - 1 downto 0));
  constant in_entity : integer := 1;
begin
  assert N > 0 report "bad" severity failure;
end entity Top_Level;

architecture RTL of Top_Level is
  signal s : std_logic_vector(N - 1 downto 0);
  component leaf is
    port (a : in std_logic);
  end component leaf;
begin
  u0 : entity work.leaf(rtl) port map (a => clk);
  u1 : leaf port map (a => clk);
  u2 : component leaf port map (a => clk);
  u3 : configuration work.leaf_cfg port map (a => clk);
  s <= (others => '0') when clk = '1' else (others => '1');
  gen : for i in 0 to N - 1 generate
    signal t : std_logic;
  begin
    u4 : entity work.leaf port map (a => s(i));
  end generate gen;
  g2 : if N > 2 generate
    u5 : leaf port map (a => clk);
  elsif N > 1 generate
  else generate
  end generate;
  blk : block is
  begin
    u6 : entity work.other port map (a => clk);
  end block blk;
  p : process (clk) is
    procedure local is begin null; end;
  begin
    if rising_edge(clk) then
      for i in 0 to 3 loop
        case i is
          when 0 => null;
          when others => exit;
        end case;
      end loop;
    elsif clk = '0' then
      null;
    else
      null;
    end if;
  end process p;
end architecture RTL;

package Pkg is
  generic (W : natural);
  constant C : natural := W;
end package Pkg;

package body Pkg is
  constant hidden : natural := 3;
end package body Pkg;

package Pkg8 is new work.Pkg generic map (W => 8);

configuration Cfg of Top_Level is
  for RTL
    for u1 : leaf use entity work.leaf(rtl); end for;
    for gen
      for all : leaf use entity work.leaf; end for;
    end for;
  end for;
end configuration Cfg;

context My_Ctx is
  library ieee;
  use ieee.std_logic_1164.all;
end context My_Ctx;
)";

// The kept statements, one line each, nested regions indented: instantiations as
// "label: kind unit(architecture)", with "(word)" for one written with `component` and "mapped"
// for one with a map; blocks and generate statements with their bodies' declaration counts.
void outline(const std::vector<ConcurrentStatement>& statements, const std::string& indent,
             std::vector<std::string>& out) {
  for (const ConcurrentStatement& statement : statements) {
    // The three branches cover instantiations, blocks and generate statements; a node of another
    // kind would add no line. A new kind of statement in the tree needs a branch here before the
    // tests can notice it.
    if (const auto* inst = std::get_if<Instantiation>(&statement.node)) {
      std::string kind = inst->kind == Instantiation::Kind::Entity      ? "entity"
                         : inst->kind == Instantiation::Kind::Component ? "component"
                                                                        : "configuration";
      // `u1 : leaf` and `u2 : component leaf` are both component instantiations; the mark keeps
      // the two spellings apart in the expected lines.
      if (inst->component_word) kind += "(word)";
      out.push_back(indent + inst->label.text + ": " + kind + " " + to_vhdl(inst->unit) +
                    (inst->architecture ? "(" + inst->architecture->text + ")" : "") +
                    (inst->mapped ? " mapped" : ""));
    } else if (const auto* block = std::get_if<BlockStatement>(&statement.node)) {
      out.push_back(indent + block->label.text + ": block (" +
                    std::to_string(block->declarations.size()) + " declarations)");
      outline(block->statements, indent + "  ", out);
    } else if (const auto* generate = std::get_if<GenerateStatement>(&statement.node)) {
      const char* kind = generate->kind == GenerateStatement::Kind::For  ? "for"
                         : generate->kind == GenerateStatement::Kind::If ? "if"
                                                                         : "case";
      out.push_back(indent + generate->label.text + ": " + kind + " generate");
      // One line is written for each body and its contents go two steps deeper. A `for` has a
      // single body, an `if` has one for each branch and a `case` one for each choice, so an empty
      // branch still shows as `(0 declarations)`.
      for (const GenerateBody& body : generate->bodies) {
        // The alternative label is optional. With one the line reads `one (1 declarations)`,
        // without one just the count in brackets.
        out.push_back(indent + "  " +
                      (body.alternative_label ? body.alternative_label->text + " " : "") + "(" +
                      std::to_string(body.declarations.size()) + " declarations)");
        outline(body.statements, indent + "    ", out);
      }
    }
  }
}

// Starts the recursion without indentation and returns the lines as one list, so a test can
// compare the whole region with a single check and see the full lists when it fails.
std::vector<std::string> outline(const std::vector<ConcurrentStatement>& statements) {
  std::vector<std::string> out;
  outline(statements, "", out);
  return out;
}

// "spec : component use aspect" of a configuration specification or component configuration.
std::string binding_text(const ComponentSpecification& spec,
                         const std::optional<BindingIndication>& binding) {
  // There are three outcomes. Without a binding the text ends after the component, as for `for u9
  // : c end for;`. A binding without an entity aspect gives `use maps`, because it consists of
  // generic or port maps alone. Otherwise the aspect names an entity, a configuration or `open`.
  std::string text;
  if (spec.kind == ComponentSpecification::Kind::All) text = "all";
  if (spec.kind == ComponentSpecification::Kind::Others) text = "others";
  // The separator depends on whether text has been written yet, so `u1, u2` gets one comma and
  // none in front.
  for (const Identifier& label : spec.labels) text += (text.empty() ? "" : ", ") + label.text;
  text += " : " + to_vhdl(spec.component);
  if (!binding) return text;
  if (!binding->aspect) return text + " use maps";
  const EntityAspect& aspect = *binding->aspect;
  // The switch returns from each case and has no default, so a compiler that warns about unhandled
  // enumerators can point here when a new aspect is added. The return after it gives the function
  // a result on that path too.
  switch (aspect.kind) {
    case EntityAspect::Kind::Entity:
      return text + " use entity " + to_vhdl(aspect.unit) +
             (aspect.architecture ? "(" + aspect.architecture->text + ")" : "");
    case EntityAspect::Kind::Configuration:
      return text + " use configuration " + to_vhdl(aspect.unit);
    case EntityAspect::Kind::Open:
      return text + " use open";
  }
  return text;
}

// A block configuration, one line per block and component configuration, nested ones indented.
void outline(const BlockConfiguration& block, const std::string& indent,
             std::vector<std::string>& out) {
  // The count of use clauses appears only when there are some, which keeps the common line short:
  // `for rtl (1 uses)` against `for fast`.
  out.push_back(indent + "for " + to_vhdl(block.block) +
                (block.uses.empty() ? "" : " (" + std::to_string(block.uses.size()) + " uses)"));
  for (const ConfigurationItem& item : block.items) {
    if (const auto* nested = std::get_if<BlockConfiguration>(&item.node)) {
      outline(*nested, indent + "  ", out);
      continue;
    }
    // `std::get` throws when the variant holds something else, so this relies on an item being one
    // of two kinds. A third kind would make the test fail with an exception instead of being
    // passed over.
    const auto& component = std::get<ComponentConfiguration>(item.node);
    out.push_back(indent + "  for " + binding_text(component.specification, component.binding));
    // The block configuration inside a component configuration describes the architecture of the
    // bound entity. It is printed two steps below its component's line, so `for fast` stands under
    // `for u1, u2 : c use entity lib.x(fast)`.
    if (component.block) outline(*component.block, indent + "    ", out);
  }
}

std::vector<std::string> outline(const BlockConfiguration& block) {
  std::vector<std::string> out;
  outline(block, "", out);
  return out;
}

TEST(DesignUnits, EveryKindIsRecognisedWithItsNameAsWritten) {
  std::vector<Diagnostic> diags;
  DesignFile f = parse_design_file(kAllUnits, Standard::Vhdl2008, diags);
  EXPECT_TRUE(diags.empty()) << diag_text(diags);
  struct Expected {
    UnitKind kind;
    const char* name;
    std::size_t declarations;
  };
  // The counts cover the declarative part only. The entity has generics and a port, yet counts 1
  // for its constant; the architecture counts its signal and its component, and not the signal
  // `t`, which belongs to the generate body.
  const Expected expected[] = {
      {UnitKind::Entity, "Top_Level", 1},     {UnitKind::Architecture, "RTL", 2},
      {UnitKind::Package, "Pkg", 1},          {UnitKind::PackageBody, "Pkg", 1},
      {UnitKind::PackageInstance, "Pkg8", 0}, {UnitKind::Configuration, "Cfg", 0},
      {UnitKind::Context, "My_Ctx", 0},
  };
  // The loop below indexes `expected` by the units found, so a different number of units has to
  // stop the test here.
  ASSERT_EQ(f.units.size(), std::size(expected));
  for (std::size_t i = 0; i < f.units.size(); ++i) {
    EXPECT_EQ(f.units[i].kind, expected[i].kind) << i;
    EXPECT_EQ(f.units[i].identifier.text, expected[i].name) << i;
    EXPECT_EQ(f.units[i].declarations.size(), expected[i].declarations) << i;
  }
  // The context clause belongs to the first unit; the unit's span starts with it.
  ASSERT_EQ(f.units[0].context.size(), 3u);
  EXPECT_EQ(f.units[0].context[0].kind, ContextItem::Kind::Library);
  // `library ieee, work;` is one context item with two names, which is why the clause holds three
  // items and not four.
  EXPECT_EQ(f.units[0].context[0].names.size(), 2u);
  EXPECT_EQ(to_vhdl(f.units[0].context[1].names[0]), "ieee.std_logic_1164.all");
  EXPECT_EQ(f.units[0].context[2].kind, ContextItem::Kind::ContextReference);
  EXPECT_EQ(f.units[0].span.line, 2u);
  EXPECT_EQ(f.units[1].span.line, 14u);
  EXPECT_EQ(to_vhdl(*f.units[1].of_name), "Top_Level");
  EXPECT_EQ(to_vhdl(*f.units[4].uninstantiated), "work.Pkg");

  // Instantiations of the statement part, also inside generates (every branch) and blocks, each
  // region with its declarations.
  EXPECT_EQ(outline(f.units[1].statements),
            (std::vector<std::string>{
                "u0: entity work.leaf(rtl) mapped", "u1: component leaf mapped",
                "u2: component(word) leaf mapped", "u3: configuration work.leaf_cfg mapped",
                "gen: for generate", "  (1 declarations)", "    u4: entity work.leaf mapped",
                "g2: if generate", "  (0 declarations)", "    u5: component leaf mapped",
                "  (0 declarations)", "  (0 declarations)", "blk: block (0 declarations)",
                "  u6: entity work.other mapped"}));
  ASSERT_TRUE(f.units[5].block_configuration.has_value());
  EXPECT_EQ(outline(*f.units[5].block_configuration),
            (std::vector<std::string>{"for RTL", "  for u1 : leaf use entity work.leaf(rtl)",
                                      "  for gen", "    for all : leaf use entity work.leaf"}));
}

// Only what can instantiate is kept of a statement part, each region with its own declarations
// and configuration specifications: an entity's statement part, a process, a labelled call with
// parameters and a postponed call hold no instantiation; `lbl : name;` is kept (it may be a call,
// the tree cannot tell); a generate body may begin with a configuration specification.
TEST(Statements, RegionsKeepTheirDeclarationsAndInstantiations) {
  // Several lines look like instantiations and must leave no trace: `chk` in the entity, `u2` with
  // a parameter, the postponed `late`, and `u9`, which stands inside a process. The first binding
  // closes at its semicolon and the second with `end for;`, and both forms have to be read alike.
  // The `end package` of `inner` must not be taken for the end of the architecture.
  const char* text = R"(entity e is
begin
  chk : passive_check;
end;
architecture a of e is
  component c is end component;
  for u1 : c use entity work.x(fast);
  for all : d use configuration lib.cfg_d; end for;
  for others : c use open;
  for u3, u4 : c generic map (n => 1);
  package inner is
    procedure p;
  end package;
begin
  u1 : c;
  u2 : step(1);
  u3 : work.pkg.c;
  late : postponed check;
  p1 : process
    component pc is end component;
  begin
    u9 : c port map (x);
    wait;
  end process;
  sig : s <= '1';
  g1 : for i in 0 to 1 generate
    for all : c use entity work.y;
  begin
    u5 : c port map (a);
  end generate;
  g2 : case sel generate
    when one : 0 =>
      signal t : bit;
    begin
      u6 : component c;
    end one;
    when others =>
      u7 : entity work.z;
  end generate g2;
  g3 : if first : a generate
  elsif b generate
    u8 : c;
  else last : generate
  end generate;
  b1 : block
    component c is end component;
    for all : c use entity work.w;
  begin
    nested : block begin u10 : c; end block;
  end block;
end;
)";
  std::vector<Diagnostic> diags;
  DesignFile f = parse_design_file(text, Standard::Vhdl2008, diags);
  EXPECT_TRUE(diags.empty()) << diag_text(diags);
  ASSERT_EQ(f.units.size(), 2u);
  EXPECT_TRUE(f.units[0].statements.empty());
  // The count for `g1` is its configuration specification, and the two for `b1` are its component
  // and its specification. In `g3` the first and last branches have alternative labels and the
  // middle one has none, so its line is the bare count.
  EXPECT_EQ(
      outline(f.units[1].statements),
      (std::vector<std::string>{
          "u1: component c", "u3: component work.pkg.c", "g1: for generate", "  (1 declarations)",
          "    u5: component c mapped", "g2: case generate", "  one (1 declarations)",
          "    u6: component(word) c", "  (0 declarations)", "    u7: entity work.z",
          "g3: if generate", "  first (0 declarations)", "  (0 declarations)",
          "    u8: component c", "  last (0 declarations)", "b1: block (2 declarations)",
          "  nested: block (0 declarations)", "    u10: component c"}));
  // The architecture's configuration specifications, and the nested package whole.
  std::vector<std::string> specifications;
  // Collects the configuration specifications in source order and passes over the component and
  // the package, so the list shows both what was bound and that nothing was reordered.
  for (const Declaration& d : f.units[1].declarations) {
    if (const auto* spec = std::get_if<ConfigurationSpecification>(&d.node)) {
      specifications.push_back(binding_text(spec->specification, spec->binding));
    }
  }
  EXPECT_EQ(specifications,
            (std::vector<std::string>{"u1 : c use entity work.x(fast)",
                                      "all : d use configuration lib.cfg_d", "others : c use open",
                                      "u3, u4 : c use maps"}));
  // One component, four configuration specifications and the package make six. The procedure
  // inside the package is counted there and not among the architecture's declarations, and the
  // index below depends on the package being last.
  ASSERT_EQ(f.units[1].declarations.size(), 6u);
  const auto& inner = std::get<PackageDeclaration>(f.units[1].declarations[5].node);
  EXPECT_EQ(inner.kind, PackageDeclaration::Kind::Package);
  EXPECT_EQ(inner.identifier.text, "inner");
  ASSERT_EQ(inner.declarations.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SubprogramDeclaration>(inner.declarations[0].node));
}

// A configuration declaration is read into its block configurations: the outermost for an
// architecture, those of blocks and generate statements, and one nested in a component
// configuration for the bound entity's architecture; bindings by label, `all` and `others`, to
// an entity, a configuration or nothing, or with maps alone.
TEST(Configurations, BlockAndComponentConfigurationsNest) {
  // The word `for` opens two different things here: a block configuration when a name follows, as
  // in `for blk`, and a component configuration when labels and a colon follow, as in `for others
  // : c`. A component configuration may hold a binding and then a block configuration, each closed
  // by its own `end for;`, so a single miscount would swallow `entity later`.
  const char* text = R"(library lib;
configuration cfg of top is
  use work.pkg.all;
  attribute a of cfg : configuration is true;
  for rtl
    use lib.p.all;
    for u1, u2 : c
      use entity lib.x(fast)
        generic map (n => 1);
      for fast
        for all : d use configuration work.cfg_d; end for;
      end for;
    end for;
    for others : c use open; end for;
    for gen(1 to 2)
      for blk
        for all : e generic map (n => 2); end for;
      end for;
    end for;
    for gen(alt)
      for u9 : c end for;
    end for;
  end for;
end configuration cfg;
entity later is end;
)";
  std::vector<Diagnostic> diags;
  DesignFile f = parse_design_file(text, Standard::Vhdl2008, diags);
  EXPECT_TRUE(diags.empty()) << diag_text(diags);
  ASSERT_EQ(f.units.size(), 2u);
  const DesignUnit& cfg = f.units[0];
  EXPECT_EQ(cfg.kind, UnitKind::Configuration);
  EXPECT_EQ(to_vhdl(*cfg.of_name), "top");
  // The use clause and the attribute specification before the first `for` both count as
  // declarations of the unit. The use clause inside `for rtl` belongs to that block configuration
  // instead and shows up as `(1 uses)`.
  EXPECT_EQ(cfg.declarations.size(), 2u);
  ASSERT_TRUE(cfg.block_configuration.has_value());
  // What stands in brackets after a generate label stays part of the block's name, be it a range
  // as in `gen(1 to 2)` or an alternative label as in `gen(alt)`.
  EXPECT_EQ(
      outline(*cfg.block_configuration),
      (std::vector<std::string>{"for rtl (1 uses)", "  for u1, u2 : c use entity lib.x(fast)",
                                "    for fast", "      for all : d use configuration work.cfg_d",
                                "  for others : c use open", "  for gen(1 to 2)", "    for blk",
                                "      for all : e use maps", "  for gen(alt)", "    for u9 : c"}));
  // Finding the next unit by name proves that the parser stopped at the configuration's own `end`
  // and not at one of the many inner ones.
  EXPECT_EQ(f.units[1].identifier.text, "later");
}

// A configuration declaration broken off or garbled loses none of the units after it, and the
// parser goes on after each error.
TEST(Configurations, BrokenConfigurationsLeaveTheNextUnitWhole) {
  // The first text breaks off after a binding that itself contains `entity`, so the parser must
  // tell that word from the one that starts the next unit. The last has neither a block
  // configuration nor an `end`, and here the start of the next unit is the sole sign that the
  // configuration is over.
  const char* cases[] = {
      "configuration c of e is for rtl for u : x use entity work.y;\nentity later is end;",
      "configuration c of e is garbage; for rtl ))) end for; end;\nentity later is end;",
      "configuration c of e is for rtl use; for : ; end for; end;\nentity later is end;",
      "configuration c of e is for all : x end for; end;\nentity later is end;",
      "configuration c of e is\nentity later is end;",
  };
  for (const char* text : cases) {
    std::vector<Diagnostic> diags;
    DesignFile f = parse_design_file(text, Standard::Vhdl2008, diags);
    EXPECT_FALSE(diags.empty()) << text;
    // `back()` on an empty vector is undefined, so an empty result has to end the test first. The
    // number of units is left open, since what matters is that the last one is whole.
    ASSERT_FALSE(f.units.empty()) << text;
    EXPECT_EQ(f.units.back().kind, UnitKind::Entity) << text;
    EXPECT_EQ(f.units.back().identifier.text, "later") << text;
  }
}

TEST(Declarations, ObjectsTypesAttributesAndSubprograms) {
  // The order of the declarations matters, because the checks below pick them by index. The two
  // units share their name: the second is the body of the first and is told apart by its kind.
  const char* text = R"(package P is
  constant A, B : integer := 16#10#;
  constant Deferred : std_logic_vector;
  signal S : std_logic_vector(WIDTH - 1 downto 0) := (others => '0');
  shared variable V : counter_t;
  type State_T is (Idle, 'x', Run);
  type Frame_T is record
    valid : std_logic;
    data, spare : std_logic_vector(7 downto 0);
    matrix : mem_t(0 to 3, 7 downto 0);
    count : integer range 0 to 15;
    sub : rec_t(f(3 downto 0));
    byvec : std_logic_vector(x'range);
    bytype : arr_t(idx_t);
    qualified : ieee.numeric_std.unsigned(3 downto 0);
  end record Frame_T;
  subtype Byte is std_logic_vector(7 downto 0);
  type Mem is array (natural range <>) of Byte;
  type Time2 is range 0 to 1000 units fs; ps = 1000 fs; end units;
  type Prot is protected
    procedure inc;
  end protected Prot;
  attribute Serialize_Rust : boolean;
  attribute serialize_rust of Frame_T, State_T : type is true;
  attribute enum_encoding of all : type is "x";
  function F(x : integer) return integer;
  alias Short is ieee.numeric_std.unsigned;
end package P;

package body P is
  type Prot is protected body
    variable n : integer := 0;
    procedure inc is begin n := n + 1; end procedure;
  end protected body;
  function F(x : integer) return integer is
    constant K : integer := 2;
    function Inner return integer is
      constant Deep : integer := 3;
    begin
      return Deep;
    end function;
  begin
    return x * K;
  end function F;
end package body P;
)";
  std::vector<Diagnostic> diags;
  DesignFile f = parse_design_file(text, Standard::Vhdl2008, diags);
  EXPECT_TRUE(diags.empty()) << diag_text(diags);
  ASSERT_EQ(f.units.size(), 2u);
  const auto& decls = f.units[0].declarations;
  // The package has fifteen declarations in the source. The attribute specification for `Frame_T,
  // State_T` becomes two, which makes sixteen, while `constant A, B` stays one declaration with
  // two identifiers.
  ASSERT_EQ(decls.size(), 16u);

  const auto& a = std::get<ObjectDeclaration>(decls[0].node);
  EXPECT_EQ(a.object_class, ObjectClass::Constant);
  ASSERT_EQ(a.identifiers.size(), 2u);
  EXPECT_EQ(a.identifiers[1].text, "B");
  EXPECT_EQ(a.identifiers[1].span.line, 2u);
  // Each identifier of a list has a span of its own: `B` starts at column 15 of its line, after
  // `constant A, `.
  EXPECT_EQ(a.identifiers[1].span.column, 15u);
  // `16#10#` is 10 in base 16, hence 16. Both constants of the list share this one value.
  EXPECT_EQ(a.initial_value->literal.integer, 16u);
  // A constant in a package may leave its value to the package body, so code that reads
  // `initial_value` must expect it to be absent.
  EXPECT_FALSE(std::get<ObjectDeclaration>(decls[1].node).initial_value.has_value());
  const auto& s = std::get<ObjectDeclaration>(decls[2].node);
  EXPECT_EQ(s.object_class, ObjectClass::Signal);
  EXPECT_EQ(to_vhdl(s.subtype), "std_logic_vector(WIDTH - 1 downto 0)");
  EXPECT_EQ(std::get<ObjectDeclaration>(decls[3].node).object_class, ObjectClass::SharedVariable);

  const auto& st = std::get<TypeDeclaration>(decls[4].node);
  EXPECT_EQ(st.definition.kind, TypeDefinition::Kind::Enumeration);
  ASSERT_EQ(st.definition.literals.size(), 3u);
  // An enumeration may mix names and character literals; the kind tells `'x'` from an identifier
  // spelled with the same letter.
  EXPECT_EQ(st.definition.literals[1].kind, DesignatorKind::Character);
  EXPECT_EQ(st.definition.literals[2].text, "Run");

  const auto& rec = std::get<TypeDeclaration>(decls[5].node);
  ASSERT_EQ(rec.definition.kind, TypeDefinition::Kind::Record);
  const auto& el = rec.definition.elements;
  // Eight lines in the record give eight elements, although `data, spare` names two fields: as
  // with constants, names declared together share one element and one subtype.
  ASSERT_EQ(el.size(), 8u);
  EXPECT_FALSE(el[0].subtype.constraint.has_value());
  EXPECT_EQ(el[1].identifiers.size(), 2u);
  const Constraint& c1 = *el[1].subtype.constraint;
  EXPECT_EQ(c1.kind, Constraint::Kind::Index);
  EXPECT_EQ(c1.ranges[0].kind, DiscreteRange::Kind::Explicit);
  EXPECT_EQ(c1.ranges[0].range.direction, Direction::Downto);
  EXPECT_EQ(to_vhdl(*c1.ranges[0].range.left), "7");
  EXPECT_EQ(el[2].subtype.constraint->ranges.size(), 2u);
  EXPECT_EQ(el[2].subtype.constraint->ranges[0].range.direction, Direction::To);
  EXPECT_EQ(el[3].subtype.constraint->kind, Constraint::Kind::Range);
  // A constraint opens with a bracket in each of these cases and the content decides. `f(3 downto
  // 0)` constrains the record element `f`, `x'range` takes its bounds from an attribute, and the
  // bare name `idx_t` is read as a subtype that gives the range.
  EXPECT_EQ(el[4].subtype.constraint->kind, Constraint::Kind::Element);
  EXPECT_EQ(el[4].subtype.constraint->record_elements[0].element.text, "f");
  EXPECT_EQ(el[5].subtype.constraint->ranges[0].kind, DiscreteRange::Kind::Attribute);
  EXPECT_EQ(el[6].subtype.constraint->ranges[0].kind, DiscreteRange::Kind::Subtype);
  // The prefix of a type with a library and a package is kept as a selected name, and the bracket
  // after it still becomes a constraint, not part of the name.
  EXPECT_EQ(el[7].subtype.type_mark.kind, Name::Kind::Selected);

  EXPECT_EQ(std::get<TypeDeclaration>(decls[7].node).definition.kind, TypeDefinition::Kind::Array);
  EXPECT_EQ(std::get<TypeDeclaration>(decls[8].node).definition.kind,
            TypeDefinition::Kind::Physical);
  EXPECT_EQ(std::get<TypeDeclaration>(decls[9].node).definition.kind,
            TypeDefinition::Kind::Protected);
  EXPECT_EQ(std::get<AttributeDeclaration>(decls[10].node).identifier.text, "Serialize_Rust");
  // A specification of two names comes as two specifications.
  const auto& spec1 = std::get<AttributeSpecification>(decls[11].node);
  const auto& spec2 = std::get<AttributeSpecification>(decls[12].node);
  EXPECT_EQ(spec1.attribute.text, "serialize_rust");
  EXPECT_EQ(spec1.designator.text, "Frame_T");
  EXPECT_EQ(spec2.designator.text, "State_T");
  EXPECT_EQ(spec2.entity_class, EntityClass::Type);
  // `all` in place of names is recorded as a target of its own kind, not as a designator spelled
  // `all`.
  EXPECT_EQ(std::get<AttributeSpecification>(decls[13].node).target,
            AttributeSpecification::Target::All);
  EXPECT_EQ(std::get<SubprogramDeclaration>(decls[14].node).specification.designator.text, "F");
  EXPECT_EQ(to_vhdl(std::get<AliasDeclaration>(decls[15].node).target),
            "ieee.numeric_std.unsigned");

  const auto& body_decls = f.units[1].declarations;
  // The protected body and the function make two. The variable and the procedure inside the
  // protected body belong to it and must not leak out into the package body.
  ASSERT_EQ(body_decls.size(), 2u);
  EXPECT_EQ(std::get<TypeDeclaration>(body_decls[0].node).definition.kind,
            TypeDefinition::Kind::ProtectedBody);
  const auto& body = std::get<SubprogramBody>(body_decls[1].node);
  // `K` and `Inner` are the two declarations of the function. Its statements are skipped, yet the
  // function nested among its declarations is kept with its own, down to `Deep`.
  ASSERT_EQ(body.declarations.size(), 2u);
  const auto& inner = std::get<SubprogramBody>(body.declarations[1].node);
  EXPECT_EQ(std::get<ObjectDeclaration>(inner.declarations[0].node).identifiers[0].text, "Deep");
}

// The tokens a parse that lexed as it read left, against all of the text's tokens: the same ones
// in order, but for runs of elements passed over, each one token over literals, signs and commas
// only, followed by a comma.
void expect_tokens_of(const std::vector<Token>& all, const std::vector<Token>& read) {
  // `j` walks the full list while `i` walks the list left by the parse. An ordinary token moves
  // both by one; a token for a passed-over run moves `j` across everything the run covers. For a
  // run over `1, 2`, that is three tokens.
  std::size_t j = 0;
  for (std::size_t i = 0; i < read.size(); ++i) {
    const Token& token = read[i];
    if (token.kind != TokenKind::SkippedElements) {
      ASSERT_LT(j, all.size());
      EXPECT_TRUE(same_token(token, all[j])) << "token " << i;
      ++j;
      continue;
    }
    // The bound is tested before the token after the run is looked at. A failed assertion returns
    // from this helper alone, which must therefore return `void`; the calling test goes on.
    ASSERT_TRUE(i + 1 < read.size() && read[i + 1].delim == Delim::Comma);
    ASSERT_LT(j, all.size());
    EXPECT_EQ(token.span.begin, all[j].span.begin);
    EXPECT_EQ(token.span.line, all[j].span.line);
    // A token belongs to the run when it starts before the run's end. Names, brackets and arrows
    // are not allowed among them: only elements made of one literal, with or without a sign, may
    // be dropped, because callers search the remaining tokens for names.
    for (; j < all.size() && all[j].span.begin < token.span.end; ++j) {
      const Token& t = all[j];
      const bool literal =
          t.kind == TokenKind::AbstractLiteral || t.kind == TokenKind::CharacterLiteral ||
          t.kind == TokenKind::StringLiteral || t.kind == TokenKind::BitStringLiteral;
      EXPECT_TRUE(literal || t.delim == Delim::Comma || t.delim == Delim::Minus ||
                  t.delim == Delim::Plus)
          << "token " << j << " passed over";
    }
    // The loop leaves `j` one past the last token covered, so the run has to end exactly where
    // that token ends, before the comma that follows it.
    EXPECT_EQ(all[j - 1].span.end, token.span.end);
  }
  // Nothing may be missing at the end either, the end-of-file token included.
  EXPECT_EQ(j, all.size());
}

// Values read for their shape keep each aggregate without its elements, wherever it stands in
// the value, and keep the rest of the value, the rest of the declaration and every other
// expression of the file as a whole read does; an aggregate's syntax errors are reported all the
// same.
TEST(Declarations, ValuesReadForTheirShapeKeepNoAggregateElement) {
  struct Case {
    const char* value;
    const char* whole;  // as `shape` prints the value read whole
    const char* shaped;
  };
  // Some rows guard against taking too much for an aggregate. `(x)` is a bracketed expression and
  // `f(1, 2, 3)` a call, and both stay as they are. Brackets inside strings and character literals
  // must not be counted. `3 + y`, `8 ns` and `"and"(a, b)` begin with a literal but are more than
  // one, so they cannot be passed over as such. In `f((1, 2), 3)` the emptied aggregate prints as
  // `()`, because call arguments go through the printer.
  const Case cases[] = {
      {"3", "3", "3"},
      {"(x)", "[x]", "[x]"},
      {"(1, 2, 3)", "{0:1, 0:2, 0:3}", "{}"},
      {"(others => '0')", "{1:'0'}", "{}"},
      {"(0 => x\"A5\", 1 | 2 => x\"3C\")", "{1:x\"A5\", 2:x\"3C\"}", "{}"},
      {"(0 to 3 => 1, 4 => 2)", "{1:1, 1:2}", "{}"},
      {"rom_t'(1, 2)", "Q<rom_t>{0:1, 0:2}", "Q<rom_t>{}"},
      {"a + (b, c) * 2", "(a + ({0:b, 0:c} * 2))", "(a + ({} * 2))"},
      {"((1, 2), (3, 4))", "{0:{0:1, 0:2}, 0:{0:3, 0:4}}", "{}"},
      {"(a => (1, 2), b => 3)", "{1:{0:1, 0:2}, 1:3}", "{}"},
      {"f((1, 2), 3)", "f((1, 2), 3)", "f((), 3)"},
      // Elements that are one literal each are passed over without being built, between others.
      {"(1, -2, +3, \"a(b\", \"q\"\"(\", '(', ')', x\"0F\", 4)",
       "{0:1, 0:(- 2), 0:(+ 3), 0:\"a(b\", 0:\"q\"\"(\", 0:'(', 0:')', 0:x\"0F\", 0:4}", "{}"},
      {"(x, 1, 2, 3 + y, 4, f(5, 6), (7), 8 ns, 9)",
       "{0:x, 0:1, 0:2, 0:(3 + y), 0:4, 0:f(5, 6), 0:[7], 0:8 ns, 0:9}", "{}"},
      {"(\"and\"(a, b), 1, \"or\"(c, d))", "{0:\"and\"(a, b), 0:1, 0:\"or\"(c, d)}", "{}"},
      {"(1, 2, 3) & (4, 5)", "({0:1, 0:2, 0:3} & {0:4, 0:5})", "({} & {})"},
      {"(0 => 1, 2, 3)", "{1:1, 0:2, 0:3}", "{}"},
      {"(1, 2, work.p.k, 3)", "{0:1, 0:2, 0:work.p.k, 0:3}", "{}"},
      {"f(1, 2, 3)", "f(1, 2, 3)", "f(1, 2, 3)"},
      // Comments and line ends of every kind inside a table.
      {"(1, 2, -- 3, 4)\r5, /* 6, 7) */ 8,\f9)", "{0:1, 0:2, 0:5, 0:8, 0:9}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is placed twice, as a constant's initial value and as an attribute's value, since
    // both are declared values. The record adds a range with aggregates in it, which has to
    // survive in both modes.
    const std::string text = std::string("package p is\n  constant k : t := ") + c.value +
                             ";\n  attribute a of k : constant is " + c.value +
                             ";\n  type r is record\n    e : t(f((1, 2)) downto (others => 0));\n"
                             "  end record;\nend package;\n";
    // Read from tokens made first, and lexed as the parse goes on.
    for (const bool lexing : {false, true}) {
      for (DeclaredValues values : {DeclaredValues::Whole, DeclaredValues::Shape}) {
        SCOPED_TRACE(lexing ? "lexed as read" : "from tokens");
        std::vector<Diagnostic> diags;
        // The full token list is made in both rounds: one parses from it, the other uses it as the
        // standard to measure the tokens left by `parse_design_text`. `read` stays empty when
        // parsing from tokens, so it is checked only in the other round.
        const std::vector<Token> all = tokenize(text, Standard::Vhdl2008, diags);
        std::vector<Token> read;
        const DesignFile f =
            lexing ? parse_design_text(text, Standard::Vhdl2008, diags, values, read)
                   : parse_design_tokens(text, all, Standard::Vhdl2008, diags, values);
        EXPECT_TRUE(diags.empty()) << diag_text(diags);
        if (lexing) expect_tokens_of(all, read);
        ASSERT_EQ(f.units.size(), 1u);
        const auto& decls = f.units[0].declarations;
        ASSERT_EQ(decls.size(), 3u);
        const auto& constant = std::get<ObjectDeclaration>(decls[0].node);
        ASSERT_TRUE(constant.initial_value.has_value());
        const char* expected = values == DeclaredValues::Whole ? c.whole : c.shaped;
        EXPECT_EQ(shape(*constant.initial_value), expected);
        EXPECT_EQ(to_vhdl(constant.subtype), "t");
        EXPECT_EQ(shape(std::get<AttributeSpecification>(decls[1].node).value), expected);
        // A record element's range is no declared value: it is kept whole.
        const auto& record = std::get<TypeDeclaration>(decls[2].node).definition;
        ASSERT_EQ(record.elements.size(), 1u);
        EXPECT_EQ(to_vhdl(record.elements[0].subtype), "t(f((1, 2)) downto (others => 0))");
      }
    }
  }
  // An aggregate's syntax errors are reported read for its shape as read whole.
  const std::string broken = "package p is constant k : t := (1, 2 +, 3); end package;\n";
  std::vector<Diagnostic> whole;
  std::vector<Diagnostic> shaped;
  // Arguments are evaluated before the call, so the lexer's diagnostics are in the list before the
  // parser adds its own. The temporary token list lives until the end of the statement, which is
  // long enough because the tree keeps no reference to it.
  parse_design_tokens(broken, tokenize(broken, Standard::Vhdl2008, whole), Standard::Vhdl2008,
                      whole, DeclaredValues::Whole);
  parse_design_tokens(broken, tokenize(broken, Standard::Vhdl2008, shaped), Standard::Vhdl2008,
                      shaped, DeclaredValues::Shape);
  // Without this check, two empty lists would agree and the comparison below would prove nothing.
  EXPECT_FALSE(whole.empty());
  EXPECT_EQ(diag_text(shaped), diag_text(whole));
  std::vector<Diagnostic> lexed;
  std::vector<Token> read;
  parse_design_text(broken, Standard::Vhdl2008, lexed, DeclaredValues::Shape, read);
  // Lexing along the way may mix lexer and parser diagnostics in another order than lexing first.
  // This text has a syntax error but no lexical one, so the lists can be compared line by line.
  EXPECT_EQ(diag_text(lexed), diag_text(whole));
  // A table's literals leave a few tokens, its shape as read whole.
  std::string table = "package p is constant k : t := (1";
  // The loop writes 25,000 tokens: comma, minus and number for each of 5,000 elements, and comma
  // and bit string for the other 5,000. Signed and unsigned literals alternate so that the run
  // must go on across both; fewer than 30 tokens may be left of the whole text.
  for (int i = 0; i < 10000; ++i) table += i % 2 == 0 ? ", -7" : ", x\"A5\"";
  table += ", 2); end package;\n";
  std::vector<Diagnostic> table_diags;
  std::vector<Token> table_read;
  const DesignFile table_file =
      parse_design_text(table, Standard::Vhdl2008, table_diags, DeclaredValues::Shape, table_read);
  EXPECT_TRUE(table_diags.empty()) << diag_text(table_diags);
  EXPECT_LT(table_read.size(), 30u);
  ASSERT_EQ(table_file.units.size(), 1u);
  ASSERT_EQ(table_file.units[0].declarations.size(), 1u);
  const auto& table_value =
      std::get<ObjectDeclaration>(table_file.units[0].declarations[0].node).initial_value;
  ASSERT_TRUE(table_value.has_value());
  EXPECT_EQ(shape(*table_value), "{}");
  // `find` gives the position of the closing bracket and the span ends one past it. The aggregate
  // covers its full source even though its elements are gone.
  EXPECT_EQ(table_value->span.end, table.find("); end") + 1);
  // So is the excess of nesting, around the bound, for every element of an aggregate: each
  // bracket takes two levels (its own and its expression's), the `not` one, so that at one depth
  // the innermost aggregate is read and its elements are too deep.
  for (int depth = 47; depth <= 51; ++depth) {
    SCOPED_TRACE(depth);
    const std::string deep = "package p is constant k : t := not " + std::string(depth, '(') +
                             "1, 2, 3" + std::string(depth, ')') + "; end package;\n";
    std::vector<Diagnostic> deep_whole;
    std::vector<Diagnostic> deep_shaped;
    std::vector<Token> deep_read;
    parse_design_tokens(deep, tokenize(deep, Standard::Vhdl2008, deep_whole), Standard::Vhdl2008,
                        deep_whole, DeclaredValues::Whole);
    // Reading for shape drops elements as it goes, so it could easily report an excess once per
    // run instead of once per element, or not at all. Comparing the whole text of both lists
    // catches either.
    parse_design_text(deep, Standard::Vhdl2008, deep_shaped, DeclaredValues::Shape, deep_read);
    EXPECT_EQ(diag_text(deep_shaped), diag_text(deep_whole));
  }
}

TEST(Recovery, ErrorsAreReportedWhereTheyAreAndParsingGoesOn) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> units;  // kind letter + name
    std::size_t first_unit_declarations;
    std::uint32_t error_line;
  };
  const Case cases[] = {
      {"bad declaration",
       "package p is\n  constant a : integer := 1;\n  garbage here;\n  constant b : integer := 2;\n"
       "end package;\nentity e is end;",
       {"Pp", "Ee"},
       2,
       3},
      {"missing semicolon",
       "package p is\n  constant a : integer := 1\n  constant b : integer := 2;\nend;\n"
       "entity e is end;",
       {"Pp", "Ee"},
       2,
       3},
      {"bad expression",
       "package p is\n  constant a : integer := (1 + );\n  constant b : integer := 2;\nend;",
       {"Pp"},
       2,
       2},
      {"garbage between units",
       "entity a is end;\n)))) what ;\nentity b is end;",
       {"Ea", "Eb"},
       0,
       2},
      {"unterminated string",
       "package p is\n  constant s : string := \"abc;\n  constant b : integer := 2;\nend;",
       {"Pp"},
       2,
       2},
      {"architecture without end",
       "entity a is end;\narchitecture r of a is\nbegin\n  x <= y;\n",
       {"Ea", "Ar"},
       0,
       5},
      {"stray characters", "entity a is end; $ % \x01\nentity b is end;", {"Ea", "Eb"}, 0, 1},
      {"architecture without end before another unit",
       "entity a is end;\narchitecture r of a is\nbegin\n  x <= y;\n"
       "  p : process begin wait;\nentity b is end;",
       {"Ea", "Ar", "Eb"},
       0,
       6},
  };
  for (const Case& c : cases) {
    std::vector<Diagnostic> diags;
    DesignFile f = parse_design_file(c.text, Standard::Vhdl2008, diags);
    std::vector<std::string> units;
    for (const auto& u : f.units) {
      // The letter `A` stands for whatever is neither an entity nor a package. The texts above use
      // just these three kinds, so a case with another kind of unit needs a letter of its own.
      char k = u.kind == UnitKind::Entity ? 'E' : u.kind == UnitKind::Package ? 'P' : 'A';
      units.push_back(std::string(1, k) + u.identifier.text);
    }
    EXPECT_EQ(units, c.units) << c.name;
    if (!f.units.empty()) {
      EXPECT_EQ(f.units[0].declarations.size(), c.first_unit_declarations) << c.name;
    }
    ASSERT_FALSE(diags.empty()) << c.name;
    // Just the first diagnostic is held to a line; errors that follow from it may differ without
    // failing the test.
    EXPECT_EQ(diags[0].span.line, c.error_line) << c.name << "\n" << diag_text(diags);
  }
}

TEST(Bounds, DeepNestingGivesADiagnosticNotACrash) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text repeats one construct far beyond the nesting bound. This one is balanced and has a
  // second constant after the deep value, which the end of the test looks for.
  std::string parens = "package p is constant c : integer := " + std::string(10000, '(') + "1" +
                       std::string(10000, ')') + "; constant d : integer := 2; end;";
  std::string unbalanced = "package p is constant c : integer := " + std::string(100000, '(');
  // The source has no brackets, but operators of equal rank group to the left, so each `+ 1` puts
  // the tree so far one level deeper. A parser that reads the chain in a loop would still build a
  // tree 100,000 levels high, which then has to be copied and destroyed.
  std::string chain = "package p is constant c : integer := 1";
  for (int i = 0; i < 100000; ++i) chain += " + 1";
  chain += "; end;";
  std::string nots = "package p is constant c : boolean := ";
  for (int i = 0; i < 10000; ++i) nots += "not ";
  nots += "true; end;";
  std::string ifs = "entity e is end; architecture a of e is begin process begin ";
  for (int i = 0; i < 10000; ++i) ifs += "if c then ";
  for (int i = 0; i < 10000; ++i) ifs += "end if; ";
  ifs += "end process; end;";
  // These functions are never closed, so the parser meets the bound and the end of the file
  // together. The blocks and configurations below are left open in the same way.
  std::string functions = "package body p is ";
  for (int i = 0; i < 10000; ++i) functions += "function f return integer is ";
  // Each `.b(1)` wraps the name before it twice, in a selection and in brackets, so this too
  // becomes deep without any nesting in the source.
  std::string names = "package p is constant c : integer := a";
  for (int i = 0; i < 100000; ++i) names += ".b(1)";
  names += "; end;";
  std::string constraints = "package p is signal s : t";
  for (int i = 0; i < 10000; ++i) constraints += "(0 to 1)";
  constraints += "; end;";
  std::string blocks = "entity e is end; architecture a of e is begin ";
  for (int i = 0; i < 10000; ++i) blocks += "b : block begin g : if c generate ";
  std::string configurations = "configuration c of e is ";
  for (int i = 0; i < 10000; ++i) configurations += "for a for u : c use entity work.x; ";
  const Case cases[] = {{"parentheses", parens},
                        {"unbalanced", unbalanced},
                        {"operator chain", chain},
                        {"unary chain", nots},
                        {"nested ifs", ifs},
                        {"nested functions", functions},
                        {"name suffixes", names},
                        {"element constraints", constraints},
                        {"nested blocks and generate statements", blocks},
                        {"nested block and component configurations", configurations}};
  for (const Case& c : cases) {
    std::vector<Diagnostic> diags;
    DesignFile f = parse_design_file(c.text, Standard::Vhdl2008, diags);
    bool too_deep = false;
    for (const auto& d : diags) {
      too_deep = too_deep || d.message.find("too deep") != std::string::npos;
    }
    // One diagnostic with these words is enough; others may stand beside it. The output is cut to
    // 500 characters because such texts can give a great many lines.
    EXPECT_TRUE(too_deep) << c.name << "\n" << diag_text(diags).substr(0, 500);
    DesignFile copy = f;  // copying and destroying the tree must not exhaust the stack either
    EXPECT_EQ(copy.units.size(), f.units.size());
  }
  // The declaration after the deep one is still found.
  std::vector<Diagnostic> diags;
  // Reaching `d` shows that the parser passed over the deep value to its true end: it had to match
  // the remaining brackets and then carry on after the semicolon.
  DesignFile f = parse_design_file(parens, Standard::Vhdl2008, diags);
  ASSERT_EQ(f.units.size(), 1u);
  ASSERT_EQ(f.units[0].declarations.size(), 2u);
  EXPECT_EQ(std::get<ObjectDeclaration>(f.units[0].declarations[1].node).identifiers[0].text, "d");
}

TEST(Bounds, RealisticNestingIsWellWithinTheLimit) {
  // 20 parentheses inside an expression inside 20 nested ifs inside a loop, a process and two
  // generates, and a 1,000-operand concatenation: no diagnostics.
  std::string text =
      "entity e is end; architecture a of e is begin g1 : for i in 0 to 1 generate "
      "g2 : if true generate process begin for j in 0 to 1 loop ";
  for (int i = 0; i < 20; ++i) text += "if c then ";
  // The right amount of nesting adds up over constructs: brackets, `if` statements, the loop, the
  // process and the generate statements all enclose this one value.
  text += "x := " + std::string(20, '(') + "1" + std::string(20, ')') + ";";
  for (int i = 0; i < 20; ++i) text += " end if;";
  text +=
      " end loop; end process; end generate; end generate; end; package p is constant c : "
      "integer := " +
      std::string(20, '(') + "1";
  // The chain of 1,000 operands stands inside 20 brackets. Long concatenations are ordinary in
  // VHDL, so the bound must let this length through, while the chain of 100,000 in the test above
  // has to be refused.
  for (int i = 0; i < 1000; ++i) text += " & 1";
  text += std::string(20, ')') + "; end;";
  std::vector<Diagnostic> diags;
  DesignFile f = parse_design_file(text, Standard::Vhdl2008, diags);
  EXPECT_TRUE(diags.empty()) << diag_text(diags);
  EXPECT_EQ(f.units.size(), 3u);
}

TEST(Bounds, DiagnosticsAreCapped) {
  // Lexer and parser each stop reporting after a thousand errors, with a last note saying so.
  std::string garbage;
  // Each round holds an error for both stages: `$` is no character of VHDL's syntax, and
  // `constant` without a name is a broken declaration. So both the lexer and the parser reach
  // their cap.
  for (int i = 0; i < 100000; ++i) garbage += "$ constant ";
  std::vector<Diagnostic> diags;
  DesignFile f = parse_design_file("package p is " + garbage, Standard::Vhdl2008, diags);
  // Two stages with 1,000 errors and one closing note each make 2,002.
  EXPECT_LE(diags.size(), 2002u);
  ASSERT_FALSE(diags.empty());
  EXPECT_EQ(diags.back().message, "too many errors; the rest are not reported");
  // The package itself survives the flood, without declarations, since not one of the constants
  // was complete.
  ASSERT_EQ(f.units.size(), 1u);
  EXPECT_TRUE(f.units[0].declarations.empty());
}

TEST(Files, ReadFailureIsAnError) {
  std::vector<Diagnostic> diags;
  auto missing = parse_file("/nonexistent/file.vhd", Standard::Vhdl2008, diags);
  ASSERT_FALSE(missing.has_value());
  // An `error_code` compared with an `errc` value matches by meaning, so the check does not depend
  // on the number the system uses.
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // On Linux a directory can be opened for reading and fails only when it is read, so this covers
  // an error after a successful opening. The exact code is left open.
  auto directory = parse_file("/", Standard::Vhdl2008, diags);
  EXPECT_FALSE(directory.has_value());
}

// The design units a file declares, found line by line without the parser: headers such as
// "package body x is" at the start of a line, outside comments and parentheses (an interface
// package in a generic list is no design unit).
std::vector<std::string> declared_units(const std::string& text) {
  // A header must have a name followed by `is` or `of`. This leaves out `end entity x;`, which
  // starts with another word, and a context reference such as `context work.my_ctx;`, which has
  // neither word after its name.
  static const std::regex header(
      R"(^\s*(entity|package\s+body|package|architecture|configuration|context)\s+(\w+)\s+(is|of)\b)",
      std::regex::icase);
  static const std::regex literals(R"("[^"]*"|'.')");
  std::vector<std::string> units;
  std::istringstream in(text);
  int depth = 0;
  for (std::string line; std::getline(in, line);) {
    // Literals are replaced before comments are cut and brackets counted: a `--` in a string
    // starts no comment, and a bracket in `'('` opens nothing.
    std::string code = std::regex_replace(line, literals, "x");
    if (auto c = code.find("--"); c != std::string::npos) code.resize(c);
    // The depth before the line decides, so a header that opens a bracket on its own line still
    // counts, while a package inside a generic list begun on an earlier line does not. The depth
    // is carried from line to line, which is why it is updated before any line is passed over.
    int depth_at_start = depth;
    for (char ch : code) depth += ch == '(' ? 1 : ch == ')' ? -1 : 0;
    std::smatch m;
    if (depth_at_start != 0 || !std::regex_search(line, m, header)) continue;
    std::string kind = m[1];
    for (char& ch : kind) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // `package` has seven letters, so a longer match includes `body`. Writing it anew turns any
    // amount of space between the words into a single one, as `unit_text` spells it.
    if (kind.starts_with("package") && kind.size() > 7) kind = "package body";
    units.push_back(kind + " " + std::string(m[2]));
  }
  return units;
}

// Gives the words `declared_units` finds in a header. A package instance is written `package x is
// new ...` and matches there as a plain package, so both kinds share one text here.
std::string unit_text(UnitKind kind) {
  switch (kind) {
    case UnitKind::Entity:
      return "entity";
    case UnitKind::Architecture:
      return "architecture";
    case UnitKind::Package:
    case UnitKind::PackageInstance:
      return "package";
    case UnitKind::PackageBody:
      return "package body";
    case UnitKind::Configuration:
      return "configuration";
    case UnitKind::Context:
      return "context";
  }
  return "";
}

TEST(GhdlLibraries, EveryShippedFileParsesIntoTheUnitsItDeclares) {
  // Asks Debian's package manager which files the GHDL packages installed and keeps those ending
  // in `.vhd` or `.vhdl`. Error output is discarded, so a system without these packages, or
  // without `dpkg`, simply gives an empty list.
  FILE* p = ::popen("dpkg -L ghdl ghdl-common ghdl-mcode 2>/dev/null | grep -E '\\.vhdl?$'", "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> files;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (!s.empty()) files.push_back(s);
  }
  ::pclose(p);
  // With no files the loops below would check nothing and the final count would fail, so this case
  // is dealt with before them.
  if (files.empty())
    TROV_SKIP_UNLESS_CI("GHDL's VHDL libraries are not installed (Debian package ghdl)");

  std::size_t units = 0;
  for (const std::string& path : files) {
    // The file is read a second time, in binary mode, so the line scanner sees its bytes as they
    // are and works apart from the reading done in `parse_file`.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    // The libraries have to parse without a diagnostic under both standards, which also shows that
    // the words reserved in VHDL-2019 alone do no harm to them.
    for (Standard standard : {Standard::Vhdl2008, Standard::Vhdl2019}) {
      std::vector<Diagnostic> diags;
      auto file = parse_file(path, standard, diags);
      ASSERT_TRUE(file.has_value()) << path;
      EXPECT_TRUE(diags.empty()) << path << "\n" << diag_text(diags);
      std::vector<std::string> parsed;
      for (const DesignUnit& u : file->units) {
        parsed.push_back(unit_text(u.kind) + " " + u.identifier.text);
      }
      // Compares kind, name as written, number and order, so a unit that is lost, doubled or read
      // as another kind fails the test for that file.
      EXPECT_EQ(parsed, declared_units(text)) << path;
      units += file->units.size();
    }
  }
  // Guards against a run in which files were found but neither the parser nor the scanner saw a
  // unit, where the comparisons above would all hold with empty lists.
  EXPECT_GT(units, 0u);
}

}  // namespace
}  // namespace platform::vhdl
