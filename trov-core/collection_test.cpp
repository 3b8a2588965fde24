// Tests of the collection: which files a run analyses for a root file, and which copy of each unit
// it takes where several files declare one.
#include "trov-core/collection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/testing/opens.hpp"
#include "platform/testing/temp_dir.hpp"
#include "trov-core/ordering.hpp"
#include "trov-core/record_processor.hpp"

namespace trov_core {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

// `items` in sorted order, for comparing lists whose order is not the point.
template <typename T>
std::vector<T> sorted(std::vector<T> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// The warning for `file`, left out because its `what` would replace the one `chosen` declares.
std::string left_out(const fs::path& file, const std::string& what, const fs::path& chosen) {
  return "not analysing " + file.string() + ": its " + what +
         " would replace the one declared in " + chosen.string();
}

// The warning for `file`, left out because it names `library`, which the simulator lacks.
std::string cannot_analyse(const fs::path& file, const std::string& library,
                           const std::string& what, const fs::path& chosen) {
  return "not analysing " + file.string() + ": it names library " + library +
         ", which the simulator will not find; its " + what + " is taken from " + chosen.string();
}

// One row of the collection tables: a bench's file, the candidates, and what collecting them gives.
struct Case {
  const char* what;
  fs::path root;
  std::string entity = {};  // the bench's entity; every entity `root` declares when empty
  std::vector<fs::path> candidates = {};
  std::vector<fs::path> files = {};                        // the root included, in any order
  std::vector<std::pair<fs::path, fs::path>> before = {};  // in any order
  std::vector<std::string> warnings = {};
  std::string top = {};  // the architecture of the bench's entity that runs; empty for none
  // Per other architecture a taken file brings: "file: architecture x of e", and the files of
  // the architectures chosen for the entity.
  std::vector<std::pair<std::string, std::vector<fs::path>>> bindings = {};
  // Packages and the file each is taken from, with its body where it has one.
  std::vector<std::pair<std::string, fs::path>> providers = {};
  std::string refusal = {};  // when not empty: the collection fails with this message
  // Files declaring other benches, left out of the candidates; and the libraries the simulator
  // finds besides the standard ones (every library where none are given).
  std::vector<fs::path> other_benches = {};
  std::optional<std::vector<std::string>> libraries = {};
};

// The parts of a collection that a table compares for every row besides its files: a part
// compared is as the row gives it, empty where the row gives none.
struct Compared {
  bool before = false;
  bool warnings = false;
  bool top = false;
  bool bindings = false;
};

// Collects the row's bench in the workspace `ws`, whose `bench` folder holds the user's benches,
// and compares what the row gives and the table compares.
void expect_collection(const fs::path& ws, const Case& c, Compared compared = {}) {
  SCOPED_TRACE(c.what);
  FileCache cache;
  KeptWords kept;
  // A bench's entity is named after its file, as the tables write them.
  const std::string entity = c.entity.empty() ? c.root.stem().string() : c.entity;
  const Libraries libraries = c.libraries ? Libraries::only(*c.libraries) : Libraries::any();
  auto collection = collect(
      c.root, entity, c.candidates,
      Ranking{c.root.parent_path(), ws, ws / "bench", c.other_benches, libraries}, cache, kept);
  if (!c.refusal.empty()) {
    ASSERT_FALSE(collection.has_value());
    EXPECT_EQ(collection.error().message(), c.refusal);
    return;
  }
  ASSERT_TRUE(collection.has_value()) << collection.error().message();
  EXPECT_EQ(sorted(collection->files), sorted(c.files));
  if (compared.before) {
    EXPECT_EQ(sorted(collection->before), sorted(c.before));
  }
  if (compared.warnings) {
    EXPECT_EQ(collection->warnings, c.warnings);
  }
  if (compared.top) {
    EXPECT_EQ(collection->top_architecture.value_or(""), c.top);
  }
  if (compared.bindings) {
    std::vector<std::pair<std::string, std::vector<fs::path>>> bindings;
    for (const Collection::Binding& binding : collection->bindings) {
      bindings.emplace_back(binding.file.string() + ": architecture " + binding.architecture +
                                " of " + binding.entity,
                            binding.chosen);
    }
    EXPECT_EQ(bindings, c.bindings);
  }
  for (const auto& [unit, file] : c.providers) {
    auto it = collection->providers.find(library_key(UnitKind::Package, unit));
    if (it == collection->providers.end()) {
      ADD_FAILURE() << unit << " is not taken";
      continue;
    }
    EXPECT_EQ(it->second, file) << unit;
    // A body goes with its package's copy.
    auto body = collection->providers.find(library_key(UnitKind::PackageBody, unit));
    if (body != collection->providers.end()) {
      EXPECT_EQ(body->second, file) << unit << "'s body";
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

// Each root, then what it needs that no root before it brought, each path once.
std::vector<fs::path> union_in_order(const std::vector<fs::path>& roots,
                                     const std::vector<std::vector<fs::path>>& needs) {
  std::vector<fs::path> out;
  PathMap<bool> listed;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (listed.emplace(roots[i], true).second) out.push_back(roots[i]);
    for (const fs::path& file : needs[i]) {
      if (listed.emplace(file, true).second) out.push_back(file);
    }
  }
  return out;
}

// Several roots collected from one index of the candidates (plaxer's: every file declaring a
// package is a root) each get what collecting them alone gets, where copies and chains of
// conflicts leave it to the search which copy stands; and the candidates are looked at once for
// all the roots, where a collection of each root on its own looked at every candidate again.
TEST(FindReferencedFiles, ManyRootsFromOneIndexGetWhatEachGetsAlone) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  std::vector<fs::path> design;
  auto d = [&](const std::string& name, const std::string& text) {
    design.push_back(f(name, text));
    return design.back();
  };
  // util has two copies; the second file's util_user uses its own, so whoever needs util_user
  // takes util from there.
  d("a_util.vhd", "package util is end;");
  d("a_math.vhd", "package math is function f return integer; end;");
  // A chain: p_i's nearest copies first; c_i's files each hold p_i+1 and, using it, p_i; x's file
  // holds p0 and, using it, x: taking p0 from it moves one unit where the nearest copies fail.
  constexpr int kChain = 6;
  for (int i = 0; i < kChain; ++i) {
    d("a_p" + std::to_string(i) + ".vhd", "package p" + std::to_string(i) + " is end;");
  }
  for (int i = 0; i < kChain; ++i) {
    const std::string p = "p" + std::to_string(i);
    const std::string next = "p" + std::to_string(i + 1);
    d("b_c" + std::to_string(i) + ".vhd",
      i + 1 < kChain
          ? "package " + next + " is end;\nuse work." + next + ".all;\npackage " + p + " is end;"
          : "package " + p + " is end;");
  }
  const fs::path x = d("b_x.vhd", "package p0 is end;\nuse work.p0.all;\npackage x is end;");
  const fs::path util_user =
      d("b_util.vhd", "package util is end;\nuse work.util.all;\npackage util_user is end;");
  d("c_math_body.vhd",
    "package body math is function f return integer is begin return 1; end; end;");
  // Files that need each other as the nearest copies are taken: m moves to n3's copy. (n1.vhd is
  // no root: its o uses n, whose file would need the root's own m.)
  const fs::path n1 = d("n1.vhd", "package m is end;\nuse work.n.all;\npackage o is end;");
  d("n2.vhd", "use work.m.all;\npackage n is end;");
  d("n3.vhd", "package m is end;");
  d("top.vhd", "use work.util.all;\nentity top is end;");
  d("top_rtl.vhd", "use work.math.all;\narchitecture rtl of top is begin end;");
  d("top_cfg.vhd", "configuration top_cfg of top is for rtl end for; end;");
  const fs::path uses = d("uses.vhd",
                          "use work.x.all;\nuse work.util_user.all;\nuse work.p3.all;\n"
                          "use work.m.all;\nuse work.n.all;\nuse work.nowhere.all;\n"
                          "package uses is end;\nu : configuration work.top_cfg;");
  d("z_chain.vhd", "use work.p0.all;\nuse work.p1.all;\nuse work.p2.all;\npackage zc is end;");

  // Every file a root, one of them twice, one written another way, and a root outside the design.
  std::vector<fs::path> roots;
  std::copy_if(design.begin(), design.end(), std::back_inserter(roots),
               [&](const fs::path& file) { return file != n1; });
  const std::size_t uses_root = roots.size();
  roots.push_back(uses);
  roots.push_back(dir.path() / "." / "b_util.vhd");
  roots.push_back(f("outside/root.vhd", "use work.uses.all;\nuse work.zc.all;\npackage r is end;"));

  FileCache cache;
  platform::testing::OpenCounter opens({dir.path()});
  auto all = find_referenced_files(roots, design, cache);
  const std::map<fs::path, int> opened = opens.counts();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), roots.size());
  for (std::size_t i = 0; i < roots.size(); ++i) {
    FileCache alone;
    auto one = find_referenced_files(roots[i], design, alone);
    ASSERT_TRUE(one.has_value()) << roots[i] << ": " << one.error().message();
    EXPECT_EQ((*all)[i], *one) << roots[i];
  }
  // The search ran: uses.vhd takes x's p0 and the util of util_user's file, and not the files
  // whose copies could not stand.
  const std::vector<fs::path>& of_uses = (*all)[uses_root];
  EXPECT_NE(std::find(of_uses.begin(), of_uses.end(), x), of_uses.end());
  EXPECT_NE(std::find(of_uses.begin(), of_uses.end(), util_user), of_uses.end());
  EXPECT_EQ(std::find(of_uses.begin(), of_uses.end(), dir.path() / "a_util.vhd"), of_uses.end());
  EXPECT_EQ(std::find(of_uses.begin(), of_uses.end(), n1), of_uses.end());
  // Each candidate was opened at most twice: once for its words, once to be scanned.
  ASSERT_FALSE(opened.empty());
  for (const auto& [file, count] : opened) EXPECT_LE(count, 2) << file;

  // Their union lists each root, then what it brings first, as the collections one after another
  // do: a root is collected whole where the search chose its copies.
  FileCache for_union;
  auto joined = find_referenced_union(roots, design, for_union);
  ASSERT_TRUE(joined.has_value()) << joined.error().message();
  EXPECT_EQ(*joined, union_in_order(roots, *all));

  // With every file scanned beforehand, as plaxer does, the roots open nothing at all.
  FileCache warm;
  for (const fs::path& file : design) ASSERT_TRUE(warm.get_units(file).has_value());
  opens.counts();
  auto again = find_referenced_files(roots, design, warm);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *all);
  EXPECT_EQ(opens.counts(), (std::map<fs::path, int>{}));

  // The first root whose collection fails fails them all, with its own failure.
  const fs::path fifo = dir.path() / "fifo.vhd";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::vector<fs::path> with_fifo{fifo, dir.path() / "a_util.vhd", util_user};
  FileCache fresh;
  auto failed = find_referenced_files(std::vector<fs::path>{util_user, uses}, with_fifo, fresh);
  ASSERT_FALSE(failed.has_value());
  FileCache alone;
  auto failed_alone = find_referenced_files(uses, with_fifo, alone);
  ASSERT_FALSE(failed_alone.has_value());
  EXPECT_EQ(failed.error().message(), failed_alone.error().message());
  EXPECT_EQ(failed.error().message(),
            "File system error: Failed to read file \"" + fifo.string() + "\": not a regular file");
}

