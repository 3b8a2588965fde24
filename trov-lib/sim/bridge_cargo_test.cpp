// File: trov-lib/sim/bridge_cargo_test.cpp
// The bridge package as cargo really builds it (offline, the `cc` crate from Debian's registry),
// loaded and run: the starter, the generated module, xyce.rs and the C++ wrapper all execute.
// The circuit simulator and the co-simulation library are stand-ins (tests/standins/xyce and
// tests/standins/lumetra); the build, the table they write and the plots drawn from it are real.
#include <cairo.h>
#include <fmt/format.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/test_support.hpp"
#include "trov-core/testing/nvc_standin.hpp"
#include "trov-lib/sim/bridge.hpp"
#include "trov-lib/sim/internal/test_support.hpp"
#include "trov-lib/sim/mixed_signal.hpp"
#include "trov-lib/sim/plot.hpp"
#include "trov-lib/testing/temp_dir.hpp"

namespace trov_lib::sim {
namespace {

using trov_lib::testing::read;
using trov_lib::testing::TempDir;
namespace fs = std::filesystem;

class DrawingLibraries : public ::testing::Environment {
 public:
  void TearDown() override {
    cairo_debug_reset_static_data();
    FcFini();
  }
};
const auto* const kDrawingLibraries = ::testing::AddGlobalTestEnvironment(new DrawingLibraries);

struct Shell {
  int status;
  std::string output;
};

// Runs `command` through the shell with its output and error captured together.
Shell shell(const std::string& command) {
  Shell run{-1, ""};
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return run;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
    run.output.append(buffer, n);
  run.status = ::pclose(p);
  return run;
}

std::string sh_quote(const fs::path& p) { return "'" + p.string() + "'"; }

// A workspace whose `bench` is a cargo workspace declaring the stand-in `lumetra`, with crates.io
// replaced by Debian's registry directory, offline.
class BridgeCargo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (shell("cargo --version").status != 0) {
      if (std::getenv("CI") != nullptr) FAIL() << "cargo is missing";
      GTEST_SKIP() << "cargo is missing";
    }
    root_.write("trov.toml", "[workspace]\nname = \"w\"\nversion = \"0.1.0\"\n");
    root_.write("bench/Cargo.toml",
                fmt::format("[workspace]\nmembers = [\"my-adc\", \"dup\"]\nresolver = \"2\"\n\n"
                            "[workspace.dependencies]\nlumetra = {{ path = \"{}\" }}\n",
                            TROV_LUMETRA_STANDIN));
    root_.write("bench/.cargo/config.toml",
                "[source.crates-io]\nreplace-with = \"debian\"\n\n[source.debian]\n"
                "directory = \"/usr/share/cargo/registry\"\n\n[net]\noffline = true\n");
    root_.write("bench/my-adc/cindal.toml",
                "netlist = \"circuit/top.cir\"\nentity = \"adc_tb\"\nclock = 1e8\n"
                "prime-cycles = 2\n\n[ports.a_in]\ndac = \"DacA\"\nencoding = \"pam4\"\n\n"
                "[ports.b_in]\ndac = \"dac_b\"\nencoding = \"binary\"\n");
    root_.write("bench/my-adc/circuit/top.cir",
                "* converter under test\n"
                "* @plot eye V(OUT_P)-V(OUT_N) ui=10ns\n"
                "* @plot timeseries V(OUT_P) V(OUT_N) label=Output\n"
                "YDAC DACA a 0 dacmodel\n"
                "YDAC DAC_B b 0 dacmodel\n"
                ".PRINT TRAN V(OUT_P) V(OUT_N)\n"
                ".END\n");
    // Two ports driving DACs of one name: the package is written, and cargo refuses it.
    root_.write("bench/dup/cindal.toml",
                "netlist = \"top.cir\"\nentity = \"e\"\nclock = 1e8\n[ports.x]\ndac = \"d\"\n"
                "encoding = \"pam4\"\n[ports.y]\ndac = \"D\"\nencoding = \"pam4\"\n");
    root_.write("home/.keep", "");
    SetUpCargoEnvironment();
  }

