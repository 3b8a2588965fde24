// Tests of the bench-directory walks, the entity table, the crate check and the mixed-signal
// bench listing.
#include "trov-lib/testbenches.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "trov-core/kept_words.hpp"
#include "trov-core/record_processor.hpp"
#include "trov-lib/sim/cindal_configs.hpp"
#include "trov-lib/testing/temp_dir.hpp"

namespace trov_lib {
namespace {

namespace fs = std::filesystem;
using testing::read;
using testing::TempDir;

std::vector<std::string> names(const std::vector<TestbenchInfo>& found) {
  std::vector<std::string> out;
  for (const TestbenchInfo& t : found) out.push_back(t.name + "@" + t.path.filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ListBenches, WalksFilesAndSkipsByName) {
  TempDir dir;
  dir.write("bench/a.vhd", "entity x_tb is end;\nentity dut is end;");
  dir.write("bench/b.vhdl", "entity Y_TB is end;");
  dir.write("bench/c.VHD", "entity ignored_tb is end;");
  dir.write("bench/sub/target/d.vhd", "entity skipped_tb is end;");
  dir.write("bench/target/e.vhd", "entity top_target_tb is end;");
  dir.write("bench/sub/f.vhd", "entity deep_tb is end;");
  const fs::path bench = dir.path() / "bench";

  trov_core::KeptWords kept;
  auto skipping = list_benches(bench, {"target"}, kept);
  ASSERT_TRUE(skipping.has_value()) << skipping.error().message();
  EXPECT_EQ(names(*skipping),
            (std::vector<std::string>{"Y_TB@b.vhdl", "deep_tb@f.vhd", "x_tb@a.vhd"}));
  auto everything = list_benches(bench, {}, kept);
  ASSERT_TRUE(everything.has_value());
  EXPECT_EQ(names(*everything),
            (std::vector<std::string>{"Y_TB@b.vhdl", "deep_tb@f.vhd", "skipped_tb@d.vhd",
                                      "top_target_tb@e.vhd", "x_tb@a.vhd"}));
  // The look-up of one bench walks the sub-directories only when asked to.
  EntityTable table;
  EXPECT_TRUE(find_testbench_file("deep_tb", bench, true, table).has_value());
  EXPECT_FALSE(find_testbench_file("deep_tb", bench, false, table).has_value());
}

TEST(ListBenches, LinkLoopsEndAndBrokenEntriesFail) {
  TempDir dir;
  dir.write("bench/a/x.vhd", "entity x_tb is end;");
  fs::create_directory_symlink("..", dir.path() / "bench/a/up");
  fs::create_directory_symlink(dir.path() / "bench", dir.path() / "bench/a/again");
  EntityTable table;
  auto found = find_testbench_file("X_TB", dir.path() / "bench", true, table);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, dir.path() / "bench/a/x.vhd");
  EXPECT_EQ(table.size(), 1u);

  // A dangling link is walked as a directory, and its listing fails the walk.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "bench/dangling");
  trov_core::KeptWords kept;
  auto broken = list_benches(dir.path() / "bench", {}, kept);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(),
            "File system error: Failed to read bench directory: No such file or directory (os "
            "error 2)");
  EXPECT_TRUE(list_benches(dir.path() / "bench", {"dangling"}, kept).has_value());
}

TEST(FindTestbenchFile, ErrorsAndTheEntityTable) {
  TempDir dir;
  dir.write("bench/one.vhd", "entity MY_TB is end;");
  dir.write("bench/two/two.vhd", "entity my_tb is end;");
  dir.write("other/bad.vhd", "entity caf\xe9_tb is end;");
  const fs::path bench = dir.path() / "bench";
  EntityTable table;

  auto twice = find_testbench_file("My_Tb", bench, true, table);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().message().starts_with(
      "Testbench error: Multiple files contain entity 'My_Tb': [\""))
      << twice.error().message();
  EXPECT_NE(twice.error().message().find("\", \""), std::string::npos);
  auto missing = find_testbench_file("none_tb", bench, false, table);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "Testbench error: Testbench entity 'none_tb' not found in bench directory");
  // A bench file that is not UTF-8 is read as ISO 8859-1, VHDL's own character set.
  auto latin1 = get_cached_entities(dir.path() / "other/bad.vhd", table);
  ASSERT_TRUE(latin1.has_value()) << latin1.error().message();
  EXPECT_EQ(*latin1, std::vector<std::string>{"caf\xc3\xa9_tb"});
  // A FIFO named like a bench file is neither read nor waited on.
  const fs::path fifo = dir.path() / "other/pipe.vhd";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto unreadable = get_cached_entities(fifo, table);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(),
            "File system error: Failed to read file \"" + fifo.string() + "\": not a regular file");
  EXPECT_FALSE(table.contains(fifo));
  // Stored lists are answered from the table without reading the file again.
  table.insert_or_assign(bench / "one.vhd", std::vector<std::string>{"from_table"});
  EXPECT_EQ(*get_cached_entities(bench / "one.vhd", table), std::vector<std::string>{"from_table"});
  trov_core::KeptWords kept;
  auto none = list_benches(dir.path() / "absent", {}, kept);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "File system error: Failed to read bench directory: No such file or directory (os "
            "error 2)");
}