// The union of several roots' needs is what collecting the roots one after another and listing
// each file once gives, in that order: where their needs overlap through units with one copy (a
// root then walks only what the roots before it did not settle), through units with several or
// through conflicts (such a root is collected whole), and whichever root comes first. A failing
// root fails the union with its failure.
TEST(FindReferencedFiles, UnionOfManyRootsIsWhatTheyTakeOneAfterAnother) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  const std::pair<const char*, Files> cases[] = {
      {"a chain, bodies apart and beside",
       {{"p0.vhd", "package p0 is function f return integer; end;"},
        {"p0_body.vhd",
         "package body p0 is function f return integer is begin return 0; end; end;"},
        {"p1.vhd",
         "use work.p0.all;\npackage p1 is function g return integer; end;\n"
         "package body p1 is function g return integer is begin return f; end; end;"},
        {"p2.vhd", "use work.p1.all;\npackage p2 is end;"},
        {"p3.vhd", "use work.p2.all;\nuse work.p0.all;\npackage p3 is end;"},
        {"e.vhd", "use work.p3.all;\nentity e is end;\narchitecture a of e is begin end;"},
        {"q.vhd", "use work.e;\npackage q is end;"}}},
      // u, in t's file, names t: t's body comes only where the run uses u (v, and k's b), not
      // where it only analyses t's file (for r, which uses only k's a).
      {"a package whose file names it again, its body apart",
       {{"t.vhd",
         "package t is function f return integer; end;\nuse work.t.all;\npackage u is end;"},
        {"t_body.vhd", "package body t is function f return integer is begin return 1; end; end;"},
        {"v.vhd", "use work.u.all;\npackage v is end;"},
        {"k.vhd", "package a is end;\nuse work.u.all;\npackage b is end;"},
        {"r.vhd", "use work.a.all;\npackage r is end;"}}},
      {"two copies of a unit",
       {{"a_util.vhd", "package util is end;"},
        {"b_util.vhd", "package util is end;\nuse work.util.all;\npackage util_user is end;"},
        {"c.vhd", "use work.util.all;\npackage c is end;"},
        {"d.vhd", "use work.util_user.all;\nuse work.c.all;\npackage d is end;"},
        {"e.vhd", "use work.d.all;\npackage e is end;"}}},
      // util's first copy is taken by every root but b's, whose walk is never settled; p's
      // bodies lie each beside a copy of it.
      {"two copies of units at the bottom of a chain",
       {{"a_util.vhd", "package util is end;"},
        {"a_p.vhd",
         "package p is function f return integer; end;\n"
         "package body p is function f return integer is begin return 0; end; end;"},
        {"c1.vhd", "use work.util.all;\nuse work.p.all;\npackage c1 is end;"},
        {"c2.vhd", "use work.c1.all;\npackage c2 is end;"},
        {"b.vhd", "package util is end;\nuse work.c2.all;\npackage bu is end;"},
        {"b_p.vhd",
         "package p is function f return integer; end;\n"
         "package body p is function f return integer is begin return 1; end; end;\n"
         "use work.p.all;\npackage pu is end;"},
        {"c3.vhd", "use work.bu.all;\npackage c3 is end;"},
        {"c4.vhd", "use work.pu.all;\nuse work.c3.all;\npackage c4 is end;"}}},
      // A body apart: the root declaring one takes its own (with q, which needs p), every other
      // root the nearest.
      {"two bodies of a package, apart from it",
       {{"x_body.vhd", "package body p is function f return integer is begin return 0; end; end;"},
        {"z.vhd", "package z is end;"},
        {"a_p.vhd", "package p is function f return integer; end;"},
        {"q.vhd", "use work.p.all;\npackage q is end;"},
        {"w.vhd", "package w is end;"},
        {"c.vhd", "use work.q.all;\npackage c is end;"},
        {"y_body.vhd",
         "use work.q.all;\n"
         "package body p is function f return integer is begin return 1; end; end;"}}},
      {"a package and an entity of one name",
       {{"x_pkg.vhd", "package x is end;"},
        {"x_ent.vhd", "entity x is end;"},
        {"y.vhd", "use work.x.all;\npackage y is end;"},
        {"z.vhd", "use work.y.all;\npackage z is end;"}}},
      {"a unit named before its file declares it",
       {{"late.vhd", "use work.q.all;\npackage r is end;\npackage q is end;"},
        {"s.vhd", "use work.r.all;\npackage s is end;"}}},
      {"files that need each other",
       {{"o.vhd", "package o is end;"},
        {"m.vhd", "use work.n.all;\nuse work.o.all;\npackage m is end;"},
        {"n.vhd", "use work.m.all;\npackage n is end;"}}},
  };
  for (const auto& [name, files] : cases) {
    TempDir dir;
    std::vector<fs::path> design;
    for (const auto& [file, text] : files) design.push_back(dir.write(file, text));
    std::vector<fs::path> reversed(design.rbegin(), design.rend());
    for (const std::vector<fs::path>& roots : {design, reversed}) {
      SCOPED_TRACE(std::string(name) + (roots == design ? "" : ", reversed"));
      std::vector<std::vector<fs::path>> alone;
      std::optional<std::string> failure;
      for (const fs::path& root : roots) {
        FileCache cache;
        auto one = find_referenced_files(root, design, cache);
        if (!one) {
          failure = one.error().message();
          break;
        }
        alone.push_back(std::move(*one));
      }
      FileCache cache;
      auto joined = find_referenced_union(roots, design, cache);
      if (failure) {
        ASSERT_FALSE(joined.has_value());
        EXPECT_EQ(joined.error().message(), *failure);
        continue;
      }
      ASSERT_TRUE(joined.has_value()) << joined.error().message();
      EXPECT_EQ(*joined, union_in_order(roots, alone));
    }
  }
}

// A file taken brings what completes its units: a package its body, wherever it is among the
// candidates; a configuration comes when named, with the architectures it names, and what those
// name in turn. What the configuration binds at elaboration comes only where the run elaborates
// it.
TEST(FindReferencedFiles, BringsBodiesArchitecturesAndTheConfigurationsNamed) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  fs::path root = f("tb.vhd",
                    "use work.MATH.all;\nentity tb is end;\narchitecture s of tb is begin\n"
                    "  u : configuration work.top_cfg;\nend;");
  fs::path math = f("math.vhd", "package Math is function f return integer; end;");
  fs::path math_body = f("math_body.vhd", "package body math is end;");
  fs::path top = f("top.vhd", "entity top is end;");
  fs::path top_rtl = f("top_rtl.vhd",
                       "architecture rtl of TOP is\n  component leaf is end component;\nbegin\n"
                       "  u : leaf;\nend;");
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
  // other_cfg, a configuration of the entity that nothing names, is not analysed, nor top_alt:
  // only the configuration binds `top`, to the architecture it names. The architecture of
  // leaf_impl is bound at elaboration, which analysis alone does not do.
  EXPECT_EQ(sorted(*needed), sorted<fs::path>({math, math_body, top, top_rtl, top_cfg, leaf_impl}));
  KeptWords none;
  auto elaborated = collect(root, "tb",
                            {ctx_user, ctx, top_alt, leaf_body, top_cfg, other_cfg, top_rtl,
                             leaf_impl, math_body, top, elsewhere, math},
                            Ranking::in_candidate_order(), cache, none);
  ASSERT_TRUE(elaborated.has_value()) << elaborated.error().message();
  EXPECT_EQ(sorted(elaborated->files),
            sorted<fs::path>({root, math, math_body, top, top_rtl, top_cfg, leaf_impl, leaf_body}));

  // An unreadable candidate before the file declaring a named unit still fails the collection.
  auto failed = find_referenced_files(root, candidates, cache);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<TrovError::FileSystem>());
}

// Where several files declare a unit, the copy nearest the bench is taken: the bench's own file,
// its directory's tree, then each enclosing tree outward, ties in the candidates' order. Bodies and
// architectures go with their package's or entity's copy; only the architectures beside the chosen
// entity (or in the nearest directory holding any) come, plus those named; a needed file holding
// another copy is analysed first; a unit nothing uses costs nothing; warnings name a bench file
// that loses a unit, and sum up the other copies once per unit.
TEST(Collect, TheNearestCopyOfEachUnitStands) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  const fs::path ws = dir.path();

  // The user's copy of a package, its body in a file of its own, beside a vendored file holding
  // the package, its body and the only copy of another package the bench uses.
  const fs::path p_tb =
      f("bench/p_tb.vhd", "use work.p.all;\nuse work.x.all;\nentity p_tb is end;");
  const fs::path p = f("bench/p.vhd", "package p is function f return integer; end;");
  const fs::path p_body = f("bench/p_body.vhd", "package body p is end;");
  const fs::path v = f("hdl/vendor/v.vhd",
                       "package p is function f return integer; end;\npackage body p is end;\n"
                       "package x is end;");

  // Two copies of a package, each with its body apart; one copy beside the only `extra`.
  const fs::path u_tb =
      f("bench/u_tb.vhd", "use work.util.all;\nuse work.extra.all;\nentity u_tb is end;");
  const fs::path a_util = f("hdl/a/util.vhd", "package util is function g return bit; end;");
  const fs::path a_body = f("hdl/a/util_body.vhd", "package body util is end;");
  const fs::path b_util = f("hdl/b/util_extra.vhd",
                            "package util is function g return bit; end;\npackage extra is end;");
  const fs::path b_body = f("hdl/b/util_body.vhd", "package body util is end;");

  // A vendored bench file holding a package the bench needs, the entity and its architecture;
  // the user's copy keeps entity and architecture apart.
  const fs::path h_tb = f("bench/h/h_tb.vhd", "use work.hp.all;\nentity h_tb is end;");
  const fs::path h_edited =
      f("bench/h/h_tb_edited.vhd", "architecture edited of h_tb is begin end;");
  const fs::path h_vendor = f("hdl/hv/h_tb.vhd",
                              "package hp is end;\nuse work.hp.all;\nentity h_tb is end;\n"
                              "architecture sim of h_tb is begin end;");

  // Two files each needed for a package of its own, both declaring util; b's own package uses it.
  const fs::path w_tb = f("bench/w_tb.vhd",
                          "use work.util.all;\nuse work.a_pkg.all;\nuse work.b_pkg.all;\n"
                          "entity w_tb is end;");
  const fs::path w_a = f("hdl/w/a.vhd", "package util is end;\npackage a_pkg is end;");
  const fs::path w_b =
      f("hdl/w/b.vhd", "package util is end;\nuse work.util.all;\npackage b_pkg is end;");

  // Harnesses sharing unit names: the bench's own folder first; another harness's folder is its
  // own, and never named.
  const fs::path uart_tb = f("bench/uart/uart_tb.vhd",
                             "entity uart_tb is end;\narchitecture s of uart_tb is begin\n"
                             "  u : entity work.ctl;\nend;");
  const fs::path uart_ctl = f("bench/uart/ctl.vhd", "entity ctl is end;");
  const fs::path uart_case1 = f("bench/uart/case1.vhd",
                                "architecture case1 of ctl is begin end;\n"
                                "configuration cfg1 of uart_tb is for s end for; end;");
  const fs::path uart_case2 = f("bench/uart/case2.vhd", "architecture case2 of ctl is begin end;");
  const fs::path axi_ctl = f("bench/a_axi/ctl.vhd", "entity ctl is end;");
  const fs::path axi_tb = ws / "bench/a_axi/axi_tb.vhd";
  const fs::path axi_case = f("bench/a_axi/case.vhd", "architecture axi of ctl is begin end;");
  const fs::path board = f("hdl/board/ctl_board.vhd",
                           "library unisim;\nuse unisim.vcomponents.all;\n"
                           "architecture board of ctl is begin end;");
  std::vector<fs::path> vendored_ctl;
  for (const char* name : {"h1", "h2", "h3", "h4"}) {
    vendored_ctl.push_back(f(std::string("hdl/osvvm/") + name + "/ctl.vhd", "entity ctl is end;"));
  }

  // An entity whose architecture is named where it is instantiated, kept far from it.
  const fs::path named_tb = f("bench/named_tb.vhd",
                              "entity named_tb is end;\narchitecture s of named_tb is begin\n"
                              "  u : entity work.core(fast);\nend;");
  const fs::path core =
      f("hdl/core/core.vhd", "entity core is end;\narchitecture rtl of core is begin end;");
  const fs::path core_fast = f("hdl/fast/core_fast.vhd", "architecture fast of core is begin end;");

  // A unit nothing uses, declared in two files with their own bodies; and a configuration of one
  // name in two files that nothing names.
  const fs::path m_tb = f("bench/m_tb.vhd", "use work.memorypkg.all;\nentity m_tb is end;");
  const fs::path generic = f("hdl/lib/generic.vhd",
                             "package MemoryGenericPkg is generic (n : integer); end;\n"
                             "package body MemoryGenericPkg is end;");
  const fs::path instance =
      f("hdl/lib/memorypkg.vhd",
        "package MemoryPkg is new work.MemoryGenericPkg generic map (n => 1);");
  const fs::path orig =
      f("hdl/lib/orig.vhd", "package MemoryPkg_orig is end;\npackage body MemoryPkg_orig is end;");
  const fs::path orig_c = f("hdl/lib/orig_c.vhd",
                            "package MemoryPkg_orig is end;\npackage body MemoryPkg_orig is end;");

  // A bench file that is needed for one unit and loses another.
  const fs::path k_tb =
      f("bench/k/k_tb.vhd", "use work.kp.all;\nuse work.kq.all;\nentity k_tb is end;");
  const fs::path k_near = f("bench/k/kp.vhd", "package kp is end;");
  const fs::path k_both = f("bench/kq.vhd", "package kp is end;\npackage kq is end;");

  const std::vector<fs::path> all_ctl = [&] {
    std::vector<fs::path> out = vendored_ctl;
    for (const fs::path& file : {board, axi_ctl, axi_case, uart_ctl, uart_case1, uart_case2}) {
      out.push_back(file);
    }
    return out;
  }();
  // A vendored file bundling its own fifo_pkg, which only its fifo_extra uses, with fifo_util
  // the bench uses; a copy of fifo_pkg elsewhere, sorting first, that the run does not need.
  // Likewise a file holding a core's entity and architecture beside the package the bench uses,
  // and another copy of the entity.
  const fs::path o_tb =
      f("bench/o_tb.vhd", "use work.fifo_util.all;\nuse work.core_pkg.all;\nentity o_tb is end;");
  const fs::path o_pkg = f("hdl/lib/fifo_pkg.vhd", "package fifo_pkg is end;");
  const fs::path o_fifo = f("hdl/vendor/fifo.vhd",
                            "package fifo_pkg is end;\npackage fifo_util is end;\n"
                            "use work.fifo_pkg.all;\npackage fifo_extra is end;");
  const fs::path o_core_near = f("hdl/lib/core.vhd", "entity core is end;");
  const fs::path o_core = f("hdl/vendor/core.vhd",
                            "package core_pkg is end;\nentity core is end;\n"
                            "architecture rtl of core is begin end;");

  const Case cases[] = {
      {.what = "the user's package and body beat the vendored ones; the vendored file is "
               "analysed first",
       .root = p_tb,
       .entity = "p_tb",
       .candidates = {v, p, p_body},
       .files = {p, p_body, p_tb, v},
       .before = {{v, p}, {v, p_body}}},
      {.what = "a package's body comes with its copy",
       .root = u_tb,
       .entity = "u_tb",
       .candidates = {a_util, a_body, b_body, b_util},
       .files = {a_util, a_body, b_util, u_tb},
       .before = {{b_util, a_util}},
       .warnings = {left_out(b_body, "package body util", a_body)}},
      {.what = "the user's entity and architecture apart beat a vendored bench file",
       .root = h_tb,
       .entity = "h_tb",
       .candidates = {h_vendor, h_edited},
       .files = {h_tb, h_edited, h_vendor},
       .before = {{h_vendor, h_tb}},
       .top = "edited"},
      {.what = "a copy whose file's own unit uses it loses to the other copy",
       .root = w_tb,
       .entity = "w_tb",
       .candidates = {w_a, w_b},
       .files = {w_a, w_b, w_tb},
       .before = {{w_a, w_b}}},
      {.what = "the harness's own controller and one of its test cases, said, nothing else",
       .root = uart_tb,
       .entity = "uart_tb",
       .candidates = all_ctl,
       .files = {uart_case1, uart_ctl, uart_tb},
       .warnings = {"not analysing 4 other files declaring entity ctl, taken from " +
                        uart_ctl.string() + ": " + vendored_ctl[0].string() + ", " +
                        vendored_ctl[1].string() + ", " + vendored_ctl[2].string() + " and 1 more",
                    "architectures of entity ctl lie equally near in " + uart_case1.string() +
                        " (case1) and " + uart_case2.string() + " (case2); case1 in " +
                        uart_case1.string() +
                        " runs: to run another, name it, as in entity work.ctl(case2)"},
       .top = "s",
       .other_benches = {axi_tb}},
      {.what = "an architecture named explicitly comes from wherever it is",
       .root = named_tb,
       .entity = "named_tb",
       .candidates = {core_fast, core},
       .files = {core, core_fast, named_tb},
       .top = "s"},
      {.what = "units nothing uses cost nothing",
       .root = m_tb,
       .entity = "m_tb",
       .candidates = {generic, instance, orig, orig_c},
       .files = {generic, instance, m_tb}},
      {.what = "a unit only units the run does not use use needs no other copy, and no word",
       .root = o_tb,
       .entity = "o_tb",
       .candidates = {o_core_near, o_pkg, o_core, o_fifo},
       .files = {o_core, o_fifo, o_tb}},
      {.what = "a bench file needed for one unit and losing another is named",
       .root = k_tb,
       .entity = "k_tb",
       .candidates = {k_both, k_near},
       .files = {k_both, k_near, k_tb},
       .before = {{k_both, k_near}},
       .warnings = {k_both.string() +
                    " is analysed for what else it declares; its package kp is replaced by "
                    "the one declared in " +
                    k_near.string()}},
  };
  for (const Case& c : cases) {
    expect_collection(ws, c, {.before = true, .warnings = true, .top = true});
  }
}

