// File: tools/vhdl-order/vhdl_order_test.cpp
// tools/vhdl-order end to end: the order it prints for a library that names itself (as its context
// declaration must) is one that real GHDL accepts, however the files are listed; and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/test_tree.hpp"
#include "platform/testing/ci.hpp"
#include "tests/agent-cli/process.hpp"

namespace {

namespace fs = std::filesystem;
using platform::fs::testing::TempDir;
using trov_test::run;

// The library of testdata/mylib: a package and its body apart, a package and a context declaration
// that use it through `mylib.`, and an entity that takes the context. Alphabetically the package
// that names `mylib.consts` comes before `consts`, and reversed the entity comes first.
std::vector<std::string> library_files() {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(fs::path(VHDL_ORDER_TESTDATA) / "mylib")) {
    files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

trov_test::RunResult vhdl_order(std::vector<std::string> args) {
  args.insert(args.begin(), VHDL_ORDER_PATH);
  return run(args);
}

// Whether `ghdl -a --std=08 --work=<library>` analyses the files in this order, in a fresh
// library directory.
bool ghdl_accepts(const TempDir& dir, const std::vector<std::string>& files,
                  const std::string& library) {
  static int count = 0;
  const fs::path workdir = dir / ("lib-" + std::to_string(++count));
  fs::create_directories(workdir);
  std::vector<std::string> argv{"/usr/bin/env",
                                "ghdl",
                                "-a",
                                "--std=08",
                                "--work=" + library,
                                "--workdir=" + workdir.string()};
  argv.insert(argv.end(), files.begin(), files.end());
  return run(argv).status == 0;
}

TEST(VhdlOrder, OrdersALibraryByItsOwnName) {
  if (run({"/usr/bin/env", "ghdl", "--version"}).status != 0)
    TROV_SKIP_UNLESS_CI("ghdl is not installed");
  TempDir dir;
  const std::vector<std::string> alphabetical = library_files();
  ASSERT_EQ(alphabetical.size(), 5u);
  std::vector<std::vector<std::string>> listings{alphabetical,
                                                 {alphabetical.rbegin(), alphabetical.rend()}};
  std::mt19937 random(7);
  for (int i = 0; i < 4; ++i) {
    listings.push_back(alphabetical);
    std::shuffle(listings.back().begin(), listings.back().end(), random);
  }
  // Listed as they are, GHDL refuses the two plain listings: the orders below mean something.
  EXPECT_FALSE(ghdl_accepts(dir, listings[0], "mylib"));
  EXPECT_FALSE(ghdl_accepts(dir, listings[1], "mylib"));

  for (const auto& listed : listings) {
    for (const std::string name : {"mylib", "MyLib"}) {
      std::vector<std::string> args{"--library", name};
      args.insert(args.end(), listed.begin(), listed.end());
      const auto ordered = vhdl_order(args);
      ASSERT_EQ(ordered.status, 0) << ordered.err;
      const std::vector<std::string> order = lines(ordered.out);
      EXPECT_TRUE(std::is_permutation(order.begin(), order.end(), listed.begin(), listed.end()))
          << ordered.out;
      EXPECT_TRUE(ghdl_accepts(dir, order, "mylib")) << "GHDL refused:\n" << ordered.out;
    }
  }

  // Without the name the library is ordered as `work`, where `mylib.` names another library:
  // the alphabetical listing stays as it is, and GHDL refuses it as before.
  const auto as_work = vhdl_order(alphabetical);
  ASSERT_EQ(as_work.status, 0) << as_work.err;
  EXPECT_FALSE(ghdl_accepts(dir, lines(as_work.out), "mylib")) << as_work.out;
}

TEST(VhdlOrder, Refusals) {
  const std::string file = library_files().front();
  for (const std::string name : {"", "my lib", "my-lib", "entity", "mylib;", "work.x", "1lib"}) {
    const auto refused = vhdl_order({"--library", name, file});
    EXPECT_EQ(refused.status, 2) << name;
    EXPECT_EQ(refused.err, "vhdl-order: --library '" + name + "' is not a VHDL identifier\n")
        << name;
    EXPECT_EQ(refused.out, "") << name;
  }
  // An extended identifier is a name.
  const auto extended = vhdl_order({"--library", "\\My Lib\\", file});
  EXPECT_EQ(extended.status, 0) << extended.err;
  EXPECT_EQ(extended.out, file + "\n");

  // A cycle stays a cycle under any library name.
  TempDir dir;
  const fs::path a = dir.write("a.vhd", "library l; use l.b.all; package a is end;");
  const fs::path b = dir.write("b.vhd", "library l; use l.a.all; package b is end;");
  const auto cycle = vhdl_order({"--library", "l", a.string(), b.string()});
  EXPECT_EQ(cycle.status, 1);
  EXPECT_EQ(cycle.err, "vhdl-order: Dependency error: Got circular dependency\n");
  EXPECT_EQ(cycle.out, "");
  EXPECT_EQ(vhdl_order({a.string(), b.string()}).status, 0);  // as `work`, `l.` is elsewhere
}

}  // namespace