  // The environment cargo runs in: a temporary HOME (the toolchain's own homes kept), the
  // stand-in simulator's headers and libraries, and no target directory of the caller's.
  void SetUpCargoEnvironment() {
    const char* home = std::getenv("HOME");
    const std::string real_home = home != nullptr ? home : "/root";
    if (std::getenv("RUSTUP_HOME") == nullptr)
      ::setenv("RUSTUP_HOME", (real_home + "/.rustup").c_str(), 1);
    if (std::getenv("CARGO_HOME") == nullptr)
      ::setenv("CARGO_HOME", (real_home + "/.cargo").c_str(), 1);
    ::setenv("HOME", (root_.path() / "home").c_str(), 1);
    ::setenv("CARGO_NET_OFFLINE", "true", 1);
    ::setenv("CPLUS_INCLUDE_PATH", TROV_XYCE_STANDIN_INCLUDE, 1);
    ::setenv("RUSTFLAGS", "-L native=" TROV_XYCE_STANDIN_LIB, 1);
    ::unsetenv("CARGO_TARGET_DIR");
  }

  std::expected<std::string, trov_core::TrovError> build(const std::string& bench) {
    return platform::process::testing::run_on_loop(
        [&] { return build_bridge_library(root_.path() / "bench" / bench, bench); });
  }

  TempDir root_;
};

TEST_F(BridgeCargo, BuildsLoadsAndRunsTheGeneratedPackage) {
  ASSERT_TRUE(ensure_bench_scaffolds(root_.path()).has_value());
  const fs::path bench = root_.path() / "bench" / "my-adc";
  auto fmt_check = shell("rustfmt --edition 2021 --check " + sh_quote(bench / "src/lib.rs"));
  EXPECT_EQ(fmt_check.status, 0) << fmt_check.output;

  auto built = build("my-adc");
  ASSERT_TRUE(built.has_value()) << built.error().message();
  const fs::path library = root_.path() / "bench/target/release/libmy_adc.so";
  EXPECT_EQ(*built, library.string());

  // Run the starter through the stand-in library's entry, loaded as the simulator would load it.
  const fs::path out = root_.path() / "target/bench/my-adc";
  fs::create_directories(out);
  const auto ran = shell(fmt::format(
      "LUMETRA_OUTPUT_DIR={} LUMETRA_STANDIN_VALUES='a_in=00,01,10,11;b_in=0101,1111' "
      "TROV_STANDIN_XYCE_LOG={} {} {} adc_tb 2>/dev/null",
      sh_quote(out), sh_quote(root_.path() / "xyce.log"), TROV_LUMETRA_HOST, sh_quote(library)));
  EXPECT_EQ(ran.status, 0);
  const std::string& stdout_text = ran.output;

  // The stand-in circuit: V(OUT_P) = L(DACA) + 2 L(DAC_B), V(OUT_N) = -V(OUT_P) / 2; the ports'
  // values change per clock cycle and two priming cycles come first.
  std::string want = "mixed-signal testbench started\n";
  const double pam4[] = {0, 1, 2, 3};
  const double binary[] = {5, 15};
  for (int cycle = 0; cycle < 16; ++cycle) {
    const double p = pam4[(cycle + 3) % 4] + 2 * binary[(cycle + 3) % 2];
    want += fmt::format("cycle={:3} V(OUT_P)={:+.4f} V(OUT_N)={:+.4f} V(diff)={:+.4f}\n", cycle, p,
                        -0.5 * p, 1.5 * p);
  }
  want += "mixed-signal testbench complete\n";
  // The spawned clock runs once the stand-in's executor gets to it, after the bench's body.
  want += "lumetra: clock on adc_tb.clk with half period 5000 ps\n";
  EXPECT_EQ(stdout_text, want);
  const std::string log = read(root_.path() / "xyce.log");
  EXPECT_TRUE(log.starts_with("initialize Xyce -o " + (out / "top.cir").string() + " " +
                              (bench / "circuit/top.cir").string() + "\n"))
      << log;

  // The table lands in the output directory, and the plots are drawn from it.
  const fs::path table = out / "top.cir.prn";
  auto data = plot::parse_prn(table);
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(data->time.size(), 19u);
  EXPECT_TRUE(read(table).ends_with("End of Xyce(TM) Simulation\n"));
  ::testing::internal::CaptureStdout();
  auto plots = plot::generate_plots(bench / "circuit/top.cir", table, out);
  const std::string wrote = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(plots.has_value()) << plots.error().message();
  EXPECT_EQ(wrote, "wrote " + (out / "eye_0.png").string() + "\nwrote " +
                       (out / "timeseries_1.png").string() + "\n");

  // Two DACs of one name: cargo fails and says why.
  auto dup = build("dup");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().message().starts_with("Simulation error: cargo build failed:\n"))
      << dup.error().message();
  EXPECT_NE(dup.error().message().find("`D` is defined multiple times"), std::string::npos);

  // A target directory elsewhere: the library is where cargo reports it.
  const fs::path elsewhere = root_.path() / "elsewhere";
  ::setenv("CARGO_TARGET_DIR", elsewhere.c_str(), 1);
  built = build("my-adc");
  ::unsetenv("CARGO_TARGET_DIR");
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_EQ(*built, (elsewhere / "release/libmy_adc.so").string());

  // No cargo to be found.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (root_.path() / "home").c_str(), 1);
  built = build("my-adc");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(),
            "Simulation error: Failed to run cargo build: No such file or directory (os error 2)");
}