// Where no order of analysis lets the copy taken stand, and no other copy does either, the run is
// refused before anything is analysed, naming the unit, both files and what each is needed for.
TEST(Collect, RefusesOnlyWhereNoCopyCanStand) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  const fs::path ws = dir.path();
  const fs::path tb = f("bench/s_tb.vhd",
                        "entity s_tb is end;\narchitecture s of s_tb is begin\n"
                        "  a : entity work.top_a;\n  b : entity work.top_b;\nend;");
  const std::string stage = "architecture rtl of stage is begin end;\n";
  const fs::path a = f("hdl/a.vhd", "entity stage is port (x : in bit); end;\n" + stage +
                                        "entity top_a is end;\narchitecture rtl of top_a is begin\n"
                                        "  u : entity work.stage port map (x => '0');\nend;");
  const fs::path b = f("hdl/b.vhd", "entity stage is port (y : out bit); end;\n" + stage +
                                        "entity top_b is end;\narchitecture rtl of top_b is begin\n"
                                        "  u : entity work.stage;\nend;");
  // One needs the other's package, which uses its own copy: neither order keeps a copy.
  const fs::path needing =
      f("hdl/needing.vhd", "package util is end;\nuse work.a_pkg.all;\npackage b_pkg is end;");
  const fs::path a_pkg =
      f("hdl/0/a.vhd", "package util is end;\nuse work.util.all;\npackage a_pkg is end;");
  const fs::path needs_tb = f("bench/n_tb.vhd",
                              "use work.util.all;\nuse work.a_pkg.all;\nuse work.b_pkg.all;\n"
                              "entity n_tb is end;");
  const Case cases[] = {
      {.what = "each file instantiates its own copy",
       .root = tb,
       .candidates = {a, b},
       .refusal = "Testbench error: entity stage is declared in both " + a.string() +
                  " (needed for entity stage, architecture rtl of stage, entity top_a, "
                  "architecture rtl of top_a) and " +
                  b.string() +
                  " (needed for entity top_b, architecture rtl of top_b); "
                  "analysed into one library, one replaces the other, and no order of analysis "
                  "keeps the one taken"},
      {.what = "one copy's file needs the other's, which uses its own",
       .root = needs_tb,
       .candidates = {a_pkg, needing},
       .refusal = "Testbench error: package util is declared in both " + a_pkg.string() +
                  " (needed for package util, package a_pkg) and " + needing.string() +
                  " (needed for package b_pkg); analysed into one library, one replaces the "
                  "other, and no order of analysis keeps the one taken"},
  };
  for (const Case& c : cases) expect_collection(ws, c);
}

// What a chosen copy brings: a body only where its declaration wants one, taken as the user and
// VHDL would have it; the architectures of an entity bound by default from where the user keeps
// them, else beside the entity, each from its copy nearest the bench, and only the named ones
// where every instance names one; and a component instance as a use of the entity of its name, so
// that the copy a design instantiates is the one that stays.
TEST(Collect, BodiesArchitecturesAndComponentsComeWhereVhdlPutsThem) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  const fs::path ws = dir.path();
  const std::string with_f = "package p is function f return integer; end;\n";
  const std::string body =
      "package body p is function f return integer is begin return 1; end; "
      "end;\n";

  // The user's package of constants beside a vendored copy with a function and its body.
  const fs::path b_tb = f("bench/b/b_tb.vhd", "use work.p.all;\nentity b_tb is end;");
  const fs::path b_p = f("bench/b/p.vhd", "package p is constant C : integer := 1; end;");
  const fs::path b_vendor = f("hdl/bv/p.vhd", with_f + body);

  // A verification library: a generic package, its instance, and a plain variant of the instance
  // with its body for tools without generic packages; the user's edited instance in `bench`.
  const fs::path i_tb = f("bench/i/i_tb.vhd", "use work.p.all;\nentity i_tb is end;");
  const fs::path i_generic = f("hdl/vl/g.vhd",
                               "package g is generic (N : integer); function f return integer; "
                               "end;\npackage body g is function f return integer is begin "
                               "return N; end; end;");
  const fs::path i_instance = f("hdl/vl/p.vhd", "package p is new work.g generic map (N => 5);");
  const fs::path i_plain = f("hdl/vl/p_c.vhd", with_f + body);
  const fs::path i_user = f("bench/i/p.vhd", "package p is new work.g generic map (N => 7);");

  // A vendored package with its body in one file, and the user's edited body in `bench`.
  const fs::path e_tb = f("bench/e/e_tb.vhd", "use work.p.all;\nentity e_tb is end;");
  const fs::path e_vendor = f("hdl/ev/p.vhd", with_f + body);
  const fs::path e_body = f("bench/e/p_body.vhd", body);

  // A declaration whose body is in a file of its own: not the body of a file declaring another
  // copy, nor the body sorting first, but the one nearest the declaration.
  const fs::path n_tb = f("bench/n/n_tb.vhd", "use work.p.all;\nentity n_tb is end;");
  const fs::path n_decl = f("hdl/nl/lib/p.vhd", with_f);
  const fs::path n_both = f("hdl/nz/p_both.vhd", with_f + body);
  const fs::path n_far = f("hdl/nb/p_body.vhd", body);
  const fs::path n_body = f("hdl/nl/body/p_body.vhd", body);

  // An entity alone, its architecture beside it, a board's architecture sorting first.
  const fs::path a_tb = f("bench/a/a_tb.vhd",
                          "entity a_tb is end;\narchitecture s of a_tb is begin\n"
                          "  u : entity work.e;\nend;");
  const fs::path a_named_tb = f("bench/a/an_tb.vhd",
                                "entity an_tb is end;\narchitecture s of an_tb is begin\n"
                                "  u : entity work.e(rtl);\nend;");
  const fs::path a_board = f("hdl/boards/x/e_board.vhd",
                             "library unisim;\nuse unisim.vcomponents.all;\n"
                             "architecture board of e is begin end;");
  const fs::path a_entity = f("hdl/lib/e.vhd", "entity e is end;");
  const fs::path a_rtl = f("hdl/lib/e_rtl.vhd", "architecture rtl of e is begin end;");

  // The vendor's entity and `rtl` in one file; the user's edited `rtl`, or an architecture of
  // their own, alone beside the bench.
  const fs::path r_tb = f("bench/r/r_tb.vhd",
                          "entity r_tb is end;\narchitecture s of r_tb is begin\n"
                          "  u : entity work.dut;\nend;");
  const fs::path r_named_tb = f("bench/r/rn_tb.vhd",
                                "entity rn_tb is end;\narchitecture s of rn_tb is begin\n"
                                "  u : entity work.dut(rtl);\nend;");
  const fs::path r_vendor =
      f("hdl/rv/dut.vhd", "entity dut is end;\narchitecture rtl of dut is begin end;");
  const fs::path r_rtl = f("bench/r/dut_rtl.vhd", "architecture rtl of dut is begin end;");
  const fs::path r_edited =
      f("bench/r2/dut_edited.vhd", "architecture edited of dut is begin end;");
  const fs::path r2_tb = f("bench/r2/r2_tb.vhd",
                           "entity r2_tb is end;\narchitecture s of r2_tb is begin\n"
                           "  u : entity work.dut;\nend;");

  // A package's file holding another architecture of the entity the bench instantiates.
  const fs::path c_tb = f("bench/c/c_tb.vhd",
                          "use work.models.all;\nentity c_tb is end;\n"
                          "architecture s of c_tb is begin\n  u : entity work.cdut;\nend;");
  const fs::path c_entity = f("hdl/cd/cdut.vhd", "entity cdut is end;");
  const fs::path c_rtl = f("hdl/cd/cdut_rtl.vhd", "architecture rtl of cdut is begin end;");
  const fs::path c_models =
      f("hdl/cm/models.vhd", "package models is end;\narchitecture model of cdut is begin end;");

  // A design binding its own helper through a component, another module's entity of that name
  // sorting first; and a file needed for a package declaring another copy it never instantiates.
  const std::string component_user =
      "entity dsp is end;\narchitecture rtl of dsp is\n"
      "  component stage is port (x : in bit); end component;\nbegin\n"
      "  u : stage port map (x => '1');\nend;";
  const fs::path d_tb = f("bench/d/d_tb.vhd",
                          "use work.tools.all;\nentity d_tb is end;\n"
                          "architecture s of d_tb is begin\n  u : entity work.dsp;\nend;");
  const fs::path d_other = f("hdl/aa/other_stage.vhd",
                             "entity stage is port (y : out bit); end;\n"
                             "architecture other of stage is begin end;");
  const fs::path d_design = f("hdl/dsp/dsp.vhd",
                              "entity stage is port (x : in bit); end;\n"
                              "architecture rtl of stage is begin end;\n" +
                                  component_user);
  const fs::path d_tools =
      f("hdl/tools/tools.vhd", "package tools is end;\nentity stage is port (z : in bit); end;");

  const Case cases[] = {
      {.what = "the user's package of constants needs no body, and brings none",
       .root = b_tb,
       .candidates = {b_vendor, b_p},
       .files = {b_tb, b_p},
       .warnings = {left_out(b_vendor, "package p", b_p)}},
      {.what = "a package instance is complete: the plain variant's body brings nothing",
       .root = i_tb,
       .candidates = {i_generic, i_instance, i_plain},
       .files = {i_tb, i_instance, i_generic},
       .warnings = {left_out(i_plain, "package p", i_instance)}},
      {.what = "the user's edited instance runs",
       .root = i_tb,
       .candidates = {i_generic, i_instance, i_plain, i_user},
       .files = {i_tb, i_user, i_generic},
       .warnings = {"not analysing 2 other files declaring package p, taken from " +
                    i_user.string() + ": " + i_instance.string() + ", " + i_plain.string()}},
      {.what = "the user's edited body comes first",
       .root = e_tb,
       .candidates = {e_vendor, e_body},
       .files = {e_tb, e_vendor, e_body},
       .before = {{e_vendor, e_body}}},
      {.what = "a body from neither another copy's file nor the first file, but nearest the "
               "declaration",
       .root = n_tb,
       .candidates = {n_decl, n_both, n_far, n_body},
       .files = {n_tb, n_decl, n_body},
       .warnings = {left_out(n_both, "package p", n_decl),
                    left_out(n_far, "package body p", n_body)}},
      {.what = "the architecture beside the entity, not a board's",
       .root = a_tb,
       .candidates = {a_board, a_entity, a_rtl},
       .files = {a_tb, a_entity, a_rtl}},
      {.what = "a named architecture alone",
       .root = a_named_tb,
       .candidates = {a_board, a_entity, a_rtl},
       .files = {a_named_tb, a_entity, a_rtl}},
      {.what = "the user's edited rtl beats the vendor's beside the entity",
       .root = r_tb,
       .candidates = {r_vendor, r_rtl},
       .files = {r_tb, r_vendor, r_rtl},
       .before = {{r_vendor, r_rtl}}},
      {.what = "the user's edited rtl, named",
       .root = r_named_tb,
       .candidates = {r_vendor, r_rtl},
       .files = {r_named_tb, r_vendor, r_rtl},
       .before = {{r_vendor, r_rtl}}},
      {.what = "the user's own architecture beside the bench, and the vendor's file goes first",
       .root = r2_tb,
       .candidates = {r_vendor, r_edited},
       .files = {r2_tb, r_vendor, r_edited},
       .bindings = {{r_vendor.string() + ": architecture rtl of dut", {r_edited}}}},
      {.what = "a package's file bringing another architecture is to go first",
       .root = c_tb,
       .candidates = {c_models, c_entity, c_rtl},
       .files = {c_tb, c_models, c_entity, c_rtl},
       .bindings = {{c_models.string() + ": architecture model of cdut", {c_rtl}}}},
      {.what = "the design's own stage, bound through a component",
       .root = d_tb,
       .candidates = {d_other, d_design},
       .files = {d_tb, d_design},
       .warnings = {left_out(d_other, "entity stage", d_design)}},
      {.what = "a copy only declared beside what the run needs is no use",
       .root = d_tb,
       .candidates = {d_other, d_tools, d_design},
       .files = {d_tb, d_design, d_tools},
       .before = {{d_tools, d_design}},
       .warnings = {left_out(d_other, "entity stage", d_design)}},
  };
  for (const Case& c : cases) {
    expect_collection(ws, c, {.before = true, .warnings = true, .bindings = true});
  }
}

