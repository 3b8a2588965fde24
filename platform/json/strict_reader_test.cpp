// Tests of the generic strict reader: paths through nested lists, maps and records, integer widths,
// what may follow the value, positions, the nesting limit, and writing in declared order.
#include "platform/json/strict_reader.hpp"

#include <gtest/gtest.h>

namespace pj = platform::json;

namespace {

struct Leaf {
  std::string name;
  std::uint8_t small = 0;
  std::uint32_t medium = 0;
};

// Covers the three container shapes the reader meets: a list of records, a map whose values are
// lists, and a plain flag. A path in a fault message walks these, such as `leaves[0].small` or
// `tags.a[1]`.
struct Tree {
  std::vector<Leaf> leaves;
  std::map<std::string, std::vector<std::uint64_t>> tags;
  bool flag = false;
};

}  // namespace

// The order of this tuple matters beyond naming: a Leaf given as a list is filled by position,
// `["y",0,0]` setting name, small and medium in turn, and writing follows the same order. The name
// "Leaf" is what the length faults print as `struct Leaf`.
template <>
struct pj::Record<Leaf> {
  static constexpr std::string_view name = "Leaf";
  static constexpr auto fields = std::make_tuple(
      field("name", &Leaf::name), field("small", &Leaf::small), field("medium", &Leaf::medium));
};

template <>
struct pj::Record<Tree> {
  static constexpr std::string_view name = "Tree";
  static constexpr auto fields = std::make_tuple(
      field("leaves", &Tree::leaves), field("tags", &Tree::tags), field("flag", &Tree::flag));
};

namespace {

// A reading fault takes part in the common error shape.
static_assert(platform::ChainedError<pj::Fault>);

// Turns a read into one string, so that a test can compare acceptance and rejection alike.
// Trailing text is ignored unless asked for, which leaves the table below to test faults within
// the value itself.
std::string fault(std::string_view text, pj::Trailing trailing = pj::Trailing::Ignored) {
  auto read = pj::read<Tree>(text, trailing);
  if (read) return "<accepted>";
  return read.error().message();
}

TEST(StrictReader, ReadsNestedValues) {
  // The fields come in another order than declared, and each integer is the largest of its width:
  // 255, 4294967295 and 18446744073709551615. The first `b` must therefore parse without a range
  // fault, although the second one then replaces it. The second leaf is given as a list and filled
  // by position.
  auto read = pj::read<Tree>(
      R"({"flag":true,"tags":{"b":[1,18446744073709551615],"a":[],"b":[7]},"leaves":[{"name":"x","small":255,"medium":4294967295},["y",0,0]]})",
      pj::Trailing::WhiteSpaceOnly);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_TRUE(read->flag);
  ASSERT_EQ(read->leaves.size(), 2u);
  EXPECT_EQ(read->leaves[0].small, 255);
  EXPECT_EQ(read->leaves[0].medium, 4294967295u);
  EXPECT_EQ(read->leaves[1].name, "y");
  // A map keeps the last value of a repeated name.
  EXPECT_EQ(read->tags["b"], std::vector<std::uint64_t>{7});
  EXPECT_TRUE(read->tags["a"].empty());
}

// The parser keeps one buffer for every text it reads, as large as the longest so far: a string
// read after a long one holds its own length, not the buffer's, and a long one comes out whole.
TEST(StrictReader, StringsHoldTheirOwnLengthNotTheParsersBuffer) {
  // The key of 300 characters names no field of Leaf, so its value is skipped, yet reading it has
  // already stretched the parser's buffer past the 20 characters of the name that follows.
  const std::string long_key(300, 'k');
  const std::string short_name(20, 'n');
  auto read = pj::read<Leaf>(
      R"({")" + long_key + R"(":0,"name":")" + short_name + R"(","small":1,"medium":2})",
      pj::Trailing::WhiteSpaceOnly);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->name, short_name);
  // Below 40 here. A string that had taken over the parser's buffer would show a capacity of at
  // least 300.
  EXPECT_LT(read->name.capacity(), 2 * short_name.size());

  const std::string long_name(100000, 'x');
  read = pj::read<Leaf>(R"({"name":")" + long_name + R"(","small":1,"medium":2})",
                        pj::Trailing::WhiteSpaceOnly);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->name, long_name);
}

