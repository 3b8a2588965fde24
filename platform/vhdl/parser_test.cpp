#include "platform/vhdl/parser.hpp"

#include <gtest/gtest.h>

TEST(Smoke, Parses) {
  std::vector<platform::vhdl::Diagnostic> d;
  auto f = platform::vhdl::parse_design_file("entity e is end;", platform::vhdl::Standard::Vhdl2008, d);
  EXPECT_EQ(f.units.size(), 1u);
}
