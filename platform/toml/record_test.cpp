/*
 * Checks the TOML record layer from document text to filled structs, and the exact wording of its
 * errors. Most tests go through read_bench, which parses a text and maps its root table onto a
 * Bench, handing each entry of `ports` to read_port. Failures at any depth come back as one
 * ReadError whose message is compared. The quoting functions for writing are tested directly,
 * without a document.
 */
#include "platform/toml/record.hpp"

#include <gtest/gtest.h>

#include <unordered_map>

namespace platform::toml {
namespace {

// The defaulted comparison lets a test compare a whole map entry at once.
struct Port {
  std::string dac, encoding;
  bool operator==(const Port&) const = default;
};
struct Bench {
  std::string netlist;
  double clock = 0;
  // An optional tells an absent key from a written 0.
  std::optional<std::uint32_t> cycles;
  std::vector<std::string> tags;
  std::unordered_map<std::string, Port> ports;
};

// Works on a node inside the caller's document, so a missing key is reported with an excerpt of
// the table's header, unlike one in the root.
std::expected<Port, ReadError> read_port(const Document& doc, const ::toml::node& node) {
  Port p;
  RecordReader r(doc, node, "struct Port");
  r.required("dac", [&](const ::toml::node& n) { return assign(p.dac, read_string(doc, n)); });
  r.required("encoding",
             [&](const ::toml::node& n) { return assign(p.encoding, read_string(doc, n)); });
  if (auto ok = r.read(); !ok) return std::unexpected(ok.error());
  return p;
}

// The document is local, yet the result may outlive it, because the converters copy values into
// `b`. The lambdas capture `b` and `doc` by reference, which holds since read() runs before either
// goes away.
std::expected<Bench, ReadError> read_bench(std::string text) {
  auto doc = Document::parse(std::move(text));
  if (!doc) return std::unexpected(doc.error());
  Bench b;
  RecordReader r(*doc, doc->root(), "struct Bench");
  r.required("netlist",
             [&](const ::toml::node& n) { return assign(b.netlist, read_string(*doc, n)); });
  r.required("clock", [&](const ::toml::node& n) { return assign(b.clock, read_f64(*doc, n)); });
  // assign() takes different source and target types, so a plain u32 can fill the optional.
  r.optional("cycles", [&](const ::toml::node& n) { return assign(b.cycles, read_u32(*doc, n)); });
  r.optional("tags",
             [&](const ::toml::node& n) { return assign(b.tags, read_string_list(*doc, n)); });
  r.optional("ports", [&](const ::toml::node& n) {
    // Two levels of reading: read_map walks the names and read_port maps each value; the first
    // error from either ends the whole reading.
    return read_map(*doc, n, b.ports, [&](const ::toml::node& v) { return read_port(*doc, v); });
  });
  if (auto ok = r.read(); !ok) return std::unexpected(ok.error());
  return b;
}

// `clock` is written as an integer on purpose, and `extra` is a key that no field declares.
TEST(TomlRecord, ReadsFieldsDefaultsAndIgnoresUnknownKeys) {
  auto b = read_bench(
      "netlist = \"n.cir\"\nclock = 5\nextra = { x = 1 }\n[ports.a]\ndac = \"d\"\nencoding = "
      "\"pam4\"\n");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->netlist, "n.cir");
  EXPECT_EQ(b->clock, 5.0);
  EXPECT_EQ(b->cycles, std::nullopt);
  EXPECT_EQ(b->ports.at("a"), (Port{"d", "pam4"}));
}

// Whole messages are compared, so spacing, caret count and the final newline are all part of what
// is fixed here.
TEST(TomlRecord, ErrorTexts) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      // Missing keys are reported after every present key converted, first in declared order.
      {"x = 1\n", "missing field `netlist`\n"},
      {"netlist = \"n\"\n", "missing field `clock`\n"},
      // A conversion error comes before a missing key, and in file order.
      {"clock = \"fast\"\n",
       "TOML parse error at line 1, column 9\n  |\n1 | clock = \"fast\"\n  |         ^^^^^^\n"
       "invalid type: string \"fast\", expected f64\n"},
      {"cycles = 8.0\nclock = true\n",
       "TOML parse error at line 1, column 10\n  |\n1 | cycles = 8.0\n  |          ^^^\n"
       "invalid type: floating point `8.0`, expected u32\n"},
      {"netlist = \"n\"\nclock = 1\ncycles = -1\n",
       "TOML parse error at line 3, column 10\n  |\n3 | cycles = -1\n  |          ^^\n"
       "invalid value: integer `-1`, expected u32\n"},
      {"netlist = \"n\"\nclock = 1\ncycles = 4294967296\n",
       "TOML parse error at line 3, column 10\n  |\n3 | cycles = 4294967296\n  |          "
       "^^^^^^^^^^\n"
       "invalid value: integer `4294967296`, expected u32\n"},
      {"netlist = \"n\"\nclock = 1\nports = { a = \"x\" }\n",
       "TOML parse error at line 3, column 15\n  |\n3 | ports = { a = \"x\" }\n  |               "
       "^^^\n"
       "invalid type: string \"x\", expected struct Port\n"},
      {"netlist = \"n\"\nclock = 1\n[ports.a]\ndac = \"d\"\n",
       "TOML parse error at line 3, column 1\n  |\n3 | [ports.a]\n  | ^^^^^^^^^\nmissing field "
       "`encoding`\n"},
      {"tags = [\"a\", 1]\n",
       "TOML parse error at line 1, column 14\n  |\n1 | tags = [\"a\", 1]\n  |              ^\n"
       "invalid type: integer `1`, expected a string\n"},
  };
  for (const auto& c : cases) {
    auto b = read_bench(c.text);
    // The input is printed on failure because all cases share this loop.
    ASSERT_FALSE(b) << c.text;
    EXPECT_EQ(b.error().message(), c.error) << c.text;
  }
}

// The second `netlist` is a duplicate key, which the parser itself rejects. Only the start is
// compared, since the description after the excerpt is toml++'s own wording.
TEST(TomlRecord, SyntaxErrorsPointAtTheirLine) {
  auto b = read_bench("netlist = \"a\"\nnetlist = \"b\"\n");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("TOML parse error at line 2")) << b.error().message();
}

// The loop checks only that each value is accepted; nan would not compare equal even to itself.
TEST(TomlRecord, FloatFieldTakesIntegerAndSpecialValues) {
  for (const char* v : {"0", "-3", "inf", "nan", "1e9"}) {
    auto b = read_bench(std::string("netlist = \"n\"\nclock = ") + v + "\n");
    ASSERT_TRUE(b) << v;
  }
  EXPECT_EQ(read_bench("netlist = \"n\"\nclock = 7\n")->clock,
            read_bench("netlist = \"n\"\nclock = 7.0\n")->clock);
}

TEST(TomlWrite, QuotingOfStringsAndKeys) {
  EXPECT_EQ(quote_string("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
  EXPECT_EQ(key_text("my-lib_2"), "my-lib_2");
  EXPECT_EQ(key_text("a.b"), R"("a.b")");
  EXPECT_EQ(key_text("a b"), R"("a b")");
  EXPECT_EQ(key_text(""), R"("")");
  // The accented letter forces quotes around the key, but its UTF-8 bytes are not escaped.
  EXPECT_EQ(key_text("caf\u00e9"), "\"caf\u00e9\"");
}

}  // namespace
}  // namespace platform::toml
