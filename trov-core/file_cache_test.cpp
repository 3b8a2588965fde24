#include "trov-core/file_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.hpp"
#include "trov-core/names.hpp"

namespace trov_core {
namespace {

namespace fs = std::filesystem;
using mapping::TrovSymbol;

using platform::testing::TempDir;

// Symbols as "P name" / "E name".
std::vector<std::string> describe(const std::vector<TrovSymbol>& symbols) {
  std::vector<std::string> out;
  for (const auto& s : symbols) out.push_back((s.kind.is_package() ? "P " : "E ") + s.name);
  return out;
}

TEST(ParseEntities, NamesInOrderAsWrittenWithRepeats) {
  auto names = parse_entities(
      "entity Alpha is end;\n-- entity commented is\nENTITY beta IS\nentity alpha is\n"
      "end entity Alpha;\nu : entity work.x port map (a);\nentity\n  ÄÖ_unit\tis");
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"Alpha", "commented", "beta", "alpha", "ÄÖ_unit"}));
}

TEST(FileCache, DependenciesFollowTheFixedPatterns) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> dependencies;
  };
  const Case cases[] = {
      {"use clauses, first spelling kept",
       "use work.Types.all;\nUSE WORK.TYPES.ALL;\n",
       {"P Types"}},
      {"comments and strings never count",
       "-- use work.old_pkg.all;\n/* u : entity work.gone; */\nreport \"use work.s.all\";",
       {}},
      {"a name selected from work", "reuse work.x;", {"P x"}},
      {"whole library", "use work.all;", {}},
      {"other library", "use ieee.std_logic_1164.all;", {}},
      {"context and configuration give nothing",
       "context work.ctx;\nu0 : configuration work.cfg port map (a);",
       {}},
      {"direct instantiation with architecture",
       "u1 : entity work.Leaf(rtl) port map (a);",
       {"E Leaf"}},
      {"instantiation from another library", "u1 : entity lib.e port map (a);", {}},
      {"component declaration and end merge",
       "component fifo is port (a : bit); end component fifo;",
       {"E fifo"}},
      {"instantiation and component of one unit listed once",
       "u : entity work.Ram port map (a);\ncomponent RAM is end component;",
       {"E Ram"}},
      {"packages first, then entities",
       "u : entity work.e port map (a);\nuse work.p.all;\ncomponent c is end component;",
       {"P p", "E e", "E c"}},
      {"unicode lower case merges", "use work.ÄPKG.all;\nuse work.äpkg.all;", {"P ÄPKG"}},
  };
  TempDir dir;
  FileCache cache;
  int i = 0;
  for (const Case& c : cases) {
    fs::path p = dir.write(std::to_string(i++) + ".vhd", c.text);
    auto deps = cache.get_dependencies(p);
    ASSERT_TRUE(deps.has_value()) << c.name;
    EXPECT_EQ(describe(deps->get()), c.dependencies) << c.name;
  }
}

TEST(FileCache, ProvidedSymbolsArePackagesThenEntities) {
  TempDir dir;
  fs::path p = dir.write("a.vhd",
                         "entity E1 is end;\npackage P1 is end;\npackage body P1 is end;\n"
                         "package Q is new work.g generic map (n => 1);\n-- entity old is\n"
                         "entity E1 is end;\n");
  // A commented-out header provides nothing; the entity search still sees it.
  FileCache cache;
  auto provided = cache.get_provided_symbols(p);
  ASSERT_TRUE(provided.has_value());
  EXPECT_EQ(describe(provided->get()), (std::vector<std::string>{"P P1", "P Q", "E E1", "E E1"}));
  auto entities = cache.get_entities(p);
  ASSERT_TRUE(entities.has_value());
  EXPECT_EQ(entities->get(), (std::vector<std::string>{"E1", "old", "E1"}));
}

