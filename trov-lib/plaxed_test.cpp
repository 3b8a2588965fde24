// The gate in front of plaxer: the stored fingerprint's forms, and when the generator is skipped
// or asked to run. No nvc is reachable here, so a run that starts fails, which shows it started.
#include "trov-lib/plaxed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "trov-lib/checkpoint.hpp"
#include "trov-lib/testing/env.hpp"
#include "trov-lib/testing/temp_dir.hpp"
#include "trov-lib/vhdl_ls.hpp"

namespace trov_lib {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(PlaxerFingerprint, ReadsTheStoredNumber) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"123", 123},
      {"+123", 123},
      {" \n42\t\n", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_plaxer_fingerprint(text), value) << text;
}

class EnsurePlaxed : public ::testing::Test {
 protected:
  EnsurePlaxed() : no_tools_("PATH", (dir_.path() / "no-tools").string()) {
    dir_.write("trov.toml", "[workspace]\nname = \"w\"\nversion = \"0\"\n");
    dir_.write("hdl/a.vhd", "entity a is\nend entity;\n");
  }
  std::expected<void, trov_core::TrovError> ensure() {
    boost::asio::io_context loop;
    auto done =
        boost::asio::co_spawn(loop, ensure_plaxed(dir_.path(), trov_core::VhdlStandard::Vhdl2008),
                              boost::asio::use_future);
    loop.run();
    return done.get();
  }
  std::uint64_t design_fingerprint() const {
    auto config = render_vhdl_ls_config(dir_.path(), std::nullopt, false);
    return fingerprint_paths(dir_.path(), config->library("defaultlib")->files);
  }

  TempDir dir_;
  ScopedEnv no_tools_;
};

TEST_F(EnsurePlaxed, NothingToDoWhenNoDesignFileAsksForStructs) {
  ASSERT_TRUE(ensure());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "target/plaxer"));
}

TEST_F(EnsurePlaxed, SkipsWhileTheGeneratedFileAndTheFingerprintAreCurrent) {
  dir_.write("hdl/types.vhd", "package types is\n  -- serialize_rust\nend package;\n");
  dir_.write("target/plaxer/gen/generated_structs.rs", "// generated\n");
  const std::string stored = "+" + std::to_string(design_fingerprint()) + "\n";
  dir_.write("target/plaxer/.fingerprint", stored);
  EXPECT_TRUE(ensure());

  // A changed design file, or a missing generated file, makes it run (and fail here), leaving
  // the stored fingerprint as it was.
  std::filesystem::remove(dir_ / "target/plaxer/gen/generated_structs.rs");
  EXPECT_FALSE(ensure());
  dir_.write("target/plaxer/gen/generated_structs.rs", "// generated\n");
  dir_.write("hdl/a.vhd", "entity a is\nend entity a;\n");
  EXPECT_FALSE(ensure());
  std::ifstream kept(dir_ / "target/plaxer/.fingerprint");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), stored);
}

}  // namespace
}  // namespace trov_lib