// Two designs each binding their own copy of an entity through a component are refused before
// anything is analysed, as with entity aspects.
TEST(Collect, RefusesTwoComponentsBindingTheirOwnCopies) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  const fs::path ws = dir.path();
  auto pipe = [](const std::string& name, const std::string& ports) {
    return "entity stage is port (" + ports + "); end;\narchitecture rtl of stage is begin end;\n" +
           "entity " + name + " is end;\narchitecture rtl of " + name + " is\n" +
           "  component stage is port (" + ports + "); end component;\nbegin\n" +
           "  u : stage port map (x => open);\nend;";
  };
  const fs::path tb = f("bench/s_tb.vhd",
                        "entity s_tb is end;\narchitecture s of s_tb is begin\n"
                        "  a : entity work.pipe_a;\n  b : entity work.pipe_b;\nend;");
  for (const std::string& ports : {std::string("x : in bit"), std::string("x : out integer")}) {
    const fs::path a = f("hdl/a/pipe_a.vhd", pipe("pipe_a", "x : in bit"));
    const fs::path b = f("hdl/b/pipe_b.vhd", pipe("pipe_b", ports));
    expect_collection(
        ws, {.what = ports.c_str(),
             .root = tb,
             .candidates = {a, b},
             .refusal = "Testbench error: entity stage is declared in both " + a.string() +
                        " (needed for entity stage, architecture rtl of stage, entity pipe_a, "
                        "architecture rtl of pipe_a) and " +
                        b.string() +
                        " (needed for entity pipe_b, architecture rtl of pipe_b); analysed into "
                        "one library, one replaces the other, and no order of analysis keeps the "
                        "one taken"});
  }
}

// Where the nearest copies cannot all stand, the collection searches the combinations of copies:
// it resolves a conflict by moving either side (the unit lost, or a unit the losing file is
// needed for, so that the file is no longer needed), keeps every unit it can at its nearest
// level, then moves as few units as it can, and a package's body moves with it.
TEST(Collect, TheSearchFindsTheCombinationThatStands) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  const fs::path ws = dir.path();

  // Three files, each declaring a copy of k1 or k2 beside a package of its own: taking k1 from
  // 2.vhd closes a cycle (1 before 2 for k2, 2 before 3 for k1, 3 after 1 for c_pkg); taking it
  // from 3.vhd leaves 2.vhd unneeded.
  const fs::path k_tb = f("bench/k_tb.vhd",
                          "use work.k1.all;\nuse work.k2.all;\nuse work.b_pkg.all;\n"
                          "entity k_tb is end;");
  const fs::path k_1 =
      f("hdl/k/1.vhd", "package k2 is end;\nuse work.k2.all;\npackage c_pkg is end;");
  const fs::path k_2 = f("hdl/k/2.vhd", "package k1 is end;\npackage k2 is end;");
  const fs::path k_3 =
      f("hdl/k/3.vhd", "package k1 is end;\nuse work.c_pkg.all;\npackage b_pkg is end;");

  // The user's `a` beside the bench; `k` in two vendored files as near as each other, the first
  // beside a vendored `a` that its `k` uses. The other `k` keeps the user's `a`; a unit of the
  // user's using `a` in the same file must not turn that into a refusal.
  const fs::path a_tb =
      f("bench/a_tb.vhd", "use work.a.all;\nuse work.k.all;\nentity a_tb is end;");
  const fs::path a_user = f("bench/a.vhd", "package a is end;");
  const fs::path au_tb = f("bench/au/au_tb.vhd",
                           "use work.a.all;\nuse work.k.all;\nuse work.au.all;\n"
                           "entity au_tb is end;");
  const fs::path au_user =
      f("bench/au/a.vhd", "package a is end;\nuse work.a.all;\npackage au is end;");
  const fs::path k_beside_a =
      f("hdl/v1/k.vhd", "package a is end;\nuse work.a.all;\npackage k is end;");
  const fs::path k_alone = f("hdl/v2/k.vhd", "package k is end;");

  // Two conflicts at once: g.vhd, taken for x, loses the user's y that its x uses; h.vhd, taken
  // for w, loses x that its w uses. Taking x from h.vhd resolves both: g.vhd is no longer needed.
  const fs::path y_tb = f("bench/y/y_tb.vhd",
                          "use work.x.all;\nuse work.y.all;\nuse work.w.all;\nentity y_tb is end;");
  const fs::path y_user = f("bench/y/y.vhd", "package y is end;");
  const fs::path y_g = f("hdl/a/g.vhd", "package y is end;\nuse work.y.all;\npackage x is end;");
  const fs::path y_h = f("hdl/b/h.vhd", "package x is end;\nuse work.x.all;\npackage w is end;");

  // A package with its body in two files needing each other's units, and a variant body in a
  // file of its own that sorts between them: the package moves, and its body with it.
  const std::string p_decl = "package p is function f return integer; end;\n";
  const std::string p_body =
      "package body p is function f return integer is begin return 1; "
      "end; end;\n";
  const fs::path p_tb =
      f("bench/p_tb.vhd", "use work.p.all;\nuse work.z.all;\nentity p_tb is end;");
  const fs::path p_first = f("hdl/a/p.vhd", "package r is end;\n" + p_decl + p_body);
  const fs::path p_variant = f("hdl/a/p_variant.vhd", p_body);
  const fs::path p_second =
      f("hdl/b/p_z.vhd", p_decl + p_body + "use work.r.all;\npackage z is end;");

  // A chain: x.vhd, needed for x, loses p0 that its x uses. Moving p0 to chain/c0.vhd, which
  // sorts first, brings another copy of p1 that its p0 uses, and so on down the chain; taking p0
  // from x.vhd moves one unit alone.
  constexpr int kChain = 20;
  std::string chain_uses;
  std::vector<fs::path> chain_candidates;
  std::vector<fs::path> chain_files;
  for (int i = 0; i < kChain; ++i) {
    const std::string p = "p" + std::to_string(i);
    const std::string next = "p" + std::to_string(i + 1);
    chain_uses += "use work." + p + ".all;\n";
    const fs::path near = f("hdl/a/chain/" + p + ".vhd", "package " + p + " is end;");
    chain_candidates.push_back(near);
    if (i > 0) chain_files.push_back(near);
    chain_candidates.push_back(f("hdl/b/chain/c" + std::to_string(i) + ".vhd",
                                 i + 1 < kChain ? "package " + next + " is end;\nuse work." + next +
                                                      ".all;\npackage " + p + " is end;"
                                                : "package " + p + " is end;"));
  }
  const fs::path chain_x =
      f("hdl/b/chain/x.vhd", "package p0 is end;\nuse work.p0.all;\npackage x is end;");
  chain_candidates.push_back(chain_x);
  // In the design's order, as the workspace lists them.
  std::sort(chain_candidates.begin(), chain_candidates.end());
  chain_files.push_back(chain_x);
  const fs::path chain_tb =
      f("bench/chain_tb.vhd", chain_uses + "use work.x.all;\nentity chain_tb is end;");
  chain_files.push_back(chain_tb);

  // Two files that need each other as their nearest copies are taken, with no copy lost between
  // them: n1.vhd gives m, and its o uses n; n2.vhd gives n, using m. Taking m from n3.vhd, the
  // next copy, leaves n1.vhd unneeded.
  const fs::path n_tb =
      f("bench/n_tb.vhd", "use work.m.all;\nuse work.n.all;\nentity n_tb is end;");
  const fs::path n_1 = f("hdl/n/n1.vhd", "package m is end;\nuse work.n.all;\npackage o is end;");
  const fs::path n_2 = f("hdl/n/n2.vhd", "use work.m.all;\npackage n is end;");
  const fs::path n_3 = f("hdl/n/n3.vhd", "package m is end;");

  // m1.vhd, needed for m0, and m2.vhd, the nearest copy of m1, need each other; m3.vhd's m1
  // breaks the cycle. m1.vhd's m2 is its own (its m3 uses it): taking the nearer m0.vhd's copy
  // instead is a move like any other, and breaks nothing.
  const fs::path m_tb = f("bench/m_tb.vhd", "use work.m0.all;\nentity m_tb is end;");
  const fs::path m_0 = f("hdl/m/a/m0.vhd", "package m2 is end;");
  const fs::path m_1 = f("hdl/m/a/m1.vhd",
                         "package m0 is end;\nuse work.m1.all;\nuse work.m0.all;\n"
                         "package m2 is end;\nuse work.m2.all;\npackage m3 is end;");
  const fs::path m_2 =
      f("hdl/m/b/m2.vhd",
        "package m1 is end;\nuse work.m0.all;\nuse work.m1.all;\npackage m2 is end;");
  const fs::path m_3 = f("hdl/m/b/m3.vhd", "package m1 is end;");

  const Case cases[] = {
      {.what = "a unit its own file uses moves only where that helps",
       .root = m_tb,
       .candidates = {m_0, m_1, m_2, m_3},
       .files = {m_1, m_3, m_tb},
       .providers = {{"m0", m_1}}},
      {.what = "a unit moves to a copy in a file whose own units then need no other",
       .root = k_tb,
       .candidates = {k_1, k_2, k_3},
       .files = {k_1, k_3, k_tb},
       .providers = {{"k1", k_3}, {"k2", k_1}}},
      {.what = "files needing each other, no copy lost between them: a unit moves",
       .root = n_tb,
       .candidates = {n_1, n_2, n_3},
       .files = {n_3, n_2, n_tb},
       .providers = {{"m", n_3}, {"n", n_2}}},
      {.what = "a tie between vendored copies is broken to keep the user's copy",
       .root = a_tb,
       .candidates = {k_beside_a, k_alone, a_user},
       .files = {a_user, k_alone, a_tb},
       .providers = {{"a", a_user}, {"k", k_alone}}},
      {.what = "the same with a unit of the user's using that copy",
       .root = au_tb,
       .candidates = {k_beside_a, k_alone, au_user},
       .files = {au_user, k_alone, au_tb},
       .providers = {{"a", au_user}, {"k", k_alone}}},
      {.what = "moving the unit lost by one file makes the file losing the user's copy unneeded",
       .root = y_tb,
       .candidates = {y_g, y_h, y_user},
       .files = {y_user, y_h, y_tb},
       .providers = {{"x", y_h}, {"y", y_user}, {"w", y_h}}},
      {.what = "a package's body moves with it, not to a variant of its own",
       .root = p_tb,
       .candidates = {p_first, p_variant, p_second},
       .files = {p_first, p_second, p_tb},
       .providers = {{"p", p_second}, {"r", p_first}, {"z", p_second}}},
      {.what = "a chain where each move brings the next conflict: one unit moves",
       .root = chain_tb,
       .candidates = chain_candidates,
       .files = chain_files,
       .providers = {{"p0", chain_x}, {"p1", ws / "hdl/a/chain/p1.vhd"}, {"x", chain_x}}},
  };
  for (const Case& c : cases) expect_collection(ws, c);
}

// Where no combination of copies stands, the run is refused with the conflict of the combination
// that came nearest, naming only what the files are still needed for there.
TEST(Collect, TheSearchRefusesOnlyWhereNoCombinationStands) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  const fs::path ws = dir.path();
  // Each pipe uses its own copy of s: no combination keeps both, which the first walk proves, the
  // nearer copy named as the one taken. pipe_b.vhd also gives q there.
  const fs::path tb =
      f("bench/r_tb.vhd",
        "use work.pa.all;\nuse work.pb.all;\nuse work.q.all;\nuse work.q_user.all;\n"
        "entity r_tb is end;");
  const fs::path pipe_a =
      f("hdl/p/pipe_a.vhd", "package s is end;\nuse work.s.all;\npackage pa is end;");
  const fs::path pipe_b = f("hdl/p/pipe_b.vhd",
                            "package s is end;\nuse work.s.all;\npackage pb is end;\n"
                            "package q is end;");
  const fs::path q_user =
      f("hdl/q/q_user.vhd", "package q is end;\nuse work.q.all;\npackage q_user is end;");
  // The same cycle of needs where m has no other copy: the files really close a cycle.
  const fs::path n_tb =
      f("bench/n_tb.vhd", "use work.m.all;\nuse work.n.all;\nentity n_tb is end;");
  const fs::path n_1 = f("hdl/n/n1.vhd", "package m is end;\nuse work.n.all;\npackage o is end;");
  const fs::path n_2 = f("hdl/n/n2.vhd", "use work.m.all;\npackage n is end;");
  expect_collection(ws, {.what = "files needing each other, m in one file only",
                         .root = n_tb,
                         .candidates = {n_1, n_2},
                         .refusal = "Dependency error: Got circular dependency"});
  expect_collection(
      ws, {.what = "each pipe uses its own copy of s",
           .root = tb,
           .candidates = {pipe_a, pipe_b, q_user},
           .refusal = "Testbench error: package s is declared in both " + pipe_a.string() +
                      " (needed for package s, package pa) and " + pipe_b.string() +
                      " (needed for package pb, package q); analysed into one library, one "
                      "replaces the other, and no order of analysis keeps the one taken"});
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
  fs::path alt = f("alt.vhd", "architecture -- the only one\n alt of -- e2's\n E2 is begin end;");
  std::vector<fs::path> candidates{weird, umlaut};
  candidates.insert(candidates.end(), fillers.begin(), fillers.end());
  for (const fs::path& file : {p, q, e2, e3, e4, alt}) candidates.push_back(file);

  // The bench's entity is elaborated, so that the architecture of e2 is looked for too.
  auto needed_by = [&](const fs::path& bench, const std::vector<fs::path>& files,
                       FileCache& cache) -> std::expected<std::vector<fs::path>, TrovError> {
    KeptWords none;
    auto collection = collect(bench, "root_e", files, Ranking::in_candidate_order(), cache, none);
    if (!collection) return std::unexpected(std::move(collection).error());
    std::vector<fs::path> out;
    for (const fs::path& file : collection->files) {
      if (file != bench) out.push_back(file);
    }
    return out;
  };
  FileCache cache;
  auto needed = needed_by(root, candidates, cache);
  ASSERT_TRUE(needed.has_value()) << needed.error().message();
  const std::vector<fs::path> expected = sorted<fs::path>({weird, umlaut, p, q, e2, e3, e4, alt});
  EXPECT_EQ(sorted(*needed), expected);
  for (const fs::path& filler : fillers) {
    EXPECT_FALSE(cache.units.contains(filler)) << filler << " was tokenized";
  }

  // Units the cache already holds index their candidates without another read: the answers are
  // the same with every candidate scanned beforehand.
  FileCache warm;
  for (const fs::path& file : candidates) ASSERT_TRUE(warm.get_units(file).has_value());
  auto again = needed_by(root, candidates, warm);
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
  auto through = needed_by(root, {latin1, p, q, e2, e3, e4, alt, weird, umlaut}, fresh);
  ASSERT_TRUE(through.has_value()) << through.error().message();
  EXPECT_EQ(sorted(*through), expected);
  fs::path named = f("named.vhd", "use work.gr\xc3\xb6\xc3\x9f.all;\nentity n is end;");
  auto by_name = find_referenced_files(named, {p, latin1}, fresh);
  ASSERT_TRUE(by_name.has_value()) << by_name.error().message();
  EXPECT_EQ(*by_name, std::vector<fs::path>{latin1});
}