// The whole run: the design analysed and elaborated by the GHDL-backed nvc stand-in, the bridge
// built by cargo, the co-simulation (the stand-in's co-simulation mode: GHDL, then the stand-in
// host on the library nvc was told to load), and the plots of the table it leaves.
TEST_F(BridgeCargo, RunsTheBenchEndToEnd) {
  if (shell("ghdl --version").status != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "ghdl is missing";
    GTEST_SKIP() << "ghdl is missing";
  }
  root_.write("hdl/adc.vhd",
              "entity ADC_TB is\nend entity;\narchitecture sim of adc_tb is\nbegin\n"
              "  process begin report \"design runs\"; wait; end process;\nend architecture;\n");
  // The nvc stand-in's co-simulation mode: GHDL runs the design, then the stand-in host loads the
  // library nvc was told to load, as nvc would.
  const fs::path bin = root_.path() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(fs::path(TROV_STANDINS) / "nvc", bin / "nvc");
  ::setenv("NVC_STANDIN_COSIM_HOST", TROV_LUMETRA_HOST, 1);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  ::setenv("LUMETRA_STANDIN_VALUES", "a_in=11;b_in=0001", 1);
  const fs::path bench = root_.path() / "bench" / "my-adc";
  const fs::path out = root_.path() / "target/bench/my-adc";
  ASSERT_TRUE(ensure_bench_scaffolds(root_.path()).has_value());  // the other member's package

  // The first run reaches the workspace through a link; the simulator's output directory is
  // handed over in its canonical form.
  TempDir links;
  const fs::path linked = links.path() / "root";
  fs::create_directory_symlink(root_.path(), linked);
  ::setenv("NVC_STANDIN_LOG", (root_.path() / "nvc.log").c_str(), 1);
  ::testing::internal::CaptureStdout();
  auto done = platform::process::testing::run_on_loop([&] {
    return run_mixed_signal(linked, "my-adc", linked / "bench" / "my-adc", linked / "build",
                            trov_core::VhdlStandard::from_str("2008").value(), false);
  });
  const std::string stdout_text = ::testing::internal::GetCapturedStdout();
  ::unsetenv("NVC_STANDIN_LOG");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(done.has_value()) << done.error().message() << stdout_text;
  const auto calls = trov_core::testing::read_calls((root_.path() / "nvc.log").string());
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].command(), "-a");
  EXPECT_EQ(calls[1].command(), "-e");
  const auto& cosim = calls[2].argv;
  ASSERT_EQ(cosim.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(cosim.begin() + 6, cosim.end() - 1),
            (std::vector<std::string>{"-r", "adc_tb"}));
  EXPECT_TRUE(cosim.back().starts_with("--load=")) << cosim.back();
  EXPECT_TRUE(cosim.back().ends_with("/bench/target/release/libmy_adc.so")) << cosim.back();
  EXPECT_EQ(calls[2].env_value("GPI_USERS"), cosim.back().substr(7));
  EXPECT_EQ(calls[2].env_value("COCOTB_RUST_MODE"), "1");
  EXPECT_EQ(calls[2].env_value("LUMETRA_OUTPUT_DIR"), fs::canonical(out).string());
  // V(OUT_P) = 3 + 2 * 1 every cycle.
  EXPECT_NE(stdout_text.find("cycle= 15 V(OUT_P)=+5.0000 V(OUT_N)=-2.5000 V(diff)=+7.5000\n"),
            std::string::npos)
      << stdout_text;
  EXPECT_TRUE(fs::exists(root_.path() / "bench/target/release/libmy_adc.so"));
  EXPECT_TRUE(fs::exists(out / "top.cir.prn"));
  // The images are named by the output directory as the run built it.
  const fs::path linked_out = linked / "target/bench/my-adc";
  EXPECT_NE(stdout_text.find("wrote " + (linked_out / "eye_0.png").string() + "\n"),
            std::string::npos);
  EXPECT_NE(stdout_text.find("wrote " + (linked_out / "timeseries_1.png").string() + "\n"),
            std::string::npos);

  // A plot that fails is one warning line, and the run still succeeds.
  root_.write("bench/my-adc/circuit/top.cir",
              read(bench / "circuit/top.cir") + "* @plot eye V(OUT_P) ui=0\n");
  auto run_again = [&](const std::string& search_path) {
    ::setenv("PATH", (search_path + ":" + path).c_str(), 1);
    auto result = platform::process::testing::run_on_loop([&] {
      return run_mixed_signal(root_.path(), "my-adc", bench, root_.path() / "build",
                              trov_core::VhdlStandard::from_str("2008").value(), false);
    });
    ::setenv("PATH", path.c_str(), 1);
    return result;
  };
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto warned = run_again(bin.string());
  ::testing::internal::GetCapturedStdout();
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(warned.has_value()) << warned.error().message();
  const std::string warning = "Warning: plot generation failed: Simulation error: eye diagram " +
                              (out / "eye_2.png").string() +
                              ": unit interval 0 s is not a positive finite number\n";
  EXPECT_NE(stderr_text.find(warning), std::string::npos) << stderr_text;
  EXPECT_EQ(stderr_text.find("Warning:", stderr_text.find(warning) + 1), std::string::npos);

  // Without the co-simulation's host (the plain stand-in) no table is written: no images. The
  // entity's architecture now lives in a file listed before it: the entity file is ordered with
  // what the search collected for it, so the entity is analysed first.
  fs::remove_all(out);
  ::unsetenv("NVC_STANDIN_COSIM_HOST");
  root_.write("hdl/adc.vhd", "entity ADC_TB is\nend entity;\n");
  root_.write("hdl/a_adc_sim.vhd",
              "architecture sim of adc_tb is\nbegin\n"
              "  process begin report \"split design runs\"; wait; end process;\n"
              "end architecture;\n");
  ::testing::internal::CaptureStdout();
  auto plain = run_again(TROV_STANDINS);
  const std::string plain_out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_NE(plain_out.find("split design runs"), std::string::npos) << plain_out;
  EXPECT_EQ(plain_out.find("wrote "), std::string::npos) << plain_out;
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_FALSE(fs::exists(out / "top.cir.prn"));

  // Only the package: nothing is built or run.
  fs::remove_all(root_.path() / "bench/my-adc/src");
  auto scaffolded = platform::process::testing::run_on_loop([&] {
    return run_mixed_signal(root_.path(), "my-adc", bench, root_.path() / "build2",
                            trov_core::VhdlStandard::from_str("2008").value(), true);
  });
  ASSERT_TRUE(scaffolded.has_value());
  EXPECT_TRUE(fs::exists(bench / "src/lib.rs"));
  EXPECT_FALSE(fs::exists(root_.path() / "build2"));

  // An entity in no design file, and a configuration that does not parse.
  root_.write("bench/my-adc/cindal.toml",
              "netlist = \"circuit/top.cir\"\nentity = \"nope\"\nclock = 1e8\n");
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  auto missing = platform::process::testing::run_on_loop([&] {
    return run_mixed_signal(root_.path(), "my-adc", bench, root_.path() / "build",
                            trov_core::VhdlStandard::from_str("2008").value(), false);
  });
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "Simulation error: Entity 'nope' not found in defaultlib files");
  root_.write("bench/my-adc/cindal.toml", "netlist = 1\n");
  auto bad = platform::process::testing::run_on_loop([&] {
    return run_mixed_signal(root_.path(), "my-adc", bench, root_.path() / "build",
                            trov_core::VhdlStandard::from_str("2008").value(), false);
  });
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(
      bad.error().message().starts_with("Configuration error: Failed to parse cindal.toml: "))
      << bad.error().message();
}