TEST(FileCache, EachFactIsReadOnceAndFailuresAreNotStored) {
  TempDir dir;
  fs::path p = dir.write("a.vhd", "use work.first.all;");
  FileCache cache;
  ASSERT_EQ(describe(cache.get_dependencies(p)->get()), std::vector<std::string>{"P first"});
  dir.write("a.vhd", "use work.second.all; package p is end;");
  // The stored fact stays; another fact of the same file reads the file anew.
  EXPECT_EQ(describe(cache.get_dependencies(p)->get()), std::vector<std::string>{"P first"});
  EXPECT_EQ(describe(cache.get_provided_symbols(p)->get()), std::vector<std::string>{"P p"});
  // Paths are compared component by component: these name the cached file.
  for (const fs::path& same :
       {dir.path() / "." / "a.vhd", fs::path(dir.path().string() + "//a.vhd"),
        dir.path() / "a.vhd" / ""}) {
    EXPECT_EQ(describe(cache.get_dependencies(same)->get()), std::vector<std::string>{"P first"})
        << same;
  }

  // What get_units read is handed over once, for the ordering that follows.
  fs::path scanned = dir.write("scanned.vhd", "package s is end;");
  ASSERT_TRUE(cache.get_units(scanned).has_value());
  auto scan = cache.take_scan(scanned);
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->text, "package s is end;");
  EXPECT_EQ(scan->tokens.size(), 6u);  // five tokens and the end of the file
  EXPECT_FALSE(cache.take_scan(scanned).has_value());
  EXPECT_FALSE(cache.take_scan(p).has_value());

  fs::path later = dir.path() / "later.vhd";
  EXPECT_FALSE(cache.get_entities(later).has_value());
  EXPECT_FALSE(cache.entities.contains(later));
  dir.write("later.vhd", "entity now is end;");
  ASSERT_TRUE(cache.get_entities(later).has_value());
  EXPECT_EQ(cache.get_entities(later)->get(), std::vector<std::string>{"now"});
}

TEST(FileCache, UnreadableFilesGiveFileSystemErrors) {
  TempDir dir;
  fs::path missing = dir.path() / "missing.vhd";
  fs::create_directory(dir.path() / "sub.vhd");
  // Special files named like sources, as tools leave them: none is read, none is waited on (a
  // FIFO without a writer would hold a blocking open for ever, /dev/zero a read).
  fs::path fifo = dir.path() / "zz_pipe.vhd";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::path to_fifo = dir.path() / "to_pipe.vhd";
  fs::create_symlink(fifo, to_fifo);
  fs::path zero = dir.path() / "zero.vhd";
  fs::create_symlink("/dev/zero", zero);
  fs::path null = dir.path() / "null.vhd";
  fs::create_symlink("/dev/null", null);
  struct Case {
    fs::path path;
    std::string cause;
  };
  const Case cases[] = {
      {missing, "No such file or directory (os error 2)"},
      {dir.path() / "sub.vhd", "Is a directory (os error 21)"},
      {fifo, "not a regular file"},
      {to_fifo, "not a regular file"},
      {zero, "not a regular file"},
      {null, "not a regular file"},
  };
  FileCache cache;
  for (const Case& c : cases) {
    std::string expected =
        "File system error: Failed to read file \"" + c.path.string() + "\": " + c.cause;
    auto deps = cache.get_dependencies(c.path);
    ASSERT_FALSE(deps.has_value());
    EXPECT_TRUE(deps.error().is<TrovError::FileSystem>());
    EXPECT_EQ(deps.error().message(), expected);
    EXPECT_EQ(cache.get_provided_symbols(c.path).error().message(), expected);
    EXPECT_EQ(cache.get_entities(c.path).error().message(), expected);
  }
  EXPECT_TRUE(cache.dependencies.empty());
  EXPECT_TRUE(cache.provided_symbols.empty());
  EXPECT_TRUE(cache.entities.empty());
}