// Only what the run elaborates binds further entities: a component declaration is no use, and a
// component instance binds as VHDL binds it (a configuration specification's or a configuration's
// entity, else the entity directly visible, else the one of the library holding the declaration);
// `label : p;` is a procedure call unless a component `p` is declared for it; an architecture the
// run does not elaborate (one the user's copy replaces, one that does not run) binds nothing.
TEST(Collect, OnlyWhatIsElaboratedBindsEntities) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  const fs::path ws = dir.path();
  // An entity whose file needs a library that is not installed.
  const fs::path broken = f("hdl/broken.vhd",
                            "library unisim;\nuse unisim.vcomponents.all;\nentity broken is end;\n"
                            "architecture rtl of broken is begin end;");

  const fs::path declared_tb = f("bench/declared_tb.vhd",
                                 "entity declared_tb is end;\narchitecture sim of declared_tb is\n"
                                 "  component broken is end component;\nbegin\nend;");
  const fs::path consts = f("hdl/consts.vhd",
                            "package consts is\n  constant C : integer := 1;\n"
                            "  component broken is end component;\nend;");
  const fs::path consts_tb =
      f("bench/consts_tb.vhd", "use work.consts.all;\nentity consts_tb is end;");

  // The vendor's rtl instantiates broken; the user's rtl beside the bench replaces it.
  const fs::path vendor_dut =
      f("hdl/dut.vhd",
        "entity dut is end;\narchitecture rtl of dut is\n  component broken is end component;\n"
        "begin\n  u : broken;\nend;");
  const fs::path user_rtl = f("bench/r/dut_rtl.vhd", "architecture rtl of dut is begin end;");
  const fs::path r_tb = f("bench/r/r_tb.vhd",
                          "entity r_tb is end;\narchitecture sim of r_tb is begin\n"
                          "  u : entity work.dut;\nend;");

  // Components declared in a package of the design, and in one of another library.
  const fs::path core =
      f("hdl/cores/core.vhd", "entity core is end;\narchitecture rtl of core is begin end;");
  const fs::path comps = f("hdl/cores/comps.vhd",
                           "package comps is\n  component core is end component;\n"
                           "  component broken is end component;\nend;");
  const fs::path comps_tb = f("bench/comps_tb.vhd",
                              "use work.comps.all;\nentity comps_tb is end;\n"
                              "architecture sim of comps_tb is begin\n  u : core;\nend;");
  const fs::path uart_copy = f("hdl/vendored/uarttx.vhd",
                               "library unisim;\nuse unisim.vcomponents.all;\n"
                               "entity UartTx is end;\narchitecture rtl of UartTx is begin end;");
  const fs::path lib_tb =
      f("bench/lib_tb.vhd",
        "library vlib;\nuse vlib.UartTxComponentPkg.all;\nentity lib_tb is end;\n"
        "architecture sim of lib_tb is begin\n"
        "  u : UartTx port map (x => open);\nend;");

  // Configuration specifications bind elsewhere; an instance no specification names binds the
  // component's entity.
  const fs::path x = f("hdl/x.vhd",
                       "entity x is end;\narchitecture a of x is begin end;\n"
                       "architecture b of x is begin end;");
  const fs::path cc = f("hdl/cc.vhd",
                        "library unisim;\nuse unisim.vcomponents.all;\nentity cc is end;\n"
                        "architecture rtl of cc is begin end;");
  auto spec_tb = [&](const std::string& name, const std::string& spec, const std::string& more) {
    return f("bench/" + name + ".vhd", "entity " + name + " is end;\narchitecture sim of " + name +
                                           " is\n"
                                           "  component cc is end component;\n  " +
                                           spec + "\nbegin\n  u : cc;\n" + more + "end;");
  };
  const fs::path label_tb = spec_tb("label_tb", "for u : cc use entity work.x(a);", "");
  const fs::path all_tb = spec_tb("all_tb", "for all : cc use entity work.x(a);", "  v : cc;\n");
  const fs::path others_tb =
      spec_tb("others_tb", "for u : cc use entity work.x(a);", "  v : cc;\n");

  // A labelled procedure call, in a process and as a concurrent call, beside an entity `step`.
  const fs::path step = f("hdl/step.vhd",
                          "library unisim;\nuse unisim.vcomponents.all;\nentity step is end;\n"
                          "architecture rtl of step is begin end;");
  const fs::path procs = f("hdl/procs.vhd",
                           "package procs is procedure step; end;\n"
                           "package body procs is procedure step is begin end; end;");
  const fs::path call_tb = f("bench/call_tb.vhd",
                             "use work.procs.all;\nentity call_tb is end;\n"
                             "architecture sim of call_tb is begin\n  lbl : step;\n"
                             "  process begin\n    inner : step;\n    wait;\n  end process;\nend;");
  const fs::path step_tb = f("bench/step_tb.vhd",
                             "entity step_tb is end;\narchitecture sim of step_tb is\n"
                             "  component step is end component;\nbegin\n  lbl : step;\nend;");

  // A configuration binds the instances of the architecture it names.
  const fs::path leaf_impl =
      f("hdl/leaf_impl.vhd", "entity leaf_impl is end;\narchitecture a of leaf_impl is begin end;");
  const fs::path leaf = f("hdl/leaf.vhd",
                          "library unisim;\nuse unisim.vcomponents.all;\nentity leaf is end;\n"
                          "architecture rtl of leaf is begin end;");
  const fs::path top = f("hdl/top.vhd",
                         "entity top is end;\narchitecture rtl of top is\n"
                         "  component leaf is end component;\nbegin\n  u : leaf;\nend;");
  const fs::path top_cfg = f("hdl/top_cfg.vhd",
                             "configuration top_cfg of top is\n  for rtl\n"
                             "    for u : leaf use entity work.leaf_impl(a); end for;\n"
                             "  end for;\nend;");
  const fs::path cfg_tb = f("bench/cfg_tb.vhd",
                            "entity cfg_tb is end;\narchitecture sim of cfg_tb is begin\n"
                            "  u : configuration work.top_cfg;\nend;");

  // Of an entity's architectures in one file, the last runs: the others bind nothing.
  const fs::path two = f("hdl/two.vhd",
                         "entity two is end;\narchitecture old of two is\n"
                         "  component broken is end component;\nbegin\n  u : broken;\nend;\n"
                         "architecture fresh of two is begin end;");
  const fs::path two_tb = f("bench/two_tb.vhd",
                            "entity two_tb is end;\narchitecture sim of two_tb is begin\n"
                            "  u : entity work.two;\nend;");

  const std::vector<fs::path> design = {broken,    consts, vendor_dut, user_rtl, core,  comps,
                                        uart_copy, x,      cc,         step,     procs, leaf_impl,
                                        leaf,      top,    top_cfg,    two};
  const Case cases[] = {
      {.what = "a component declared and never instantiated",
       .root = declared_tb,
       .candidates = design,
       .files = {declared_tb}},
      {.what = "a package of constants declaring a component",
       .root = consts_tb,
       .candidates = design,
       .files = {consts_tb, consts}},
      {.what = "the vendor's rtl the user's replaces binds nothing",
       .root = r_tb,
       .candidates = design,
       .files = {r_tb, vendor_dut, user_rtl}},
      {.what = "a component of a design package binds the design's entity",
       .root = comps_tb,
       .candidates = design,
       .files = {comps_tb, comps, core}},
      {.what = "a component of another library's package binds that library's entity",
       .root = lib_tb,
       .candidates = design,
       .files = {lib_tb}},
      {.what = "a configuration specification by label",
       .root = label_tb,
       .candidates = design,
       .files = {label_tb, x}},
      {.what = "a configuration specification for all",
       .root = all_tb,
       .candidates = design,
       .files = {all_tb, x}},
      {.what = "an instance no specification names binds the component's entity",
       .root = others_tb,
       .candidates = design,
       .files = {others_tb, x, cc}},
      {.what = "a labelled procedure call is no instance",
       .root = call_tb,
       .candidates = design,
       .files = {call_tb, procs}},
      {.what = "the same words with a component declared are an instance",
       .root = step_tb,
       .candidates = design,
       .files = {step_tb, step}},
      {.what = "a configuration binds the instances of the architecture it names",
       .root = cfg_tb,
       .candidates = design,
       .files = {cfg_tb, top_cfg, top, leaf_impl}},
      {.what = "an architecture that does not run binds nothing",
       .root = two_tb,
       .candidates = design,
       .files = {two_tb, two}},
  };
  for (const Case& c : cases) expect_collection(ws, c);
}

// A folder directly under `bench` belongs to the benches inside it: for a bench elsewhere its files
// rank after the design's and are never that bench's own, so a bench directly in `bench` runs the
// design's architecture and body, not another bench's model or double; each other bench keeps its
// own, and the user's copies directly in `bench` or in the bench's own folder still run.
TEST(Collect, OtherBenchesFilesStayTheirs) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  const fs::path ws = dir.path();
  const fs::path dut =
      f("hdl/dut.vhd", "entity dut is end;\narchitecture rtl of dut is begin end;");
  const fs::path fast = f("bench/models/dut_fast.vhd", "architecture fast of dut is begin end;");
  auto bench = [&](const std::string& path, const std::string& name, const std::string& body) {
    return f(path, "use work.p.all;\nentity " + name + " is end;\narchitecture sim of " + name +
                       " is begin\n" + body + "end;");
  };
  const fs::path a_tb = bench("bench/a_tb.vhd", "a_tb", "  u : entity work.dut;\n");
  const fs::path b_tb = bench("bench/b/b_tb.vhd", "b_tb", "  u : entity work.dut(fast);\n");
  const std::string decl = "package p is function f return integer; end;";
  const fs::path p = f("hdl/p.vhd", decl);
  const fs::path p_body = f("hdl/p_body.vhd",
                            "package body p is function f return integer is "
                            "begin return 1; end; end;");
  const fs::path mock = f("bench/b/p_mock_body.vhd",
                          "package body p is function f return "
                          "integer is begin return 99; end; end;");
  const fs::path double_p = f("bench/b/p.vhd", decl);
  const fs::path x_tb = bench("bench/x/x_tb.vhd", "x_tb", "  u : entity work.dut;\n");
  const fs::path x_own = f("bench/x/dut_own.vhd", "architecture own of dut is begin end;");
  const fs::path edited = f("bench/dut_edited.vhd", "architecture rtl of dut is begin end;");
  const fs::path edited_body = f("bench/p_edited_body.vhd",
                                 "package body p is function f return integer is begin return 7; "
                                 "end; end;");
  // A bench whose architectures lie in a folder of their own, beside the vendor's bench kept whole.
  const fs::path t_tb = f("bench/t_tb.vhd", "entity t_tb is end;");
  const fs::path t_case = f("bench/cases/t_case.vhd", "architecture case1 of t_tb is begin end;");
  const fs::path t_vendor =
      f("hdl/vendor/t_tb.vhd", "entity t_tb is end;\narchitecture vendor of t_tb is begin end;");
  const std::vector<fs::path> design = {dut, fast, p, p_body, mock, x_own};
  // The files declaring the benches other than `bench`, left out of its candidates.
  auto others = [&](const fs::path& bench) {
    std::vector<fs::path> out;
    for (const fs::path& file : {a_tb, b_tb, x_tb, t_tb}) {
      if (file != bench) out.push_back(file);
    }
    return out;
  };
  const Case cases[] = {
      {.what = "the bench's own entity has its architectures in any folder of bench",
       .root = t_tb,
       .candidates = {t_vendor, t_case},
       .files = {t_tb, t_case},
       .top = "case1",
       .other_benches = others(t_tb)},
      {.what = "a bench directly in bench runs rtl and the design's body",
       .root = a_tb,
       .candidates = design,
       .files = {a_tb, dut, p, p_body},
       .top = "sim",
       .other_benches = others(a_tb)},
      {.what = "another bench's double of the package is no nearer than the design's",
       .root = a_tb,
       .candidates = {double_p, dut, p, p_body, mock},
       .files = {a_tb, dut, p, p_body},
       .top = "sim",
       .other_benches = others(a_tb)},
      {.what = "the other bench keeps its model and its double",
       .root = b_tb,
       .candidates = design,
       .files = {b_tb, dut, fast, p, mock},
       .top = "sim",
       .other_benches = others(b_tb)},
      {.what = "a bench in its own folder runs its own architecture",
       .root = x_tb,
       .candidates = design,
       .files = {x_tb, dut, x_own, p, p_body},
       .top = "sim",
       .other_benches = others(x_tb)},
      {.what = "a bench in its own folder takes the user's rtl directly in bench",
       .root = x_tb,
       .candidates = {dut, fast, p, p_body, edited},
       .files = {x_tb, dut, edited, p, p_body},
       .before = {{dut, edited}},
       .top = "sim",
       .other_benches = others(x_tb)},
      {.what = "the user's edited rtl and body directly in bench still run",
       .root = a_tb,
       .candidates = {dut, fast, p, p_body, mock, edited, edited_body},
       .files = {a_tb, dut, edited, p, edited_body},
       .before = {{dut, edited}},
       .top = "sim",
       .other_benches = others(a_tb)},
  };
  for (const Case& c : cases) expect_collection(ws, c, {.before = true, .top = true});
}

