// File: trov-lib/dep_cache_test.cpp
// The dependency cache's place, lock-entry matching, the name-to-directory maps (one workspace and
// transitive) and the two questions callers ask before fetching.
#include "trov-lib/dep_cache.hpp"

#include <gtest/gtest.h>

#include "trov-lib/testing/env.hpp"
#include "trov-lib/testing/temp_dir.hpp"

namespace trov_lib {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(DepsDirectory, EnvironmentHomeAndFailures) {
  TempDir tmp;
  {
    ScopedEnv deps("TROV_DEPS_DIR", (tmp.path() / "c/d").string());
    EXPECT_EQ(*deps_directory(), tmp.path() / "c/d");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "c/d"));
  }
  {
    ScopedEnv deps("TROV_DEPS_DIR", "");
    ScopedEnv home("HOME", tmp.path().string());
    EXPECT_EQ(*deps_directory(), tmp.path() / ".trov/deps");
    EXPECT_EQ(*resolve_dep_path("x-1"), tmp.path() / ".trov/deps/x-1");
  }
  {
    tmp.write("file", "");
    ScopedEnv deps("TROV_DEPS_DIR", (tmp.path() / "file/sub").string());
    auto err = deps_directory();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(),
              "File system error: Failed to create dependencies directory: Not a directory (os "
              "error 20)");
    // An absolute lock path needs no cache directory.
    EXPECT_EQ(*resolve_dep_path("/abs/x"), "/abs/x");
  }
  EXPECT_EQ(resolve_local_dep_path(tmp.path(), "missing/dir"), tmp.path() / "missing/dir");
  fs::create_directories(tmp.path() / "real");
  EXPECT_EQ(resolve_local_dep_path(tmp.path() / "real", "../real/."),
            fs::canonical(tmp.path() / "real"));
}

TEST(LockEntryMatches, Table) {
  auto git = [](std::optional<std::string> branch, std::optional<std::string> commit) {
    Dependency d;
    d.source.value = GitSource{"https://h/r", branch, commit, false};
    return d;
  };
  auto entry = [](std::string repo, std::optional<std::string> branch, std::string commit) {
    LockedDependency e;
    e.repo = std::move(repo);
    e.branch = std::move(branch);
    e.commit = std::move(commit);
    return e;
  };
  struct Case {
    Dependency dep;
    LockedDependency entry;
    bool match;
  };
  const Case cases[] = {
      {git("main", "c1"), entry("https://h/r", "other", "c1"), true},
      {git(std::nullopt, "c1"), entry("https://h/r", std::nullopt, "C1"), false},
      // A commit written in capitals is its lower-case form, as the lock records it.
      {git(std::nullopt, "C1"), entry("https://h/r", std::nullopt, "c1"), true},
      {git("main", std::nullopt), entry("https://h/r", std::nullopt, "c"), true},
      {git("main", std::nullopt), entry("https://h/r", "dev", "c"), false},
      {git("main", std::nullopt), entry("https://h/r", "main", "c"), true},
      {git("main", std::nullopt), entry("https://h/r.git", "main", "c"), false},
      {git("main", std::nullopt), entry("https://H/r", "main", "c"), false},
      {git(std::nullopt, std::nullopt), entry("https://h/r", std::nullopt, "c"), false},
      {Dependency{DependencySource{PathSource{"p"}}, {}, false, false, {}},
       entry("", std::nullopt, ""), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(lock_entry_matches(cases[i].dep, cases[i].entry), cases[i].match) << i;
}

constexpr const char* kLockOne = R"([dependencies.g]
repo = "https://h/g"
branch = "main"
commit = "c1"
src = []
path = "g-c1"
recursive = false
sim_only = false
submodules = false
exclude = []
)";

// A workspace with one git dependency (cached), one path dependency whose own trov.toml names
// another path dependency, and a test dependency.
class CachePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    base_.write("ws/trov.toml", R"([workspace]
name = "w"
version = "0"
[dependencies]
g = { repo = "https://h/g", branch = "main" }
p = { path = "../p" }
[test-dependencies]
t = { path = "../t" }
)");
    base_.write("ws/trov.lock", kLockOne);
    base_.write("p/trov.toml", R"([workspace]
name = "p"
version = "0"
[dependencies]
q = { path = "../q" }
p = { path = "../elsewhere" }
[test-dependencies]
never = { path = "../never" }
)");
    base_.write("q/x.vhd", "");
    base_.write("t/x.vhd", "");
    base_.write("cache/g-c1/a.vhd", "");
    // A cache directory as a fetch leaves it: its selection recorded last.
    base_.write("cache/g-c1/.trov-selection", selection_marker({}, {}, false, false));
  }
  fs::path at(const char* rel) const { return fs::canonical(base_.path()) / rel; }

  TempDir base_;
  ScopedEnv env_{"TROV_DEPS_DIR", (base_.path() / "cache").string()};
};