// VHDL's own character set is ISO 8859-1: a file that is not valid UTF-8 is read as that (a
// degree sign in a comment, a name with an umlaut), one that is valid UTF-8 as it is.
TEST(FileCache, TextThatIsNotUtf8IsReadAsIso88591) {
  TempDir dir;
  fs::path latin1 =
      dir.write("latin1.vhd", "-- 90\xb0 phase\nuse work.gr\xf6\xdf.all;\nentity caf\xe9 is end;");
  fs::path utf8 = dir.write("utf8.vhd", "-- 90\xc2\xb0 phase\nentity caf\xc3\xa9 is end;");
  FileCache cache;
  for (const fs::path& path : {latin1, utf8}) {
    auto entities = cache.get_entities(path);
    ASSERT_TRUE(entities.has_value()) << entities.error().message();
    EXPECT_EQ(entities->get(), std::vector<std::string>{"caf\xc3\xa9"}) << path;
    auto provided = cache.get_provided_symbols(path);
    ASSERT_TRUE(provided.has_value()) << provided.error().message();
    ASSERT_EQ(provided->get().size(), 1u);
    EXPECT_EQ(provided->get()[0].name, "caf\xc3\xa9");
  }
  auto deps = cache.get_dependencies(latin1);
  ASSERT_TRUE(deps.has_value()) << deps.error().message();
  ASSERT_EQ(deps->get().size(), 1u);
  EXPECT_EQ(deps->get()[0].name, "gr\xc3\xb6\xc3\x9f");
  EXPECT_EQ(source_text("caf\xe9"), "caf\xc3\xa9");
  EXPECT_EQ(source_text("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(Names, ComparedAsVhdlComparesThem) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"Types", "TYPES", true},      {"types", "types", true},  {"\\Pkg\\", "\\Pkg\\", true},
      {"\\Pkg\\", "\\pkg\\", false}, {"\\pkg\\", "pkg", false}, {"ÄX", "äx", false},
      {"a_b", "A_B", true},          {"ab", "abc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_name(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(name_key(c.a) == name_key(c.b), c.same) << c.a << " vs " << c.b;
    if (c.same) {
      EXPECT_EQ(NameHash{}(c.a), NameHash{}(c.b)) << c.a;
    }
  }
}

TEST(SamePath, ComparesComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"a/b", "a/b", true},     {"a/./b", "a/b", true}, {"a//b/", "a/b", true},
      {"/x/./y", "/x/y", true}, {"./a", "a", false},    {"./a", "./a", true},
      {"a/../b", "b", false},   {"/a", "a", false},     {"a/b", "a/bc", false},
      {"a/b", "a", false},      {"", "", true},         {"A", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    if (c.same) {
      EXPECT_EQ(PathHash{}(c.a), PathHash{}(c.b)) << c.a;
    }
  }
}

TEST(FindReferencedFiles, CollectsWhatTheRootNeeds) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  fs::path root = f("root.vhd",
                    "use work.pa.all;\nuse work.PB.all;\nu : entity work.leaf port map (x);\n"
                    "use work.root_pkg.all;\npackage root_pkg is end;\nuse work.nowhere.all;");
  fs::path pa = f("pa.vhd", "package pa is end;\nuse work.common.all;");
  fs::path pb = f("pb.vhd", "package pb is end;");
  fs::path leaf = f("leaf.vhd", "entity leaf is end;\nuse work.common.all;");
  fs::path shared1 = f("shared1.vhd", "package common is end;");
  fs::path shared2 = f("shared2.vhd", "package common is end;");
  fs::path pkg_named_leaf = f("pkgleaf.vhd", "package leaf is end;");
  fs::path unrelated = f("unrelated.vhd", "package other is end;");
  fs::path umlaut = f("umlaut.vhd", "package äx is end;");
  fs::path uses_umlaut = f("usesumlaut.vhd", "use work.ÄX.all;");
  fs::path missing = dir.path() / "missing.vhd";

  struct Case {
    const char* name;
    fs::path root;
    std::vector<fs::path> candidates;
    std::vector<fs::path> result;
  };
  const Case cases[] = {
      // The stack takes the last dependency first: leaf, then PB, then pa; common is reached
      // from leaf and found in the earlier of its two providers; the root's own package and
      // a package nobody provides add nothing; a package named leaf does not satisfy the entity.
      {"transitive, first provider, kinds kept apart",
       root,
       {pkg_named_leaf, unrelated, shared1, pa, shared2, pb, leaf, root},
       {leaf, shared1, pb, pa}},
      {"no candidates", root, {}, {}},
      {"root without dependencies", pb, {pa, leaf}, {}},
      {"ASCII case only", uses_umlaut, {umlaut}, {}},
      {"missing candidate never scanned", pb, {missing}, {}},
      {"missing candidate after the match", leaf, {shared1, missing}, {shared1}},
  };
  for (const Case& c : cases) {
    FileCache cache;
    auto result = find_referenced_files(c.root, c.candidates, cache);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    EXPECT_EQ(*result, c.result) << c.name;
  }

  FileCache cache;
  auto failed = find_referenced_files(leaf, {missing, shared1}, cache);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "File system error: Failed to read file \"" +
                                          missing.string() +
                                          "\": No such file or directory (os error 2)");
  auto bad_root = find_referenced_files(missing, {pa}, cache);
  ASSERT_FALSE(bad_root.has_value());
  EXPECT_TRUE(bad_root.error().is<TrovError::FileSystem>());
}

