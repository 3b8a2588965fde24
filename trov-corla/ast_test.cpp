// File: trov-corla/ast_test.cpp
#include "trov-corla/ast.hpp"

#include <gtest/gtest.h>

#include "trov-corla/line_index.hpp"

namespace trov_corla {
namespace {

using ast::AttributeValue;

AttributeValue str(std::string v) { return {AttributeValue::Str{std::move(v), {}}}; }

TEST(CorlaAttributeValueTest, RendersTclLiterals) {
  EXPECT_EQ((AttributeValue{AttributeValue::Int{-42, {}}}.to_tcl_literal()), "-42");
  EXPECT_EQ((AttributeValue{AttributeValue::Int{INT64_MIN, {}}}.to_tcl_literal()),
            "-9223372036854775808");
  EXPECT_EQ((AttributeValue{AttributeValue::Ident{"ns", {}}}.to_tcl_literal()), "ns");
  EXPECT_EQ(str("plain").to_tcl_literal(), "\"plain\"");
  // A backslash followed by a quote: two backslashes, a backslash and the quote.
  EXPECT_EQ(str("\\\"").to_tcl_literal(), "\"\\\\\\\"\"");
  AttributeValue kv{AttributeValue::KeyValue{"k", {}, str("v w"), {}}};
  EXPECT_EQ(kv.to_tcl_literal(), "k=\"v w\"");
  // The boxed value copies deeply.
  AttributeValue copy = kv;
  copy.get<AttributeValue::KeyValue>()->value = str("other");
  EXPECT_EQ(kv.to_tcl_literal(), "k=\"v w\"");
  EXPECT_NE(copy, kv);
}

TEST(CorlaLineIndexTest, MapsOffsetsToLinesAndUtf16Columns) {
  // "ab\n" then a line with e-acute (2 bytes, 1 unit), U+1F600 (4 bytes, 2 units) and "x".
  const std::string text = "ab\n\xC3\xA9\xF0\x9F\x98\x80x\n";
  line_index::LineIndex index(text);
  EXPECT_EQ(index.line_starts(), (std::vector<std::uint32_t>{0, 3, 11}));
  struct Case {
    std::uint32_t offset;
    std::size_t line;
    std::uint32_t column;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{2, 0, 2},  // the line feed belongs to line 0
                        Case{3, 1, 0}, Case{5, 1, 1}, Case{9, 1, 3}, Case{10, 1, 4}, Case{11, 2, 0},
                        Case{500, 2, 0}}) {
    EXPECT_EQ(index.position(c.offset), (line_index::Position{c.line, c.column}))
        << "offset " << c.offset;
  }
  EXPECT_EQ(line_index::LineIndex("").position(7), (line_index::Position{0, 0}));
  EXPECT_EQ(line_index::LineIndex("abc").position(7), (line_index::Position{0, 3}));
}

}  // namespace
}  // namespace trov_corla