// The search may move any unit whose copy brings the losing file in, however far up the chain of
// needs, and its answer never depends on the order of use clauses or of files.
TEST(Collect, TheSearchMovesWhatBringsTheLosingFileIn) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  const fs::path ws = dir.path();
  // u's nearest copy uses w, whose file holds the vendor's v; the other copy of u, as near, uses
  // nothing. The user's v (with v_extra using it) beside the bench.
  const fs::path u_a = f("hdl/a/u.vhd", "use work.w.all;\npackage u is end;");
  const fs::path u_b = f("hdl/b/u.vhd", "package u is end;");
  const fs::path w = f("hdl/f.vhd", "package v is end;\nuse work.v.all;\npackage w is end;");
  const fs::path v =
      f("bench/v.vhd", "package v is end;\nuse work.v.all;\npackage v_extra is end;");
  const fs::path uv_tb = f("bench/uv_tb.vhd",
                           "use work.u.all;\nuse work.v.all;\nuse work.v_extra.all;\n"
                           "entity uv_tb is end;");
  // The same one step further: x's nearest copy uses k, whose file holds the vendor's a.
  const fs::path a = f("bench/a.vhd", "package a is end;");
  const fs::path vk = f("hdl/v/vk.vhd", "package a is end;\nuse work.a.all;\npackage k is end;");
  const fs::path x_g = f("hdl/g/x.vhd", "use work.k.all;\npackage x is end;");
  const fs::path x_h = f("hdl/h/x.vhd", "package x is end;");
  const fs::path xa_tb =
      f("bench/xa_tb.vhd", "use work.x.all;\nuse work.a.all;\nentity xa_tb is end;");
  // The user's u using w; a vendor u beside k1 using it; a vendor v beside w using it; the
  // user's v: k1 keeps only the vendor's u, which then needs no w, so the user's v stands.
  const fs::path uu = f("bench/o/u.vhd", "use work.w2.all;\npackage u2 is end;");
  const fs::path f1 = f("hdl/o/f1.vhd", "package u2 is end;\nuse work.u2.all;\npackage k1 is end;");
  const fs::path f2 = f("hdl/o/f2.vhd", "package v2 is end;\nuse work.v2.all;\npackage w2 is end;");
  const fs::path uv2 = f("bench/o/v.vhd", "package v2 is end;");
  const fs::path order1 =
      f("bench/o/one_tb.vhd",
        "use work.u2.all;\nuse work.v2.all;\nuse work.k1.all;\nentity one_tb is end;");
  const fs::path order2 =
      f("bench/o/two_tb.vhd",
        "use work.k1.all;\nuse work.v2.all;\nuse work.u2.all;\nentity two_tb is end;");
  const Case cases[] = {
      {.what = "the unit whose copy brings the losing file in moves",
       .root = uv_tb,
       .candidates = {u_a, u_b, w, v},
       .files = {uv_tb, u_b, v},
       .providers = {{"u", u_b}, {"v", v}}},
      {.what = "however far up the chain",
       .root = xa_tb,
       .candidates = {x_g, x_h, vk, a},
       .files = {xa_tb, x_h, a},
       .providers = {{"x", x_h}, {"a", a}}},
      {.what = "use clauses in one order",
       .root = order1,
       .candidates = {f1, f2, uu, uv2},
       .files = {order1, f1, uv2},
       .providers = {{"u2", f1}, {"v2", uv2}}},
      {.what = "and in the other",
       .root = order2,
       .candidates = {f1, f2, uu, uv2},
       .files = {order2, f1, uv2},
       .providers = {{"u2", f1}, {"v2", uv2}}},
      {.what = "files listed in another order",
       .root = order2,
       .candidates = {uv2, uu, f2, f1},
       .files = {order2, f1, uv2},
       .providers = {{"u2", f1}, {"v2", uv2}}},
  };
  for (const Case& c : cases) expect_collection(ws, c);
}

// Conflicts that share no file and no unit whose move could touch both are decided apart, so the
// bound holds for each group rather than for their product; a group past the bound gets a message
// of its own.
TEST(Collect, IndependentConflictsAreDecidedApart) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  const fs::path ws = dir.path();
  // Conflict i: x_i nearest in hdl's a/x_i.vhd; b/y_i.vhd holds another x_i and y_i using it; y_i
  // has W - 1 other copies as near, each alone: taking x_i from y_i's file, or y_i from another
  // copy, resolves the conflict, one move each. With `shared`, every x_i's nearest copy is in one
  // file, which every conflict loses to: they depend on each other through it.
  auto conflicts = [&](const std::string& folder, int n, int ways, bool shared) {
    std::vector<fs::path> candidates;
    std::string uses;
    std::string all;
    for (int i = 0; i < n; ++i) {
      const std::string x = "x" + std::to_string(i);
      const std::string y = "y" + std::to_string(i);
      uses += "use work." + x + ".all;\nuse work." + y + ".all;\n";
      if (shared) {
        all += "package " + x + " is end;\n";
      } else {
        candidates.push_back(f(folder + "/a/" + x + ".vhd", "package " + x + " is end;"));
      }
      candidates.push_back(
          f(folder + "/b/" + y + ".vhd",
            "package " + x + " is end;\nuse work." + x + ".all;\npackage " + y + " is end;"));
      for (int j = 1; j < ways; ++j) {
        candidates.push_back(
            f(folder + "/c" + std::to_string(j) + "/" + y + ".vhd", "package " + y + " is end;"));
      }
    }
    if (shared) candidates.insert(candidates.begin(), f(folder + "/a/all.vhd", all));
    const fs::path tb = f("bench/" + folder + "_tb.vhd", uses + "entity " + folder + "_tb is end;");
    return std::pair{tb, candidates};
  };
  for (const auto& [folder, n, ways] : {std::tuple{"two", 13, 2}, std::tuple{"three", 9, 3}}) {
    auto [tb, candidates] = conflicts(folder, n, ways, false);
    FileCache cache;
    KeptWords kept;
    auto collection = collect(tb, tb.stem().string(), candidates,
                              Ranking{tb.parent_path(), ws, ws / "bench"}, cache, kept);
    ASSERT_TRUE(collection.has_value()) << folder << ": " << collection.error().message();
    // Equally good moves are told apart by their units' names: each x_i moves.
    EXPECT_EQ(collection->files.size(), static_cast<std::size_t>(n + 1)) << folder;
  }
  // Thirteen conflicts losing to one file depend on each other through it: one group, past the
  // bound.
  auto [tb, candidates] = conflicts("shared", 13, 2, true);
  FileCache cache;
  KeptWords kept;
  auto collection = collect(tb, tb.stem().string(), candidates,
                            Ranking{tb.parent_path(), ws, ws / "bench"}, cache, kept);
  ASSERT_FALSE(collection.has_value());
  EXPECT_TRUE(collection.error().message().starts_with(
      "Testbench error: could not decide which copies of "))
      << collection.error().message();
  EXPECT_NE(collection.error().message().find("none of the 4096 combinations of copies tried"),
            std::string::npos)
      << collection.error().message();
}

// One order decides which copy a bench takes: the user's copies are never passed over while a
// choice keeping them stands, a copy outside them that cannot be analysed is no copy, then nearer
// levels and fewer moves, then names. A user's file that cannot be analysed, and a unit only files
// left out declare, fail the run with why.
TEST(Collect, TheUsersCopiesComeFirstThenCopiesThatCanBeAnalysed) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  const fs::path ws = dir.path();
  auto constant = [](const std::string& package, const std::string& name, int value,
                     const std::string& uses = "") {
    return uses + "package " + package + " is constant " + name +
           " : integer := " + std::to_string(value) + "; end;\n";
  };
  auto tb = [&](const std::string& path, const std::string& uses) {
    const std::string name = fs::path(path).stem().string();
    return f(path,
             uses + "entity " + name + " is end;\narchitecture sim of " + name + " is begin end;");
  };

  // A vendor's file bundles its configuration package with the utility using it; another
  // library's utility uses the configuration alone; the user edited the configuration.
  const fs::path vendor_fifo =
      f("hdl/vendor/fifo.vhd", constant("fifo_cfg", "DEPTH", 16) +
                                   constant("fifo_util", "D", 16, "use work.fifo_cfg.all;\n"));
  const fs::path zlib_util =
      f("hdl/zlib/fifo_util.vhd", constant("fifo_util", "D", 0, "use work.fifo_cfg.all;\n"));
  const fs::path user_cfg = f("bench/fifo_cfg.vhd", constant("fifo_cfg", "DEPTH", 4));
  const fs::path f_tb = tb("bench/f_tb.vhd", "use work.fifo_util.all;\n");

  // The user's cfg and util in one file, util using the vendor's types, whose file holds the
  // vendor's util using the vendor's cfg: that file goes first, against the vendor's cfg, and
  // the user's file replaces both.
  const fs::path mine =
      f("bench/m/mine.vhd",
        constant("cfg", "C", 1) +
            constant("util", "U", 10, "use work.types.all;\nuse work.cfg.all;\n"));
  const fs::path types =
      f("hdl/vendor/types.vhd",
        constant("types", "T", 0) + constant("util", "U", 20, "use work.cfg.all;\n"));
  const fs::path vendor_cfg = f("hdl/vendor/cfg.vhd", constant("cfg", "C", 2));
  const fs::path m_tb = tb("bench/m/m_tb.vhd", "use work.util.all;\nuse work.cfg.all;\n");

  // The user's edited copy in a folder of bench that holds no bench serves every bench; one in a
  // folder holding another bench is that bench's.
  const fs::path common = f("bench/common/util.vhd", constant("common_pkg", "S", 1));
  const fs::path design_util = f("hdl/util.vhd", constant("common_pkg", "S", 2));
  const fs::path b_tb = tb("bench/b/b_tb.vhd", "use work.common_pkg.all;\n");
  const fs::path b_double = f("bench/b/shared.vhd", constant("common_pkg", "S", 3));
  const fs::path a_tb = tb("bench/a/a_tb.vhd", "use work.common_pkg.all;\n");
  const fs::path top_tb = tb("bench/top_tb.vhd", "use work.common_pkg.all;\n");

  // Vendor variants of one memory: the altera copy needs a library nothing installed.
  auto ram = [&](const std::string& path, const std::string& library) {
    return f(
        path,
        (library.empty() ? "" : "library " + library + ";\nuse " + library + ".components.all;\n") +
            "entity ram is end;\narchitecture rtl of ram is begin end;");
  };
  const fs::path altera = ram("hdl/altera/ram.vhd", "altera_mf");
  const fs::path xilinx = ram("hdl/xilinx/ram.vhd", "");
  const fs::path unisim = ram("hdl/xilinx7/ram.vhd", "unisim");
  const fs::path user_ram = ram("bench/r/ram.vhd", "altera_mf");
  const fs::path proposed = ram("hdl/a_proposed/ram.vhd", "ieee_proposed");
  auto ram_tb = [&](const std::string& path) {
    const std::string name = fs::path(path).stem().string();
    return f(path, "entity " + name + " is end;\narchitecture sim of " + name +
                       " is begin\n  u : entity work.ram;\nend;");
  };
  const fs::path r_tb = ram_tb("bench/r/r_tb.vhd");
  const fs::path v_tb = ram_tb("bench/v_tb.vhd");

  // A package another bench's file keeps.
  const fs::path shared_in_bench = f("bench/c/c_tb.vhd", constant("shpkg", "K", 1) +
                                                             "entity c_tb is end;\narchitecture "
                                                             "sim of c_tb is begin end;");
  const fs::path s_tb = tb("bench/s_tb.vhd", "use work.shpkg.all;\n");

  // A vendor's file bundling a package its own unused entity uses, beside the utility the bench
  // uses; the nearer copy of that package needs a library nothing installed.
  const fs::path bundle =
      f("hdl/v/fifo.vhd", constant("fifo_pkg", "P", 1) +
                              "use work.fifo_pkg.all;\nentity fifo_extra is end;\n" +
                              constant("fifo_two", "D", 2));
  const fs::path lib_pkg =
      f("hdl/lib/fifo_pkg.vhd", "library unisim;\n" + constant("fifo_pkg", "P", 9));
  const fs::path two_tb = tb("bench/two_tb.vhd", "use work.fifo_two.all;\n");

  const std::vector<std::string> none;
  const Case cases[] = {
      {.what = "the user's configuration stands with the other library's utility",
       .root = f_tb,
       .candidates = {vendor_fifo, zlib_util, user_cfg},
       .files = {f_tb, user_cfg, zlib_util},
       .providers = {{"fifo_cfg", user_cfg}, {"fifo_util", zlib_util}}},
      {.what = "the user's cfg and util in one file replace the vendor's, analysed first",
       .root = m_tb,
       .candidates = {mine, types, vendor_cfg},
       .files = {m_tb, mine, types, vendor_cfg},
       .providers = {{"cfg", mine}, {"util", mine}, {"types", types}}},
      {.what = "a folder of bench holding no bench serves a bench in a folder of its own",
       .root = a_tb,
       .candidates = {common, design_util, b_double},
       .files = {a_tb, common},
       .other_benches = {b_tb, top_tb}},
      {.what = "a folder of bench holding no bench serves a bench directly in bench",
       .root = top_tb,
       .candidates = {common, design_util, b_double},
       .files = {top_tb, common},
       .other_benches = {b_tb, a_tb}},
      {.what = "a folder holding a bench is that bench's",
       .root = b_tb,
       .candidates = {common, design_util, b_double},
       .files = {b_tb, b_double},
       .other_benches = {a_tb, top_tb}},
      {.what = "of vendor variants equally near, the one that can be analysed",
       .root = v_tb,
       .candidates = {altera, xilinx},
       .files = {v_tb, xilinx},
       .libraries = none},
      {.what = "a library neither simulator ships is not a standard one",
       .root = v_tb,
       .candidates = {proposed, xilinx},
       .files = {v_tb, xilinx},
       .libraries = none},
      {.what = "in doubt, a copy can be analysed",
       .root = v_tb,
       .candidates = {altera, xilinx},
       .files = {v_tb, altera}},
      {.what = "a library the workspace has is found",
       .root = v_tb,
       .candidates = {altera, xilinx},
       .files = {v_tb, altera},
       .libraries = std::vector<std::string>{"ALTERA_MF"}},
      {.what = "the user's copy that cannot be analysed fails naming its library",
       .root = r_tb,
       .candidates = {user_ram, xilinx},
       .refusal = "Testbench error: cannot analyse " + user_ram.string() +
                  ": it names library altera_mf, which the simulator will not find",
       .libraries = none},
      {.what = "no copy that can be analysed",
       .root = v_tb,
       .candidates = {altera, unisim},
       .refusal = "Testbench error: entity ram is needed, but no file the run can analyse "
                  "declares it: " +
                  altera.string() +
                  " names library altera_mf, which the simulator will not find; " +
                  unisim.string() + " names library unisim, which the simulator will not find",
       .libraries = none},
      {.what = "a package only another bench's file declares",
       .root = s_tb,
       .candidates = {},
       .refusal = "Testbench error: package shpkg is needed, but no file the run can analyse "
                  "declares it: " +
                  shared_in_bench.string() +
                  " declares another bench, c_tb, and is analysed for it alone",
       .other_benches = {shared_in_bench}},
      {.what = "a bundled package a file's unused units use needs no other copy",
       .root = two_tb,
       .candidates = {bundle, lib_pkg},
       .files = {two_tb, bundle},
       .libraries = none},
  };
  for (const Case& c : cases) expect_collection(ws, c);
}

