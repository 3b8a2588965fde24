// File: tools/plaxer/plaxer_components_test.cpp
// tools/plaxer over a design whose package of tagged records also declares the components of its
// top modules, each module binding a `stage` of its own (two entities `stage` with other ports):
// plaxer reads packages and elaborates nothing, so a component declaration takes no module in,
// and the structs are written. nvc is the stand-in in tests/standins, which runs GHDL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/test_tree.hpp"
#include "tests/agent-cli/process.hpp"
#include "trov-core/testing/nvc_standin.hpp"

namespace {

using platform::fs::testing::read_file;
using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;
using trov_core::testing::read_calls;

// A module binding its own `stage` through a component, `stage` declared before it in its file.
std::string module(const std::string& name, const std::string& stage_ports,
                   const std::string& stage_map) {
  return "entity stage is\n  port (" + stage_ports + ");\nend entity;\n" +
         "architecture rtl of stage is\nbegin\nend architecture;\n" +
         "library ieee;\nuse ieee.std_logic_1164.all;\nuse work.top_pkg.all;\n" + "entity " + name +
         " is\n  port (cfg : in top_cfg_t; ok : out std_logic);\nend entity;\n" +
         "architecture rtl of " + name + " is\n  component stage is\n    port (" + stage_ports +
         ");\n  end component;\nbegin\n  s : stage port map (" + stage_map +
         ");\n  ok <= cfg.enable;\nend architecture;\n";
}

TEST(PlaxerComponents, APackageDeclaringTheTopModulesComponentsWritesItsStructs) {
  TempDir ws;
  TempDir scratch;
  write_file(ws / "trov.toml", "[workspace]\nname = \"w\"\nversion = \"0\"\n");
  write_file(ws / "hdl/top_pkg.vhd",
             "library ieee;\nuse ieee.std_logic_1164.all;\npackage top_pkg is\n"
             "  constant LANES : integer := 4;\n  type top_cfg_t is record\n"
             "    enable : std_logic;\n    lanes : std_logic_vector(LANES - 1 downto 0);\n"
             "    mode : std_logic_vector(2 downto 0);\n  end record;\n"
             "  attribute serialize_rust : boolean;\n"
             "  attribute serialize_rust of top_cfg_t : type is true;\n"
             "  component top_a is\n    port (cfg : in top_cfg_t; ok : out std_logic);\n"
             "  end component;\n"
             "  component top_b is\n    port (cfg : in top_cfg_t; ok : out std_logic);\n"
             "  end component;\nend package;\n");
  write_file(ws / "hdl/top_a/top_a.vhd", module("top_a", "a : in bit", "a => '1'"));
  write_file(ws / "hdl/top_b/top_b.vhd",
             module("top_b", "x : in integer; y : out integer", "x => 1, y => open"));
  const std::string log = scratch / "log";
  const trov_test::EnvChanges env{
      {"PATH", std::string(std::getenv("TROV_STANDINS")) + ":" + std::getenv("PATH")},
      {"NVC_STANDIN_LOG", log}};

  auto run = trov_test::run({PLAXER_PATH, "--root", ws.path(), "--std", "2008"}, env);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(read_file(ws / "target/plaxer/gen/generated_structs.rs"),
            "use bitfield_derive::BitStructSerial;\n"
            "use bitfield_struct::{BitStructSerial, BitfieldError};\n"
            "use bitset::BitSet;\n"
            "#[derive(Debug, Clone, Default, BitStructSerial)]\n"
            "pub struct top_cfg_t {\n"
            "    pub enable: BitSet<1usize>,\n"
            "    pub lanes: BitSet<4usize>,\n"
            "    pub mode: BitSet<3usize>,\n"
            "}\n"
            "impl top_cfg_t {\n"
            "    pub fn new() -> Self {\n"
            "        top_cfg_t {\n"
            "            enable: BitSet::default(),\n"
            "            lanes: BitSet::default(),\n"
            "            mode: BitSet::default(),\n"
            "        }\n"
            "    }\n"
            "}\n");
  // The package alone is analysed with the evaluation testbench, no module and no stage.
  std::vector<std::string> analysed;
  for (const auto& call : read_calls(log)) {
    if (call.command() != "-a") continue;
    for (const std::string& arg : call.argv) {
      if (arg.ends_with(".vhd")) analysed.push_back(std::filesystem::path(arg).filename());
    }
  }
  EXPECT_EQ(analysed, (std::vector<std::string>{"top_pkg.vhd", "constraint_tb.vhd"}));
}

}  // namespace