// What a bench directory declares is read from its tokens: an entity named in a comment, a block
// comment or a string is no bench, and a name compares as VHDL compares it. Every look at the
// directory reads it so: the listing, the look-up of one bench and the discovery of benches.
TEST(ListBenches, OnlyCodeDeclaresABench) {
  TempDir dir;
  dir.write("bench/a_tb.vhd",
            "-- until March the entity old_tb is kept in git history\n"
            "entity a_tb is end;\narchitecture sim of a_tb is begin end;\n");
  dir.write("bench/helpers.vhd",
            "-- the entity top_tb is described in the wiki\npackage helpers is end;\n");
  dir.write("bench/notes/old.vhd",
            "/* entity block_tb is\n   end; */\npackage notes is\n"
            "  constant s : string := \"entity string_tb is\";\nend;\n");
  dir.write("bench/Mixed.vhd", "ENTITY Mixed_TB IS END;\nentity \\ext_tb\\ is end;\n");
  const fs::path bench = dir.path() / "bench";
  // Discovery lists the benches alone (an extended identifier is never one), and only the files
  // whose words may name one are read for their tokens.
  trov_core::KeptWords kept;
  auto benches = list_benches(bench, {}, kept);
  ASSERT_TRUE(benches.has_value()) << benches.error().message();
  EXPECT_EQ(names(*benches), (std::vector<std::string>{"Mixed_TB@Mixed.vhd", "a_tb@a_tb.vhd"}));
  for (const char* name : {"old_tb", "top_tb", "block_tb", "string_tb"}) {
    EntityTable table;
    auto found = find_testbench_file(name, bench, true, table, &kept);
    ASSERT_FALSE(found.has_value()) << name;
    EXPECT_EQ(found.error().message(), "Testbench error: Testbench entity '" + std::string(name) +
                                           "' not found in bench directory");
  }
  EntityTable table;
  auto mixed = find_testbench_file("mixed_tb", bench, true, table, &kept);
  ASSERT_TRUE(mixed.has_value()) << mixed.error().message();
  EXPECT_EQ(*mixed, bench / "Mixed.vhd");
  // An extended identifier is exact: `\EXT_TB\` is another name.
  EXPECT_TRUE(find_testbench_file("\\ext_tb\\", bench, true, table, &kept).has_value());
  EXPECT_FALSE(find_testbench_file("\\EXT_TB\\", bench, true, table, &kept).has_value());
}

// An apostrophe after a name is a tick, never a character literal's: a bench declared after a
// qualified character on its line is found by discovery and by the look-up of one bench, whose
// first look at a file reads its declaring words.
TEST(ListTestbenches, ABenchAfterATickOnItsLineIsFound) {
  TempDir dir;
  dir.write("bench/ten.vhd",
            "package ten_pkg is constant c : character := character'('\"'); end; entity ten_tb "
            "is end;\n");
  dir.write("bench/agg.vhd",
            "package agg_pkg is constant c : t := t'(others => '0'); end; entity agg_tb is end;\n");
  const fs::path bench = dir.path() / "bench";
  trov_core::KeptWords kept;
  auto benches = list_benches(bench, {}, kept);
  ASSERT_TRUE(benches.has_value()) << benches.error().message();
  EXPECT_EQ(names(*benches), (std::vector<std::string>{"agg_tb@agg.vhd", "ten_tb@ten.vhd"}));
  EntityTable table;
  auto found = find_testbench_file("ten_tb", bench, true, table, &kept);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, bench / "ten.vhd");
}