TEST_F(CachePaths, OneWorkspaceAndTransitive) {
  auto own = dep_cache_paths_with_test(at("ws"), true);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(*own,
            (CachePathMap{{"g", base_.path() / "cache/g-c1"}, {"p", at("p")}, {"t", at("t")}}));

  auto all = transitive_dep_cache_paths(at("ws"));
  ASSERT_TRUE(all);
  // The first directory found for `p` stays; `q` comes through p's own trov.toml; test
  // dependencies of dependencies are never followed.
  EXPECT_EQ(*all,
            (CachePathMap{{"g", base_.path() / "cache/g-c1"}, {"p", at("p")}, {"q", at("q")}}));

  // A damaged lock is an error of the one-workspace map, and nothing for the transitive one.
  base_.write("ws/trov.lock", "[[[");
  EXPECT_FALSE(dep_cache_paths_with_test(at("ws"), false));
  EXPECT_TRUE(transitive_dep_cache_paths(at("ws"))->empty());
  // Without a lock only path dependencies are listed.
  fs::remove(at("ws/trov.lock"));
  EXPECT_EQ(*dep_cache_paths_with_test(at("ws"), false), (CachePathMap{{"p", at("p")}}));
}

// A fetched dependency's own trov.toml and trov.lock add what it declares and nothing else: not
// its test dependencies (never fetched), no name outside the cache, no invalid name.
TEST_F(CachePaths, AFetchedDependencyMapsOnlyItsOwnDependenciesInsideTheCache) {
  auto entry = [](const std::string& key, const std::string& path) {
    return "[dependencies." + key + "]\nrepo = \"https://h/x\"\ncommit = \"c\"\npath = \"" + path +
           "\"\n";
  };
  base_.write("cache/g-c1/trov.toml", R"([workspace]
name = "g"
version = "0"
[dependencies]
h = { repo = "https://h/h", commit = "c" }
abs = { repo = "https://h/abs", commit = "c" }
up = { repo = "https://h/up", commit = "c" }
inside = { path = "sub" }
outside = { path = "../../q" }
[test-dependencies]
gt = { repo = "https://h/gt", commit = "c" }
)");
  base_.write("cache/g-c1/sub/s.vhd", "");
  base_.write("cache/g-c1/trov.lock", entry("h", "h-c") + entry("abs", at("q").string()) +
                                          entry("up", "../q") + entry("gt", "gt-c") +
                                          entry("\"lib:out\"", "x-c"));
  auto all = transitive_dep_cache_paths_with_test(at("ws"), true);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (CachePathMap{{"g", base_.path() / "cache/g-c1"},
                                {"p", at("p")},
                                {"q", at("q")},
                                {"t", at("t")},
                                {"h", base_.path() / "cache/h-c"},
                                {"inside", at("cache/g-c1/sub")}}));
}

TEST_F(CachePaths, PresenceAndUnlocked) {
  base_.write("p/y.vhd", "");
  EXPECT_TRUE(dependencies_present(at("ws")));
  EXPECT_FALSE(*workspace_has_unlocked_git_deps(at("ws"), true));

  // An empty cached directory means something is missing, and so does one without the marker
  // of its selection (a copy cut short) or with the marker of another selection.
  fs::remove(base_.path() / "cache/g-c1/a.vhd");
  fs::remove(base_.path() / "cache/g-c1/.trov-selection");
  EXPECT_FALSE(dependencies_present(at("ws")));
  base_.write("cache/g-c1/a.vhd", "");
  EXPECT_FALSE(dependencies_present(at("ws")));
  base_.write("cache/g-c1/.trov-selection", selection_marker({}, {"x"}, false, false));
  EXPECT_FALSE(dependencies_present(at("ws")));
  base_.write("cache/g-c1/.trov-selection", selection_marker({}, {}, false, false));
  EXPECT_TRUE(dependencies_present(at("ws")));

  // A test-only git dependency missing from the lock counts only with test dependencies.
  base_.write("ws/trov.toml", R"([workspace]
name = "w"
version = "0"
[dependencies]
g = { repo = "https://h/g", branch = "main" }
[test-dependencies]
tg = { repo = "https://h/tg", branch = "main" }
)");
  EXPECT_FALSE(*workspace_has_unlocked_git_deps(at("ws"), false));
  EXPECT_TRUE(*workspace_has_unlocked_git_deps(at("ws"), true));
  EXPECT_FALSE(dependencies_present(at("ws")));

  // An unreadable trov.toml: present, and an error for the other question.
  base_.write("ws/trov.toml", "[[[");
  EXPECT_TRUE(dependencies_present(at("ws")));
  EXPECT_FALSE(workspace_has_unlocked_git_deps(at("ws"), false));
}

}  // namespace
}  // namespace trov_lib

