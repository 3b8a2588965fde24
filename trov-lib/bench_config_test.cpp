/*
 * Checks how TOML text becomes the two bench records and how bad text is refused. Good input is
 * parsed and compared field by field or as a whole record, while bad input is compared with the
 * complete error message, including the source excerpt and caret line. Many cases append lines to
 * a shared valid prefix, so the line numbers in the expected errors depend on that prefix.
 */
#include "trov-lib/bench_config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

namespace trov_lib {
namespace {

constexpr std::string_view kBase = "netlist = \"c.cir\"\nentity = \"dut\"\nclock = 1e8\n";

TEST(CindalConfig, MinimalAndFull) {
  auto minimal = parse_cindal_config(std::string(kBase));
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(*minimal, (CindalConfig{"c.cir", "dut", 1e8, std::nullopt, {}}));

  // Unknown keys are ignored at the top level and inside a port. 4294967295 is the largest 32-bit
  // unsigned value. The quoted `rx.lane-1` is a single key despite its dot, and `PAM4` keeps its
  // capitals.
  auto full =
      parse_cindal_config(std::string(kBase) +
                          "prime_cycles = 9\nprime-cycles = 4294967295\nother = [1, 2]\n"
                          "[ports]\ntx = { dac = \"dac0\", encoding = \"PAM4\", extra = 1 }\n"
                          "[ports.\"rx.lane-1\"]\ndac = \"dac1\"\nencoding = \"pam4\"\n");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->prime_cycles, 4294967295u);
  ASSERT_EQ(full->ports.size(), 2u);
  EXPECT_EQ(full->ports.at("tx"), (PortMapping{"dac0", "PAM4"}));
  EXPECT_EQ(full->ports.at("rx.lane-1"), (PortMapping{"dac1", "pam4"}));

