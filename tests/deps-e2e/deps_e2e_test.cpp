// File: tests/deps-e2e/deps_e2e_test.cpp
// `trov-deps install` killed with SIGKILL at moments spread over its run, then run again: the cache
// directory it leaves is complete or absent, never partial, and the rerun completes it. And an
// install whose server never answers ends at its time limit, though the git work still hangs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "trov-lib/testing/git_server.hpp"
#include "trov-lib/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using trov_lib::testing::GitServer;
using trov_lib::testing::TempDir;

// Starts `trov-deps install ws` with `options`; standard error goes to `err` when given.
pid_t start_install(const fs::path& ws, const fs::path& cache, const fs::path& home,
                    std::vector<std::string> options = {}, const fs::path& err = {}) {
  std::vector<std::string> argv = {"trov-deps", "install", ws.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TROV_DEPS_DIR", cache.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    if (!err.empty() && std::freopen(err.c_str(), "w", stderr) == nullptr) ::_exit(126);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(TROV_DEPS_PATH, args.data());
    ::_exit(127);
  }
  return pid;
}

std::size_t count_files(const fs::path& dir) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it)
    n += it->is_regular_file();
  return n;
}

TEST(DepsInstall, KilledMidCopyLeavesNoPartialCacheDirectory) {
  TempDir base;
  const fs::path ws = base.path() / "ws", cache = base.path() / "cache",
                 home = base.path() / "home";
  fs::create_directories(ws);
  fs::create_directories(home);
  std::vector<std::pair<std::string, std::string>> files;
  constexpr std::size_t kFiles = 3000;
  for (std::size_t i = 0; i < kFiles; ++i)
    files.emplace_back("hdl/d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".vhd",
                       std::string(200, 'x'));
  const std::string commit =
      trov_lib::testing::make_repo(base.path() / "work/a", base.path() / "served/a.git", files);
  GitServer server("daemon", base.path() / "served", base.path() / "log");
  base.write("ws/trov.toml",
             "[workspace]\nname = \"w\"\nversion = \"0\"\n[dependencies]\na = { repo = "
             "\"git://127.0.0.1:" +
                 std::to_string(server.port()) + "/a.git\", commit = \"" + commit + "\" }\n");
  const fs::path final_dir = cache / ("a-" + commit);

  // How long one whole run takes, to spread the kills over it (the faster of two runs).
  int status = 0;
  auto whole = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 2; ++i) {
    fs::remove_all(cache);
    fs::remove(ws / "trov.lock");
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = start_install(ws, cache, home);
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    whole = std::min(whole, std::chrono::steady_clock::now() - started);
  }
  ASSERT_EQ(count_files(final_dir), kFiles);
  pid_t pid = 0;

  int cut_short = 0;
  for (int round = 0; round < 8; ++round) {
    fs::remove_all(cache);
    fs::remove(ws / "trov.lock");
    pid = start_install(ws, cache, home);
    std::this_thread::sleep_for(whole * (round + 1) / 10);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
      ++cut_short;
    } else {
      // The run ended before its kill: a quieter machine; aim the next kills earlier.
      whole /= 2;
    }
    // Complete or absent, never partial.
    if (fs::exists(final_dir)) {
      EXPECT_EQ(count_files(final_dir), kFiles) << round;
    }
    pid = start_install(ws, cache, home);
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << round;
    EXPECT_EQ(count_files(final_dir), kFiles) << round;
  }
  EXPECT_GE(cut_short, 4);
}

TEST(DepsInstall, EndsAtItsTimeLimitWhileTheGitWorkHangs) {
  TempDir base;
  const fs::path ws = base.path() / "ws", cache = base.path() / "cache",
                 home = base.path() / "home";
  fs::create_directories(ws);
  fs::create_directories(home);
  const std::string commit = trov_lib::testing::make_repo(
      base.path() / "work/a", base.path() / "served/a.git", {{"a.vhd", "1"}});
  GitServer hang("daemon", base.path() / "served", base.path() / "log", {"--hang"});
  const std::string url = "git://127.0.0.1:" + std::to_string(hang.port()) + "/a.git";
  struct Case {
    std::string dep;
    std::vector<std::string> options;
    std::string message;
  };
  const Case cases[] = {
      {"branch = \"main\"",
       {"--ls-remote-limit", "1"},
       "trov-deps: Dependency error: Failed to resolve commit for dependency 'a': Git operation "
       "failed: Git ls-remote timed out after 1 seconds\n"},
      {"commit = \"" + commit + "\"",
       {"--clone-limit", "1"},
       "trov-deps: Dependency error: Failed to download dependency 'a': Git operation failed: Git "
       "clone timed out after 1 seconds\n"},
  };
  for (const auto& c : cases) {
    base.write("ws/trov.toml",
               "[workspace]\nname = \"w\"\nversion = \"0\"\n[dependencies]\na = { repo = \"" + url +
                   "\", " + c.dep + " }\n");
    const pid_t pid = start_install(ws, cache, home, c.options, base.path() / "err");
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << c.dep;
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.dep;
    EXPECT_EQ(trov_lib::testing::read(base.path() / "err"), c.message);
    EXPECT_FALSE(fs::exists(ws / "trov.lock"));
    EXPECT_TRUE(!fs::exists(cache) || fs::is_empty(cache));
  }
}

}  // namespace