// The agent's own `bench-one` takes a bench with a `cindal.toml` down the mixed-signal road: the
// package regenerated, the bridge built by cargo, the co-simulation run by the nvc stand-in's
// co-simulation mode, the plots drawn.
TEST_F(BridgeCargo, BenchOneRunsAMixedSignalBench) {
  if (shell("ghdl --version").status != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "ghdl is missing";
    GTEST_SKIP() << "ghdl is missing";
  }
  // Only this bench is regenerated by the run, so the cargo workspace names it alone.
  root_.write("bench/Cargo.toml",
              fmt::format("[workspace]\nmembers = [\"my-adc\"]\nresolver = \"2\"\n\n"
                          "[workspace.dependencies]\nlumetra = {{ path = \"{}\" }}\n",
                          TROV_LUMETRA_STANDIN));
  root_.write("hdl/adc.vhd",
              "entity adc_tb is\nend entity;\narchitecture sim of adc_tb is\nbegin\n"
              "  process begin report \"design runs\"; wait; end process;\nend architecture;\n");
  const auto run = shell(
      fmt::format("cd {} && PATH={}:\"$PATH\" NVC_STANDIN_COSIM_HOST={} "
                  "LUMETRA_STANDIN_VALUES='a_in=11;b_in=0001' {} bench-one --root . --name my-adc "
                  "--build-dir target/sim/my-adc --std 2008",
                  sh_quote(root_.path()), sh_quote(TROV_STANDINS), sh_quote(TROV_LUMETRA_HOST),
                  sh_quote(TROV_AGENT_PATH)));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("cycle= 15 V(OUT_P)=+5.0000 V(OUT_N)=-2.5000 V(diff)=+7.5000\n"),
            std::string::npos)
      << run.output;
  const fs::path out = root_.path() / "target/bench/my-adc";
  EXPECT_TRUE(fs::exists(root_.path() / "bench/target/release/libmy_adc.so"));
  EXPECT_TRUE(fs::exists(out / "top.cir.prn"));
  EXPECT_TRUE(fs::exists(out / "eye_0.png"));
  EXPECT_TRUE(fs::exists(out / "timeseries_1.png"));
  EXPECT_NE(run.output.find("/eye_0.png\n"), std::string::npos) << run.output;

  // The same bench whose co-simulation fails ends the run with status 1.
  const auto failed = shell(fmt::format(
      "cd {} && PATH={}:\"$PATH\" NVC_STANDIN_COSIM_HOST={} NVC_STANDIN_COSIM_FAIL=1 {} bench-one "
      "--root . --name my-adc --build-dir target/sim/my-adc --std 2008",
      sh_quote(root_.path()), sh_quote(TROV_STANDINS), sh_quote(TROV_LUMETRA_HOST),
      sh_quote(TROV_AGENT_PATH)));
  EXPECT_NE(failed.status, 0) << failed.output;
  EXPECT_NE(failed.output.find("NVC simulation failed"), std::string::npos) << failed.output;
}