// A file taken brings what completes its units: a package its body, an entity its architectures
// and configurations, wherever they are among the candidates; and what those name in turn.
TEST(FindReferencedFiles, BringsBodiesArchitecturesAndConfigurations) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  fs::path root = f("tb.vhd",
                    "use work.MATH.all;\nentity tb is end;\narchitecture s of tb is begin\n"
                    "  u : configuration work.top_cfg;\nend;");
  fs::path math = f("math.vhd", "package Math is function f return integer; end;");
  fs::path math_body = f("math_body.vhd", "package body math is end;");
  fs::path top = f("top.vhd", "entity top is end;");
  fs::path top_rtl = f("top_rtl.vhd", "architecture rtl of TOP is begin end;");
  fs::path top_alt = f("top_alt.vhd", "architecture alt of top is begin end;");
  fs::path top_cfg = f("top_cfg.vhd",
                       "configuration top_cfg of top is for rtl\n"
                       "  for u : leaf use entity work.leaf_impl; end for;\nend for; end;");
  fs::path other_cfg =
      f("other_cfg.vhd", "configuration other_cfg of top is for alt end for; end;");
  fs::path leaf_impl = f("leaf_impl.vhd", "entity leaf_impl is end;");
  fs::path leaf_body = f("leaf_body.vhd", "architecture a of leaf_impl is begin end;");
  fs::path ctx_user = f("ctx_user.vhd", "context work.ctx;\nentity unrelated is end;");
  fs::path ctx = f("ctx.vhd", "context ctx is end;");
  fs::path elsewhere =
      f("elsewhere.vhd", "-- package body math is\narchitecture x of tb2 is begin end;");
  fs::path missing = dir.path() / "missing.vhd";

  const std::vector<fs::path> candidates{missing, ctx_user,  ctx,     top_alt,   leaf_body,
                                         top_cfg, other_cfg, top_rtl, leaf_impl, math_body,
                                         top,     elsewhere, math};
  FileCache cache;
  // The missing file is only ever read while looking for what completes a unit.
  auto needed =
      find_referenced_files(root,
                            {ctx_user, ctx, top_alt, leaf_body, top_cfg, other_cfg, top_rtl,
                             leaf_impl, math_body, top, elsewhere, math, missing},
                            cache);
  ASSERT_TRUE(needed.has_value()) << needed.error().message();
  std::vector<fs::path> sorted = *needed;
  std::sort(sorted.begin(), sorted.end());
  std::vector<fs::path> expected{math,    math_body, top,       top_rtl,  top_alt,
                                 top_cfg, other_cfg, leaf_impl, leaf_body};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);

  // An unreadable candidate before the file declaring a named unit still fails the collection.
  auto failed = find_referenced_files(root, candidates, cache);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<TrovError::FileSystem>());
}

