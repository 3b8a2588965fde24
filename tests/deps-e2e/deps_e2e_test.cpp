// File: tests/deps-e2e/deps_e2e_test.cpp
// `trov-deps install` killed with SIGKILL at moments spread over its run, then run again: the cache
// directory it leaves is complete or absent, never partial, the rerun completes it and removes what
// the killed run left. An install whose server never answers ends at its time limit, though the git
// work still hangs. And the dependency graph through the tool over a real `git daemon`: names that
// could leave the build directory, cycles, a fetched dependency's hostile trov.toml, `src` entries
// with "." components, an edited selection, and a fetch that settles.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
// The temporary location is the test's own (`home`/../tmp), so that the leftovers a run removes
// are the test's alone.
pid_t start_install(const fs::path& ws, const fs::path& cache, const fs::path& home,
                    std::vector<std::string> options = {}, const fs::path& err = {}) {
  std::vector<std::string> argv = {"trov-deps", "install", ws.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  const fs::path tmp = home.parent_path() / "tmp";
  fs::create_directories(tmp);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TROV_DEPS_DIR", cache.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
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

// The dependency's files in a cache directory (the cache's marker of the selection, written last,
// is not one of them; a complete directory has it).
std::size_t count_files(const fs::path& dir) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it)
    n += it->is_regular_file() && it->path().filename() != ".trov-selection";
  EXPECT_TRUE(fs::is_regular_file(dir / ".trov-selection")) << dir;
  return n;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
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
    // What the killed run left (its checkout, its partial copy) is gone after the rerun.
    EXPECT_EQ(names_in(cache), std::vector<std::string>{final_dir.filename().string()}) << round;
    EXPECT_TRUE(names_in(base.path() / "tmp").empty()) << round;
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

// ---- The dependency graph through the tool ---------------------------------------------------

struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

// A workspace `ws` beside its dependencies, a cache, a home and a temporary location of its own,
// and one `git daemon` serving the bare repositories under `served`.
class DepsTool : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"ws", "cache", "home", "tmp", "served"})
      fs::create_directories(at(dir));
    server_ = std::make_unique<GitServer>("daemon", at("served"), at("daemon-log"));
  }

  fs::path at(const std::string& rel) const { return base_.path() / rel; }

  std::string serve(const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& files) {
    return trov_lib::testing::make_repo(at("work/" + name), at("served/" + name + ".git"), files);
  }
  std::string push(const std::string& name,
                   const std::vector<std::pair<std::string, std::string>>& files) {
    return trov_lib::testing::commit_and_push(at("work/" + name), at("served/" + name + ".git"),
                                              files);
  }
  std::string url(const std::string& name) const {
    return "git://127.0.0.1:" + std::to_string(server_->port()) + "/" + name + ".git";
  }
  static std::string toml(const std::string& tables) {
    return "[workspace]\nname = \"w\"\nversion = \"0\"\n" + tables;
  }
  void workspace(const std::string& tables) { base_.write("ws/trov.toml", toml(tables)); }
  std::size_t requests() const { return server_->log().size(); }

  // Runs `trov-deps ARGS...` to its end.
  ToolRun tool(std::vector<std::string> args) {
    args.insert(args.begin(), "trov-deps");
    const fs::path out = at("tool-out"), err = at("tool-err");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("TROV_DEPS_DIR", at("cache").c_str(), 1);
      ::setenv("HOME", at("home").c_str(), 1);
      ::setenv("TMPDIR", at("tmp").c_str(), 1);
      ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
      ::unsetenv("TROV_ACTIVE_VARIANT");
      if (std::freopen(out.c_str(), "w", stdout) == nullptr) ::_exit(126);
      if (std::freopen(err.c_str(), "w", stderr) == nullptr) ::_exit(126);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(TROV_DEPS_PATH, argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ToolRun run;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = trov_lib::testing::read(out);
    run.err = trov_lib::testing::read(err);
    return run;
  }
  ToolRun install() { return tool({"install", at("ws").string()}); }

  // The lock an install would write for one git dependency fetched whole.
  void lock_one(const std::string& name, const std::string& repo, const std::string& commit) {
    base_.write("ws/trov.lock", "[dependencies." + name + "]\nrepo = \"" + repo +
                                    "\"\ncommit = \"" + commit + "\"\nsrc = []\npath = \"" + name +
                                    "-" + commit +
                                    "\"\nrecursive = false\nsim_only = false\nsubmodules = "
                                    "false\nexclude = []\n");
  }

  TempDir base_;
  std::unique_ptr<GitServer> server_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

// Every regular file below `dir`, relative to it and sorted, without the cache's own marker.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_regular_file() || it->path().filename() == ".trov-selection") continue;
    out.push_back(it->path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A name that could take a library directory out of the build directory, or into another one
// through nvc's NAME:PATH form, is refused wherever it is declared, before anything is fetched or
// listed, and nothing is made for it.
TEST_F(DepsTool, NamesThatCouldLeaveTheBuildDirectoryAreRefused) {
  const std::string a = serve("a", {{"a.vhd", "a"}});
  base_.write("lib/l.vhd", "l");
  base_.write("mid/trov.toml", toml("[dependencies]\n\"lib:out\" = { path = \"../lib\", src = "
                                    "[\"*.vhd\"] }\n"));
  const std::string up =
      serve("up", {{"sub/s.vhd", "s"},
                   {"trov.toml", toml("[dependencies]\n\"../../../../tmp/x/pwned\" = { path = "
                                      "\"sub\", src = [\"*.vhd\"] }\n")}});
  const std::string rule =
      ": a dependency name is ASCII letters, digits, '-' and '_', beginning with a letter\n";
  struct Case {
    std::string tables;
    std::string name;
    fs::path declared_in;
    bool fetched;
    // Where the listings meet it: they join paths as written, never making them canonical.
    fs::path listed_in = {};
  };
  const Case cases[] = {
      {"[dependencies]\n\"../../../../tmp/x/pwned\" = { path = \"../lib\", src = [\"*.vhd\"] }\n",
       "../../../../tmp/x/pwned", at("ws/trov.toml"), false},
      {"[dependencies]\n\"lib:out\" = { repo = \"" + url("a") + "\", commit = \"" + a + "\" }\n",
       "lib:out", at("ws/trov.toml"), false},
      {"[test-dependencies]\n\"9lib\" = { path = \"../lib\", src = [\"*.vhd\"] }\n", "9lib",
       at("ws/trov.toml"), false},
      {"[dependencies]\nmid = { path = \"../mid\" }\n", "lib:out", at("mid/trov.toml"), false,
       at("ws/../mid/trov.toml")},
      {"[dependencies]\nup = { repo = \"" + url("up") + "\", commit = \"" + up + "\" }\n",
       "../../../../tmp/x/pwned", at("cache/up-" + up + "/trov.toml"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.declared_in.string());
    workspace(c.tables);
    fs::remove(at("ws/trov.lock"));
    const std::string message = "trov-deps: Configuration error: Invalid dependency name '" +
                                c.name + "' declared in " + c.declared_in.string() + rule;
    const ToolRun installed = install();
    EXPECT_EQ(installed.code, 1);
    EXPECT_EQ(installed.err, message);
    EXPECT_FALSE(fs::exists(at("ws/trov.lock")));
    // The listings that name libraries refuse it too (a fetched dependency through the lock an
    // earlier install wrote).
    if (c.fetched) lock_one("up", url("up"), up);
    const std::string listed_message =
        c.listed_in.empty() ? message
                            : "trov-deps: Configuration error: Invalid dependency name '" + c.name +
                                  "' declared in " + c.listed_in.string() + rule;
    for (const auto& listing : {std::vector<std::string>{"sources", at("ws").string(), "--deps"},
                                std::vector<std::string>{"vhdl-ls", at("ws").string()}}) {
      const ToolRun listed = tool(listing);
      EXPECT_EQ(listed.code, 1) << listing[0];
      EXPECT_EQ(listed.err, listed_message) << listing[0];
      EXPECT_EQ(listed.out, "") << listing[0];
    }
  }
  EXPECT_EQ(tool({"present", at("ws").string()}).out, "true\n");
  workspace(cases[1].tables);
  EXPECT_EQ(tool({"present", at("ws").string()}).out, "false\n");
  // Nothing was made for any of the names: the cache holds the one good dependency.
  EXPECT_EQ(names_in(at("cache")), std::vector<std::string>{"up-" + up});
  for (auto it = fs::recursive_directory_iterator(base_.path());
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    EXPECT_TRUE(name != "pwned" && name.find(':') == std::string::npos) << it->path();
  }
}

// Two workspaces whose path dependencies name each other, and a path dependency back to the
// workspace itself: each directory is read once and each file listed once.
TEST_F(DepsTool, CyclesEndAndEachFileIsListedOnce) {
  workspace(
      "[dependencies]\na = { path = \"../a\", src = [\"hdl\"] }\nme = { path = \"hdl/..\", src = "
      "[\"hdl\"] }\n");
  base_.write("ws/hdl/top.vhd", "t");
  base_.write("a/trov.toml", toml("[dependencies]\nb = { path = \"../b\", src = [\"hdl\"] }\n"));
  base_.write("a/hdl/x.vhd", "x");
  base_.write("b/trov.toml", toml("[dependencies]\na = { path = \"../a\", src = [\"hdl\"] }\n"));
  base_.write("b/hdl/y.vhd", "y");

  const ToolRun sources = tool({"sources", at("ws").string(), "--deps"});
  ASSERT_EQ(sources.code, 0) << sources.err;
  std::vector<std::string> listed;
  for (const auto& line : lines_of(sources.out)) {
    const auto blank = line.find(' ');
    listed.push_back(line.substr(0, blank) + " " +
                     fs::canonical(line.substr(blank + 1))
                         .lexically_relative(fs::canonical(base_.path()))
                         .string());
  }
  EXPECT_EQ(listed,
            (std::vector<std::string>{"a a/hdl/x.vhd", "b b/hdl/y.vhd", "me ws/hdl/top.vhd"}));

  const ToolRun ls = tool({"vhdl-ls", at("ws").string()});
  ASSERT_EQ(ls.code, 0) << ls.err;
  EXPECT_EQ(lines_of(ls.out).size(), 8u) << ls.out;

  const ToolRun installed = install();
  ASSERT_EQ(installed.code, 0) << installed.err;
  std::vector<std::string> report = lines_of(installed.out);
  std::sort(report.begin(), report.end());
  EXPECT_EQ(report,
            (std::vector<std::string>{"a local cached", "b local cached", "me local cached"}));
  EXPECT_EQ(tool({"present", at("ws").string()}).out, "true\n");
}

// What a fetched dependency's trov.toml declares must stay inside that dependency and name only
// remote repositories; the workspace's own trov.toml keeps every form.
TEST_F(DepsTool, HostileFetchedTrovTomlIsRefused) {
  base_.write("secret/s.vhd", "secret");
  const std::string a = serve("a", {{"a.vhd", "a"}});
  serve("evil", {{"sub/ok.vhd", "ok"}});
  const std::string secret = at("secret").string();
  const std::string bare = at("served/a.git").string();
  struct Case {
    std::string declaration;
    std::string refusal;
  };
  const Case cases[] = {
      {"x = { path = \"" + secret + "\", src = [\"*.vhd\"] }",
       "has path '" + secret + "', which leaves the dependency that declares it"},
      {"x = { path = \"../../secret\", src = [\"*.vhd\"] }",
       "has path '../../secret', which leaves the dependency that declares it"},
      {"x = { path = \"sub/../../../secret\", src = [\"*.vhd\"] }",
       "has path 'sub/../../../secret', which leaves the dependency that declares it"},
      {"x = { path = \"sub\", src = [\"" + secret + "/*.vhd\"] }",
       "has src '" + secret + "/*.vhd', which leaves the dependency"},
      {"x = { path = \"sub\", src = [\"../../secret/*.vhd\"] }",
       "has src '../../secret/*.vhd', which leaves the dependency"},
      {"x = { path = \"sub\", src = [\"**/../../../secret/*.vhd\"] }",
       "has src '**/../../../secret/*.vhd', which leaves the dependency"},
      {"x = { repo = \"" + bare + "\", commit = \"" + a + "\" }",
       "has repo '" + bare +
           "': a fetched dependency may name only remote repositories (https, "
           "http, ssh, git)"},
      {"x = { repo = \"file://" + bare + "\", commit = \"" + a + "\" }",
       "has repo 'file://" + bare +
           "': a fetched dependency may name only remote repositories (https, http, ssh, git)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declaration);
    const std::string evil =
        push("evil", {{"trov.toml", toml("[dependencies]\n" + c.declaration + "\n")}});
    workspace("[dependencies]\nevil = { repo = \"" + url("evil") + "\", commit = \"" + evil +
              "\" }\n");
    fs::remove(at("ws/trov.lock"));
    const std::string message = "trov-deps: Configuration error: Dependency 'x' declared in " +
                                at("cache/evil-" + evil + "/trov.toml").string() + " " + c.refusal +
                                "\n";
    const ToolRun installed = install();
    EXPECT_EQ(installed.code, 1);
    EXPECT_EQ(installed.err, message);
    EXPECT_FALSE(fs::exists(at("ws/trov.lock")));
    lock_one("evil", url("evil"), evil);
    for (const auto& listing : {std::vector<std::string>{"sources", at("ws").string(), "--deps"},
                                std::vector<std::string>{"vhdl-ls", at("ws").string()}}) {
      const ToolRun listed = tool(listing);
      EXPECT_EQ(listed.code, 1) << listing[0];
      EXPECT_EQ(listed.err, message) << listing[0];
      EXPECT_EQ(listed.out.find("secret"), std::string::npos) << listing[0];
    }
  }
  // Nothing came from the local repository.
  for (const auto& name : names_in(at("cache"))) EXPECT_TRUE(name.starts_with("evil-")) << name;

  // The workspace itself may name any directory and any repository.
  fs::remove(at("ws/trov.lock"));
  workspace("[dependencies]\nx = { path = \"" + secret +
            "\", src = [\"*.vhd\"] }\ny = { repo = \"file://" + bare + "\", commit = \"" + a +
            "\", src = [\"*.vhd\"] }\n");
  const ToolRun installed = install();
  ASSERT_EQ(installed.code, 0) << installed.err;
  const ToolRun sources = tool({"sources", at("ws").string(), "--deps"});
  EXPECT_EQ(sources.out,
            "x " + secret + "/s.vhd\ny " + at("cache/y-" + a + "/a.vhd").string() + "\n");
}

// A fetched dependency's trov.toml may name a repository served over plain http (an internal git
// server without TLS), as it may one over git's own unencrypted protocol: both reach only another
// host, and the dependency is fetched from there.
TEST_F(DepsTool, APlainHttpRepositoryInAFetchedTrovTomlIsFetched) {
  const std::string a = serve("a", {{"a.vhd", "a"}});
  serve("outer", {{"o.vhd", "o"}});
  GitServer http("http", at("served"), at("http-log"));
  const std::string repo = "http://127.0.0.1:" + std::to_string(http.port()) + "/a.git";
  const std::string outer =
      push("outer", {{"trov.toml", toml("[dependencies]\nx = { repo = \"" + repo +
                                        "\", commit = \"" + a + "\", src = [\"*.vhd\"] }\n")}});
  workspace("[dependencies]\nouter = { repo = \"" + url("outer") + "\", commit = \"" + outer +
            "\" }\n");
  const ToolRun installed = install();
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(trov_lib::testing::read(at("cache/x-" + a + "/a.vhd")), "a");
  EXPECT_FALSE(http.log().empty()) << "nothing was fetched over http";
}

// `src` entries with "." components select what their plain form does.
TEST_F(DepsTool, SrcEntriesWithDotComponentsAreCopied) {
  const std::string d =
      serve("d", {{"hdl/a.vhd", "a"}, {"hdl/sub/b.vhd", "b"}, {"hdl/c.txt", "c"}});
  struct Case {
    std::string src;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"./hdl/*.vhd", {"hdl/a.vhd"}},
      {"hdl/./*.vhd", {"hdl/a.vhd"}},
      {"./**/*.vhd", {"hdl/a.vhd", "hdl/sub/b.vhd"}},
      {".//hdl/.", {"a.vhd"}},
      {"hdl/sub/./b.vhd", {"b.vhd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    fs::remove_all(at("cache"));
    workspace("[dependencies]\nd = { repo = \"" + url("d") + "\", commit = \"" + d +
              "\", src = [\"" + c.src + "\"] }\n");
    const ToolRun installed = install();
    ASSERT_EQ(installed.code, 0) << installed.err;
    EXPECT_EQ(files_below(at("cache/d-" + d)), c.files);
  }
}

// The cache directory of a commit serves the selection asked for: an edited `exclude` fills it
// anew under the same name. A dependency's trov.toml is kept whatever its `src`, so that what it
// declares is followed.
TEST_F(DepsTool, EditedSelectionTakesEffectAndTrovTomlIsKept) {
  const std::string leaf = serve("leaf", {{"l.vhd", "l"}});
  const std::string sel =
      serve("sel", {{"hdl/a.vhd", "a"},
                    {"hdl/b.vhd", "b"},
                    {"trov.toml", toml("[dependencies]\nleaf = { repo = \"" + url("leaf") +
                                       "\", commit = \"" + leaf + "\", src = [\"*.vhd\"] }\n")}});
  const fs::path dir = at("cache/sel-" + sel);
  auto declare = [&](const std::string& exclude) {
    workspace("[dependencies]\nsel = { repo = \"" + url("sel") + "\", commit = \"" + sel +
              "\", src = [\"hdl\"], exclude = [" + exclude + "] }\n");
  };
  declare("");
  ToolRun installed = install();
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_NE(installed.out.find("leaf " + leaf + " fetched\n"), std::string::npos) << installed.out;
  EXPECT_EQ(files_below(dir), (std::vector<std::string>{"a.vhd", "b.vhd", "trov.toml"}));
  EXPECT_EQ(tool({"present", at("ws").string()}).out, "true\n");
  const std::string lock = trov_lib::testing::read(at("ws/trov.lock"));
  EXPECT_NE(lock.find("path = \"sel-" + sel + "\""), std::string::npos);

  declare("\"b.vhd\"");
  EXPECT_EQ(tool({"present", at("ws").string()}).out, "false\n");
  installed = install();
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_NE(installed.out.find("sel " + sel + " fetched\n"), std::string::npos) << installed.out;
  EXPECT_EQ(files_below(dir), (std::vector<std::string>{"a.vhd", "trov.toml"}));
  EXPECT_NE(trov_lib::testing::read(at("ws/trov.lock")).find("path = \"sel-" + sel + "\""),
            std::string::npos);
  EXPECT_EQ(tool({"present", at("ws").string()}).out, "true\n");
  const ToolRun sources = tool({"sources", at("ws").string(), "--deps"});
  EXPECT_EQ(sources.out, "leaf " + (at("cache/leaf-" + leaf) / "l.vhd").string() + "\nsel " +
                             (dir / "a.vhd").string() + "\n");
  // Nothing is left beside the cache directories.
  EXPECT_EQ(names_in(at("cache")), (std::vector<std::string>{"leaf-" + leaf, "sel-" + sel}));
}

// After an install nothing is missing, and a second install changes nothing: a dependency that
// ships a lock naming its own test dependencies, path dependencies to a missing and to an empty
// directory, and a commit written in capitals.
TEST_F(DepsTool, AnInstallSettles) {
  const std::string inner = serve("inner", {{"i.vhd", "i"}});
  const std::string test = serve("t", {{"t.vhd", "t"}});
  auto entry = [&](const std::string& name, const std::string& commit) {
    return "[dependencies." + name + "]\nrepo = \"" + url(name) + "\"\ncommit = \"" + commit +
           "\"\nsrc = []\npath = \"" + name + "-" + commit +
           "\"\nrecursive = false\nsim_only = false\nsubmodules = false\nexclude = []\n";
  };
  const std::string shipper = serve(
      "shipper",
      {{"s.vhd", "s"},
       {"trov.toml", toml("[dependencies]\ninner = { repo = \"" + url("inner") + "\", commit = \"" +
                          inner + "\" }\n[test-dependencies]\nt = { repo = \"" + url("t") +
                          "\", commit = \"" + test + "\" }\n")},
       {"trov.lock", entry("inner", inner) + "\n" + entry("t", test)}});
  const std::string a = serve("a", {{"a.vhd", "a"}});
  std::string upper = a;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  fs::create_directories(at("empty"));
  workspace("[dependencies]\nshipper = { repo = \"" + url("shipper") + "\", commit = \"" + shipper +
            "\" }\ngone = { path = \"../gone\" }\nempty = { path = \"../empty\" }\n" +
            "upper = { repo = \"" + url("a") + "\", commit = \"" + upper + "\" }\n");
  const ToolRun installed = install();
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(tool({"present", at("ws").string()}).out, "true\n");
  const std::string lock = trov_lib::testing::read(at("ws/trov.lock"));
  EXPECT_NE(lock.find("commit = \"" + a + "\"\nsrc = []\npath = \"upper-" + a + "\""),
            std::string::npos)
      << lock;

  const std::size_t before = requests();
  const ToolRun again = install();
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(trov_lib::testing::read(at("ws/trov.lock")), lock);
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(again.out.find("fetched"), std::string::npos) << again.out;
  EXPECT_EQ(tool({"present", at("ws").string()}).out, "true\n");
}

// A fetch removes the checkouts and partial copies that killed fetches left, but not those a
// running fetch holds (here the test itself holds two).
TEST_F(DepsTool, LeftoversAreRemovedUnlessARunningFetchHoldsThem) {
  const std::string a = serve("a", {{"a.vhd", "a"}});
  workspace("[dependencies]\na = { repo = \"" + url("a") + "\", commit = \"" + a + "\" }\n");
  for (const char* dir : {"cache/.x-1.partial-dead", "cache/.x-1.partial-live", "cache/keep-1",
                          "tmp/trov-git-dead", "tmp/trov-git-live", "tmp/other"})
    base_.write(std::string(dir) + "/f.vhd", "f");
  auto hold = [&](const char* dir) {
    const int fd = ::open(at(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    return fd;
  };
  const int live_partial = hold("cache/.x-1.partial-live");
  const int live_checkout = hold("tmp/trov-git-live");
  const ToolRun installed = install();
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(names_in(at("cache")),
            (std::vector<std::string>{".x-1.partial-live", "a-" + a, "keep-1"}));
  EXPECT_EQ(names_in(at("tmp")), (std::vector<std::string>{"other", "trov-git-live"}));
  ::close(live_partial);
  ::close(live_checkout);
  // Once let go they are leftovers too, and the next fetch (a warm one) removes them.
  ASSERT_EQ(install().code, 0);
  EXPECT_EQ(names_in(at("cache")), (std::vector<std::string>{"a-" + a, "keep-1"}));
  EXPECT_EQ(names_in(at("tmp")), (std::vector<std::string>{"other"}));
}

}  // namespace