// A mixed-signal bench's entity vendored under hdl, and the user's edited copy where users keep
// it: under bench, in the bench's own directory, or as an entity and an architecture in files of
// their own there. Each run co-simulates the user's copy, and the vendored one is left out with
// the warning that names both files.
TEST_F(BridgeCargo, BenchOneRunsTheUsersCopyOfTheConfiguredEntity) {
  if (shell("ghdl --version").status != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "ghdl is missing";
    GTEST_SKIP() << "ghdl is missing";
  }
  root_.write("bench/Cargo.toml",
              fmt::format("[workspace]\nmembers = [\"my-adc\"]\nresolver = \"2\"\n\n"
                          "[workspace.dependencies]\nlumetra = {{ path = \"{}\" }}\n",
                          TROV_LUMETRA_STANDIN));
  const std::string entity = "entity adc_tb is\nend entity;\n";
  auto architecture = [](const std::string& where) {
    return "architecture sim of adc_tb is\nbegin\n  process begin report \"adc_tb of " + where +
           "\"; wait; end process;\nend architecture;\n";
  };
  root_.write("hdl/vendor/adc_tb.vhd", entity + architecture("hdl/vendor"));
  struct Layout {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string runs;    // what the user's copy reports
    std::string chosen;  // the file its entity is taken from
  };
  const std::vector<Layout> layouts{
      {"under bench",
       {{"bench/adc_tb.vhd", entity + architecture("bench")}},
       "adc_tb of bench",
       "bench/adc_tb.vhd"},
      {"in the bench's directory",
       {{"bench/my-adc/adc_tb.vhd", entity + architecture("bench/my-adc")}},
       "adc_tb of bench/my-adc",
       "bench/my-adc/adc_tb.vhd"},
      {"entity and architecture apart",
       {{"bench/my-adc/adc_tb_e.vhd", entity},
        {"bench/my-adc/adc_tb_sim.vhd", architecture("bench/my-adc apart")}},
       "adc_tb of bench/my-adc apart",
       "bench/my-adc/adc_tb_e.vhd"},
      // Names compare as VHDL compares them: the configured `adc_tb` is the user's `ADC_TB`.
      {"cased otherwise",
       {{"bench/my-adc/adc.vhd",
         "entity ADC_TB is\nend entity;\n" + architecture("bench/my-adc, cased otherwise")}},
       "adc_tb of bench/my-adc, cased otherwise",
       "bench/my-adc/adc.vhd"},
      // A note that quotes the entity's old header in a comment, listed first, declares nothing.
      {"beside a note quoting the old header",
       {{"bench/my-adc/a_note.vhd",
         "-- The header before the clock moved:\n-- entity adc_tb is\n--   port (clk : in bit);\n"
         "-- end entity;\npackage adc_note is\nend package;\n"},
        {"bench/my-adc/adc_tb.vhd", entity + architecture("bench/my-adc, beside a note")}},
       "adc_tb of bench/my-adc, beside a note",
       "bench/my-adc/adc_tb.vhd"},
  };
  const std::string root = fs::canonical(root_.path()).string();
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    for (const auto& [path, text] : layout.files) root_.write(path, text);
    const auto run =
        shell(fmt::format("cd {} && PATH={}:\"$PATH\" NVC_STANDIN_COSIM_HOST={} "
                          "LUMETRA_STANDIN_VALUES='a_in=11;b_in=0001' {} bench-one --root . --name "
                          "my-adc --build-dir target/sim/my-adc --std 2008",
                          sh_quote(root_.path()), sh_quote(TROV_STANDINS),
                          sh_quote(TROV_LUMETRA_HOST), sh_quote(TROV_AGENT_PATH)));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(layout.runs + "\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("adc_tb of hdl/vendor"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("warning: not analysing " + root +
                              "/hdl/vendor/adc_tb.vhd: its entity adc_tb would replace the one "
                              "declared in " +
                              root + "/" + layout.chosen + "\n"),
              std::string::npos)
        << run.output;
    for (const auto& [path, text] : layout.files) fs::remove(root_.path() / path);
  }
}

