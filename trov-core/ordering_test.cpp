#include "trov-core/ordering.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/testing/ci.hpp"
#include "platform/testing/temp_dir.hpp"
#include "trov-core/mapping.hpp"

namespace trov_core {
namespace {

namespace fs = std::filesystem;

using platform::testing::TempDir;

std::size_t position(const std::vector<fs::path>& files, const fs::path& file) {
  return static_cast<std::size_t>(std::find(files.begin(), files.end(), file) - files.begin());
}

TEST(SortFiles, EveryFileFollowsWhatItNeeds) {
  TempDir dir;
  fs::path top = dir.write("top.vhd",
                           "use work.types.all;\nentity top is end;\narchitecture a of top is\n"
                           "begin\n  u : entity work.leaf port map (x);\nend;");
  fs::path leaf = dir.write("leaf.vhd", "use work.types.all;\nentity leaf is end;");
  fs::path types = dir.write("types.vhd",
                             "use work.base.all;\npackage types is\n"
                             "  constant W : integer := base_w;\n  use work.types.all;\n"
                             "  attribute serialize_rust : boolean;\n"
                             "  attribute serialize_rust of W : constant is true;\nend;");
  fs::path base = dir.write("base.vhd", "package base is constant base_w : integer := 8; end;");
  fs::path loner = dir.write("loner.vhd", "use work.nowhere.all;\nentity loner is end;");
  std::vector<fs::path> files{top, loner, leaf, types, base};
  RecordProcessor processor(VhdlStandard::Vhdl2008);
  FileCache cache;
  auto sorted = sort_files_by_dependencies(processor, files, cache);
  ASSERT_TRUE(sorted.has_value()) << sorted.error().message();
  ASSERT_EQ(files.size(), 5u);
  EXPECT_LT(position(files, base), position(files, types));
  EXPECT_LT(position(files, types), position(files, leaf));
  EXPECT_LT(position(files, leaf), position(files, top));
  EXPECT_LT(position(files, loner), files.size());

  // The processor holds every file's symbols, also of files nothing depends on.
  EXPECT_TRUE(processor.symbols.contains("W"));
  EXPECT_TRUE(processor.symbols.contains("base_w"));
  EXPECT_EQ(processor.symbol_files.at("W"), types.string());
  ASSERT_TRUE(processor.file_data.contains(types.string()));
  EXPECT_EQ(processor.file_data.at(types.string()).defined_packages,
            std::vector<std::string>{"types"});
  EXPECT_EQ(processor.file_data.at(types.string()).used_packages,
            (std::vector<std::string>{"base", "types"}));
  EXPECT_FALSE(processor.file_data.contains(top.string()));
  EXPECT_EQ(processor.tagged, NameSet{"W"});
  EXPECT_EQ(processor.symbols.at("W").package, "types");

  std::vector<fs::path> empty;
  EXPECT_TRUE(sort_files_by_dependencies(processor, empty, cache).has_value());
  EXPECT_TRUE(empty.empty());
}

TEST(SortFiles, ParsesWithTheProcessorsStandard) {
  TempDir dir;
  // `view` is an identifier in VHDL-2008 and a reserved word in VHDL-2019.
  fs::path file = dir.write("p.vhd", "package p is constant view : integer := 1; end;");
  for (auto [standard, found] :
       {std::pair{VhdlStandard::Vhdl2008, true}, std::pair{VhdlStandard::Vhdl2019, false}}) {
    std::vector<fs::path> files{file};
    RecordProcessor processor(standard);
    FileCache cache;
    ASSERT_TRUE(sort_files_by_dependencies(processor, files, cache).has_value());
    EXPECT_EQ(processor.symbols.contains("view"), found);
  }
}

TEST(SortFiles, NamesAndDuplicates) {
  TempDir dir;
  // Kinds share one map: the entity x declared later wins the name x.
  fs::path pkg_x = dir.write("pkgx.vhd", "package x is end;");
  fs::path ent_x = dir.write("entx.vhd", "entity x is end;");
  fs::path user = dir.write("user.vhd", "use work.x.all;\nentity user is end;");
  // Two files declare package dup: dependents follow the later one only.
  fs::path dup1 = dir.write("dup1.vhd", "package dup is end;");
  fs::path dup2 = dir.write("dup2.vhd", "package dup is end;");
  fs::path dup_user = dir.write("dupuser.vhd", "use work.dup.all;\nentity dup_user is end;");
  // A file declaring two packages appends its used packages once per package.
  fs::path two =
      dir.write("two.vhd", "use work.dup.all;\npackage one is end;\npackage two is end;");
  std::vector<fs::path> files{user, dup_user, pkg_x, two, dup2, ent_x, dup1, user};
  RecordProcessor processor(VhdlStandard::Vhdl2008);
  FileCache cache;
  ASSERT_TRUE(sort_files_by_dependencies(processor, files, cache).has_value());
  ASSERT_EQ(files.size(), 8u);
  EXPECT_EQ(std::count(files.begin(), files.end(), user), 2);
  auto last = [&](const fs::path& p) {
    return static_cast<std::size_t>(files.rend() - std::find(files.rbegin(), files.rend(), p) - 1);
  };
  EXPECT_LT(position(files, ent_x), last(user));
  EXPECT_LT(position(files, dup1), position(files, dup_user));
  EXPECT_EQ(processor.file_data.at(two.string()).used_packages,
            (std::vector<std::string>{"dup", "dup"}));
  EXPECT_EQ(processor.file_data.at(two.string()).defined_packages,
            (std::vector<std::string>{"one", "two"}));
}

TEST(SortFiles, FailuresLeaveTheListUnchanged) {
  TempDir dir;
  fs::path a = dir.write("a.vhd", "use work.b.all;\npackage a is end;");
  fs::path b = dir.write("b.vhd", "use work.a.all;\npackage b is end;");
  // Names are compared without regard to letter case: c and d need each other.
  fs::path c = dir.write("c.vhd", "use work.D.all;\npackage c is end;");
  fs::path d = dir.write("d.vhd", "use work.c.all;\npackage d is end;");
  fs::path bad_record = dir.write("rec.vhd",
                                  "package r is type t is record x : integer range 0 to 3; "
                                  "end record; end;");
  fs::path latin1 = dir.write("latin1.vhd", "package caf\xe9 is end;");
  fs::path missing = dir.path() / "missing.vhd";
  fs::path fifo = dir.path() / "fifo.vhd";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  struct Case {
    const char* name;
    std::vector<fs::path> files;
    std::string message;  // empty: success
  };
  const std::vector<Case> cases = {
      {"cycle", {c, a, d, b}, "Dependency error: Got circular dependency"},
      {"cycle written in two letter cases", {c, d}, "Dependency error: Got circular dependency"},
      {"missing file", {a, missing}, "IO error: No such file or directory (os error 2)"},
      // Only generating code for such a record fails, not ordering the files that declare it.
      {"record outside the model", {a, bad_record}, ""},
      // VHDL's own character set: a file that is not UTF-8 is read as ISO 8859-1.
      {"not UTF-8", {c, latin1}, ""},
      {"not a regular file", {c, fifo}, "IO error: not a regular file"},
  };
  for (const Case& tc : cases) {
    std::vector<fs::path> files = tc.files;
    RecordProcessor processor(VhdlStandard::Vhdl2008);
    FileCache cache;
    auto sorted = sort_files_by_dependencies(processor, files, cache);
    if (tc.message.empty()) {
      EXPECT_TRUE(sorted.has_value()) << tc.name << ": " << sorted.error().message();
      continue;
    }
    ASSERT_FALSE(sorted.has_value()) << tc.name;
    EXPECT_EQ(sorted.error().message(), tc.message) << tc.name;
    EXPECT_EQ(files, tc.files) << tc.name;
  }
}

// A file instantiating a component of an entity whose file uses the instantiating file is no
// cycle: a component is bound at elaboration. Where a component instance (or an entity aspect
// naming an architecture) closes no cycle it still orders the files; a component declaration
// alone orders nothing.
TEST(SortFiles, ComponentInstancesNeverCloseACycle) {
  TempDir dir;
  fs::path top = dir.write("top.vhd",
                           "package top_pkg is constant W : integer := 8; end;\n"
                           "entity top is end;\narchitecture a of top is\n"
                           "  component leaf port (x : in bit); end component;\nbegin\n"
                           "  u : leaf port map (x => '1');\nend;");
  fs::path leaf = dir.write("leaf.vhd", "use work.top_pkg.all;\nentity leaf is end;");
  fs::path user = dir.write("user.vhd",
                            "entity user is end;\narchitecture a of user is\n"
                            "  component sub port (x : in bit); end component;\nbegin\n"
                            "  s : sub port map (x => '1');\nend;");
  fs::path sub = dir.write("sub.vhd", "entity sub is end;");
  fs::path aspect = dir.write("aspect.vhd",
                              "entity aspect is end;\narchitecture a of aspect is begin\n"
                              "  u : entity work.x(fast);\nend;");
  fs::path x = dir.write("x.vhd", "entity x is end;");
  fs::path fast = dir.write("fast.vhd", "architecture fast of x is begin end;");
  fs::path declares = dir.write("declares.vhd",
                                "package comps is\n  component early port (x : in bit); "
                                "end component;\nend;");
  fs::path early = dir.write("early.vhd", "entity early is end;");

  for (int round = 0; round < 2; ++round) {
    std::vector<fs::path> files{top, leaf, user, sub, aspect, fast, x};
    if (round == 1) std::reverse(files.begin(), files.end());
    RecordProcessor processor(VhdlStandard::Vhdl2008);
    FileCache cache;
    auto sorted = sort_files_by_dependencies(processor, files, cache);
    ASSERT_TRUE(sorted.has_value()) << sorted.error().message();
    EXPECT_LT(position(files, top), position(files, leaf));
    EXPECT_LT(position(files, sub), position(files, user));
    EXPECT_LT(position(files, fast), position(files, aspect));
    EXPECT_LT(position(files, x), position(files, fast));
  }
  // Listed first and bound to nothing, the declaring file stays first.
  std::vector<fs::path> files{declares, early};
  RecordProcessor processor(VhdlStandard::Vhdl2008);
  FileCache cache;
  ASSERT_TRUE(sort_files_by_dependencies(processor, files, cache).has_value());
  EXPECT_EQ(files, (std::vector<fs::path>{declares, early}));
}

// A direct instantiation closing a loop of needs is a cycle.
TEST(SortFiles, DirectInstantiationsCloseCycles) {
  TempDir dir;
  fs::path hard = dir.write("hard.vhd",
                            "package hard is end;\npackage body hard is end;\n"
                            "entity h2 is end;\narchitecture a of h2 is begin\n"
                            "  u : entity work.h1;\nend;");
  fs::path h1 = dir.write("h1.vhd", "use work.hard.all;\nentity h1 is end;");
  std::vector<fs::path> files{hard, h1};
  RecordProcessor processor(VhdlStandard::Vhdl2008);
  FileCache cache;
  auto sorted = sort_files_by_dependencies(processor, files, cache);
  ASSERT_FALSE(sorted.has_value());
  EXPECT_EQ(sorted.error().message(), "Dependency error: Got circular dependency");
}

// ---- random layered designs, checked by GHDL ---------------------------------------------------

struct Design {
  std::vector<fs::path> files;  // shuffled
  std::string top;
};

// Packages and entities in layers; each unit uses packages and instantiates entities of lower
// layers only, so the design has a valid order. Names and file names are random.
Design generate_design(const fs::path& dir, int count, unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::string> used;
  auto fresh = [&](const std::string& prefix) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    while (true) {
      std::string name = prefix;
      for (int i = 0; i < 8; ++i) name += alphabet[pick(36)];
      if (std::find(used.begin(), used.end(), name) == used.end()) {
        used.push_back(name);
        return name;
      }
    }
  };
  struct Unit {
    int layer;
    bool package;
    std::string name;
  };
  const int layers = 8;
  std::vector<Unit> units;
  for (int i = 0; i < count - 1; ++i) {
    bool package = pick(100) < 35;
    units.push_back({pick(layers), package, fresh(package ? "P_" : "e_")});
  }
  auto below = [&](int layer, bool package, int k) {
    std::vector<std::string> pool;
    for (const Unit& u : units) {
      if (u.layer < layer && u.package == package) pool.push_back(u.name);
    }
    std::shuffle(pool.begin(), pool.end(), rng);
    pool.resize(std::min<std::size_t>(pool.size(), static_cast<std::size_t>(k)));
    return pool;
  };
  Design design;
  auto write = [&](const std::string& text) {
    fs::path p = dir / (fresh("f_") + ".vhd");
    std::ofstream(p) << text;
    design.files.push_back(p);
  };
  auto entity = [&](const std::string& name, const std::vector<std::string>& uses,
                    const std::vector<std::string>& subs, bool components) {
    std::string t = "library ieee;\nuse ieee.std_logic_1164.all;\n";
    for (const auto& p : uses) t += "use work." + p + ".all;\n";
    t += "entity " + name +
         " is\n  port (clk : in std_logic; d : in std_logic_vector(7 downto 0);\n"
         "        q : out std_logic_vector(7 downto 0));\nend entity " +
         name +
         ";\n\n"
         "architecture rtl of " +
         name + " is\n";
    for (std::size_t i = 0; i <= subs.size(); ++i) {
      t += "  signal s" + std::to_string(i) + " : std_logic_vector(7 downto 0);\n";
    }
    for (const auto& p : uses) t += "  constant k_" + p + " : integer := c_" + p + ";\n";
    if (components) {
      for (const auto& s : subs) {
        t += "  component " + s +
             " is\n    port (clk : in std_logic; d : in std_logic_vector(7 "
             "downto 0); q : out std_logic_vector(7 downto 0));\n  end component;\n";
      }
    }
    t += "begin\n  s0 <= d;\n";
    for (std::size_t i = 0; i < subs.size(); ++i) {
      std::string n = std::to_string(i), m = std::to_string(i + 1);
      t += "  u" + n + " : " + (components ? "" : "entity work.") + subs[i] +
           " port map (clk => clk, d => s" + n + ", q => s" + m + ");\n";
    }
    t += "  process (clk) is\n  begin\n    if rising_edge(clk) then\n      q <= s" +
         std::to_string(subs.size()) + ";\n    end if;\n  end process;\nend architecture rtl;\n";
    write(t);
  };
  for (const Unit& u : units) {
    std::vector<std::string> uses = below(u.layer, true, pick(3));
    if (u.package) {
      std::string t = "library ieee;\nuse ieee.std_logic_1164.all;\n";
      std::string value = std::to_string(1 + pick(8));
      for (const auto& p : uses) {
        t += "use work." + p + ".all;\n";
        value += " + c_" + p;
      }
      t += "package " + u.name + " is\n  constant c_" + u.name + " : integer := " + value +
           ";\n  type " + u.name +
           "_rec is record\n    valid : std_logic;\n"
           "    data : std_logic_vector(c_" +
           u.name +
           " downto 0);\n  end record;\n"
           "  function f_" +
           u.name + "(x : integer) return integer;\nend package " + u.name + ";\n\npackage body " +
           u.name + " is\n  function f_" + u.name +
           "(x : integer) return integer is\n  begin\n    return x + c_" + u.name +
           ";\n  end function;\nend package body " + u.name + ";\n";
      write(t);
    } else {
      entity(u.name, uses, below(u.layer, false, pick(3)), pick(4) == 0);
    }
  }
  design.top = fresh("top_");
  std::vector<std::string> all;
  for (const Unit& u : units) {
    if (!u.package) all.push_back(u.name);
  }
  entity(design.top, {}, all, false);
  std::shuffle(design.files.begin(), design.files.end(), rng);
  return design;
}

// Runs a program without a shell; its output goes to `log`. Returns the exit status.
int run(const std::vector<std::string>& args, const fs::path& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    FILE* out = std::freopen(log.c_str(), "a", stdout);
    (void)out;
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_ghdl() {
  TempDir dir;
  return run({"ghdl", "--version"}, dir.path() / "log") == 0;
}

TEST(SortFilesWithGhdl, RandomLayeredDesignsAnalyseInTheComputedOrder) {
  if (!have_ghdl()) TROV_SKIP_UNLESS_CI("ghdl is not installed");
  for (unsigned seed : {11u, 29u}) {
    TempDir dir;
    Design design = generate_design(dir.path(), 200, seed);
    std::vector<fs::path> files = design.files;
    RecordProcessor processor(VhdlStandard::Vhdl2008);
    FileCache cache;
    auto sorted = sort_files_by_dependencies(processor, files, cache);
    ASSERT_TRUE(sorted.has_value()) << sorted.error().message();
    ASSERT_EQ(files.size(), design.files.size());

    fs::path work = dir.path() / "work";
    fs::create_directory(work);
    fs::path log = dir.path() / "ghdl.log";
    for (const fs::path& file : files) {
      int status =
          run({"ghdl", "-a", "--std=08", "--workdir=" + work.string(), file.string()}, log);
      ASSERT_EQ(status, 0) << "seed " << seed << ": ghdl could not analyse " << file << " in order";
    }
    EXPECT_EQ(run({"ghdl", "-e", "--std=08", "--workdir=" + work.string(), design.top}, log), 0);

    // The shuffled input order is not already a valid one, so the check above means something.
    fs::path work2 = dir.path() / "work2";
    fs::create_directory(work2);
    bool input_order_fails = false;
    for (const fs::path& file : design.files) {
      if (run({"ghdl", "-a", "--std=08", "--workdir=" + work2.string(), file.string()}, log) != 0) {
        input_order_fails = true;
        break;
      }
    }
    EXPECT_TRUE(input_order_fails);
  }
}

// Analyses `files` in order with GHDL into library `library` of a fresh directory; true when every
// file analyses.
int& ghdl_runs() {
  static int count = 0;
  return count;
}

bool ghdl_analyses(const fs::path& dir, const std::vector<fs::path>& files,
                   const std::string& library = "work") {
  fs::path work = dir / ("ghdl-" + std::to_string(++ghdl_runs()));
  fs::create_directory(work);
  for (const fs::path& file : files) {
    if (run({"ghdl", "-a", "--std=08", "--work=" + library, "--workdir=" + work.string(),
             file.string()},
            dir / "ghdl.log") != 0) {
      return false;
    }
  }
  return true;
}

// Each row: a file that names a design unit, the file declaring that unit, and (when the two need
// more) a file both rely on. Listed dependent first, the order must put the base file first, and
// GHDL must accept that order and refuse the listed one.
TEST(SortFilesWithGhdl, EveryDesignUnitThatNamesAnotherFollowsIt) {
  struct Case {
    const char* name;
    const char* dependent;
    const char* base;
    const char* common = "";
    const char* library = "work";
  };
  const Case cases[] = {
      {"package body apart",
       "package body p is function f return integer is begin return 1; end; end;",
       "package p is function f return integer; end;"},
      {"architecture apart", "architecture rtl of e is begin end;", "entity e is end;"},
      {"configuration of an entity", "configuration c of e is for rtl end for; end;",
       "entity e is end; architecture rtl of e is begin end;"},
      {"configuration names an architecture apart", "configuration c of e is for rtl end for; end;",
       "architecture rtl of e is begin end;", "entity e is end;"},
      {"architecture of a bound entity, in a component configuration",
       "configuration c of top is for s for u : sub use entity work.e(rtl); for rtl end for; "
       "end for; end for; end;",
       "architecture rtl of e is begin end;",
       "entity e is port (x : in bit); end;\nentity top is end;\narchitecture s of top is "
       "signal x : bit; component sub port (x : in bit); end component; begin u : sub port map "
       "(x); end;"},
      {"configuration instantiation",
       "entity top is end; architecture s of top is signal x : bit; begin "
       "u : configuration work.c port map (x); end;",
       "configuration c of e is for rtl end for; end;",
       "entity e is port (x : in bit); end; architecture rtl of e is begin end;"},
      {"configuration in a configuration specification",
       "entity top is end; architecture s of top is signal x : bit; "
       "component sub port (x : in bit); end component; "
       "for all : sub use configuration work.c; begin u : sub port map (x); end;",
       "configuration c of e is for rtl end for; end;",
       "entity e is port (x : in bit); end; architecture rtl of e is begin end;"},
      {"component bound to another entity by a configuration specification",
       "entity top is end; architecture s of top is signal x : bit; "
       "component sub port (x : in bit); end component; "
       "for all : sub use entity work.Impl; begin u : sub port map (x); end;",
       "entity impl is port (x : in bit); end; architecture a of impl is begin end;"},
      {"package instance", "package i is new work.g generic map (n => 3);",
       "package g is generic (n : integer); constant k : integer := n; end;"},
      {"package instance needs the generic package's body",
       "package i is new work.g generic map (n => 3);",
       "package body g is function f return integer is begin return n; end; end;",
       "package g is generic (n : integer); function f return integer; end;"},
      {"package instance in a declarative part",
       "entity d is end; architecture a of d is package li is new work.g generic map (n => 4); "
       "begin end;",
       "package g is generic (n : integer); constant k : integer := n; end;"},
      {"context reference", "context work.ctx; entity t is port (x : std_logic); end;",
       "context ctx is library ieee; use ieee.std_logic_1164.all; end context;"},
      {"use clause in another letter case", "use work.types.all; entity t is end;",
       "package Types is constant w : integer := 8; end;"},
      {"expanded name",
       "entity t is end; architecture a of t is constant c : integer := WORK.K.w; begin end;",
       "package k is constant w : integer := 3; end;"},
      {"extended identifier", "use work.\\Pkg\\.all; entity t is end;",
       "package \\Pkg\\ is constant w : integer := 1; end;"},
      {"the library's own name", "library mylib; use MyLib.p.all; entity t is end;",
       "package p is constant w : integer := 1; end;", "", "mylib"},
      {"comments and strings make no cycle",
       "use work.q.all; package p is constant c : integer := k; end;",
       "-- use work.p.all;\npackage q is constant k : integer := 1; /* use work.p.all; */ "
       "constant s : string := \"use work.p.all\"; end;"},
  };
  const bool ghdl = have_ghdl();
  for (const Case& c : cases) {
    TempDir dir;
    fs::path dependent = dir.write("dependent.vhd", c.dependent);
    fs::path base = dir.write("base.vhd", c.base);
    std::vector<fs::path> listed{dependent, base};
    std::vector<fs::path> before;
    if (*c.common != '\0') {
      before.push_back(dir.write("common.vhd", c.common));
      listed.push_back(before.back());
    }
    std::vector<fs::path> files = listed;
    RecordProcessor processor(VhdlStandard::Vhdl2008);
    FileCache cache;
    auto sorted = sort_files_by_dependencies(processor, files, cache, c.library);
    ASSERT_TRUE(sorted.has_value()) << c.name << ": " << sorted.error().message();
    EXPECT_LT(position(files, base), position(files, dependent)) << c.name;
    if (!ghdl) continue;
    EXPECT_TRUE(ghdl_analyses(dir.path(), files, c.library))
        << c.name << ": GHDL refused the order";
    before.push_back(dependent);
    before.push_back(base);
    EXPECT_FALSE(ghdl_analyses(dir.path(), before, c.library))
        << c.name << ": GHDL accepts the dependent file first, so the row shows nothing";
  }
  if (!ghdl) TROV_SKIP_UNLESS_CI("ghdl is not installed; the orders were checked without it");
}

// Units that need each other only through their separate architectures are no cycle, and GHDL
// takes the order; a cycle that separate units really close is still refused.
TEST(SortFilesWithGhdl, CyclesOnlyWhereNoOrderAnalyses) {
  TempDir dir;
  const std::vector<fs::path> mutual{
      dir.write("e_arch.vhd", "architecture a of e is begin u : entity work.f; end;"),
      dir.write("f_arch.vhd", "architecture a of f is begin u : entity work.e; end;"),
      dir.write("e.vhd", "entity e is end;"),
      dir.write("f.vhd", "entity f is end;"),
  };
  std::vector<fs::path> files = mutual;
  RecordProcessor processor(VhdlStandard::Vhdl2008);
  FileCache cache;
  auto sorted = sort_files_by_dependencies(processor, files, cache);
  ASSERT_TRUE(sorted.has_value()) << sorted.error().message();
  if (have_ghdl()) {
    EXPECT_TRUE(ghdl_analyses(dir.path(), files));
  }

  // Each file holds what the other needs first: a package and the body of the other's package.
  const std::vector<fs::path> tangled{
      dir.write("a.vhd",
                "package a is constant k : integer := 1; end;\n"
                "package body b is function f return integer is begin return 2; end; end;"),
      dir.write("b.vhd", "use work.a.all;\npackage b is function f return integer; end;"),
  };
  files = tangled;
  sorted = sort_files_by_dependencies(processor, files, cache);
  ASSERT_FALSE(sorted.has_value());
  EXPECT_EQ(sorted.error().message(), "Dependency error: Got circular dependency");
  if (have_ghdl()) {
    EXPECT_FALSE(ghdl_analyses(dir.path(), tangled));
    EXPECT_FALSE(ghdl_analyses(dir.path(), {tangled[1], tangled[0]}));
  }
}

// A small design written as VHDL engineers write it, kept in testdata/design_units: separate
// package bodies and architectures, a configuration declaration instantiated by the bench, a
// component bound to an entity of another name, a generic package and its instance, a context,
// names in several letter cases, and unit names in comments and strings. Listed alphabetically
// and in reverse, it is ordered so that GHDL analyses it, and the bench elaborates and runs.
TEST(SortFilesWithGhdl, DesignOfEveryKindOfUnitAnalysesInEitherListing) {
  const char* testdata = std::getenv("TROV_CORE_TESTDATA");
  ASSERT_NE(testdata, nullptr);
  std::vector<fs::path> listing;
  for (const auto& entry : fs::directory_iterator(fs::path(testdata) / "design_units")) {
    listing.push_back(entry.path());
  }
  std::sort(listing.begin(), listing.end());
  ASSERT_EQ(listing.size(), 15u);
  for (bool reversed : {false, true}) {
    std::vector<fs::path> files = listing;
    if (reversed) std::reverse(files.begin(), files.end());
    RecordProcessor processor(VhdlStandard::Vhdl2008);
    FileCache cache;
    auto sorted = sort_files_by_dependencies(processor, files, cache);
    ASSERT_TRUE(sorted.has_value()) << sorted.error().message();
    ASSERT_EQ(files.size(), listing.size());
    if (!have_ghdl()) TROV_SKIP_UNLESS_CI("ghdl is not installed");
    TempDir dir;
    fs::path work = dir.path() / "work";
    fs::create_directory(work);
    fs::path log = dir.path() / "ghdl.log";
    for (const fs::path& file : files) {
      ASSERT_EQ(run({"ghdl", "-a", "--std=08", "--workdir=" + work.string(), file.string()}, log),
                0)
          << "ghdl could not analyse " << file << " in order (reversed: " << reversed << ")";
    }
    // GHDL writes the executable into the current directory: elaborate and run from the
    // temporary one.
    ASSERT_EQ(run({"sh", "-c", "cd \"$1\" && ghdl --elab-run --std=08 --workdir=work units_tb",
                   "sh", dir.path().string()},
                  log),
              0);
  }
}

// A record with a ranged integer element is ordinary VHDL: the design is ordered (and GHDL
// analyses it in that order) while the element is kept, marked for the generator to reject.
TEST(SortFilesWithGhdl, RecordWithRangedIntegerElementIsOrderedAndMarked) {
  TempDir dir;
  fs::path bench = dir.write("tb.vhd",
                             "entity tb is end entity tb;\n\n"
                             "architecture sim of tb is\n"
                             "  signal clk : bit := '0';\n"
                             "  signal wrap : bit;\n"
                             "begin\n"
                             "  clk <= not clk after 5 ns;\n"
                             "  dut : entity work.counter port map (clk => clk, wrap => wrap);\n"
                             "end architecture sim;\n");
  fs::path counter = dir.write("counter.vhd",
                               "use work.counters.all;\n\n"
                               "entity counter is\n"
                               "  port (clk : in bit; wrap : out bit);\n"
                               "end entity counter;\n\n"
                               "architecture rtl of counter is\n"
                               "  signal state : counter_t := (cnt => 0, enabled => '1');\n"
                               "begin\n"
                               "  process (clk) is\n"
                               "  begin\n"
                               "    if clk'event and clk = '1' and state.enabled = '1' then\n"
                               "      state.cnt <= next_count(state.cnt);\n"
                               "    end if;\n"
                               "  end process;\n"
                               "  wrap <= '1' when state.cnt = 15 else '0';\n"
                               "end architecture rtl;\n");
  fs::path types = dir.write("counters.vhd",
                             "package counters is\n"
                             "  type counter_t is record\n"
                             "    cnt : integer range 0 to 15;\n"
                             "    enabled : bit;\n"
                             "  end record;\n"
                             "  function next_count(n : integer range 0 to 15) return integer;\n"
                             "end package counters;\n\n"
                             "package body counters is\n"
                             "  function next_count(n : integer range 0 to 15) return integer is\n"
                             "  begin\n"
                             "    return (n + 1) mod 16;\n"
                             "  end function;\n"
                             "end package body counters;\n");
  const std::vector<fs::path> input{bench, counter, types};
  std::vector<fs::path> files = input;
  RecordProcessor processor(VhdlStandard::Vhdl2008);
  FileCache cache;
  auto sorted = sort_files_by_dependencies(processor, files, cache);
  ASSERT_TRUE(sorted.has_value()) << sorted.error().message();
  EXPECT_EQ(files, (std::vector<fs::path>{types, counter, bench}));

  ASSERT_TRUE(processor.symbols.contains("counter_t"));
  EXPECT_EQ(processor.symbol_files.at("counter_t"), types.string());
  const auto* record =
      std::get_if<mapping::SymbolKind::Record>(&processor.symbols.at("counter_t").kind.value);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->fields.size(), 2u);
  EXPECT_EQ(record->fields[0].name, "cnt");
  EXPECT_EQ(record->fields[0].type_name, "integer");
  EXPECT_EQ(record->fields[0].unsupported,
            std::optional<std::string>("We don't handle other constraint types"));
  EXPECT_FALSE(record->fields[1].unsupported.has_value());
  std::optional<TrovError> error = mapping::unsupported_field_error(*record);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->is<TrovError::CodeGen>());
  EXPECT_EQ(error->message(), "Code generation failed: We don't handle other constraint types");

