// File: trov-lib/dep_graph_async_test.cpp
// The coroutine forms of the fetch resume their caller with the blocking form's result, and a
// runtime that stops is not held up by a git operation stuck on a server that never answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "platform/async/runtime.hpp"
#include "trov-lib/dep_graph.hpp"
#include "trov-lib/testing/env.hpp"
#include "trov-lib/testing/git_server.hpp"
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
  // A fetch removes what killed fetches left in the temporary location: the test's own.
  ScopedEnv tmpdir("TMPDIR", base.path().string());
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

TEST(FetchCoroutine, ARuntimeStopsWhileAGitOperationHangs) {
  ::signal(SIGPIPE, SIG_IGN);
  TempDir base;
  ScopedEnv cache("TROV_DEPS_DIR", (base.path() / "cache").string());
  ScopedEnv tmpdir("TMPDIR", base.path().string());
  const std::string commit =
      testing::make_repo(base.path() / "work/a", base.path() / "served/a.git", {{"a.vhd", "1"}});
  testing::GitServer hang("daemon", base.path() / "served", base.path() / "log", {"--hang"});
  base.write("ws/trov.toml",
             "[workspace]\nname = \"w\"\nversion = \"0\"\n[dependencies]\na = { "
             "repo = \"git://127.0.0.1:" +
                 std::to_string(hang.port()) + "/a.git\", commit = \"" + commit + "\" }\n");
  auto runtime = std::make_shared<platform::async::Runtime>(1, 4);
  runtime->start();
  // Limits far beyond the test: only the runtime's stop can end the wait.
  const GitLimits limits{std::chrono::hours(1), std::chrono::hours(1)};
  boost::asio::co_spawn(runtime->executor(),
                        install_locked_dependencies(base.path() / "ws", std::nullopt, limits),
                        boost::asio::detached);
  // The server logs the connection once the download is under way.
  for (int i = 0; i < 3000 && hang.log().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(hang.log().empty());

  std::promise<void> stopped;
  auto done = stopped.get_future();
  // The stopping thread owns what it stops, so that it can be left behind if it never returns.
  std::thread stopper([runtime = std::move(runtime), stopped = std::move(stopped)]() mutable {
    runtime.reset();
    stopped.set_value();
  });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    stopper.detach();
    FAIL() << "the runtime did not stop while a git operation hung";
  }
  stopper.join();
}

}  // namespace
}  // namespace trov_lib
