// What is kept of a bench's output: all of it under the bound, else its beginning and end with
// one line between them counting what was left out.
#include "trov-bench/output.hpp"

#include <gtest/gtest.h>

#include <string>

namespace trov_bench {
namespace {

TEST(HeadAndTail, KeepsTheBeginningAndTheEndAndCountsWhatWasLeftOut) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t head, tail;
    std::string kept;
  };
  const std::string lines = "one\ntwo\nthree\nfour\nfive\nsix\n";  // 28 bytes
  const Case cases[] = {
      {"everything fits", lines, 20, 8, lines},
      {"one byte over: whole lines at both ends", lines, 20, 7,
       "one\ntwo\nthree\nfour\n[5 bytes of output left out]\nsix\n"},
      {"a line in part at either end is left out whole", lines, 10, 10,
       "one\ntwo\n[11 bytes of output left out]\nfive\nsix\n"},
      {"no line feed: cut between characters, never inside one", "ab\u00e9\u00e9cd\u00e9\u00e9ef",
       4, 5, "ab\u00e9\n[6 bytes of output left out]\n\u00e9ef"},
      {"a last line without its line feed", "first\nmiddle\nlast", 6, 6,
       "first\n[7 bytes of output left out]\nlast"},
      {"empty", "", 4, 4, ""},
  };
  for (const Case& c : cases) {
    HeadAndTail whole(c.head, c.tail);
    whole.append(c.input);
    EXPECT_EQ(whole.text(), c.kept) << c.name;
    EXPECT_EQ(whole.size(), c.input.size()) << c.name;
    // Byte by byte, as a pipe may hand it over: the same.
    HeadAndTail pieces(c.head, c.tail);
    for (char byte : c.input) pieces.append(std::string_view(&byte, 1));
    EXPECT_EQ(pieces.text(), c.kept) << c.name;
  }
}

TEST(HeadAndTail, HoldsABoundedAmountHoweverMuchComesIn) {
  // 100 MB in lines, with a bound of 64 KiB at each end: the capture's memory stays within a few
  // times its bounds all along (the text alone could be right while the capture held everything),
  // the text is the first lines, the note and the last lines, and the note's count adds up to the
  // input.
  const std::size_t bound = 64 << 10;
  HeadAndTail kept(bound, bound);
  std::uint64_t total = 0;
  std::size_t most_held = 0;
  std::string block;
  for (int i = 0; i < 1000; ++i) block += "line " + std::to_string(i) + " of a block\n";
  // Also pieces larger than the bound, and single bytes, as a pipe may give them.
  const std::string large(3 * bound, 'x');
  for (int round = 0; total < 100'000'000; ++round) {
    kept.append(block);
    total += block.size();
    if (round % 100 == 0) {
      kept.append(large + "\n");
      total += large.size() + 1;
      for (char byte : std::string("a\n")) kept.append(std::string_view(&byte, 1));
      total += 2;
    }
    most_held = std::max(most_held, kept.held());
  }
  EXPECT_EQ(kept.size(), total);
  EXPECT_LE(most_held, 8 * bound);
  const std::string text = kept.text();
  EXPECT_LT(text.size(), 2u * (64 << 10) + 64);
  EXPECT_TRUE(text.starts_with("line 0 of a block\n"));
  EXPECT_TRUE(text.ends_with("line 999 of a block\n")) << text.substr(text.size() - 100);
  const auto note = text.find("[");
  ASSERT_NE(note, std::string::npos);
  const auto note_end = text.find('\n', note);
  const std::uint64_t left_out = std::stoull(text.substr(note + 1));
  EXPECT_EQ(text.substr(note, note_end - note),
            "[" + std::to_string(left_out) + " bytes of output left out]");
  EXPECT_EQ(left_out + text.size() - (note_end + 1 - note), total);
}

}  // namespace
}  // namespace trov_bench