  if (!have_ghdl()) TROV_SKIP_UNLESS_CI("ghdl is not installed; the order was checked without it");
  auto analyse = [&](const std::vector<fs::path>& order, const std::string& workdir) {
    fs::path work = dir.path() / workdir;
    fs::create_directory(work);
    for (const fs::path& file : order) {
      if (run({"ghdl", "-a", "--std=08", "--workdir=" + work.string(), file.string()},
              dir.path() / "ghdl.log") != 0) {
        return false;
      }
    }
    return run({"ghdl", "-e", "--std=08", "--workdir=" + work.string(), "tb"},
               dir.path() / "ghdl.log") == 0;
  };
  EXPECT_TRUE(analyse(files, "work")) << "ghdl could not analyse the design in the computed order";
  EXPECT_FALSE(analyse(input, "work-input")) << "the input order was already a valid one";
}

// What a run analyses for the entity `entity` declared in `root`: its collection (copies in the
// candidates' order), in the order of analysis, as a bench run orders it.
std::expected<std::vector<fs::path>, TrovError> analysis_order(
    RecordProcessor& processor, const fs::path& root, std::string_view entity,
    const std::vector<fs::path>& candidates, FileCache& cache) {
  KeptWords none;
  auto collection = collect(root, entity, candidates, Ranking::in_candidate_order(), cache, none);
  if (!collection) return std::unexpected(std::move(collection).error());
  return sort_files_by_dependencies(processor, *collection, cache);
}