// The files of other benches are left out of a bench's run; a file that only mentions a bench in a
// comment or a string, and the bench's own file however its name is cased, stay.
TEST(BenchCandidates, OnlyAnotherBenchDeclaredInCodeLeavesTheRun) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"bench/helpers.vhd",
       "-- the entity top_tb is described in the wiki\npackage helpers is end;\n"},
      {"bench/notes.vhd", "/* entity b_tb is */ package notes is end;\n"},
      {"bench/strings.vhd", "package strings is constant s : string := \"entity c_tb is\"; end;\n"},
      {"bench/my-adc/adc_tb_e.vhd", "entity ADC_TB is end;\n"},
      {"bench/other_tb.vhd", "entity Other_Tb is end;\n"},
      {"bench/ext.vhd", "entity \\ext_tb\\ is end;\n"},
      {"hdl/vendor_tb.vhd", "entity vendor_tb is end;\n"},
  };
  std::vector<fs::path> design;
  for (const auto& [path, text] : files) design.push_back(dir.write(path, text));
  trov_core::FileCache cache;
  trov_core::KeptWords kept;
  const BenchCandidates candidates = bench_candidates(design, dir.path(), "adc_tb", cache, kept);
  auto relative = [&](const std::vector<fs::path>& files) {
    std::vector<std::string> out;
    for (const fs::path& file : files) out.push_back(fs::relative(file, dir.path()).string());
    return out;
  };
  EXPECT_EQ(relative(candidates.files),
            (std::vector<std::string>{"bench/helpers.vhd", "bench/notes.vhd", "bench/strings.vhd",
                                      "bench/my-adc/adc_tb_e.vhd", "bench/ext.vhd",
                                      "hdl/vendor_tb.vhd"}));
  // Those left out are told apart: they name the folders of other benches.
  EXPECT_EQ(relative(candidates.other_benches), (std::vector<std::string>{"bench/other_tb.vhd"}));
}

// The mixed-signal run's entity is found by the collection itself, nearest the bench's directory:
// the user's copy however its name is cased, never a note that only quotes the entity's header.
TEST(EntityBenchFiles, TheUsersCopyDeclaredInCodeIsTheRoot) {
  TempDir dir;
  const fs::path vendor = dir.write("hdl/adc_tb.vhd",
                                    "entity adc_tb is end;\narchitecture v of adc_tb is begin "
                                    "end;\n");
  const fs::path note = dir.write("bench/my-adc/a_note.vhd",
                                  "-- The old header, kept for reference:\n"
                                  "-- entity adc_tb is\n--   port (x : bit);\n-- end;\n"
                                  "package note is end;\n");
  const fs::path own = dir.write("bench/my-adc/adc_tb_e.vhd",
                                 "entity ADC_TB is end;\narchitecture u of ADC_TB is begin end;\n");
  struct Case {
    const char* what;
    std::vector<fs::path> design;
    std::optional<fs::path> root;
  };
  const Case cases[] = {
      {"the user's copy", {vendor, note, own}, own},
      {"the design's, not the note", {vendor, note}, vendor},
      {"none", {note}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trov_core::FileCache cache;
    trov_core::KeptWords kept;
    trov_core::RecordProcessor processor(trov_core::VhdlStandard::Vhdl2008);
    const BenchCandidates candidates =
        bench_candidates(c.design, dir.path(), "adc_tb", cache, kept);
    auto files = entity_bench_files(dir.path(), processor, "adc_tb", dir.path() / "bench/my-adc",
                                    candidates, trov_core::Libraries::any(), cache, kept);
    ASSERT_TRUE(files.has_value()) << files.error().message();
    ASSERT_EQ(files->has_value(), c.root.has_value());
    if (!c.root) continue;
    EXPECT_EQ((*files)->files, std::vector<fs::path>{*c.root});
    EXPECT_EQ((*files)->top, "adc_tb");
  }
}

TEST(BenchPaths, OutputDirectoryAndCrateCheck) {
  EXPECT_EQ(bench_output_dir("/w", "x_tb"), fs::path("/w/target/bench/x_tb"));
  TempDir dir;
  struct Case {
    const char* manifest;  // null: no file
    bool crate;
  };
  const Case cases[] = {{nullptr, false},
                        {"[package]\nname = \"b\"\n", true},
                        {"package = 3\n", true},
                        {"[workspace]\nmembers = []\n", false},
                        {"[package\n", false}};
  int i = 0;
  for (const Case& c : cases) {
    fs::path sub = dir.path() / std::to_string(i++);
    fs::create_directories(sub);
    if (c.manifest) dir.write(sub.filename() / "Cargo.toml", c.manifest);
    EXPECT_EQ(dir_is_rust_crate(sub), c.crate) << (c.manifest ? c.manifest : "none");
  }
}

// The simulator reads a unit's name in the bytes of the file declaring it: a name found in an
// ISO 8859-1 file is given to it in that encoding, letter case as given; one from a UTF-8 file
// unchanged. A name those bytes cannot hold is refused naming the bench and the file, and a file
// that cannot be read fails as reading it does.
TEST(SimulatorName, InTheBytesOfTheDeclaringFile) {
  TempDir dir;
  const fs::path latin1 = dir.write("latin1.vhd", "entity pr\374f_tb is end;");
  const fs::path utf8 = dir.write("utf8.vhd", "entity prüf_tb is end;");
  struct Case {
    std::string name;
    fs::path file;
    std::string bytes;  // empty: refused
  };
  const Case cases[] = {
      {"prüf_tb", latin1, "pr\374f_tb"}, {"PRüF_TB", latin1, "PR\374F_TB"},
      {"plain_tb", latin1, "plain_tb"},  {"prüf_tb", utf8, "prüf_tb"},
      {"prüf€_tb", utf8, "prüf€_tb"},    {"prüf€_tb", latin1, ""},
      {"pr\374f_tb", latin1, ""},  // not UTF-8 itself: no name the scan could have read
  };
  for (const Case& c : cases) {
    auto bytes = simulator_name(c.name, c.file);
    if (c.bytes.empty()) {
      ASSERT_FALSE(bytes.has_value()) << c.name;
      EXPECT_EQ(bytes.error().message(),
                "Testbench error: Bench '" + c.name + "' cannot be named to the simulator: \"" +
                    c.file.string() +
                    "\" is read as ISO 8859-1, which has no byte for a character of the name");
    } else {
      ASSERT_TRUE(bytes.has_value()) << c.name << ": " << bytes.error().message();
      EXPECT_EQ(*bytes, c.bytes) << c.name;
    }
  }
  auto missing = simulator_name("x_tb", dir.path() / "missing.vhd");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "File system error: Failed to read file \"" +
                                           (dir.path() / "missing.vhd").string() +
                                           "\": No such file or directory (os error 2)");
}

