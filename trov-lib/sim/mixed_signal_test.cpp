// File: trov-lib/sim/mixed_signal_test.cpp
// Finding the design file that declares the bench's entity.
#include "trov-lib/sim/mixed_signal.hpp"

#include <gtest/gtest.h>

#include "trov-lib/testing/temp_dir.hpp"

namespace trov_lib::sim {
namespace {

using trov_lib::testing::TempDir;
namespace fs = std::filesystem;

TEST(FindEntityFile, CaseIgnoredFirstFileWinsMissingFilesPassedOver) {
  TempDir root;
  root.write("hdl/a.vhd", "entity other is end entity;\n");
  const fs::path b = root.write("hdl/b.vhd", "ENTITY Adc_Top IS END ENTITY;\n");
  root.write("hdl/c.vhd", "entity adc_top is end entity;\n");
  const fs::path absolute = root.write("abs/d.vhd", "entity only_here is end entity;\n");
  const std::vector<fs::path> design = {"hdl/missing.vhd", "hdl/a.vhd", "hdl/b.vhd", "hdl/c.vhd",
                                        absolute};
  struct Case {
    const char* entity;
    std::string want;  // the path, or the error's text
  };
  const Case cases[] = {
      {"adc_top", b.string()},
      {"ADC_TOP", b.string()},
      {"only_here", absolute.string()},
      {"nowhere", "Simulation error: Entity 'nowhere' not found in defaultlib files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entity);
    trov_core::FileCache cache;
    auto found = find_entity_file(root.path(), design, c.entity, cache);
    EXPECT_EQ(found ? found->string() : found.error().message(), c.want);
  }
  // A file that cannot be read fails the search at once.
  fs::create_directory(root.path() / "hdl/dir.vhd");
  trov_core::FileCache cache;
  auto failed = find_entity_file(root.path(), {"hdl/dir.vhd", "hdl/b.vhd"}, "adc_top", cache);
  EXPECT_FALSE(failed.has_value());
}

// Ranked from the bench's directory, the user's copy of the entity there, or else under `bench`,
// comes before the design's, whatever the design list's order; copies equally near keep it.
TEST(FindEntityFile, TheCopyNearestTheBenchWins) {
  TempDir root;
  const fs::path vendor = root.write("hdl/vendor/adc_tb.vhd", "entity adc_tb is end entity;\n");
  const fs::path beside = root.write("bench/adc_tb.vhd", "entity adc_tb is end entity;\n");
  const fs::path own = root.write("bench/my-adc/adc_tb_e.vhd", "entity ADC_TB is end entity;\n");
  const fs::path other = root.write("bench/other/adc_tb.vhd", "entity adc_tb is end entity;\n");
  const fs::path origin = root.path() / "bench" / "my-adc";
  struct Case {
    const char* what;
    std::vector<fs::path> design;
    fs::path want;
  };
  const Case cases[] = {
      {"in the bench's directory", {vendor, other, beside, own}, own},
      {"under bench, before the design; equally near, in the design's order",
       {vendor, beside, other},
       beside},
      {"a sibling folder before the design", {vendor, other}, other},
      {"the design's", {vendor}, vendor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trov_core::FileCache cache;
    auto found = find_entity_file(root.path(), c.design, "adc_tb", cache, origin);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(*found, c.want);
  }
}

}  // namespace
}  // namespace trov_lib::sim