// Architectures of an entity equally near and none named: the run takes the first by the order
// and says which runs and how to choose; one the bench names, or several in one file (the last
// runs, as VHDL has it), draw no word.
TEST(Collect, ArchitecturesEquallyNearAreChosenAloud) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  const fs::path ws = dir.path();
  const fs::path e = f("hdl/e.vhd", "entity e is end;");
  const fs::path rtl = f("hdl/e_rtl.vhd", "architecture rtl of e is begin end;");
  const fs::path fast = f("hdl/e_fast.vhd", "architecture fast of e is begin end;");
  const fs::path both = f("hdl/two/e.vhd",
                          "entity e is end;\narchitecture a of e is begin end;\n"
                          "architecture b of e is begin end;");
  auto bench = [&](const std::string& name, const std::string& instance) {
    return f("bench/" + name + ".vhd", "entity " + name + " is end;\narchitecture sim of " + name +
                                           " is begin\n  u : " + instance + ";\nend;");
  };
  const fs::path by_default = bench("d_tb", "entity work.e");
  const fs::path named = bench("n_tb", "entity work.e(rtl)");
  const Case cases[] = {
      {.what = "two files equally near",
       .root = by_default,
       .candidates = {e, rtl, fast},
       .files = {by_default, e, fast},
       .warnings = {"architectures of entity e lie equally near in " + fast.string() +
                    " (fast) and " + rtl.string() + " (rtl); fast in " + fast.string() +
                    " runs: to run another, name it, as in entity work.e(rtl)"}},
      {.what = "named", .root = named, .candidates = {e, rtl, fast}, .files = {named, e, rtl}},
      {.what = "one file", .root = by_default, .candidates = {both}, .files = {by_default, both}},
  };
  for (const Case& c : cases) expect_collection(ws, c, {.warnings = true});
}

// An entity's architectures go with the copy of it taken, and every choice between them is said:
// those equally near in sibling folders, or of the bench's own in two folders, warn naming each;
// a copy of one architecture beside the entity's copy comes first whatever the other folder is
// called; a deprecated pair is taken whole where the current entity cannot be analysed.
TEST(Collect, ArchitecturesGoWithTheEntitysCopyAndEveryChoiceIsSaid) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  const fs::path ws = dir.path();
  const std::string e_rtl = "architecture rtl of e is begin end;";
  auto bench = [&](const std::string& name, const std::string& instance) {
    return f("bench/" + name + ".vhd", "entity " + name + " is end;\narchitecture sim of " + name +
                                           " is begin\n  u : " + instance + ";\nend;");
  };
  const fs::path by_default = bench("d_tb", "entity work.e");
  const fs::path named = bench("n_tb", "entity work.e(rtl)");

  // Sibling folders beside the entity's file.
  const fs::path sib_e = f("sib/e.vhd", "entity e is end;");
  const fs::path sib_fast = f("sib/models/e_fast.vhd", "architecture fast of e is begin end;");
  const fs::path sib_rtl = f("sib/src/e_rtl.vhd", e_rtl);
  // Two copies of one architecture: one in the entity's file, one in a folder named before or
  // after it.
  const fs::path two_e = f("two/e.vhd", "entity e is end;\n" + e_rtl);
  const fs::path two_a = f("two/a/e_rtl.vhd", e_rtl);
  const fs::path two_z = f("two/z/e_rtl.vhd", e_rtl);
  // A current entity naming a library the simulator lacks, beside a deprecated pair.
  const fs::path cur_e = f("cur/e.vhd", "library missing_lib;\nentity e is end;");
  const fs::path cur_a = f("cur/e_a.vhd", e_rtl);
  const fs::path old_e = f("cur/old/e.vhd", "entity e is end;");
  const fs::path old_a = f("cur/old/e_a.vhd", e_rtl);
  const std::vector<std::string> no_libraries = {};
  // The bench's own entity alone in its file, its architectures in two folders of bench.
  const fs::path t_tb = f("bench/t_tb.vhd", "entity t_tb is end;");
  const fs::path t_a = f("bench/a/arch.vhd", "architecture a1 of t_tb is begin end;");
  const fs::path t_b = f("bench/b/arch.vhd", "architecture a2 of t_tb is begin end;");

  const Case cases[] = {
      {.what = "architectures in sibling folders",
       .root = by_default,
       .candidates = {sib_e, sib_rtl, sib_fast},
       .files = {by_default, sib_e, sib_fast},
       .warnings = {"architectures of entity e lie equally near in " + sib_fast.string() +
                    " (fast) and " + sib_rtl.string() + " (rtl); fast in " + sib_fast.string() +
                    " runs: to run another, name it, as in entity work.e(rtl)"},
       .top = "sim"},
      {.what = "the copy in the entity's file before one in a folder named before it",
       .root = by_default,
       .candidates = {two_e, two_a},
       .files = {by_default, two_e},
       .warnings = {left_out(two_a, "architecture rtl of e", two_e)},
       .top = "sim"},
      {.what = "the copy in the entity's file before one in a folder named after it",
       .root = by_default,
       .candidates = {two_e, two_z},
       .files = {by_default, two_e},
       .warnings = {left_out(two_z, "architecture rtl of e", two_e)},
       .top = "sim"},
      {.what = "named, the copy in the entity's file",
       .root = named,
       .candidates = {two_a, two_e},
       .files = {named, two_e},
       .warnings = {left_out(two_a, "architecture rtl of e", two_e)},
       .top = "sim"},
      {.what = "the deprecated pair, whole, by default",
       .root = by_default,
       .candidates = {cur_e, cur_a, old_e, old_a},
       .files = {by_default, old_e, old_a},
       .warnings = {cannot_analyse(cur_e, "missing_lib", "entity e", old_e),
                    left_out(cur_a, "architecture rtl of e", old_a)},
       .top = "sim",
       .libraries = no_libraries},
      {.what = "the deprecated pair, whole, named",
       .root = named,
       .candidates = {cur_e, cur_a, old_e, old_a},
       .files = {named, old_e, old_a},
       .warnings = {cannot_analyse(cur_e, "missing_lib", "entity e", old_e),
                    left_out(cur_a, "architecture rtl of e", old_a)},
       .top = "sim",
       .libraries = no_libraries},
      {.what = "the bench's own architectures in two folders",
       .root = t_tb,
       .candidates = {t_b, t_a},
       .files = {t_tb, t_a},
       .warnings = {"architectures of entity t_tb lie equally near in " + t_a.string() +
                    " (a1) and " + t_b.string() + " (a2); a1 in " + t_a.string() +
                    " runs: to run another, put it in " + t_tb.string()},
       .top = "a1"},
  };
  for (const Case& c : cases) expect_collection(ws, c, {.warnings = true, .top = true});
}

// A user's copy the run cannot take is named with what keeps it out and what to do: a unit the
// run uses whose only copy is built on the vendor's, or a body written for the vendor's copy; a
// nearer copy naming a library the simulator lacks is left out for that.
TEST(Collect, AUsersCopyLeftOutIsToldWhy) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  const fs::path ws = dir.path();
  auto tb = [&](const std::string& path, const std::string& uses) {
    const std::string name = fs::path(path).stem().string();
    return f(path,
             uses + "entity " + name + " is end;\narchitecture sim of " + name + " is begin end;");
  };
  // The vendor's file bundles fifo_pkg with fifo_util, built on it; the user edited fifo_pkg.
  const fs::path fifo = f("hdl/v/fifo.vhd",
                          "package fifo_pkg is constant D : integer := 4; end;\n"
                          "use work.fifo_pkg.all;\npackage fifo_util is constant W : integer := D; "
                          "end;");
  const fs::path edited =
      f("bench/fifo_pkg.vhd", "package fifo_pkg is constant D : integer := 100; end;");
  const fs::path fifo_tb = tb("bench/fifo_tb.vhd", "use work.fifo_util.all;\n");
  // The vendor's package with its body in one file; the user copied the declaration alone.
  const std::string p_decl = "package p is function f return integer; end;\n";
  const fs::path p_vendor = f("hdl/p.vhd", p_decl +
                                               "package body p is function f return integer is "
                                               "begin return 1; end; end;");
  const fs::path p_edited = f("bench/p.vhd", p_decl);
  const fs::path p_tb = tb("bench/p_tb.vhd", "use work.p.all;\n");
  // The user's declaration with a package built on it, which the bench uses: it must stand.
  const fs::path p_kept = f("bench/k/p.vhd", p_decl + "use work.p.all;\npackage q is end;\n");
  const fs::path kept_tb = tb("bench/k/kept_tb.vhd", "use work.q.all;\n");
  // A nearer copy that names a library the simulator lacks.
  const fs::path near_unisim = f("hdl/a/q.vhd", "library unisim;\npackage q is end;");
  const fs::path far_q = f("hdl/b/q.vhd", "package q is end;");
  const fs::path q_tb = tb("bench/q_tb.vhd", "use work.q.all;\n");
  // Two copies of a file declaring two entities, the bench instantiating one of them.
  const std::string rams =
      "entity ram is end;\narchitecture rtl of ram is begin end;\n"
      "entity ram2 is end;\narchitecture rtl of ram2 is begin end;";
  const fs::path ram_a = f("hdl/a/ram.vhd", rams);
  const fs::path ram_b = f("hdl/b/ram.vhd", rams);
  const fs::path ram_tb = f("bench/ram_tb.vhd",
                            "entity ram_tb is end;\narchitecture sim of ram_tb is begin\n"
                            "  u : entity work.ram;\nend;");
  const std::vector<std::string> none;
  const Case cases[] = {
      {.what = "a copy of the entity run, in a file declaring more",
       .root = ram_tb,
       .candidates = {ram_a, ram_b},
       .files = {ram_tb, ram_a},
       .warnings = {left_out(ram_b, "entity ram", ram_a)}},
      {.what = "a unit the run uses is built on the vendor's copy",
       .root = fifo_tb,
       .candidates = {fifo, edited},
       .files = {fifo_tb, fifo},
       .warnings = {left_out(edited, "package fifo_pkg", fifo) +
                    ", on which package fifo_util, declared only there, is built: to run yours, "
                    "copy package fifo_util too"}},
      {.what = "the only body is written for the vendor's copy",
       .root = p_tb,
       .candidates = {p_vendor, p_edited},
       .files = {p_tb, p_vendor},
       .warnings = {left_out(p_edited, "package p", p_vendor) +
                    ", whose body, the only one, is written for that copy: to run yours, copy "
                    "the body too"}},
      {.what = "no body can complete the user's copy that must stand",
       .root = kept_tb,
       .candidates = {p_vendor, p_kept},
       .refusal = "Testbench error: package body p is needed, but no file the run can analyse "
                  "declares it: " +
                  p_vendor.string() +
                  " declares it for its own copy of package p: copy the body beside the copy "
                  "taken"},
      {.what = "a nearer copy naming a library the simulator lacks",
       .root = q_tb,
       .candidates = {near_unisim, far_q},
       .files = {q_tb, far_q},
       .warnings = {cannot_analyse(near_unisim, "unisim", "package q", far_q)},
       .libraries = none},
  };
  for (const Case& c : cases) expect_collection(ws, c, {.warnings = true});
}

// A use clause names a unit of any kind: `use work.ent;` needs the entity, and makes it directly
// visible, so that a component of its name binds it by default even where another library's
// package declares the component (named by its expanded name, so that neither hides the other).
TEST(Collect, AUseClauseNamesAUnitOfAnyKind) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  const fs::path ws = dir.path();
  const fs::path ent = f("hdl/ent.vhd", "entity ent is end;");
  const fs::path rtl = f("hdl/ent_rtl.vhd", "architecture rtl of ent is begin end;");
  const fs::path cfg = f("hdl/cfg.vhd", "configuration cfg of ent is for rtl end for; end;");
  const fs::path used = f("bench/u_tb.vhd", "use work.ent;\nentity u_tb is end;");
  const fs::path configured = f("bench/c_tb.vhd", "use work.cfg;\nentity c_tb is end;");
  auto bound = [&](const std::string& name, const std::string& uses) {
    return f("bench/" + name + ".vhd",
             "library other;\n" + uses + "entity " + name + " is end;\narchitecture s of " + name +
                 " is begin\n  u : component other.comps.ent port map (x => open);\nend;");
  };
  const fs::path visible = bound("v_tb", "use work.ent;\n");
  const fs::path other = bound("o_tb", "");
  const Case cases[] = {
      {.what = "an entity", .root = used, .candidates = {ent, rtl, cfg}, .files = {used, ent}},
      {.what = "a configuration",
       .root = configured,
       .candidates = {ent, rtl, cfg},
       .files = {configured, cfg, ent, rtl}},
      {.what = "made visible, the entity binds the component",
       .root = visible,
       .candidates = {ent, rtl, cfg},
       .files = {visible, ent, rtl}},
      {.what = "not visible, another library's component binds that library's",
       .root = other,
       .candidates = {ent, rtl, cfg},
       .files = {other}},
  };
  for (const Case& c : cases) expect_collection(ws, c);
}