// Every unit a run uses comes from one file: a candidate that declares a unit the run already takes
// from another file would replace it when analysed into the same library, so it is left out
// (once, with both files named) whatever brought it: the bench's copy of a vendored bench, a
// package kept twice with its body, a second body or architecture of one name. What only completes
// a unit is still brought, a unit named from `work` comes from the first candidate that is not
// left out, and a configuration that nothing names is no unit the run uses.
TEST(FindReferencedFiles, EveryUnitComesFromOneFile) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  const fs::path bench = f("bench/h_tb.vhd",
                           "use work.util.all;\nentity h_tb is end;\n"
                           "architecture sim of h_tb is begin end;");
  const fs::path vendor_tb = f("hdl/vendor/h_tb.vhd",
                               "use work.util.all;\nentity H_TB is end;\n"
                               "architecture sim of h_tb is begin end;");
  const fs::path vendor_arch =
      f("hdl/vendor/h_tb_sim.vhd", "architecture sim of h_tb is begin end;");
  const fs::path other_arch = f("bench/h_tb_alt.vhd", "architecture alt of h_tb is begin end;");
  const fs::path cfg = f("bench/h_cfg.vhd", "configuration h_cfg of h_tb is for sim end for; end;");
  const fs::path cfg_again =
      f("hdl/vendor/h_cfg.vhd", "configuration h_cfg of h_tb is for sim end for; end;");
  const fs::path cfg_with_entity = f("hdl/vendor/h_tb_cfg.vhd",
                                     "entity h_tb is end;\nconfiguration h_tb_cfg of h_tb is "
                                     "for sim end for; end;");
  const fs::path util = f("hdl/a/util.vhd", "package util is end;\npackage body util is end;");
  const fs::path util_copy = f("hdl/b/util.vhd", "package util is end;\npackage body util is end;");
  const fs::path util_body = f("hdl/util_body.vhd", "package body util is end;");
  const fs::path util_body_again = f("hdl/util_body2.vhd", "package body util is end;");
  const fs::path util_alone = f("hdl/util_alone.vhd", "package util is end;");
  // Declares the bench's entity too, and comes first with the package the bench uses.
  const fs::path util_and_tb = f("hdl/0/util_tb.vhd", "package util is end;\nentity h_tb is end;");

  struct Left {
    fs::path file;
    fs::path chosen;
    std::string text;
  };
  struct Case {
    const char* name;
    std::vector<fs::path> candidates;
    std::vector<fs::path> result;  // sorted
    std::vector<Left> left_out;
  };
  auto line = [](const fs::path& file, const std::string& what, const fs::path& chosen) {
    return "not analysing " + file.string() + ": its " + what +
           " would replace the one declared in " + chosen.string();
  };
  const Case cases[] = {
      {"another design of the bench's name",
       {util, vendor_tb, bench},
       {util},
       {{vendor_tb, bench, line(vendor_tb, "entity H_TB", bench)}}},
      {"a second architecture of the same name, without the entity",
       {util, vendor_arch},
       {util},
       {{vendor_arch, bench, line(vendor_arch, "architecture sim of h_tb", bench)}}},
      {"architectures and configurations of other names are brought",
       {util, other_arch, cfg},
       {cfg, other_arch, util},
       {}},
      {"a configuration of one name in two files that nothing names: both",
       {util, cfg, cfg_again},
       {cfg, util, cfg_again},
       {}},
      {"a configuration kept with another design of the bench's entity",
       {util, cfg_with_entity},
       {util},
       {{cfg_with_entity, bench, line(cfg_with_entity, "entity h_tb", bench)}}},
      {"a package kept twice with its body: the first, with its own body",
       {util, util_copy},
       {util},
       {{util_copy, util, line(util_copy, "package util", util)}}},
      {"bodies apart: the first body",
       {util_alone, util_body, util_body_again},
       {util_alone, util_body},
       {{util_body_again, util_body, line(util_body_again, "package body util", util_body)}}},
      {"the first candidate of a named unit would replace the bench's entity: the next one",
       {util_and_tb, util_alone, util_body},
       {util_alone, util_body},
       {{util_and_tb, bench, line(util_and_tb, "entity h_tb", bench)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileCache cache;
    KeptWords kept;
    std::vector<LeftOut> left_out;
    auto result = find_referenced_files(bench, c.candidates, cache, kept, left_out);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    std::vector<fs::path> sorted = *result;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.result);
    ASSERT_EQ(left_out.size(), c.left_out.size());
    for (std::size_t i = 0; i < left_out.size(); ++i) {
      EXPECT_EQ(left_out[i].file, c.left_out[i].file);
      EXPECT_EQ(left_out[i].chosen, c.left_out[i].chosen);
      EXPECT_EQ(left_out_text(left_out[i]), c.left_out[i].text);
    }
  }
}

// A clash matters only over a unit the run uses, and never costs the run a unit it needs: a file
// is left out (and said so, wherever it lies) only when a unit it declares is one the run takes
// from another file; the only files declaring a needed unit are taken, with the unit they share
// taken from them where the other file is needed for nothing else, or both files analysed in the
// order that keeps the unit taken; where no order can, the bench is refused naming both.
TEST(FindReferencedFiles, ClashesOnlyOverUnitsTheRunUses) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  // A public CPU design's shape: two files each declare a configuration of one name, of
  // different entities, that nothing names.
  const fs::path uses_top = f("bench/top_tb.vhd",
                              "entity top_tb is end;\narchitecture sim of top_tb is begin\n"
                              "  dut : entity work.top;\nend;");
  const fs::path top = f("hdl/a_top.vhd",
                         "entity top is end;\narchitecture rtl of top is\n"
                         "  component leaf is end component;\nbegin\n  u : leaf;\nend;\n"
                         "configuration cfg_x of top is for rtl end for; end;");
  const fs::path leaf = f("hdl/b_leaf.vhd",
                          "entity leaf is end;\narchitecture rtl of leaf is begin end;\n"
                          "configuration cfg_x of leaf is for rtl end for; end;");
  // Packages kept twice.
  const fs::path uses_two =
      f("bench/u_tb.vhd", "use work.util.all;\nuse work.extra.all;\nentity u_tb is end;");
  const fs::path util = f("hdl/a/util.vhd", "package util is end;");
  const fs::path util_extra =
      f("hdl/b/util_extra.vhd", "package util is end;\npackage extra is end;");
  const fs::path util_copy = f("hdl/c/util.vhd", "package util is end;");
  const fs::path unused_copy =
      f("hdl/c/nobody.vhd", "package nobody is end;\npackage util is end;");
  // Both files needed: each declares util and a package of its own.
  const fs::path uses_three = f("bench/w_tb.vhd",
                                "use work.util.all;\nuse work.a_pkg.all;\nuse work.b_pkg.all;\n"
                                "entity w_tb is end;");
  const fs::path util_a = f("hdl/w/a.vhd", "package util is end;\npackage a_pkg is end;");
  const fs::path util_b = f("hdl/w/b.vhd", "package util is end;\npackage b_pkg is end;");
  const fs::path util_b_naming =
      f("hdl/w/b_naming.vhd", "package util is end;\nuse work.util.all;\npackage b_pkg is end;");
  const fs::path util_b_needing =
      f("hdl/w/b_needing.vhd", "package util is end;\nuse work.a_pkg.all;\npackage b_pkg is end;");
  // A vendored file declaring the bench's entity beside a package the bench needs.
  const fs::path bench_copy = f("bench/h_tb.vhd",
                                "use work.h_pkg.all;\nentity h_tb is end;\n"
                                "architecture sim of h_tb is begin end;");
  const fs::path vendored = f("hdl/vendor/h_tb.vhd",
                              "package h_pkg is end;\nuse work.h_pkg.all;\nentity h_tb is end;\n"
                              "architecture sim of h_tb is begin end;");

  // An entity first taken unused, with its architectures (one name in two files, one of them
  // beside another architecture), and used once a later file instantiates it.
  const fs::path uses_late =
      f("bench/l_tb.vhd", "use work.x.all;\nuse work.p.all;\nentity l_tb is end;");
  const fs::path e2 = f("hdl/e/e2.vhd", "package p is end;\nentity e2 is end;");
  const fs::path e2_rtl = f("hdl/e/e2_rtl.vhd", "architecture rtl of e2 is begin end;");
  const fs::path e2_archs = f("hdl/e/e2_rtl_alt.vhd",
                              "architecture rtl of e2 is begin end;\n"
                              "architecture alt of e2 is begin end;");
  const fs::path x = f("hdl/e/x.vhd",
                       "package x is end;\nentity xe is end;\n"
                       "architecture a of xe is begin u : entity work.e2; end;");

  struct Case {
    const char* name;
    fs::path root;
    std::vector<fs::path> candidates;
    std::vector<fs::path> result;  // sorted
    std::vector<std::string> left_out;
    std::vector<std::pair<fs::path, fs::path>> replaced = {};
  };
  auto line = [](const fs::path& file, const std::string& what, const fs::path& chosen) {
    return "not analysing " + file.string() + ": its " + what +
           " would replace the one declared in " + chosen.string();
  };
  const Case cases[] = {
      {"a configuration of one name of two entities, named by nothing",
       uses_top,
       {top, leaf},
       {top, leaf},
       {}},
      {"a needed package declared only beside a copy of another",
       uses_two,
       {util, util_extra},
       {util_extra},
       {line(util, "package util", util_extra)}},
      {"the same, the copy listed first",
       uses_two,
       {util_extra, util},
       {util_extra},
       {line(util, "package util", util_extra)}},
      {"a package kept twice, and a copy of it beside a package nobody imports",
       uses_two,
       {util_copy, unused_copy, util_extra},
       {util_extra},
       {line(util_copy, "package util", util_extra),
        line(unused_copy, "package util", util_extra)}},
      {"an architecture of one name in two files, one with another architecture: the first",
       uses_late,
       {e2, e2_rtl, e2_archs, x},
       {e2, e2_rtl, x},
       {line(e2_archs, "architecture rtl of e2", e2_rtl)}},
      {"both files needed: the second analysed first",
       uses_three,
       {util_a, util_b},
       {util_a, util_b},
       {},
       {{util_b, util_a}}},
      {"a vendored file with the bench's entity and a package it needs: analysed before the bench",
       bench_copy,
       {vendored},
       {vendored},
       {},
       {{vendored, bench_copy}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileCache cache;
    KeptWords kept;
    std::vector<LeftOut> left_out;
    std::vector<Replaced> replaced;
    auto result = find_referenced_files(c.root, c.candidates, cache, kept, left_out, replaced);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    std::vector<fs::path> sorted = *result;
    std::sort(sorted.begin(), sorted.end());
    std::vector<fs::path> expected = c.result;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    std::vector<std::string> lines;
    for (const LeftOut& out : left_out) lines.push_back(left_out_text(out));
    EXPECT_EQ(lines, c.left_out);
    std::vector<std::pair<fs::path, fs::path>> pairs;
    for (const Replaced& pair : replaced) pairs.emplace_back(pair.file, pair.by);
    EXPECT_EQ(pairs, c.replaced);
  }

  // Both files needed and no order keeps the unit taken: the second names util itself (it would
  // lose its own), or needs the first. Refused, naming the unit, both files and their needs.
  for (const fs::path& second : {util_b_naming, util_b_needing}) {
    SCOPED_TRACE(second.string());
    FileCache cache;
    auto refused = find_referenced_files(uses_three, {util_a, second}, cache);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "Testbench error: package util is declared in both " + util_a.string() +
                  " (needed for package util, package a_pkg) and " + second.string() +
                  " (needed for package b_pkg); analysed into one library, one replaces the "
                  "other, and no order of analysis keeps the one taken");
  }
}

// A bench needs a few files of a large workspace: the collection tokenizes only the candidates
// whose text can declare or complete what it looks for, and still finds every declaration the
// lexer sees, wherever comments, strings, character literals and blanks of any kind put it.
TEST(FindReferencedFiles, LooksIntoOnlyTheCandidatesThatCanDeclareWhatIsNamed) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  fs::path root = f("root.vhd",
                    "use work.p.all; use work.q.all; use work.\\Weird Name\\.all;\n"
                    "use work.größe.all;\nentity root_e is end;\narchitecture a of root_e is\n"
                    "begin\n  u1 : entity work.e2;\n  u2 : entity work.e3;\n"
                    "  u3 : entity work.e4;\nend;");
  fs::path weird = f("weird.vhd", "package \\Weird Name\\ is end;");
  fs::path umlaut = f("umlaut.vhd", "package GRÖSSE is end;\npackage größe is end;");
  std::vector<fs::path> fillers;
  for (int i = 0; i < 100; ++i) {
    fillers.push_back(f("filler" + std::to_string(i) + ".vhd",
                        "-- package p is, entity e2 is: words of comments are no names\n"
                        "package filler" +
                            std::to_string(i) +
                            " is\n  constant s : string := \"entity e3 is\";\nend;"));
  }
  fs::path p = f("p.vhd", "package -- the widths\n  p is end;");
  fs::path q = f("q.vhd", "package a is constant s : string := \"--\"; end; package q is end;");
  fs::path e2 = f("e2.vhd", "package b is constant c : character := '\"'; end; entity e2 is end;");
  fs::path e3 = f("e3.vhd", "entity /* the third */ e3 is end;");
  fs::path e4 = f("e4.vhd", "entity\u00a0e4 is end;");
  fs::path alt =
      f("alt.vhd", "architecture -- another\n alt of -- the root's\n ROOT_E is begin end;");
  std::vector<fs::path> candidates{weird, umlaut};
  candidates.insert(candidates.end(), fillers.begin(), fillers.end());
  for (const fs::path& file : {p, q, e2, e3, e4, alt}) candidates.push_back(file);

  FileCache cache;
  auto needed = find_referenced_files(root, candidates, cache);
  ASSERT_TRUE(needed.has_value()) << needed.error().message();
  std::vector<fs::path> found = *needed;
  std::sort(found.begin(), found.end());
  std::vector<fs::path> expected{weird, umlaut, p, q, e2, e3, e4, alt};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  for (const fs::path& filler : fillers) {
    EXPECT_FALSE(cache.units.contains(filler)) << filler << " was tokenized";
  }

  // Units the cache already holds index their candidates without another read: the answers are
  // the same with every candidate scanned beforehand.
  FileCache warm;
  for (const fs::path& file : candidates) ASSERT_TRUE(warm.get_units(file).has_value());
  auto again = find_referenced_files(root, candidates, warm);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *needed);

  // A file that cannot be read (a FIFO) before the declaring one fails the look-up as a read
  // failure does, at once; after it, or while looking for what completes a unit, it is passed
  // over.
  fs::path fifo = dir.path() / "fifo.vhd";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto failed = find_referenced_files(root, {fifo, p}, cache);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "File system error: Failed to read file \"" + fifo.string() + "\": not a regular file");
  auto passed = find_referenced_files(p, {p, fifo}, cache);
  ASSERT_TRUE(passed.has_value()) << passed.error().message();
  EXPECT_TRUE(passed->empty());

  // A file in ISO 8859-1 stops no look-up: it is read as that, before the declaring file or as it.
  fs::path latin1 = f("latin1.vhd", std::string("-- 90\xb0\npackage gr\xf6\xdf is end;"));
  FileCache fresh;
  auto through = find_referenced_files(root, {latin1, p, q, e2, e3, e4, alt, weird, umlaut}, fresh);
  ASSERT_TRUE(through.has_value()) << through.error().message();
  std::vector<fs::path> through_sorted = *through;
  std::sort(through_sorted.begin(), through_sorted.end());
  EXPECT_EQ(through_sorted, expected);
  fs::path named = f("named.vhd", "use work.gr\xc3\xb6\xc3\x9f.all;\nentity n is end;");
  auto by_name = find_referenced_files(named, {p, latin1}, fresh);
  ASSERT_TRUE(by_name.has_value()) << by_name.error().message();
  EXPECT_EQ(*by_name, std::vector<fs::path>{latin1});
}

}  // namespace
}  // namespace trov_core
