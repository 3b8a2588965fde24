#include "trov-core/standard.hpp"

#include <gtest/gtest.h>

namespace trov_core {
namespace {

TEST(VhdlStandard, ParsesTrimmedYears) {
  EXPECT_EQ(vhdl_standard_from_str("  2019\n"), VhdlStandard::Vhdl2019);
  EXPECT_EQ(vhdl_standard_from_str("2008 "), VhdlStandard::Vhdl2008);
  EXPECT_EQ(vhdl_standard_from_str("\u30002008\u00a0"), VhdlStandard::Vhdl2008);
}

TEST(VhdlStandard, RefusesEverythingElseQuotingTheTrimmedText) {
  struct Case { std::string_view in, quoted; };
  const Case cases[] = {
      {" 2010 ", "2010"}, {"", ""}, {" \t\n", ""}, {"02008", "02008"}, {"VHDL-2008", "VHDL-2008"},
      {"08", "08"}, {"2019x", "2019x"}, {"\u2003 19 ", "19"},
  };
  for (const auto& c : cases) {
    auto r = vhdl_standard_from_str(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error(), fmt::format("'{}' is not a vhdl standard trov knows; expected 2008 or 2019", c.quoted));
  }
}

TEST(VhdlStandard, Display) {
  EXPECT_EQ(fmt::format("--std={}", VhdlStandard::Vhdl2008), "--std=2008");
  EXPECT_EQ(to_string(VhdlStandard::Vhdl2019), "2019");
}

}  // namespace
}  // namespace trov_core