// Earlier builds kept the collection's words in `target/sim/kept-words`, where a bench named
// `kept-words` has its build directory: that store is removed, and nothing else of that name.
TEST(KeptWordsStore, OnlyTheOldStoreIsRemovedFromTheBenchesBuildDirectories) {
  const std::string old_store = std::string("trov kept words 1\n") + std::string(40, '\0');
  struct Case {
    const char* name;
    std::function<void(TempDir&)> make;
    bool removed;
  };
  const Case cases[] = {
      {"the old store", [&](TempDir& ws) { ws.write("target/sim/kept-words", old_store); }, true},
      {"a bench's build directory",
       [&](TempDir& ws) { ws.write("target/sim/kept-words/work/_lib", old_store); }, false},
      {"a file of someone else", [](TempDir& ws) { ws.write("target/sim/kept-words", "notes"); },
       false},
      {"a link to an old store",
       [&](TempDir& ws) {
         ws.write("elsewhere", old_store);
         fs::create_directories(ws.path() / "target/sim");
         fs::create_symlink(ws.path() / "elsewhere", ws.path() / "target/sim/kept-words");
       },
       false},
  };
  for (const Case& c : cases) {
    TempDir ws;
    c.make(ws);
    remove_old_kept_words(ws.path());
    const fs::path at = ws.path() / "target/sim/kept-words";
    EXPECT_EQ(!fs::exists(fs::symlink_status(at)), c.removed) << c.name;
    if (fs::exists(ws.path() / "elsewhere")) EXPECT_EQ(read(ws.path() / "elsewhere"), old_store);
  }
  TempDir none;
  remove_old_kept_words(none.path());  // nothing there: nothing happens
  EXPECT_FALSE(fs::exists(none.path() / "target"));
}

TEST(FindCindalConfigs, SortedAndFailing) {
  TempDir dir;
  const std::string config = "netlist = \"c.cir\"\nentity = \"dut\"\nclock = 1e8\n";
  dir.write("bench/c/cindal.toml", config);
  dir.write("bench/b/cindal.toml", config);
  dir.write("bench/plain/x.vhd", "");
  dir.write("bench/b/deeper/cindal.toml", "not toml");
  auto found = sim::find_cindal_configs(dir.path() / "bench");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].first, "b");
  EXPECT_EQ((*found)[1].first, "c");
  EXPECT_EQ((*found)[0].second.entity, "dut");

  auto absent = sim::find_cindal_configs(dir.path() / "none");
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->empty());

  dir.write("bench/d/cindal.toml", "netlist = 1\n");
  auto invalid = sim::find_cindal_configs(dir.path() / "bench");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().message().starts_with("Configuration error: Failed to parse " +
                                                    (dir.path() / "bench/d/cindal.toml").string() +
                                                    ": TOML parse error"))
      << invalid.error().message();
}

}  // namespace
}  // namespace trov_lib
