// File: tools/plaxer/plaxer_reads_test.cpp
// tools/plaxer over a design of chained packages beside entities: every design file is read once,
// however many packages need it, and the files analysed are the packages with what they need.
// nvc is the recording stand-in in tests/standins/nvc-recording, which runs nothing: the tagged
// record's widths are literals, so no value waits for the simulation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/fs/test_tree.hpp"
#include "platform/testing/opens.hpp"
#include "tests/agent-cli/process.hpp"
#include "trov-core/testing/nvc_standin.hpp"

namespace {

namespace fs = std::filesystem;
using platform::fs::testing::read_file;
using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;
using trov_core::testing::read_calls;

TEST(PlaxerReads, EachDesignFileOnceWhateverThePackagesNeed) {
  TempDir ws;
  TempDir scratch;
  write_file(ws / "trov.toml", "[workspace]\nname = \"w\"\nversion = \"0\"\n");
  const fs::path hdl = ws / "hdl";
  std::vector<std::string> design;
  std::vector<std::string> analysed_expected;
  auto put = [&](const std::string& name, const std::string& text, bool analysed) {
    write_file(hdl / name, text);
    design.push_back(name);
    if (analysed) analysed_expected.push_back(name);
  };
  // A chain of packages, each using the one before, every other one with its body in a file of
  // its own; an entity beside each, which no package needs.
  constexpr int kChain = 12;
  for (int i = 0; i < kChain; ++i) {
    const std::string p = "p" + std::to_string(i);
    const std::string uses = i == 0 ? "" : "use work.p" + std::to_string(i - 1) + ".all;\n";
    const std::string function =
        i % 2 == 0 ? "  function f" + std::to_string(i) + " return integer;\n" : "";
    put(p + ".vhd",
        uses + "package " + p + " is\n  constant c" + std::to_string(i) +
            " : integer := " + std::to_string(i) + ";\n" + function + "end package;\n",
        true);
    if (i % 2 == 0) {
      put(p + "_body.vhd",
          "package body " + p + " is\n  function f" + std::to_string(i) +
              " return integer is begin return " + std::to_string(i) +
              "; end;\nend package body;\n",
          true);
    }
    put("e" + std::to_string(i) + ".vhd",
        "use work." + p + ".all;\nentity e" + std::to_string(i) +
            " is\nend entity;\narchitecture rtl of e" + std::to_string(i) +
            " is\nbegin\nend architecture;\n",
        false);
  }
  put("regs.vhd",
      "library ieee;\nuse ieee.std_logic_1164.all;\nuse work.p" + std::to_string(kChain - 1) +
          ".all;\npackage regs is\n  type frame_t is record\n    valid : std_logic;\n"
          "    data : std_logic_vector(7 downto 0);\n  end record;\n"
          "  attribute serialize_rust : boolean;\n"
          "  attribute serialize_rust of frame_t : type is true;\nend package;\n",
      true);
  const std::string log = scratch / "log";
  const trov_test::EnvChanges env{
      {"PATH", std::string(std::getenv("TROV_STANDINS")) + "/nvc-recording:" + std::getenv("PATH")},
      {"NVC_STANDIN_LOG", log}};

  platform::testing::OpenCounter opens({hdl});
  auto run = trov_test::run({PLAXER_PATH, "--root", ws.path(), "--std", "2008"}, env);
  const std::map<fs::path, int> opened = opens.counts();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(read_file(ws / "target/plaxer/gen/generated_structs.rs").find("pub struct frame_t"),
            std::string::npos);
  for (const std::string& name : design) {
    auto it = opened.find(hdl / name);
    EXPECT_EQ(it == opened.end() ? 0 : it->second, 1) << name;
  }
  std::vector<std::string> analysed;
  for (const auto& call : read_calls(log)) {
    if (call.command() != "-a") continue;
    for (const std::string& arg : call.argv) {
      if (arg.ends_with(".vhd")) analysed.push_back(fs::path(arg).filename());
    }
  }
  ASSERT_FALSE(analysed.empty());
  EXPECT_EQ(analysed.back(), "constraint_tb.vhd");
  analysed.pop_back();
  std::sort(analysed.begin(), analysed.end());
  std::sort(analysed_expected.begin(), analysed_expected.end());
  EXPECT_EQ(analysed, analysed_expected);
}

}  // namespace
