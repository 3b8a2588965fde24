// Tests of external-library analysis: the order of libraries by their `library` lines, paths
// below `$HOME`, and where a failure stops. nvc is a stand-in (see trov-core/testing).
#include "trov-core/ext_libraries.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/async/run_here.hpp"
#include "trov-core/testing/nvc_standin.hpp"

namespace trov_core {
namespace {

using platform::async::run_here;
using testing::write_file;

// The library each analysis went to.
std::vector<std::string> analysed(const std::vector<testing::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.library());
  return out;
}

std::size_t position(const std::vector<std::string>& order, const std::string& name) {
  return static_cast<std::size_t>(std::find(order.begin(), order.end(), name) - order.begin());
}

class ExtLibraries : public testing::NvcRunner {
 protected:
  // A library whose one file holds `text`.
  void library(const std::string& name, const std::string& text) {
    std::string file = dir_ / (name + ".vhd");
    write_file(file, text);
    config_.libraries[name].files.push_back(file);
  }
  std::expected<void, TrovError> analyse(
      std::function<std::optional<std::filesystem::path>()> home = home_dir,
      FileWork file_work = FileWork::OnPool) {
    RecordProcessor processor(VhdlStandard::Vhdl2008);
    FileCache cache;
    return run_here(analyze_ext_libraries(config_, dir_ / "build", VhdlStandard::Vhdl2008,
                                          processor, cache, std::move(home), file_work));
  }
  VhdlLsConfig config_;
};

TEST_F(ExtLibraries, OrderFollowsLibraryLines) {
  library("z_first", "package zp is end;");
  library("a_second", "  LIBRARY Z_FIRST ;;\nuse z_first.zp.all;\npackage ap is end;");
  library("m_third", "library a_second;\r\npackage mp is end;");
  // Clauses as people write them: several names, more text on the line, a tab, a comment; the
  // own name and names in comments do not count.
  library("b_late",
          "library m_third; use m_third.mp.all;\nlibrary a_second, M_Third;\nlibrary\tm_third;\n"
          "library b_late; -- library c_free;\npackage bp is end;");
  library("c_free", "-- library b_late;\npackage cp is end;");
  // A library is named by the nvc name it is analysed into.
  library("d_after_dash", "library my_lib;\npackage dp is end;");
  // A configured name in upper case is named in any case.
  library("K_UPPER", "package kp is end;");
  library("J_named", "LIBRARY k_upper;\npackage jp is end;");
  library("my-lib", "");
  config_.libraries["defaultlib"].files.push_back(dir_ / "nowhere.vhd");
  config_.libraries["empty"];
  ASSERT_TRUE(analyse().has_value());
  auto order = analysed(calls());
  ASSERT_EQ(order.size(), 10u);
  EXPECT_LT(position(order, "K_UPPER"), position(order, "J_named"));
  EXPECT_LT(position(order, "z_first"), position(order, "a_second"));
  EXPECT_LT(position(order, "a_second"), position(order, "m_third"));
  // Sorted names first among the free ones: b_late would come before m_third if nothing tied it.
  EXPECT_LT(position(order, "m_third"), position(order, "b_late"));
  EXPECT_LT(position(order, "c_free"), position(order, "b_late"));
  EXPECT_LT(position(order, "my_lib"), position(order, "d_after_dash"));
  for (const auto& call : calls()) {
    if (call.argv[1].ends_with("/empty")) {
      EXPECT_EQ(call.argv.back(), "-a");
    }
  }
}

TEST_F(ExtLibraries, FilesOrderedInlineGiveTheSameRuns) {
  // Two files of one library listed against their dependency order, behind another library.
  library("base", "package bp is end;");
  write_file(dir_ / "top.vhd", "library base;\nuse work.lower.all;\npackage top is end;");
  write_file(dir_ / "lower.vhd", "package lower is end;");
  config_.libraries["two"].files = {dir_ / "top.vhd", dir_ / "lower.vhd"};
  ASSERT_TRUE(analyse().has_value());
  const auto on_pool = calls();
  std::filesystem::remove(dir_ / "log");
  ASSERT_TRUE(analyse(home_dir, FileWork::Inline).has_value());
  const auto inline_calls = calls();
  ASSERT_EQ(on_pool.size(), 2u);
  ASSERT_EQ(inline_calls.size(), on_pool.size());
  for (std::size_t i = 0; i < on_pool.size(); ++i) EXPECT_EQ(inline_calls[i].argv, on_pool[i].argv);
  EXPECT_EQ(on_pool[1].argv.back(), dir_ / "top.vhd");
}

TEST_F(ExtLibraries, CasesAndCycles) {
  // A cycle analyses everything anyway, in the listing's order.
  library("Q", "package pq is end;");
  library("B", "library q;\npackage pb is end;");
  library("c", "library d;\npackage pc is end;");
  library("d", "library c;\npackage pd is end;");
  ASSERT_TRUE(analyse().has_value());
  auto order = analysed(calls());
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"B", "Q", "c", "d"}));

  VhdlLsConfig only_design;
  only_design.libraries["defaultlib"];
  config_ = only_design;
  std::filesystem::remove(dir_ / "log");
  ASSERT_TRUE(analyse().has_value());
  EXPECT_TRUE(calls().empty());
}

TEST_F(ExtLibraries, HomePaths) {
  write_file(dir_ / "home/lib/h.vhd", "package hp is end;");
  config_.libraries["h"].files = {"$HOME/lib/h.vhd"};
  ASSERT_TRUE(analyse([&] { return std::optional<std::filesystem::path>(dir_ / "home"); }));
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].argv.back(), dir_ / "home/lib/h.vhd");

  auto no_home = analyse([] { return std::optional<std::filesystem::path>(); });
  ASSERT_FALSE(no_home.has_value());
  EXPECT_EQ(no_home.error().message(), "File system error: Could not determine home directory");
  EXPECT_EQ(calls().size(), 1u);

  // Only a whole first component counts.
  config_.libraries["h"].files = {"$HOMEDIR/h.vhd"};
  auto literal = analyse();
  ASSERT_FALSE(literal.has_value());
  EXPECT_TRUE(literal.error().is<TrovError::Io>());
}

// With the stand-in that runs GHDL: a failing library stops the analysis there.
class ExtLibrariesWithGhdl : public ExtLibraries {
 protected:
  std::string standin() const override { return "."; }
};

TEST_F(ExtLibrariesWithGhdl, AFailureStopsTheRest) {
  library("l1", "package p1 is constant c : integer := 1; end;");
  library("l2", "library l1;\nuse l1.p1.all;\npackage p2 is constant c2 : integer := c +; end;");
  library("l3", "library l2;\npackage p3 is end;");
  auto result = analyse();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("NVC analysis failed for library 'l2'\n"))
      << result.error().message();
  EXPECT_EQ(analysed(calls()), (std::vector<std::string>{"l1", "l2"}));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "build/l1"));
}

}  // namespace
}  // namespace trov_core
