// File: tests/bench-one/ticks_test.cpp
// How bench-one reads a tick: after a name, `'` is an attribute's or a qualified expression's
// tick, never the opening of a character literal, so `character'('"')` holds the character
// literal '"' and opens no string. A bench declared after such a line on the same line is found
// and runs. nvc is the stand-in in tests/standins that runs GHDL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench_one.hpp"

namespace trov_test::bench_one {
namespace {

using Ticks = BenchOne;

TEST_F(Ticks, ABenchAfterATickOnTheSameLineIsFoundAndRuns) {
  const std::string architecture =
      "architecture sim of ten_tb is begin process begin report \"ten_tb runs\"; wait; "
      "end process; end;";
  // Each line declares the bench after a tick and a quote character, then its architecture.
  const std::vector<std::pair<std::string, std::string>> lines{
      {"a qualified character literal of a quote",
       "package ten_pkg is constant c : character := character'('\"'); end; entity ten_tb is "
       "end; "},
      {"a qualified aggregate of two characters, the second a quote",
       "package ten_pkg is type pair is array (0 to 1) of character; "
       "constant p : pair := pair'('(', '\"'); end; entity ten_tb is end; "},
      {"a qualified aggregate of others, then a quote character",
       "package ten_pkg is subtype t is bit_vector(3 downto 0); "
       "constant z : t := t'(others => '0'); constant q : character := '\"'; end; "
       "entity ten_tb is end; "},
      {"an attribute of a signal, then a quote character",
       "entity other is end; architecture a of other is signal s : bit; begin process begin "
       "report s'path_name & '\"'; wait; end process; end; entity ten_tb is end; "},
  };
  for (const auto& [what, line] : lines) {
    expect_layout({.what = what,
                   .bench = "ten_tb",
                   .files = {{"bench/ten_tb.vhd", line + architecture + "\n"}},
                   .expected = {.outputs = {"ten_tb runs"}, .analysed = {"bench/ten_tb.vhd"}}});
  }
  // The line ending its file, the bench's architecture in a file of its own.
  expect_layout({.what = "the line alone in its file",
                 .bench = "ten_tb",
                 .files = {{"bench/ten_tb.vhd", lines[0].second + "\n"},
                           {"bench/ten_tb_sim.vhd", architecture + "\n"}},
                 .expected = {.outputs = {"ten_tb runs"},
                              .before = {{"bench/ten_tb.vhd", "bench/ten_tb_sim.vhd"}},
                              .analysed = {"bench/ten_tb.vhd", "bench/ten_tb_sim.vhd"}}});
}

}  // namespace
}  // namespace trov_test::bench_one
