// File: tools/plaxer/plaxer_tool_test.cpp
// tools/plaxer over a small workspace: the generated Rust file as expected and accepted by rustc
// against stub crates, identical on a second run, and kept when a later run fails. nvc is the
// stand-in in tests/standins, which runs GHDL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/fs/test_tree.hpp"
#include "tests/agent-cli/process.hpp"

namespace {

using platform::fs::testing::read_file;
using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;
using trov_test::run;

// Runs the plaxer binary three times over one temporary workspace and compares what it leaves on
// disk. The first run's Rust output must equal the stored expectation and compile, the second must
// reproduce output and testbench byte for byte, and the third gets a broken input and must fail
// without touching the output. The order matters, because each run starts from the files the
// previous one left and all are compared with text read after the first.
std::string testdata(const std::string& name) {
  return read_file(std::string(PLAXER_TESTDATA) + "/" + name);
}

// The path of `program` on PATH ("" when there is none).
std::string on_path(const std::string& program) {
  std::string path = std::getenv("PATH");
  // A missing colon makes find return npos, which min clamps to the end of the string. For "/a:/b"
  // the pieces are [0, 2) and [3, 5); start then becomes 6, which exceeds the size 5 and ends the
  // loop.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = std::min(path.find(':', start), path.size());
    std::string candidate = path.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Builds the three crates the generated file uses, as stubs, and compiles the file against them.
trov_test::RunResult compile_with_stubs(const TempDir& dir, const std::string& source) {
  // The derive expands to nothing, so compiling proves that the generated syntax, names and types
  // hold together, not that serialization works.
  write_file(dir / "stubs/derive.rs",
             "extern crate proc_macro;\nuse proc_macro::TokenStream;\n"
             "#[proc_macro_derive(BitStructSerial)]\n"
             "pub fn derive(_: TokenStream) -> TokenStream { TokenStream::new() }\n");
  write_file(dir / "stubs/bitfield_struct.rs",
             "pub trait BitStructSerial {}\n#[derive(Debug)]\npub struct BitfieldError;\n");
  // Rust accepts a const parameter that no field uses, so N needs no storage here.
  write_file(dir / "stubs/bitset.rs",
             "#[derive(Debug, Clone, Default)]\npub struct BitSet<const N: usize>([u8; 0]);\n");
  const std::string out = dir / "stubs";
  const std::string rustc = on_path("rustc");
  // A proc-macro crate is built as a shared library that rustc loads, hence the .so name below,
  // while the other two become .rlib files. The first crate that fails to build ends the loop, and
  // its result is what the caller sees.
  for (const auto& [crate, file, type] :
       {std::tuple{"bitfield_derive", "derive.rs", "proc-macro"},
        std::tuple{"bitfield_struct", "bitfield_struct.rs", "rlib"},
        std::tuple{"bitset", "bitset.rs", "rlib"}}) {
    auto built = run({rustc, "--edition", "2021", "--crate-type", type, "--crate-name", crate,
                      "--out-dir", out, dir / ("stubs/" + std::string(file))});
    if (built.status != 0) return built;
  }
  return run({rustc, "--edition", "2021", "--crate-type", "rlib", "--crate-name", "generated",
              "--out-dir", out, "-L", out, "--extern",
              "bitfield_derive=" + out + "/libbitfield_derive.so", "--extern",
              "bitfield_struct=" + out + "/libbitfield_struct.rlib", "--extern",
              "bitset=" + out + "/libbitset.rlib", source});
}

TEST(PlaxerTool, GeneratesCompilesAndKeepsItsFile) {
  TempDir ws;
  TempDir scratch;
  write_file(ws / "trov.toml", "[workspace]\nname = \"w\"\nversion = \"0\"\n");
  write_file(ws / "hdl/regs.vhd", testdata("regs.vhd"));
  write_file(ws / "hdl/top.vhd", "entity top is\nend entity;\n");
  const trov_test::EnvChanges env{
      {"PATH", std::string(std::getenv("TROV_STANDINS")) + ":" + std::getenv("PATH")},
      {"NVC_STANDIN_LOG", scratch / "log"}};

  auto first = run({PLAXER_PATH, "--root", ws.path(), "--std", "2008"}, env);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string generated = ws / "target/plaxer/gen/generated_structs.rs";
  const std::string text = read_file(generated);
  EXPECT_EQ(text, testdata("generated_structs.rs"));
  for (const char* name : {"constraint_tb.vhd", "analysis.out", "analysis.err", "elab.out",
                           "elab.err", "sim.out", "sim.err"}) {
    EXPECT_TRUE(std::filesystem::exists(ws / ("target/plaxer/build/generate/" + std::string(name))))
        << name;
  }
  EXPECT_EQ(read_file(ws / "target/plaxer/build/generate/sim.out"),
            "EXPR_0: 11\nEXPR_1: 4\nEXPR_2: 165\n");

  auto compiled = compile_with_stubs(scratch, generated);
  EXPECT_EQ(compiled.status, 0) << compiled.err;

  // Read before the second run, which writes its testbench to the same path.
  const std::string testbench = read_file(ws / "target/plaxer/build/generate/constraint_tb.vhd");
  auto second = run({PLAXER_PATH, "--root", ws.path(), "--std", "2008"}, env);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(read_file(generated), text);
  EXPECT_EQ(read_file(ws / "target/plaxer/build/generate/constraint_tb.vhd"), testbench);

  // A run that fails leaves the file of the last good run in place.
  write_file(ws / "hdl/regs.vhd",
             testdata("regs.vhd")
                 .replace(testdata("regs.vhd").find("end package;"), 12,
                          "attribute serialize_rust of state_t : type is true;\n"
                          "end package;"));
  // The edit above swaps the 12 characters of "end package;" for a tag on state_t followed by the
  // same text, so the package stays well formed and only the tagged type is at fault.
  auto failed = run({PLAXER_PATH, "--root", ws.path(), "--std", "2008"}, env);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err,
            "plaxer: Code generation failed: Tagged type state_t is not of a supported type "
            "(record, enum, constant)\n");
  EXPECT_EQ(read_file(generated), text);
}

}  // namespace