TEST(StrictReader, FaultTable) {
  // Positions depend on the kind of fault. A number ends only at the character after it, so `256`,
  // at columns 32 to 34, is reported at column 35. A wrong container is reported at its opening
  // bracket, a wrong length or missing field at the closing one, and a duplicate field at the end
  // of its second key. Of several missing fields the first declared is named: `{"medium":1}` lacks
  // small too, but the message says `name`.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"leaves":[{"name":"x","small":256,"medium":0}],"tags":{},"flag":true})",
       "leaves[0].small: invalid value: integer `256`, expected u8 at line 1 column 35"},
      {R"({"leaves":[],"tags":{"a":[1,-2]},"flag":true})",
       "tags.a[1]: invalid value: integer `-2`, expected u64 at line 1 column 31"},
      {R"({"leaves":[],"tags":{"a":[1,2.5]},"flag":true})",
       "tags.a[1]: invalid type: floating point `2.5`, expected u64 at line 1 column 32"},
      {R"({"leaves":[],"tags":[],"flag":true})",
       "tags: invalid type: sequence, expected a map at line 1 column 21"},
      {R"({"leaves":{},"tags":{},"flag":true})",
       "leaves: invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"leaves":[],"tags":{},"flag":1})",
       "flag: invalid type: integer `1`, expected a boolean at line 1 column 32"},
      {R"({"leaves":[["x",1]],"tags":{},"flag":true})",
       "leaves[0]: invalid length 2, expected struct Leaf with 3 elements at line 1 column 18"},
      {R"({"leaves":[["x",1,2,3,[4]]],"tags":{},"flag":true})",
       "leaves[0]: invalid length 5, expected struct Leaf with 3 elements at line 1 column 26"},
      {R"({"leaves":[],"tags":{},"leaves":[],"flag":true})",
       "duplicate field `leaves` at line 1 column 31"},
      {R"({"leaves":[{"medium":1}],"tags":{},"flag":true})",
       "leaves[0]: missing field `name` at line 1 column 23"},
      {R"({"leaves":[],"tags":{},"flag":true)",
       "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column "
       "34"},
      {R"({"leaves":[],"tags":{"a":[1,2,}})",
       "tags.a: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal "
       "at line 1 column 31"},
  };
  // The whole message is compared, so a change to the path, the wording or the position breaks a
  // row.
  for (const auto& [text, message] : cases) EXPECT_EQ(fault(text), message) << text;
}

TEST(StrictReader, WhatMayFollowTheValue) {
  const std::string_view good = R"({"leaves":[],"tags":{},"flag":false})";
  // With trailing text ignored, reading stops at the closing brace of the value, so what follows
  // need not even be JSON.
  EXPECT_EQ(fault(std::string(good) + "}{ not json"), "<accepted>");
  EXPECT_EQ(fault(std::string(good) + " \t\r\n", pj::Trailing::WhiteSpaceOnly), "<accepted>");
  EXPECT_EQ(fault(std::string(good) + "\n\n  x", pj::Trailing::WhiteSpaceOnly),
            "trailing characters at line 3 column 3");
  // The value is 36 characters long and a space follows, so the second value opens at column 38.
  EXPECT_EQ(fault(std::string(good) + " {}", pj::Trailing::WhiteSpaceOnly),
            "trailing characters at line 1 column " + std::to_string(good.size() + 2));
}

// Columns start again after each line feed. In `"flag": "no"` the string fills columns 9 to 12,
// and the fault is placed at its closing quote. Where the text ends right after a line feed, no
// character of the new line has been read, hence column 0.
TEST(StrictReader, PositionsAcrossLines) {
  EXPECT_EQ(fault("{\n\"leaves\": [],\n\"tags\": {},\n\"flag\": \"no\"\n}"),
            "flag: invalid type: string \"no\", expected a boolean at line 4 column 12");
  EXPECT_EQ(fault("\n\n"),
            "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
            "literal at line 3 column 0");
}

