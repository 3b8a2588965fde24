#include "trov-core/standard.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace trov_core {
namespace {

TEST(VhdlStandard, ParsesTrimmedYears) {
  EXPECT_EQ(VhdlStandard::from_str("  2019\n"), VhdlStandard::Vhdl2019);
  EXPECT_EQ(VhdlStandard::from_str("2008 "), VhdlStandard::Vhdl2008);
  EXPECT_EQ(VhdlStandard::from_str("\u30002008\u00a0"), VhdlStandard::Vhdl2008);
}

TEST(VhdlStandard, RefusesEverythingElseQuotingTheTrimmedText) {
  struct Case {
    std::string_view in, quoted;
  };
  const Case cases[] = {
      {" 2010 ", "2010"},
      {"", ""},
      {" \t\n", ""},
      {"02008", "02008"},
      {"VHDL-2008", "VHDL-2008"},
      {"08", "08"},
      {"2019x", "2019x"},
      {"\u2003 19 ", "19"},
      // Overlong encodings of a blank are not white space (nor valid text): nothing is trimmed.
      {"\xc0\xa0"
       "2019",
       "\xc0\xa0"
       "2019"},
      {"2008\xe0\x80\xa0", "2008\xe0\x80\xa0"},
  };
  for (const auto& c : cases) {
    auto r = VhdlStandard::from_str(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(
        r.error(),
        fmt::format("'{}' is not a vhdl standard trov knows; expected 2008 or 2019", c.quoted));
  }
}

TEST(VhdlStandard, BehavesLikeItsValues) {
  VhdlStandard standard = *VhdlStandard::from_str("2019");
  // `switch` and `==` work on the class as on the values.
  switch (standard) {
    case VhdlStandard::Vhdl2008:
      ADD_FAILURE() << "2019 parsed as 2008";
      break;
    case VhdlStandard::Vhdl2019:
      break;
  }
  EXPECT_TRUE(standard == VhdlStandard::Vhdl2019);
  EXPECT_TRUE(standard != VhdlStandard(VhdlStandard::Vhdl2008));
}

TEST(VhdlStandard, Display) {
  EXPECT_EQ(fmt::format("--std={}", VhdlStandard(VhdlStandard::Vhdl2008)), "--std=2008");
  // A bare value prints as its text too, never as its number.
  EXPECT_EQ(fmt::format("--std={}", VhdlStandard::Vhdl2019), "--std=2019");
  std::ostringstream out;
  out << VhdlStandard::Vhdl2008 << ' ' << VhdlStandard(VhdlStandard::Vhdl2019);
  EXPECT_EQ(out.str(), "2008 2019");
  EXPECT_EQ(to_string(VhdlStandard::Vhdl2019), "2019");
}

}  // namespace
}  // namespace trov_core
