// File: trov-lib/sim/bridge_test.cpp
// The bridge package: generated texts (checked with the real rustfmt), the write rule, the starter
// that belongs to the user, links inside the bench, and the walk over all benches.
#include "trov-lib/sim/bridge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "trov-lib/sim/internal/test_support.hpp"
#include "trov-lib/testing/temp_dir.hpp"

namespace trov_lib::sim::bridge {
namespace {

using trov_lib::testing::read;
using trov_lib::testing::TempDir;
namespace fs = std::filesystem;

CindalConfig example() {
  CindalConfig c;
  c.netlist = "circuit/top.cir";
  c.entity = "adc_tb";
  c.clock = 1e8;
  c.prime_cycles = 8;
  c.ports = {{"b_in", {"dac_b", "binary"}}, {"a_in", {"DacA", "pam4"}}};
  return c;
}

// rustfmt (the toolchain's) must leave the text as it is.
void expect_rustfmt_clean(const std::string& text) {
  const char* have = std::getenv("CI");
  if (std::system("rustfmt --version >/dev/null 2>&1") != 0) {
    if (have != nullptr) FAIL() << "rustfmt is missing";
    GTEST_SKIP() << "rustfmt is missing";
  }
  TempDir dir;
  const auto file = dir.write("f.rs", text);
  // rustfmt follows the starter's module declarations.
  dir.write("generated.rs", "\n");
  dir.write("xyce.rs", "\n");
  auto check = testing::run_shell("rustfmt --edition 2021 --check '" + file.string() + "' 2>&1");
  EXPECT_EQ(check.status, 0) << check.output;
}

struct Stamp {
  ino_t inode;
  timespec mtime;
  bool operator==(const Stamp& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
Stamp stamp(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return {st.st_ino, st.st_mtim};
}

const char* const kFiles[] = {"Cargo.toml",  "build.rs",         "xyce_cinterface.cpp",
                              "src/xyce.rs", "src/generated.rs", "src/lib.rs",
                              ".gitignore"};

TEST(BridgeTexts, GeneratedModuleForTheExamplePorts) {
  auto text = generated_rs(example());
  ASSERT_TRUE(text.has_value()) << text.error().message();
  const std::string want =
      "//! Auto-generated from cindal.toml \u2014 do not edit.\n"
      "//! Re-generate with: `trov test <name> --scaffold`\n"
      "#![allow(dead_code)]\n"
      "\n"
      "use crate::xyce::Xyce;\n"
      "use lumetra::handles::SimHandle;\n"
      "use lumetra::TestError;\n"
      "\n"
      "/// Clock frequency in Hz.\n"
      "pub const CLOCK_HZ: f64 = 100000000.0;\n"
      "/// Clock period in seconds.\n"
      "pub const CLOCK_PERIOD: f64 = 0.00000001;\n"
      "/// Number of pipeline priming cycles.\n"
      "pub const PRIME_CYCLES: u32 = 8u32;\n"
      "/// Path to the Xyce netlist, relative to the crate root.\n"
      "pub const NETLIST: &str = concat!(env!(\"CARGO_MANIFEST_DIR\"), \"/\", "
      "\"circuit/top.cir\");\n"
      "pub const DACA: &str = \"YDAC!DACA\";\n"
      "pub const DAC_B: &str = \"YDAC!DAC_B\";\n"
      "\n"
      "/// Signal handles for all mapped ports.\n"
      "pub struct Signals {\n"
      "    pub a_in: SimHandle,\n"
      "    pub b_in: SimHandle,\n"
      "}\n"
      "\n"
      "impl Signals {\n"
      "    /// Acquire signal handles from the top-level DUT.\n"
      "    pub fn new(dut: &SimHandle) -> Result<Self, TestError> {\n"
      "        Ok(Self {\n"
      "            a_in: dut.get_child(\"a_in\")?,\n"
      "            b_in: dut.get_child(\"b_in\")?,\n"
      "        })\n"
      "    }\n"
      "}\n";
  EXPECT_EQ(text->substr(0, want.size()), want);
  EXPECT_NE(text->find("        &[binstr_to_pam4(\n            &sigs.a_in.get_value_binstr()"),
            std::string::npos);
  EXPECT_NE(text->find("        &[binstr_to_unsigned(\n            &sigs.b_in.get_value_binstr()"),
            std::string::npos);
  EXPECT_LT(text->find("        DACA,\n"), text->find("        DAC_B,\n"));
  expect_rustfmt_clean(*text);
}

// The whole texts for the example ports, as reviewed; TROV_UPDATE_GOLDEN=1 rewrites them.
TEST(BridgeTexts, GoldenTextsForTheExamplePorts) {
  const fs::path dir = fs::path(TROV_SIM_TESTDATA) / "golden";
  const std::pair<const char*, std::string> texts[] = {
      {"generated.rs", *generated_rs(example())},
      {"lib.rs", *template_lib_rs(example())},
      {"build.rs", build_rs("/opt/xyce", "/opt/trilinos")},
  };
  for (const auto& [name, text] : texts) {
    if (std::getenv("TROV_UPDATE_GOLDEN") != nullptr) std::ofstream(dir / name) << text;
    EXPECT_EQ(text, read(dir / name)) << name;
  }
}

TEST(BridgeTexts, LayoutStaysRustfmtCleanAcrossShapes) {
  struct Case {
    const char* what;
    CindalConfig config;
  };
  CindalConfig none = example();
  none.ports.clear();
  none.prime_cycles.reset();
  CindalConfig wide = example();
  wide.clock = 2.5e9;
  wide.netlist = "circuits/a_rather_long_directory_name/and_a_long_netlist_file_name_too.cir";
  wide.ports = {
      {"a_port_name_longer_than_most", {"dac_with_a_really_quite_long_name_here_x", "PAM4"}},
      {"p\u00e9", {"stra\u00dfe", "pam4"}}};
  for (const auto& c : {Case{"no ports", none}, Case{"long names", wide}}) {
    SCOPED_TRACE(c.what);
    auto g = generated_rs(c.config);
    ASSERT_TRUE(g.has_value()) << g.error().message();
    expect_rustfmt_clean(*g);
    auto t = template_lib_rs(c.config);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    expect_rustfmt_clean(*t);
  }
  CindalConfig absolute = example();
  absolute.netlist = "/srv/circuits/top.cir";
  auto a = generated_rs(absolute);
  ASSERT_TRUE(a.has_value());
  EXPECT_NE(a->find("pub const NETLIST: &str = \"/srv/circuits/top.cir\";\n"), std::string::npos);
  expect_rustfmt_clean(*a);
  auto g = generated_rs(none);
  EXPECT_NE(g->find("pub const PRIME_CYCLES: u32 = 0u32;\n"), std::string::npos);
  EXPECT_NE(g->find("pub struct Signals {}\n"), std::string::npos);
  g = generated_rs(wide);
  EXPECT_NE(g->find("pub const CLOCK_HZ: f64 = 2500000000.0;\n"), std::string::npos);
  EXPECT_NE(g->find("pub const CLOCK_PERIOD: f64 = 0.0000000004;\n"), std::string::npos);
  EXPECT_NE(g->find("pub const STRASSE: &str = \"YDAC!STRASSE\";\n"), std::string::npos);
  // An encoding spelled PAM4 is not "pam4".
  EXPECT_NE(g->find("&[binstr_to_unsigned(\n            &sigs\n                .a_port_name"),
            std::string::npos);
  EXPECT_NE(template_lib_rs(wide)->find("ps(200)"), std::string::npos);
  EXPECT_NE(template_lib_rs(example())->find("ps(5000)"), std::string::npos);
  EXPECT_EQ(template_lib_rs(none)->find("update_dac(D"), std::string::npos);
  expect_rustfmt_clean(std::string(kXyceRs));
  expect_rustfmt_clean(build_rs("/opt/xyce", "/opt/trilinos"));
}

TEST(BridgeTexts, NamesThatCannotBeIdentifiersAndBadClocks) {
  struct Case {
    const char* port;
    const char* dac;
    double clock;
    const char* code;
    const char* tmpl;
  };
  const Case cases[] = {
      {"type", "d", 1e8, "Failed to parse generated code: port name \"type\" is a Rust keyword",
       "Failed to parse generated template: port name \"type\" is a Rust keyword"},
      {"self", "d", 1e8, "Failed to parse generated code: port name \"self\" is a Rust keyword",
       nullptr},
      {"data-in", "d", 1e8,
       "Failed to parse generated code: port name \"data-in\" is not a Rust identifier", nullptr},
      {"ok", "data-in", 1e8,
       "Failed to parse generated code: DAC constant \"DATA-IN\" is not a Rust identifier",
       nullptr},
      {"_", "d", 1e8, "Failed to parse generated code: port name \"_\" is not a Rust identifier",
       nullptr},
      {"1x", "d", 1e8, "Failed to parse generated code: port name \"1x\" is not a Rust identifier",
       nullptr},
      {"ok", "d", 0, "clock must be a finite frequency with a finite period, got 0",
       "clock must be a finite frequency with a finite period, got 0"},
      {"ok", "d", INFINITY, "clock must be a finite frequency with a finite period, got inf",
       nullptr},
      {"ok", "d", NAN, "clock must be a finite frequency with a finite period, got NaN", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    CindalConfig config = example();
    config.ports = {{c.port, {c.dac, "pam4"}}};
    config.clock = c.clock;
    auto g = generated_rs(config);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().message(), std::string("Code generation failed: ") + c.code);
    if (c.tmpl != nullptr) {
      EXPECT_EQ(template_lib_rs(config).error().message(),
                std::string("Code generation failed: ") + c.tmpl);
    }
  }
  CindalConfig ok = example();
  ok.ports = {{"_x", {"\u00e9t\u00e9", "pam4"}}, {"r#x", {"d", "pam4"}}};
  EXPECT_FALSE(generated_rs(ok).has_value());  // "r#x" is no plain identifier
  ok.ports.erase("r#x");
  EXPECT_TRUE(generated_rs(ok).has_value());
}

TEST(BridgeTexts, ManifestAndIgnoreList) {
  EXPECT_EQ(cargo_toml("adc-front"),
            "# Auto-generated by `trov test --scaffold` \u2014 safe to regenerate.\n"
            "[package]\n"
            "name = \"adc-front\"\n"
            "version = \"0.1.0\"\n"
            "edition = \"2021\"\n"
            "\n"
            "[lib]\n"
            "crate-type = [\"cdylib\"]\n"
            "\n"
            "[build-dependencies]\n"
            "cc = \"1.0\"\n"
            "\n"
            "[dependencies]\n"
            "lumetra.workspace = true\n");
  EXPECT_NE(cargo_toml("a\"b\\c\n").find("name = \"a\\\"b\\\\c\\n\"\n"), std::string::npos);
  EXPECT_EQ(kGitignore,
            "# Auto-generated by `trov test --scaffold` \u2014 safe to regenerate.\n"
            "# These files are derived from cindal.toml and [tools] config.\n"
            "Cargo.toml\nbuild.rs\nxyce_cinterface.cpp\nsrc/xyce.rs\nsrc/generated.rs\n\n"
            "# Build artifacts\n/target/\n/output/\n*.prn\n");
  // The build script's steps, in order.
  const std::string b = build_rs("/opt/xyce", "/opt/trilinos");
  std::size_t at = 0;
  for (const char* step :
       {"// Auto-generated by", "// Compile the C++ shim", "\"-std=c++17\"", "\"xyce_cinterface\"",
        "// Xyce static library", "rustc-link-search=native={xyce}/lib",
        "rustc-link-lib=static=xyce", "// Trilinos static libraries",
        "rustc-link-search=native={trilinos}/lib", "--start-group", "\"trilinoscouplings\"",
        "\"teuchosremainder\"", "--end-group", "// System dependencies", "\"fftw3\"", "\"blas\"",
        "// SuiteSparse", "\"suitesparseconfig\""}) {
    const auto next = b.find(step, at);
    ASSERT_NE(next, std::string::npos) << step;
    at = next;
  }
}

TEST(Scaffold, WritesOnlyWhatChangedAndLeavesTheStarterToTheUser) {
  TempDir root;
  const fs::path bench = root.path() / "bench" / "adc-front";
  fs::create_directories(bench);
  ASSERT_TRUE(sim::scaffold(bench, example()).has_value());
  for (const char* f : kFiles) EXPECT_TRUE(fs::is_regular_file(bench / f)) << f;
  EXPECT_NE(read(bench / "Cargo.toml").find("name = \"adc-front\"\n"), std::string::npos);
  // The fixed wrapper against a copy kept beside the tests (outside the formatter's reach), not
  // against the constant that wrote it: a change to the constant, by hand or by the formatter,
  // shows here.
  const std::string wrapper = read(bench / "xyce_cinterface.cpp");
  EXPECT_EQ(wrapper, read(fs::path(TROV_SIM_TESTDATA) / "golden" / "xyce_cinterface.cpp.golden"));
  EXPECT_TRUE(
      wrapper.starts_with("// C wrapper around Xyce::Circuit::Simulator C++ methods.\n"
                          "// Provides the xyce_* C API declared in N_CIR_XyceCInterface.h.\n"));
  EXPECT_TRUE(wrapper.ends_with("}\n"));
  EXPECT_EQ(read(bench / "src/lib.rs"), *template_lib_rs(example()));

  // Same configuration again (the directory spelled with a trailing separator, which names the
  // same package): nothing is touched.
  std::map<std::string, Stamp> before;
  for (const char* f : kFiles) before[f] = stamp(bench / f);
  ASSERT_TRUE(sim::scaffold(bench.string() + "/", example()).has_value());
  for (const char* f : kFiles) EXPECT_EQ(stamp(bench / f), before[f]) << f;

  // A DAC change rewrites generated.rs only; the user's starter and edits to it stay; user
  // edits of generated files are overwritten; a replaced file keeps its permission bits.
  ::chmod((bench / "build.rs").c_str(), 0640);
  root.write(bench / "build.rs", "// mine\n");
  root.write(bench / "src/lib.rs", "// my testbench\n");
  CindalConfig changed = example();
  changed.ports["a_in"].dac = "dac_c";
  for (const char* f : kFiles) before[f] = stamp(bench / f);
  ASSERT_TRUE(sim::scaffold(bench, changed).has_value());
  for (const char* f : kFiles) {
    const bool rewritten = std::string(f) == "src/generated.rs" || std::string(f) == "build.rs";
    EXPECT_EQ(stamp(bench / f) == before[f], !rewritten) << f;
  }
  EXPECT_NE(read(bench / "src/generated.rs").find("DAC_C"), std::string::npos);
  EXPECT_EQ(read(bench / "src/lib.rs"), "// my testbench\n");
  EXPECT_EQ(read(bench / "build.rs"), build_rs("/opt/xyce", "/opt/trilinos"));
  struct stat st{};
  ::stat((bench / "build.rs").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A deleted starter comes back; a directory in its place blocks it without an error.
  fs::remove(bench / "src/lib.rs");
  ASSERT_TRUE(sim::scaffold(bench, changed).has_value());
  EXPECT_EQ(read(bench / "src/lib.rs"), *template_lib_rs(changed));
  fs::remove(bench / "src/lib.rs");
  fs::create_directory(bench / "src/lib.rs");
  EXPECT_TRUE(sim::scaffold(bench, changed).has_value());
  EXPECT_TRUE(fs::is_directory(bench / "src/lib.rs"));

  // A refused configuration leaves the old generated module as it was.
  const std::string old = read(bench / "src/generated.rs");
  CindalConfig bad = changed;
  bad.ports = {{"type", {"d", "pam4"}}};
  EXPECT_EQ(sim::scaffold(bench, bad).error().message(),
            "Code generation failed: Failed to parse generated code: port name \"type\" is a Rust "
            "keyword");
  EXPECT_EQ(read(bench / "src/generated.rs"), old);
}

TEST(Scaffold, NeverWritesThroughALink) {
  TempDir root;
  const fs::path bench = root.path() / "bench" / "b";
  fs::create_directories(bench / "src");
  const auto outside = root.write("outside/build.rs", "// outside\n");
  fs::create_symlink(outside, bench / "build.rs");
  // A dangling link at the starter's name: nothing is created at its target.
  fs::create_symlink(root.path() / "outside/lib.rs", bench / "src/lib.rs");
  ASSERT_TRUE(sim::scaffold(bench, example()).has_value());
  EXPECT_EQ(read(outside), "// outside\n");
  EXPECT_FALSE(fs::is_symlink(bench / "build.rs"));
  EXPECT_EQ(read(bench / "build.rs"), build_rs("/opt/xyce", "/opt/trilinos"));
  EXPECT_FALSE(fs::exists(root.path() / "outside/lib.rs"));
  EXPECT_TRUE(fs::is_symlink(bench / "src/lib.rs"));

  // A bench directory that is not there yet is made, as the package's first parent.
  ASSERT_TRUE(sim::scaffold(root.path() / "bench" / "new" / "deeper", example()).has_value());
  EXPECT_TRUE(fs::is_regular_file(root.path() / "bench/new/deeper/src/lib.rs"));
  EXPECT_NE(read(root.path() / "bench/new/deeper/Cargo.toml").find("name = \"deeper\""),
            std::string::npos);

  // A linked src directory is refused, not followed.
  TempDir other;
  const fs::path bench2 = other.path() / "b";
  fs::create_directories(bench2);
  fs::create_directories(other.path() / "elsewhere");
  fs::create_directory_symlink(other.path() / "elsewhere", bench2 / "src");
  auto linked = sim::scaffold(bench2, example());
  EXPECT_FALSE(linked.has_value());
  EXPECT_TRUE(fs::is_empty(other.path() / "elsewhere"));
}

TEST(EnsureBenchScaffolds, WalksTheBenches) {
  const std::string cindal =
      "netlist = \"top.cir\"\nentity = \"e\"\nclock = 1e8\n[ports.a]\ndac = \"d\"\nencoding = "
      "\"pam4\"\n";
  const std::string workspace = "[workspace]\nname = \"w\"\nversion = \"0.1.0\"\n";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // "dir/" makes a directory
    std::string error;                                       // with {root}; empty for success
    std::vector<std::string> scaffolded;
  };
  const std::vector<Case> cases = {
      {"no bench directory", {{"trov.toml", "broken ["}}, "", {}},
      {"benches without cindal.toml and a plain file",
       {{"trov.toml", "broken ["}, {"bench/plain/x.vhd", ""}, {"bench/file", ""}},
       "",
       {}},
      {"one bench", {{"trov.toml", workspace}, {"bench/one/cindal.toml", cindal}}, "", {"one"}},
      {"broken trov.toml with a mixed-signal bench",
       {{"trov.toml", "broken ["}, {"bench/one/cindal.toml", cindal}},
       "!",
       {}},
      {"cindal.toml that is a directory",
       {{"trov.toml", workspace}, {"bench/one/cindal.toml/", ""}},
       "Configuration error: Failed to read {root}/bench/one/cindal.toml: Is a directory (os error "
       "21)",
       {}},
      {"cindal.toml that does not parse",
       {{"trov.toml", workspace}, {"bench/one/cindal.toml", "netlist = 1\n"}},
       "Configuration error: Failed to parse {root}/bench/one/cindal.toml: ",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    for (const auto& [path, content] : c.files) {
      if (path.ends_with('/'))
        fs::create_directories(root.path() / path);
      else
        root.write(path, content);
    }
    auto done = ensure_bench_scaffolds(root.path());
    if (c.error.empty()) {
      EXPECT_TRUE(done.has_value()) << done.error().message();
    } else {
      ASSERT_FALSE(done.has_value());
      std::string want = c.error;
      if (auto at = want.find("{root}"); at != std::string::npos)
        want.replace(at, 6, root.path().string());
      if (want != "!") {
        EXPECT_TRUE(done.error().message().starts_with(want)) << done.error().message();
      }
    }
    for (const auto& b : c.scaffolded)
      EXPECT_TRUE(fs::exists(root.path() / "bench" / b / "src/generated.rs"));
  }
}

}  // namespace
}  // namespace trov_lib::sim::bridge