// Analysing a copy of a unit leaves every unit analysed against the one it replaces obsolete, and
// the simulators refuse to analyse a unit naming an obsolete one, or to elaborate one (GHDL: "p0
// is obsoleted by p1"), whether the run uses it or not. A choice stands only where some order
// passes that, and the order the ordering gives does.
TEST(Collect, NoUnitIsAnalysedAgainstOneBuiltOnAReplacedCopy) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  const fs::path ws = dir.path();
  auto package = [](const std::string& name, int value, const std::string& uses = "",
                    const std::string& plus = "") {
    return uses + "package " + name + " is constant " + name +
           "_k : integer := " + std::to_string(value) + plus + "; end;\n";
  };
  auto bench = [&](const std::string& path, const std::vector<std::string>& uses) {
    const std::string name = fs::path(path).stem().string();
    std::string text;
    for (const std::string& use : uses) text += "use work." + use + ".all;\n";
    return f(path,
             text + "entity " + name + " is end;\narchitecture sim of " + name + " is begin end;");
  };

  // The vendor's p1 and p0 (using it) in one file; p2 (the bench's) and p3 (using p0) in another.
  // Keeping the user's p1, hdl/a.vhd goes before it and hdl/b.vhd after it, where its p3 names a
  // p0 built on the vendor's p1, replaced: the vendor's p1 runs.
  const fs::path users_p1 = f("bench/x/p1.vhd", package("p1", 1));
  const fs::path vendor_a =
      f("hdl/a.vhd", package("p1", 100) + package("p0", 0, "use work.p1.all;\n", " + p1_k"));
  const fs::path vendor_b = f("hdl/b.vhd", package("p2", 10, "use work.p1.all;\n", " + p1_k") +
                                               package("p3", 0, "use work.p0.all;\n", " + p0_k"));
  const fs::path x_tb = bench("bench/x/x_tb.vhd", {"p1", "p2"});
  // The user's p1 beside the user's p4, which uses it: no choice stands.
  const fs::path users_p1_p4 =
      f("bench/r/p1.vhd", package("p1", 1) + package("p4", 0, "use work.p1.all;\n", " + p1_k"));
  const fs::path r_tb = bench("bench/r/r_tb.vhd", {"p4", "p2"});

  // The user's p1 and p5 (using p0) beside the bench; the vendor's p0 and p1 (using it); p0 and p3
  // (using p1) in bench/common, as p6 (using p0). Keeping the user's p1 needs the vendor's file
  // analysed first, for p5: for p3 it would not stand, as bench/common/f0.vhd's p0 leaves the
  // vendor's p1 obsolete before p3 names it. Neither the order of the use clauses nor that of the
  // candidates decides.
  const fs::path f1 =
      f("hdl/a/f1.vhd", package("p0", 0) + package("p1", 1, "use work.p0.all;\n", " + p0_k"));
  const fs::path f2 =
      f("bench/x/f2.vhd", package("p1", 11) + package("p5", 5, "use work.p0.all;\n", " + p0_k"));
  const fs::path f0 = f("bench/common/f0.vhd",
                        package("p0", 0) + package("p3", 3, "use work.p1.all;\n", " + p1_k"));
  const fs::path f4 = f("bench/common/f4.vhd", package("p6", 60, "use work.p0.all;\n", " + p0_k"));
  const fs::path f9 = f("bench/x/f9.vhd", package("p7", 70));
  const fs::path in_order = bench("bench/x/o_tb.vhd", {"p1", "p6", "p7"});
  const fs::path reversed = bench("bench/x/r_tb.vhd", {"p7", "p6", "p1"});

  const Case cases[] = {
      {.what = "the vendor's p1 runs",
       .root = x_tb,
       .candidates = {users_p1, vendor_a, vendor_b},
       .files = {x_tb, vendor_a, vendor_b},
       .warnings = {left_out(users_p1, "package p1", vendor_a) +
                    ", on which package p0, declared only there, is built: to run yours, copy "
                    "package p0 too"},
       .providers = {{"p1", vendor_a}, {"p2", vendor_b}}},
      {.what = "no choice stands",
       .root = r_tb,
       .candidates = {users_p1_p4, vendor_a, vendor_b},
       .refusal = "Testbench error: package p1 is declared in both " + users_p1_p4.string() +
                  " (needed for package p1, package p4) and " + vendor_a.string() +
                  " (needed for package p0); analysed into one library, one replaces the other, "
                  "and no order of analysis keeps the one taken: package p0 in " +
                  vendor_a.string() + " is built on the one replaced, and " + vendor_b.string() +
                  " needs it for package p3"},
      {.what = "the clauses in one order",
       .root = in_order,
       .candidates = {f0, f1, f2, f4, f9},
       .files = {in_order, f0, f1, f2, f4, f9},
       .providers = {{"p0", f0}, {"p1", f2}, {"p6", f4}, {"p7", f9}}},
      {.what = "the clauses and the candidates in the other",
       .root = reversed,
       .candidates = {f9, f4, f2, f1, f0},
       .files = {reversed, f0, f1, f2, f4, f9},
       .providers = {{"p0", f0}, {"p1", f2}, {"p6", f4}, {"p7", f9}}},
  };
  for (const Case& c : cases) {
    expect_collection(ws, c, {.warnings = true});
    if (!c.refusal.empty()) continue;
    // The order given analyses no unit against an obsolete one.
    FileCache cache;
    KeptWords kept;
    auto collection = collect(c.root, c.root.stem().string(), c.candidates,
                              Ranking{c.root.parent_path(), ws, ws / "bench"}, cache, kept);
    ASSERT_TRUE(collection.has_value());
    RecordProcessor processor(VhdlStandard::Vhdl2008);
    auto order = sort_files_by_dependencies(processor, *collection, cache);
    ASSERT_TRUE(order.has_value()) << order.error().message();
    auto at = [&](const fs::path& file) { return std::find(order->begin(), order->end(), file); };
    if (c.root == x_tb) {
      EXPECT_LT(at(vendor_a), at(vendor_b));
    } else {
      // The vendor's file for p5, the user's, then bench/common/f0.vhd's p0 replacing the vendor's.
      EXPECT_LT(at(f1), at(f2)) << c.what;
      EXPECT_LT(at(f2), at(f0)) << c.what;
    }
  }
}

// Conflicts that hang together only through one unit's copy (here `top`, whose every copy brings
// them all) are decided apart under each of its copies: thirteen of them, two ways out each, run.
TEST(Collect, ConflictsThroughOneUnitAreDecidedApartForEachOfItsCopies) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  const fs::path ws = dir.path();
  constexpr int kConflicts = 13;
  std::vector<fs::path> candidates;
  std::string uses;
  std::vector<fs::path> expected;
  for (int i = 0; i < kConflicts; ++i) {
    const std::string x = "x" + std::to_string(i);
    const std::string y = "y" + std::to_string(i);
    uses += "use work." + x + ".all;\nuse work." + y + ".all;\n";
    candidates.push_back(f("hdl/a/" + x + ".vhd", "package " + x + " is end;"));
    candidates.push_back(f("hdl/b/" + y + ".vhd", "package " + x + " is end;\nuse work." + x +
                                                      ".all;\npackage " + y + " is end;"));
    candidates.push_back(f("hdl/c/" + y + ".vhd", "package " + y + " is end;"));
    // Equally good ways out are told apart by names: each x_i moves to its y_i's file.
    expected.push_back(candidates[candidates.size() - 2]);
  }
  const fs::path top_a = f("hdl/a/top.vhd", uses + "package top is end;");
  const fs::path top_b = f("hdl/b/top.vhd", uses + "package top is end;");
  candidates.push_back(top_a);
  candidates.push_back(top_b);
  const fs::path tb = f("bench/top_tb.vhd", "use work.top.all;\nentity top_tb is end;");
  expected.push_back(tb);
  expected.push_back(top_a);
  expect_collection(ws, {.what = "thirteen conflicts through top",
                         .root = tb,
                         .candidates = candidates,
                         .files = expected});
}

// A chain of forced moves: u_i's nearest copy is in hdl/a, but k_i, which the run surely uses,
// uses the u_i of its own file f_i, whose u_i uses k_i+1. Whether the bench uses only the head,
// every moved unit (in either order of clauses), or the chain runs through package bodies, every
// u_i is taken from f_i.
TEST(Collect, EveryShapeOfAForcedChainTakesTheForcedCopies) {
  constexpr int kLinks = 6;
  for (const std::string shape : {"head", "every", "every reversed", "bodies"}) {
    SCOPED_TRACE(shape);
    TempDir dir;
    auto f = [&](const std::string& name, const std::string& text) {
      return dir.write(name, text);
    };
    const bool bodies = shape == "bodies";
    auto package = [&](const std::string& name, const std::string& uses) {
      const std::string context = uses.empty() ? "" : "use work." + uses + ".all;\n";
      if (!bodies || name[0] != 'u') return context + "package " + name + " is end;\n";
      return "package " + name + " is function f return integer; end;\n" + context +
             "package body " + name +
             " is function f return integer is begin return 1; end; "
             "end;\n";
    };
    std::vector<fs::path> candidates;
    std::vector<fs::path> expected;
    std::string clauses;
    for (int i = 1; i <= kLinks; ++i) {
      const std::string u = "u_" + std::to_string(i);
      const std::string k = "k_" + std::to_string(i);
      const std::string next = i < kLinks ? "k_" + std::to_string(i + 1) : "";
      candidates.push_back(f("hdl/a/" + u + ".vhd", package(u, "")));
      candidates.push_back(
          f("hdl/b/f_" + std::to_string(i) + ".vhd", package(u, next) + package(k, u)));
      expected.push_back(candidates.back());
      clauses += "use work." + u + ".all;\n";
    }
    if (shape == "head" || bodies) clauses.clear();
    if (shape == "every reversed") {
      std::string reversed;
      for (int i = kLinks; i >= 1; --i) reversed += "use work.u_" + std::to_string(i) + ".all;\n";
      clauses = reversed;
    }
    const fs::path tb = f("bench/c_tb.vhd", clauses + "use work.k_1.all;\nentity c_tb is end;");
    expected.push_back(tb);
    expect_collection(
        dir.path(),
        {.what = "a forced chain", .root = tb, .candidates = candidates, .files = expected});
  }
}

// Conflicts reached through two units each declared twice (`top` and `top2`, each copy bringing
// them all) are decided apart once both copies are fixed, one after the other: thirteen and thirty
// of them run.
TEST(Collect, ConflictsThroughSeveralSharedUnitsAreDecidedApart) {
  for (const int conflicts : {13, 30}) {
    SCOPED_TRACE(conflicts);
    TempDir dir;
    auto f = [&](const std::string& name, const std::string& text) {
      return dir.write(name, text);
    };
    std::vector<fs::path> candidates;
    std::string uses;
    std::vector<fs::path> expected;
    for (int i = 0; i < conflicts; ++i) {
      const std::string x = "x" + std::to_string(i);
      const std::string y = "y" + std::to_string(i);
      uses += "use work." + x + ".all;\nuse work." + y + ".all;\n";
      candidates.push_back(f("hdl/a/" + x + ".vhd", "package " + x + " is end;"));
      candidates.push_back(f("hdl/b/" + y + ".vhd", "package " + x + " is end;\nuse work." + x +
                                                        ".all;\npackage " + y + " is end;"));
      candidates.push_back(f("hdl/c/" + y + ".vhd", "package " + y + " is end;"));
      expected.push_back(candidates[candidates.size() - 2]);
    }
    for (const std::string top : {"top", "top2"}) {
      for (const std::string folder : {"a", "b"}) {
        candidates.push_back(
            f("hdl/" + folder + "/" + top + ".vhd", uses + "package " + top + " is end;"));
      }
      expected.push_back(dir.path() / ("hdl/a/" + top + ".vhd"));
    }
    const fs::path tb =
        f("bench/top_tb.vhd", "use work.top.all;\nuse work.top2.all;\nentity top_tb is end;");
    expected.push_back(tb);
    expect_collection(dir.path(), {.what = "conflicts through top and top2",
                                   .root = tb,
                                   .candidates = candidates,
                                   .files = expected});
  }
}

// The entity a mixed-signal bench simulates is looked for among the design's files: the copy
// nearest the bench's folder is the root (its name compared as VHDL compares names), the user's
// copy there or directly in `bench` before the design's, another bench's folder after it, copies
// equally near in the design's order; files that do not exist are passed over, one that cannot be
// read fails.
TEST(CollectEntity, TheCopyNearestTheBenchIsTheRoot) {
  TempDir dir;
  auto f = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
  const fs::path ws = dir.path();
  const fs::path other = f("hdl/a.vhd", "entity other is end entity;\n");
  const fs::path upper = f("hdl/b.vhd", "ENTITY Adc_Tb IS END ENTITY;\n");
  const fs::path lower = f("hdl/c.vhd", "entity adc_tb is end entity;\n");
  const fs::path beside = f("bench/adc_tb.vhd", "entity adc_tb is end entity;\n");
  const fs::path own = f("bench/my-adc/adc_tb_e.vhd", "entity ADC_TB is end entity;\n");
  const fs::path sibling = f("bench/other/adc_tb.vhd", "entity adc_tb is end entity;\n");
  const fs::path missing = ws / "hdl/missing.vhd";
  const Ranking ranking{ws / "bench" / "my-adc", ws, ws / "bench", {ws / "bench/other/o_tb.vhd"}};
  struct Row {
    const char* what;
    std::vector<fs::path> design;
    std::optional<fs::path> root;
  };
  const Row rows[] = {
      {"letter case ignored, the first of the design's copies",
       {missing, other, upper, lower},
       upper},
      {"in the bench's folder", {upper, sibling, beside, own}, own},
      {"directly in bench, before the design", {upper, beside, sibling}, beside},
      {"the design's before another bench's folder", {sibling, upper}, upper},
      {"none", {other}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FileCache cache;
    KeptWords kept;
    auto found = collect_entity("adc_tb", row.design, ranking, cache, kept);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    ASSERT_EQ(found->has_value(), row.root.has_value());
    if (row.root) EXPECT_EQ((*found)->root, *row.root);
  }
  // A file that cannot be read before the one found fails the look-up.
  fs::create_directory(ws / "hdl/dir.vhd");
  FileCache cache;
  KeptWords kept;
  EXPECT_FALSE(collect_entity("adc_tb", {ws / "hdl/dir.vhd", lower}, ranking, cache, kept));
}

}  // namespace
}  // namespace trov_core
