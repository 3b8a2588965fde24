// File: trov-lib/sim/number_test.cpp
// Reading numbers the way Rust reads an f64, and printing them the way Rust displays one.
#include "trov-lib/sim/number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace trov_lib::sim {
namespace {

// A row's `want` of none means the text must be refused. Equality of optionals compares both
// presence and value, so a refused number and a wrongly accepted one both fail the same check.
// "1e400" and "1e-400" expect infinity and zero because an out-of-range magnitude still counts as
// read.
TEST(ReadF64, FollowsRustsGrammarOverTheWholeField) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"1", 1.0},
      {"+1.5", 1.5},
      {"-2e3", -2000.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"+.5", 0.5},
      {"1E-3", 1e-3},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
      {"1e400", inf},
      {"1e-400", 0.0},
      {"0.1", 0.1},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"e5", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1_0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"nan(1)", std::nullopt},
      {"1.2.3", std::nullopt},
      {"infinit", std::nullopt},
      {"1ns", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_f64(c.text), c.want);
  }
  // NaN is unequal even to itself, so these texts can't sit in the table above and are checked
  // with `isnan` instead.
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
    auto v = read_f64(nan);
    ASSERT_TRUE(v.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*v)) << nan;
  }
}

TEST(PlainDecimal, ShortestRoundTripWithoutExponent) {
  struct Case {
    double value;
    const char* display;
    const char* literal;
  };
  const Case cases[] = {
      {1e8, "100000000", "100000000.0"},
      {1e-8, "0.00000001", "0.00000001"},
      {2.5e9, "2500000000", "2500000000.0"},
      {1.0 / 2.5e9, "0.0000000004", "0.0000000004"},
      {0.1, "0.1", "0.1"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
      {123.456, "123.456", "123.456"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {-1e-9, "-0.000000001", "-0.000000001"},
      {1e21, "1000000000000000000000", "1000000000000000000000.0"},
      {5e-324, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string text = plain_decimal(c.value);
    // An exponent would show as an 'e', so its absence proves the plain layout even for a row
    // without an expected text.
    EXPECT_EQ(text.find('e'), std::string::npos);
    // Whatever the form, it must read back as the same value.
    EXPECT_EQ(read_f64(text), c.value);
    // 5e-324 has null texts because its plain form is "0." with 323 zeros and a 5; only the round
    // trip is checked for it. The sign of -0.0 is proved here alone, since -0.0 == 0.0 lets the
    // round trip above pass without it.
    if (c.display != nullptr) {
      EXPECT_EQ(text, c.display);
      EXPECT_EQ(float_literal(c.value), c.literal);
    }
  }
  EXPECT_EQ(plain_decimal(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(plain_decimal(-std::numeric_limits<double>::infinity()), "-inf");
}

}  // namespace
}  // namespace trov_lib::sim
