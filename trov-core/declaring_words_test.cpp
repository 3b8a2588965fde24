// Tests of the declaring-words pre-filter against the unit scan: a file is read for its units
// only where its declaring words hold a name looked for, so the words must hold every name the
// scan finds the file declaring, however its comments, strings, ticks and character literals go.
#include "trov-core/declaring_words.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "trov-core/file_cache.hpp"
#include "trov-core/names.hpp"
#include "trov-core/units.hpp"

namespace trov_core {
namespace {

struct Case {
  const char* what;
  std::string text;
  std::vector<std::string> declared;  // name_key of each name the scan declares a unit under
};

// The names the scan finds `text` declaring units under (a configuration's entity among them),
// in their compared form.
std::vector<std::string> declared_names(const std::string& text) {
  std::vector<std::string> out;
  for (const DeclaredUnit& unit : scan_units(source_text(text)).declared) {
    out.push_back(name_key(unit.name));
    if (!unit.of.empty()) out.push_back(name_key(unit.of));
  }
  return out;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  EXPECT_TRUE(declaring_words_scanner().scan(text, words));
  return words;
}

TEST(DeclaringWords, HoldEveryNameTheScanDeclares) {
  const Case cases[] = {
      // Ticks: after a name, an extended identifier, a bracket, `all` or a string an apostrophe
      // is a tick, whatever follows it.
      {"a qualified character whose character is a quote",
       "package p is constant c : character := character'('\"'); end; entity ten_tb is end;",
       {"p", "ten_tb"}},
      {"a qualified aggregate",
       "package p is constant c : t := t'(others => '0'); end; entity agg_tb is end;",
       {"p", "agg_tb"}},
      {"an attribute of a name, then a quote in a string",
       "entity e is end; architecture a of e is begin assert s'path_name = \"'\"; end; entity "
       "path_tb is end;",
       {"e", "e", "path_tb"}},
      {"an attribute after all",
       "entity e is end; architecture a of e is begin process begin x := p.all'length; "
       "wait; end process; end; entity all_tb is end;",
       {"e", "e", "all_tb"}},
      {"after a bracket, an extended identifier and a string",
       "package p is constant c : integer := v(1)'length + \\x\\'length + \"and\"'('1'); "
       "end; entity br_tb is end;",
       {"p", "br_tb"}},
      {"a qualified character after a name with a no-break space",
       "package p is constant c : character := character\u00a0'('\"'); end; entity nb_tb is end;",
       {"p", "nb_tb"}},
      // Character literals: after reserved words and delimiters an apostrophe opens one, a quote
      // or a dash inside it among them.
      {"character literals holding a quote and a dash",
       "package b is constant c : character := '\"'; constant d : string := ('-', '\"'); end; "
       "entity e2 is end;",
       {"b", "e2"}},
      {"a bit string literal is no string: an apostrophe after it opens a character literal",
       "package p is constant c : t := x\"4\"'\"'; end; entity bits_tb is end;",
       {"p", "bits_tb"}},
      {"a sized bit string literal likewise",
       "package p is constant d : t := 8ux\"0f\"'\"'; end; entity sized_tb is end;",
       {"p", "sized_tb"}},
      {"a UTF-8 character literal",
       "package p is constant c : character := '\xc3\xa9'; end; "
       "entity utf_tb is end;",
       {"p", "utf_tb"}},
      // The old tricky cases: comments and strings between a keyword and its name, and names
      // as VHDL compares them.
      {"a comment between the keyword and the name", "package -- the widths\n  p is end;", {"p"}},
      {"a dash pair in a string",
       "package a is constant s : string := \"--\"; end; package q is end;",
       {"a", "q"}},
      {"a block comment", "entity /* the third */ e3 is end;", {"e3"}},
      {"a no-break space", "entity\u00a0e4 is end;", {"e4"}},
      {"an architecture across comments",
       "architecture -- the only one\n alt of -- e2's\n E2 is begin end;",
       {"e2"}},
      {"an extended identifier", "package \\Weird Name\\ is end;", {"\\Weird Name\\"}},
      {"names beyond ASCII", "package GRÖSSE is end;\npackage größe is end;", {"GRÖSSE", "größe"}},
      {"ISO 8859-1 text", "-- 90\xb0\npackage gr\xf6\xdf is end;", {"gr\xc3\xb6\xc3\x9f"}},
      {"a tool directive holding a quote and a comment opening",
       "`warning it's /* here\nentity dir_tb is end;\n  `if X = \"a\" then\nentity d2_tb is end;",
       {"dir_tb", "d2_tb"}},
      {"bytes the lexer drops between a keyword and its name",
       "entity $ drop_tb is end;\npackage _under is end;",
       {"drop_tb", "under"}},
      {"a configuration and its entity, a package body and a context",
       "configuration cfg of top_e is for rtl end for; end;\npackage body pb is end;\n"
       "context ctx is end;",
       {"cfg", "top_e", "pb", "ctx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> declared = declared_names(c.text);
    std::vector<std::string> expected = c.declared;
    for (std::string& name : expected) name = name_key(name);
    EXPECT_EQ(declared, expected);
    const std::vector<std::string> words = words_of(c.text);
    for (const std::string& name : declared) {
      EXPECT_NE(std::find(words.begin(), words.end(), name), words.end()) << name;
    }
  }
}

// The same for texts made of pieces that trip readers up, in random order: whatever the scan
// finds declared, valid VHDL or not, the words hold.
TEST(DeclaringWords, HoldEveryNameTheScanDeclaresInAnyText) {
  static const char* const kPieces[] = {"entity",    "package",
                                        "body",      "architecture",
                                        "of",        "configuration",
                                        "context",   "is",
                                        "end",       "begin",
                                        "for",       "use",
                                        "all",       "new",
                                        "component", "x",
                                        "abc",       "t",
                                        "character", ";",
                                        "(",         ")",
                                        "[",         "]",
                                        ".",         ":",
                                        "=>",        "'",
                                        "\"",        "\\",
                                        "--",        "\n",
                                        "/*",        "*/",
                                        "`",         "'('",
                                        "'\"'",      "'-'",
                                        "t'(",       "\"'\"",
                                        "X\"4\"",    "8ux",
                                        "16#",       "#",
                                        "1e",        "2entity",
                                        "\\ext\\",   "$",
                                        "_",         "\xc2\xa0",
                                        "\xc3\xa9",  "\xe9",
                                        " ",         "\t",
                                        "\r",        "\v",
                                        "\f"};
  // Headers the pieces cut into, so that many texts declare something.
  static const char* const kHeaders[] = {"entity e1 is",
                                         "package p1 is",
                                         "package body p1 is",
                                         "architecture a of e1 is",
                                         "configuration c1 of e1 is",
                                         "context k1 is",
                                         "entity \\E x\\ is",
                                         "end;"};
  std::mt19937 random(20250601);
  std::size_t declaring = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int pieces = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < pieces; ++i) {
      text += random() % 4 == 0 ? kHeaders[random() % std::size(kHeaders)]
                                : kPieces[random() % std::size(kPieces)];
      if (random() % 2 == 0) text += ' ';
    }
    const std::vector<std::string> declared = declared_names(text);
    declaring += declared.empty() ? 0 : 1;
    const std::vector<std::string> words = words_of(text);
    for (const std::string& name : declared) {
      ASSERT_NE(std::find(words.begin(), words.end(), name), words.end())
          << name << " in " << ::testing::PrintToString(text);
    }
  }
  // The texts are not all garbage: a good share declares something.
  EXPECT_GT(declaring, 5000u);
}

// The words of comments, strings and character literals are never noted.
TEST(DeclaringWords, CommentsStringsAndLiteralsNoteNothing) {
  const std::string text =
      "-- entity in_comment is\n/* package in_block is */\n"
      "package p is\n  constant s : string := \"entity in_string is\";\n"
      "  constant c : character := 'e'; constant d : t := t'(entity_like => '0');\nend;\n";
  EXPECT_EQ(words_of(text), std::vector<std::string>{"p"});
}

}  // namespace
}  // namespace trov_core
