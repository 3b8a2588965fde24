// File: trov-lib/dep_graph_async_test.cpp
// The coroutine forms of the fetch resume their caller with the blocking form's result.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "trov-lib/dep_graph.hpp"
#include "trov-lib/testing/env.hpp"
#include "trov-lib/testing/temp_dir.hpp"

namespace trov_lib {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(FetchCoroutine, InstallLockedDependenciesReportsAndWritesTheLock) {
  TempDir base;
  base.write("ws/trov.toml",
             "[workspace]\nname = \"w\"\nversion = \"0\"\n[dependencies]\nlocal = { path = "
             "\"../local\" }\n");
  base.write("local/x.vhd", "");
  ScopedEnv cache("TROV_DEPS_DIR", (base.path() / "cache").string());
  boost::asio::io_context loop;
  auto report = boost::asio::co_spawn(
      loop, install_locked_dependencies(base.path() / "ws", std::nullopt), boost::asio::use_future);
  loop.run();
  auto got = report.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<DependencyUpdateInfo>{{"local", "local", true}}));
  EXPECT_EQ(testing::read(base.path() / "ws/trov.lock"), "[dependencies]\n");

  auto missing = boost::asio::co_spawn(
      loop, get_branch_head_commit("git://127.0.0.1:1/none.git", "main", std::nullopt),
      boost::asio::use_future);
  loop.restart();
  loop.run();
  auto failed = missing.get();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().message().starts_with("Git operation failed: Failed to connect to remote: "))
      << failed.error().message();
}

}  // namespace
}  // namespace trov_lib