// What a bench analyses is its own file and what was collected for it, ordered together: its
// entity before the architectures and bodies that live elsewhere and before the test cases that
// configure it, whatever the listing. Each layout is listed as it sorts, which
// puts what completes the root first; GHDL takes the computed order and elaborates the root.
TEST(AnalysisOrder, TheRootIsOrderedWithWhatWasCollectedForIt) {
  const char* testdata = std::getenv("TROV_CORE_TESTDATA");
  ASSERT_NE(testdata, nullptr);
  struct Layout {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name, text; the first is the root
    const char* top;                                         // the unit elaborated
    const char* entity;                                      // the bench's entity
  };
  std::vector<std::pair<std::string, std::string>> harness;
  for (const auto& entry : fs::directory_iterator(fs::path(testdata) / "harness")) {
    std::ifstream in(entry.path());
    harness.emplace_back(entry.path().filename().string(),
                         std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::sort(harness.begin(), harness.end());
  std::stable_partition(harness.begin(), harness.end(),
                        [](const auto& file) { return file.first == "counter_tb.vhd"; });
  const std::vector<Layout> layouts{
      {"entity and architecture apart",
       {{"t_tb.vhd", "use work.p.all;\nentity t_tb is end;"},
        {"p.vhd", "package p is constant k : integer := 1; end;"},
        {"a_t_tb_arch.vhd", "architecture a of t_tb is constant c : integer := k; begin end;"}},
       "t_tb",
       "t_tb"},
      {"a package of the root with its body apart",
       {{"t_tb.vhd",
         "package tp is function f return integer; end;\nuse work.tp.all;\nentity t_tb is end;\n"
         "architecture a of t_tb is constant c : integer := f; begin end;"},
        {"a_tp_body.vhd",
         "package body tp is function f return integer is begin return 1; end; "
         "end;"}},
       "t_tb",
       "t_tb"},
      {"the harness fixture", harness, "counter_tb_case_5", "counter_tb"},
  };
  const bool ghdl = have_ghdl();
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    TempDir dir;
    std::vector<fs::path> candidates;
    for (const auto& [name, text] : layout.files) candidates.push_back(dir.write(name, text));
    const fs::path root = candidates.front();
    std::sort(candidates.begin(), candidates.end());
    RecordProcessor processor(VhdlStandard::Vhdl2008);
    FileCache cache;
    auto files = analysis_order(processor, root, layout.entity, candidates, cache);
    ASSERT_TRUE(files.has_value()) << files.error().message();
    // Every candidate is needed here, the root once.
    EXPECT_TRUE(
        std::is_permutation(files->begin(), files->end(), candidates.begin(), candidates.end()));
    if (!ghdl) continue;
    EXPECT_FALSE(ghdl_analyses(dir.path(), candidates)) << "the listing analyses as it is";
    EXPECT_TRUE(ghdl_analyses(dir.path(), *files)) << "GHDL refused the order";
    const fs::path work = dir.path() / ("ghdl-" + std::to_string(ghdl_runs()));
    EXPECT_EQ(run({"sh", "-c", "cd \"$1\" && ghdl -e --std=08 --workdir=\"$2\" \"$3\"", "sh",
                   dir.path().string(), work.string(), layout.top},
                  dir.path() / "ghdl.log"),
              0)
        << layout.top << " does not elaborate";
  }
  if (!ghdl) TROV_SKIP_UNLESS_CI("ghdl is not installed; the orders were checked without it");
}

// Two files a bench needs both declare the package it uses: the one the package is taken from is
// analysed after the other, wherever the collection reached each, so that its declaration stands
// (GHDL elaborates and runs the bench against it).
TEST(AnalysisOrder, TheFileAUnitIsTakenFromIsAnalysedAfterTheOtherDeclaringIt) {
  TempDir dir;
  const fs::path taken =
      dir.write("w.vhd", "package util is constant v : integer := 1; end;\npackage w_pkg is end;");
  const fs::path other =
      dir.write("l.vhd", "package util is constant v : integer := 2; end;\npackage l_pkg is end;");
  const fs::path x = dir.write("x.vhd", "use work.l_pkg.all;\npackage x is end;");
  const fs::path bench = dir.write(
      "r_tb.vhd",
      "use work.x.all;\nuse work.util.all;\nuse work.w_pkg.all;\nentity r_tb is end;\n"
      "architecture sim of r_tb is begin\n  assert v = 1 report \"v is not 1\" severity error;\n"
      "end;");
  RecordProcessor processor(VhdlStandard::Vhdl2008);
  FileCache cache;
  auto files = analysis_order(processor, bench, "r_tb", {taken, other, x}, cache);
  ASSERT_TRUE(files.has_value()) << files.error().message();
  auto at = [&](const fs::path& file) {
    return std::find(files->begin(), files->end(), file) - files->begin();
  };
  EXPECT_LT(at(other), at(taken));
  EXPECT_LT(at(taken), at(bench));
  EXPECT_EQ(files->size(), 4u);
  if (!have_ghdl()) TROV_SKIP_UNLESS_CI("ghdl is not installed; the order was checked without it");
  ASSERT_TRUE(ghdl_analyses(dir.path(), *files));
  const fs::path work = dir.path() / ("ghdl-" + std::to_string(ghdl_runs()));
  EXPECT_EQ(run({"sh", "-c",
                 "cd \"$1\" && ghdl --elab-run --std=08 --workdir=\"$2\" r_tb --assert-level=error",
                 "sh", dir.path().string(), work.string()},
                dir.path() / "ghdl.log"),
            0);
}

// The order of a collection is checked as the simulators check it: where what the instances ask
// for would analyse a unit against one that a later copy leaves obsolete (here c.vhd's p3 naming
// a.vhd's p0 after b.vhd replaced the p1 it was built on), the order the collection checked is
// taken instead.
TEST(AnalysisOrder, AnOrderLeavingANamedUnitObsoleteGivesWayToTheCheckedOne) {
  TempDir dir;
  const fs::path a = dir.write("a.vhd", "package p1 is end;\nuse work.p1.all;\npackage p0 is end;");
  const fs::path b = dir.write("b.vhd", "package p1 is end;");
  const fs::path c = dir.write("c.vhd", "use work.p0.all;\npackage p3 is end;");
  Collection collection;
  collection.root = c;
  collection.files = {a, b, c};
  collection.graph = {{}, {0}, {0}};  // b and c after a
  collection.soft = {{2, 1}};         // c after b, where that closes no cycle
  collection.order = {0, 2, 1};       // a, c, b
  collection.providers = {{library_key(UnitKind::Package, "p1"), b}};
  RecordProcessor processor(VhdlStandard::Vhdl2008);
  FileCache cache;
  auto files = sort_files_by_dependencies(processor, collection, cache);
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(*files, (std::vector<fs::path>{a, c, b}));
  // Where the order the instances ask for stands, it is kept.
  const fs::path e = dir.write("e.vhd", "use work.p1.all;\npackage p3 is end;");
  collection.files = {a, b, e};
  files = sort_files_by_dependencies(processor, collection, cache);
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(*files, (std::vector<fs::path>{a, b, e}));
}

// Only a component makes the test control's file and the bench's need each other: no cycle. Where
// the files really need each other the refusal stays, and nothing is returned.
TEST(AnalysisOrder, CyclesOnlyWhereTheFilesCloseThem) {
  TempDir dir;
  const fs::path bench =
      dir.write("tc_tb.vhd",
                "entity tc_tb is end;\narchitecture sim of tc_tb is component ctl is end "
                "component; begin c : ctl; end;");
  const fs::path test_case = dir.write(
      "a_case.vhd",
      "entity ctl is end;\narchitecture one of ctl is begin end;\n"
      "configuration tc_one of tc_tb is for sim for c : ctl use entity work.ctl(one); end for; "
      "end for; end;");
  RecordProcessor processor(VhdlStandard::Vhdl2008);
  FileCache cache;
  auto files = analysis_order(processor, bench, "tc_tb", {test_case, bench}, cache);
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(*files, (std::vector<fs::path>{bench, test_case}));

  const fs::path cyclic =
      dir.write("cyc_tb.vhd",
                "package cp is constant n : integer := 1; end;\nentity cyc_tb is end;\n"
                "architecture sim of cyc_tb is begin h : entity work.helper; end;");
  const fs::path helper = dir.write("helper.vhd", "use work.cp.all;\nentity helper is end;");
  auto refused = analysis_order(processor, cyclic, "cyc_tb", {helper, cyclic}, cache);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Dependency error: Got circular dependency");
}

}  // namespace
}  // namespace trov_core