TEST(StrictReader, NestingLimit) {
  // Builds a text exactly `depth` levels deep: the record and `depth - 1` lists inside it. The
  // lists sit under `x`, which is no field of Tree, so the limit is shown to hold for skipped
  // values as well. `depth` must be at least 1, since the subtraction is unsigned.
  auto nested = [](std::size_t depth) {
    return R"({"leaves":[],"tags":{},"flag":true,"x":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  // The record itself is one level.
  EXPECT_EQ(fault(nested(pj::kMaxDepth)), "<accepted>");
  std::string message = fault(nested(pj::kMaxDepth + 1));
  EXPECT_TRUE(message.starts_with("x: recursion limit exceeded at line 1")) << message;
}

TEST(StrictReader, UnexpectedTexts) {
  // The String event below holds only a pointer to this, so it has to outlive the table. It
  // contains a quote, a backslash and a line feed, which the text must show escaped. The Float
  // event carries its source text, so `1.5e3` is not rewritten as 1500.
  std::string s = "a\"b\\\n";
  const std::pair<pj::Event, std::string_view> cases[] = {
      {pj::Event{.kind = pj::EventKind::Null}, "null"},
      {pj::Event{.kind = pj::EventKind::Boolean, .boolean = false}, "boolean `false`"},
      {pj::Event{.kind = pj::EventKind::Unsigned, .unsigned_value = 7}, "integer `7`"},
      {pj::Event{.kind = pj::EventKind::Signed, .signed_value = -7}, "integer `-7`"},
      {pj::Event{.kind = pj::EventKind::Float, .number_text = "1.5e3"}, "floating point `1.5e3`"},
      {pj::Event{.kind = pj::EventKind::String, .text = &s}, R"(string "a\"b\\\n")"},
      {pj::Event{.kind = pj::EventKind::StartObject}, "map"},
      {pj::Event{.kind = pj::EventKind::StartArray}, "sequence"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(pj::unexpected_text(event), text);
}

TEST(StrictWriter, DeclaredOrderAndCompactText) {
  // The tags are given as `b`, `a` but come out as `a`, `b`, because std::map iterates in key
  // order. The declared order applies to the fields of records only.
  Tree tree{{{"x", 1, 2}}, {{"b", {1}}, {"a", {}}}, true};
  EXPECT_EQ(
      pj::dump_compact(pj::write(tree)),
      R"({"leaves":[{"name":"x","small":1,"medium":2}],"tags":{"a":[],"b":[1]},"flag":true})");
  EXPECT_EQ(pj::dump_pretty(pj::write(Leaf{"n", 1, 2})),
            "{\n  \"name\": \"n\",\n  \"small\": 1,\n  \"medium\": 2\n}");
}

// Two routes to the same text are compared: writing straight into a string, and building a
// document that is then dumped. The test demands that they agree, without fixing what either makes
// of malformed text.
TEST(StrictWriter, DirectTextMatchesTheDomDump) {
  // All 128 ASCII characters, including NUL, the control characters, the quote and the backslash.
  std::string awkward;
  for (int c = 0; c < 0x80; ++c) awkward += static_cast<char>(c);
  // After the ASCII texts come well-formed sequences of two and three bytes, then a stray 0xff
  // with a cut-off lead byte, then a surrogate encoded as UTF-8, which is not well-formed.
  const std::string texts[] = {
      "", "plain", awkward, "\xc3\xa9\xe2\x82\xac", "bad\xff\xc3", "\xed\xa0\x80x"};
  for (const auto& text : texts) {
    // The text serves both as a field's value and as a map key, since both have to be escaped
    // alike.
    Tree tree{{{text, 0, 4294967295u}}, {{text, {0, 18446744073709551615ull}}}, false};
    std::string direct;
    pj::write_compact(direct, tree);
    EXPECT_EQ(direct, pj::dump_compact(pj::write(tree)));
  }
}

}  // namespace

// The verdict on a text, read whole or in pieces: the fault's message, or the value written back.
template <class Read>
std::string verdict(Read read) {
  if (!read) return read.error().message();
  std::string out = "<accepted> ";
  // Writing the value back makes two accepted reads comparable: if cutting the text changed the
  // value, the verdicts would differ.
  pj::write_compact(out, *read);
  return out;
}

// Feeds the text in pieces that end at the offsets in `cuts`, then whatever remains. The cuts must
// ascend and stay within the text, as `cut - from` is unsigned. With no cuts the text goes in as
// one piece; an empty text is never fed, so `finish` alone decides.
std::string in_pieces(std::string_view text, const std::vector<std::size_t>& cuts,
                      pj::Trailing trailing) {
  pj::IncrementalRead<Tree> reader(trailing);
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // Each piece is a copy that dies after the call, as a connection's buffer is reused.
    std::string piece(text.substr(from, cut - from));
    // Leaves `from` where it was, so the rest of the text, starting with this piece, is still fed
    // below. The verdict has to come out the same regardless.
    if (!reader.feed(piece)) break;
    from = cut;
  }
  if (from < text.size()) reader.feed(std::string(text.substr(from)));
  return verdict(reader.finish());
}

TEST(IncrementalReader, EveryWayOfCuttingTheTextGivesTheWholeTextsVerdict) {
  const std::string good = R"({"leaves":[{"name":"x\n\u00e9","small":1,"medium":2}],)"
                           R"("tags":{"a":[1,2]},"flag":false})";
  const std::string texts[] = {
      good,
      good + " \t\r\n",
      good + "\n\n  x",
      good + " {}",
      good + "}{ not json",
      std::string(good).insert(good.size() - 1, ",\"other\":[1,{\"a\":null},2.5e3]"),
      "{\n\"leaves\": [],\n\"tags\": {},\n\"flag\": \"no\"\n}",
      "\n\n",
      "",
      "  {\"leaves\":[],\n\"tags\":{\"a\":[1,-2]},\"flag\":true}",
      R"({"leaves":[["x",1,2,3,[4]]],"tags":{},"flag":true})",
      R"({"leaves":[{"medium":1}],"tags":{},"flag":true})",
      "{\"leaves\":[],\n\"tags\":{},\"flag\":true",
      R"({"leaves":[],"tags":{"a":[1,2,}})",
      "{\"leaves\":[],\"tags\":{},\"flag\":tru",
      "{\"leaves\":[{\"name\":\"unterminated",
      R"({"leaves":[],"tags":{},"leaves":[],"flag":true})",
      "123 ",
      "[[],{},true]  \n x",
  };
  for (const std::string& text : texts) {
    for (auto trailing : {pj::Trailing::Ignored, pj::Trailing::WhiteSpaceOnly}) {
      // The read of the whole text is the reference, so no expected messages are listed here.
      // Positions are part of the verdict, so line and column counts must carry over from one
      // piece to the next.
      const std::string whole = verdict(pj::read<Tree>(text, trailing));
      EXPECT_EQ(in_pieces(text, {}, trailing), whole) << text;
      // A cut at every offset from 1 up feeds the text one byte at a time. The loop after it tries
      // each offset as the only cut.
      std::vector<std::size_t> bytes;
      for (std::size_t i = 1; i < text.size(); ++i) bytes.push_back(i);
      EXPECT_EQ(in_pieces(text, bytes, trailing), whole) << text;
      for (std::size_t cut = 1; cut < text.size(); ++cut)
        EXPECT_EQ(in_pieces(text, {cut}, trailing), whole) << text << " cut at " << cut;
    }
  }
}

TEST(IncrementalReader, NestingLimitAndAbandonedReads) {
  // The record and kMaxDepth lists make one level more than the limit allows, so the verdict
  // compared is the recursion fault, reached across pieces of seven characters.
  const std::string deep = R"({"leaves":[],"tags":{},"flag":true,"x":)" +
                           std::string(pj::kMaxDepth, '[') + std::string(pj::kMaxDepth, ']') + "}";
  std::vector<std::size_t> cuts;
  for (std::size_t i = 7; i < deep.size(); i += 7) cuts.push_back(i);
  EXPECT_EQ(in_pieces(deep, cuts, pj::Trailing::WhiteSpaceOnly),
            verdict(pj::read<Tree>(deep, pj::Trailing::WhiteSpaceOnly)));
  // A read dropped in the middle of a value (a client gone) unwinds the parser and leaks nothing.
  for (std::size_t cut = 0; cut < deep.size(); cut += 13) {
    // Destroyed at the end of each round without a call to `finish`. The cuts, from 0 on in steps
    // of 13, abandon the read at many depths.
    pj::IncrementalRead<Tree> reader(pj::Trailing::WhiteSpaceOnly);
    reader.feed(deep.substr(0, cut));
  }
}
