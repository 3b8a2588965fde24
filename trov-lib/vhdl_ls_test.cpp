// File: trov-lib/vhdl_ls_test.cpp
// The rendered library configuration: which library each file lands in, the variant choice, the
// filter of the Vivado project's generated sources and the libraries left out when empty.
#include "trov-lib/vhdl_ls.hpp"

#include <gtest/gtest.h>

#include "trov-lib/testing/env.hpp"
#include "trov-lib/testing/temp_dir.hpp"

namespace trov_lib {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// Each variant claims one file, so the design list shows which variant was chosen. The dependency
// named "ip" shares its name with the library of generated IP files, and the dash in "my-lib" has
// to come out as "my_lib".
constexpr const char* kVariants = R"([workspace]
name = "w"
version = "0"
[[workspace.variants]]
name = "fast"
part = "p"
exclusive = ["hdl/fast.vhd"]
[[workspace.variants]]
name = "slow"
part = "p"
default = true
exclusive = ["hdl/slow.vhd"]
[dependencies]
ip = { path = "dep-ip", src = ["."] }
my-lib = { path = "dep-lib", src = ["."] }
)";

// Paths relative to `root`, in the order the library holds them. An absent library gives an empty
// list, so a comparison with expected files fails instead of dereferencing null.
Paths files_of(const trov_core::VhdlLsConfig& config, const std::string& lib,
               const fs::path& root) {
  Paths out;
  if (const auto* l = config.library(lib))
    for (const auto& f : l->files) out.push_back(f.lexically_normal().lexically_relative(root));
  return out;
}

TEST(VhdlLsConfig, LibrariesAndVariants) {
  TempDir ws;
  ws.write("trov.toml", kVariants);
  for (const char* f : {"hdl/common.vhd", "hdl/fast.vhd", "hdl/slow.vhd", "bench/tb.vhd",
                        "target/ip/core/c.vhd", "dep-ip/d.vhd", "dep-lib/l.vhd"})
    ws.write(f, "");
  // Of these six files three are expected back: the .vhd wrapper, the stub and the import. The
  // .vhdl wrapper, the synth file and the IP's sim file must be dropped.
  const std::string gen = "target/trov-project/proj/proj.gen/sources_1/";
  for (const std::string f : {"bd/system/hdl/system_wrapper.vhd",
                              "bd/system/hdl/system_wrapper.vhdl", "bd/system/synth/system.vhd",
                              "ip/clk/clk_stub.vhdl", "ip/clk/sim/clk.vhd", "imports/x.vhd"})
    ws.write(gen + f, "");
  // A regular file beside the project directories must not make the call fail.
  ws.write("target/trov-project/plain-file", "");
  ws.write("target/trov-project/other/other.gen/sources_1/a.vhd", "");

  // Keeps a value set outside the test from choosing the variant.
  ScopedEnv env("TROV_ACTIVE_VARIANT", std::nullopt);
  auto config = render_vhdl_ls_config(ws.path(), std::nullopt, false);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->standard, "2019");
  EXPECT_FALSE(config->settings);
  // The default variant is slow.
  EXPECT_EQ(files_of(*config, "defaultlib", ws.path()), (Paths{"hdl/common.vhd", "hdl/slow.vhd"}));
  // One list with the generated file first: path order over both would put dep-ip ahead of target.
  EXPECT_EQ(files_of(*config, "ip", ws.path()), (Paths{"target/ip/core/c.vhd", "dep-ip/d.vhd"}));
  EXPECT_FALSE(config->library("ip")->external);
  EXPECT_EQ(files_of(*config, "xil_defaultlib", ws.path()),
            (Paths{"target/trov-project/other/other.gen/sources_1/a.vhd",
                   gen + "bd/system/hdl/system_wrapper.vhd", gen + "imports/x.vhd",
                   gen + "ip/clk/clk_stub.vhdl"}));
  EXPECT_EQ(config->library("xil_defaultlib")->external, true);
  EXPECT_EQ(files_of(*config, "my_lib", ws.path()), (Paths{"dep-lib/l.vhd"}));
  EXPECT_EQ(config->library("my_lib")->external, true);
  // The "ip" dependency joins the existing library, so there are four and not five.
  EXPECT_EQ(config->libraries.size(), 4u);

  // The variant from the environment, trimmed; the bench files when asked.
  {
    ScopedEnv fast("TROV_ACTIVE_VARIANT", " fast\t");
    auto with = render_vhdl_ls_config(ws.path(), std::nullopt, true);
    // The bench file follows the design files, although "bench" sorts before "hdl".
    EXPECT_EQ(files_of(*with, "defaultlib", ws.path()),
              (Paths{"hdl/common.vhd", "hdl/fast.vhd", "bench/tb.vhd"}));
  }
  {
    // Blank text counts as unset, so the default variant applies, not one with an empty name.
    ScopedEnv blank("TROV_ACTIVE_VARIANT", "  ");
    EXPECT_EQ(
        files_of(*render_vhdl_ls_config(ws.path(), std::nullopt, false), "defaultlib", ws.path()),
        (Paths{"hdl/common.vhd", "hdl/slow.vhd"}));
  }
  EXPECT_EQ(files_of(*render_vhdl_ls_config(ws.path(), "fast", false), "defaultlib", ws.path()),
            (Paths{"hdl/common.vhd", "hdl/fast.vhd"}));
}

TEST(VhdlLsConfig, NoDefaultVariantAndEmptyLibraries) {
  TempDir ws;
  std::string toml = kVariants;
  // 15 is the length of the erased text with its newline; were the text not found, replace would
  // throw.
  toml.replace(toml.find("default = true\n"), 15, "");
  ws.write("trov.toml", toml);
  ws.write("hdl/fast.vhd", "");
  ScopedEnv env("TROV_ACTIVE_VARIANT", std::nullopt);
  auto config = render_vhdl_ls_config(ws.path(), std::nullopt, false);
  ASSERT_TRUE(config) << config.error().message();
  // Selection fails: no variant, so every claimed file is dropped and nothing else is there.
  EXPECT_TRUE(config->libraries.empty());

  TempDir broken;
  // A missing target/ip gives an empty list. Here the path exists, so it is listed, and that
  // fails.
  broken.write("target/ip", "not a directory");
  auto err = render_vhdl_ls_config(broken.path(), std::nullopt, false);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "File system error: Failed to read directory: Not a directory (os error 20)");
}

}  // namespace
}  // namespace trov_lib