// Bench names may hold a hyphen, and a mixed-signal bench takes its directory's name: one called
// `kept-words` runs after a digital bench ran (which keeps the words it read between runs) as in a
// fresh workspace, and also where an earlier build left its store in that bench's build directory.
TEST_F(BridgeCargo, AMixedSignalBenchNamedAsTheKeptWordsRunsAfterADigitalBench) {
  if (shell("ghdl --version").status != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "ghdl is missing";
    GTEST_SKIP() << "ghdl is missing";
  }
  root_.write("bench/Cargo.toml",
              fmt::format("[workspace]\nmembers = [\"kept-words\"]\nresolver = \"2\"\n\n"
                          "[workspace.dependencies]\nlumetra = {{ path = \"{}\" }}\n",
                          TROV_LUMETRA_STANDIN));
  fs::rename(root_.path() / "bench/my-adc", root_.path() / "bench/kept-words");
  fs::remove_all(root_.path() / "bench/dup");
  root_.write("hdl/adc.vhd",
              "entity adc_tb is\nend entity;\narchitecture sim of adc_tb is\nbegin\n"
              "  process begin report \"design runs\"; wait; end process;\nend architecture;\n");
  root_.write("bench/digital_tb.vhd",
              "entity digital_tb is\nend entity;\narchitecture sim of digital_tb is\nbegin\n"
              "  process begin report \"digital runs\"; wait; end process;\nend architecture;\n");
  auto bench_one = [&](const std::string& name) {
    return shell(
        fmt::format("cd {} && PATH={}:\"$PATH\" NVC_STANDIN_COSIM_HOST={} "
                    "LUMETRA_STANDIN_VALUES='a_in=11;b_in=0001' {} bench-one --root . --name {} "
                    "--build-dir target/sim/{} --std 2008",
                    sh_quote(root_.path()), sh_quote(TROV_STANDINS), sh_quote(TROV_LUMETRA_HOST),
                    sh_quote(TROV_AGENT_PATH), name, name));
  };
  const fs::path sim = root_.path() / "target/sim";
  const auto digital = bench_one("digital_tb");
  ASSERT_EQ(digital.status, 0) << digital.output;
  EXPECT_TRUE(fs::is_regular_file(root_.path() / "target/kept-words"));
  const auto mixed = bench_one("kept-words");
  ASSERT_EQ(mixed.status, 0) << mixed.output;
  EXPECT_TRUE(fs::is_directory(sim / "kept-words"));

  // The store of an earlier build, a file where the bench's build directory belongs, is removed;
  // a file of that name that is no such store is not, and the bench then fails as before.
  fs::remove_all(sim / "kept-words");
  root_.write("target/sim/kept-words", std::string("trov kept words 1\n") + std::string(40, 'x'));
  const auto after_old = bench_one("kept-words");
  ASSERT_EQ(after_old.status, 0) << after_old.output;
  EXPECT_TRUE(fs::is_directory(sim / "kept-words"));
  fs::remove_all(sim / "kept-words");
  root_.write("target/sim/kept-words", "someone's notes\n");
  const auto other = bench_one("kept-words");
  EXPECT_NE(other.status, 0) << other.output;
  EXPECT_EQ(read(sim / "kept-words"), "someone's notes\n");
}

}  // namespace
}  // namespace trov_lib::sim