  // The same port as a sub-table or inline gives the same record; an empty ports table is empty.
  auto sub = parse_cindal_config(std::string(kBase) + "[ports.p]\ndac = \"d\"\nencoding = \"u\"\n");
  auto inl = parse_cindal_config(std::string(kBase) +
                                 "ports = { p = { dac = \"d\", encoding = \"u\" } }\n");
  EXPECT_EQ(*sub, *inl);
  EXPECT_TRUE(parse_cindal_config(std::string(kBase) + "[ports]\n")->ports.empty());
  // The underscore spelling is an unknown key.
  EXPECT_EQ(parse_cindal_config(std::string(kBase) + "prime_cycles = 3\n")->prime_cycles,
            std::nullopt);
}

// Integers are accepted for the float field, and zero, negative, infinite and NaN values pass
// through unchanged.
TEST(CindalConfig, ClockValues) {
  auto clock = [](std::string_view v) {
    auto c = parse_cindal_config(fmt::format("netlist = \"n\"\nentity = \"e\"\nclock = {}\n", v));
    EXPECT_TRUE(c) << v;
    // A refused text yields a number no case expects, because the value of a failed result must
    // not be read and ASSERT macros cannot be used in a lambda that returns a value.
    return c ? c->clock : -12345.0;
  };
  EXPECT_EQ(clock("50000000"), clock("50000000.0"));
  EXPECT_EQ(clock("0"), 0.0);
  EXPECT_EQ(clock("-5"), -5.0);
  EXPECT_TRUE(std::isinf(clock("inf")));
  // NaN compares unequal to itself, so an equality check could not work here.
  EXPECT_TRUE(std::isnan(clock("nan")));
  // An explicit 0 fills the optional, unlike a missing key.
  EXPECT_EQ(parse_cindal_config(std::string(kBase) + "prime-cycles = 0\n")->prime_cycles, 0u);
}

// Missing keys are named in the order netlist, entity, clock, but a present key of the wrong type
// is reported first: `clock = "fast"` fails on its type although the other two are absent. A key
// missing at the root has no position, while one missing in a port points at the `[ports.p]`
// header. 4294967296 is one above the 32-bit limit.
TEST(CindalConfig, Refusals) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"", "missing field `netlist`\n"},
      {"netlist = \"n\"\n", "missing field `entity`\n"},
      {"netlist = \"n\"\nentity = \"e\"\n", "missing field `clock`\n"},
      {"clock = \"fast\"\n",
       "TOML parse error at line 1, column 9\n  |\n1 | clock = \"fast\"\n  |         ^^^^^^\n"
       "invalid type: string \"fast\", expected f64\n"},
      {std::string(kBase) + "prime-cycles = -1\n",
       "TOML parse error at line 4, column 16\n  |\n4 | prime-cycles = -1\n  |                ^^\n"
       "invalid value: integer `-1`, expected u32\n"},
      {std::string(kBase) + "prime-cycles = 4294967296\n",
       "TOML parse error at line 4, column 16\n  |\n4 | prime-cycles = 4294967296\n  |             "
       "   ^^^^^^^^^^\n"
       "invalid value: integer `4294967296`, expected u32\n"},
      {std::string(kBase) + "prime-cycles = 8.0\n",
       "TOML parse error at line 4, column 16\n  |\n4 | prime-cycles = 8.0\n  |                "
       "^^^\n"
       "invalid type: floating point `8.0`, expected u32\n"},
      {std::string(kBase) + "prime-cycles = \"8\"\n",
       "TOML parse error at line 4, column 16\n  |\n4 | prime-cycles = \"8\"\n  |                "
       "^^^\n"
       "invalid type: string \"8\", expected u32\n"},
      {std::string(kBase) + "[ports.p]\ndac = \"d\"\n",
       "TOML parse error at line 4, column 1\n  |\n4 | [ports.p]\n  | ^^^^^^^^^\nmissing field "
       "`encoding`\n"},
      {std::string(kBase) + "[ports.p]\nx = 1\n",
       "TOML parse error at line 4, column 1\n  |\n4 | [ports.p]\n  | ^^^^^^^^^\nmissing field "
       "`dac`\n"},
      {std::string(kBase) + "[ports]\np = \"dac0\"\n",
       "TOML parse error at line 5, column 5\n  |\n5 | p = \"dac0\"\n  |     ^^^^^^\n"
       "invalid type: string \"dac0\", expected struct PortMapping\n"},
  };
  for (const auto& c : cases) {
    auto r = parse_cindal_config(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  auto twice = parse_cindal_config(std::string(kBase) + "entity = \"again\"\n");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().message().starts_with("TOML parse error at line 4"))
      << twice.error().message();
  EXPECT_FALSE(parse_cindal_config("this is not toml"));
}

TEST(CargoToml, PackageName) {
  auto cargo = parse_cargo_toml(
      "[package]\nname = \"my-bench\"\nversion = \"0.1.0\"\nedition = "
      "\"2021\"\n\n[lib]\ncrate-type = [\"cdylib\"]\n"
      "[dependencies]\nserde = \"1\"\n");
  ASSERT_TRUE(cargo) << cargo.error().message();
  EXPECT_EQ(cargo->package.name, "my-bench");
  // An inline table is read like a `[package]` section.
  EXPECT_EQ(parse_cargo_toml("package = { name = \"x\" }\n")->package.name, "x");

  struct Case {
    std::string text, error;
  };
  // `[package.name]` turns the name into a table, so the error is about its type and not about a
  // missing field. In `package = "p"` the value starts at column 11, after ten characters.
  const Case cases[] = {
      {"[lib]\n", "missing field `package`\n"},
      {"[package]\nversion = \"1\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [package]\n  | ^^^^^^^^^\nmissing field "
       "`name`\n"},
      {"package = \"p\"\n",
       "TOML parse error at line 1, column 11\n  |\n1 | package = \"p\"\n  |           ^^^\n"
       "invalid type: string \"p\", expected struct CargoPackage\n"},
      {"[package.name]\nx = 1\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [package.name]\n  | ^^^^^^^^^^^^^^\n"
       "invalid type: map, expected a string\n"},
  };
  for (const auto& c : cases) {
    auto r = parse_cargo_toml(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  // A duplicate `name` makes the whole text fail, so neither value is picked.
  EXPECT_FALSE(parse_cargo_toml("[package]\nname = \"a\"\nname = \"b\"\n"));
}

}  // namespace
}  // namespace trov_lib