namespace trov_lib {
namespace {

// What a fetched dependency may name as its repository: remote URLs only, encrypted or not (plain
// http and git reach only another host); nothing that reaches this machine's files or programs.
TEST(RemoteRepoUrl, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"https://h/o/r", true},
      {"http://h/o/r", true},
      {"http://git.internal:8080/o/r.git", true},
      {"http://", false},
      {"ssh://git@h/o/r", true},
      {"git://h:9418/r", true},
      {"git@github.com:o/r", true},
      {"h:o/r", true},
      {"https://", false},
      {"/srv/git/r.git", false},
      {"../r.git", false},
      {"r.git", false},
      {"file:///srv/git/r", false},
      {"file:r", false},
      {"file:///srv/git/http://h/r", false},
      {"ext::sh -c x", false},
      {"ext::http://h/r", false},
      {"./a:b", false},
      {"-oProxyCommand=x:y", false},
      {"git@:r", false},
      {"", false},
  };
  for (const auto& [url, remote] : cases) EXPECT_EQ(remote_repo_url(url), remote) << url;
}

TEST(RepoHost, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@git.example.com:8443/o/r", "git.example.com"},
      {"git@example.com:o/r.git", "example.com"},
      {"git@:o/r", ""},
      {"git@example.com",
       "Configuration error: Invalid SSH repository URL format: git@example.com"},
      {"ssh://git@example.com/r",
       "Configuration error: Unsupported repository URL format: "
       "ssh://example.com/r"},
      {"http://example.com/r",
       "Configuration error: Unsupported repository URL format: "
       "http://example.com/r"},
      {"HTTPS://example.com/r",
       "Configuration error: Unsupported repository URL format: "
       "HTTPS://example.com/r"},
      {"https://u:secret@exa mple/r",
       "Configuration error: Invalid repository URL "
       "'https://exa mple/r': invalid host name"},
  };
  for (const auto& [url, want] : cases) {
    auto got = extract_hostname_from_repo_url(url);
    EXPECT_EQ(got ? *got : got.error().message(), want) << url;
  }
}

TEST(NetrcCredentials, LookUpsAndFailures) {
  TempDir home;
  testing::ScopedEnv env("HOME", home.path().string());
  EXPECT_EQ(*get_access_credentials_from_netrc("h.example"), std::nullopt);
  home.write(".netrc",
             "machine h.example login nopw\n"
             "machine H.example login upper password up\n"
             "machine h.example login alice password pw\n"
             "machine h.example login later password later\n");
  EXPECT_EQ(*get_access_credentials_from_netrc("h.example"),
            (Credentials{"alice", "pw", "h.example"}));
  EXPECT_EQ(get_access_credentials_for_repo("https://h.example/o/r"),
            (Credentials{"alice", "pw", "h.example"}));
  EXPECT_EQ(get_access_credentials_for_repo("ssh://h.example/o/r"), std::nullopt);

  home.write("ws/trov.toml", R"([workspace]
name = "w"
version = "0"
[dependencies]
p = { path = "x" }
[test-dependencies]
t = { repo = "https://h.example/t", branch = "main" }
)");
  EXPECT_EQ(get_access_credentials_for_workspace(home.path() / "ws", false), std::nullopt);
  EXPECT_EQ(get_access_credentials_for_workspace(home.path() / "ws", true)->login, "alice");

  home.write(".netrc", "machine h.example password \"unclosed secret");
  auto bad = get_access_credentials_from_netrc("h.example");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "File system error: Failed to parse .netrc file: NetrcError { line: 1, problem: \"a "
            "quoted word is not closed\" }");
  EXPECT_EQ(get_access_credentials_for_repo("https://h.example/o/r"), std::nullopt);
  fs::remove(home.path() / ".netrc");
  fs::create_directory(home.path() / ".netrc");
  EXPECT_EQ(get_access_credentials_from_netrc("h.example").error().message(),
            "File system error: Failed to read .netrc file: Is a directory (os error 21)");
}

}  // namespace
}  // namespace trov_lib
