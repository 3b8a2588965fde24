// File: trov-lib/dep_graph_test.cpp
// Fetching against real git servers on loopback (`git daemon` behind a port-0 listener): branch,
// commit, transitive, test and path dependencies, the lock, reuse of the cache without a request,
// refusals with their messages, and time limits.
#include "trov-lib/dep_graph.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/testing/ci.hpp"
#include "trov-lib/testing/env.hpp"
#include "trov-lib/testing/git_server.hpp"
#include "trov-lib/testing/temp_dir.hpp"

namespace trov_lib {
namespace {

using testing::GitServer;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Each test works in a temporary tree of its own: bare repositories in `served`, their working
// copies in `work`, the workspace in `ws`, and the cache, temporary files and home beside them.
// The usual order is `serve` to make a repository, `daemon` to start a server, `workspace` to
// write a `trov.toml` with the server's URL, then `run`, with the results read from the report,
// the cache, the lock and the server's log.
class Fetch : public ::testing::Test {
 protected:
  // A write to a socket whose peer has closed would otherwise end the whole test process with
  // SIGPIPE; ignored, it comes back as an ordinary error. The setting is process-wide and is not
  // undone.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // `tmp` has to exist because TMPDIR points at it and `fs::is_empty` throws on a missing path.
  // `cache` is not made here, so a test that inspects it depends on a fetch, or on itself, having
  // created it.
  void SetUp() override {
    fs::create_directories(base_.path() / "served");
    fs::create_directories(base_.path() / "tmp");
    fs::create_directories(base_.path() / "ws");
    fs::create_directories(base_.path() / "home");
  }

  fs::path at(const std::string& rel) const { return base_.path() / rel; }

  // Returns the commit that a dependency can name. The working copy stays in `work/<name>`, so a
  // test can push further commits to the same repository later. With `allow_commit_fetch` false
  // the server refuses a fetch that asks for a commit by its id.
  std::string serve(const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& files,
                    bool allow_commit_fetch = true) {
    return testing::make_repo(at("work/" + name), at("served/" + name + ".git"), files,
                              allow_commit_fetch);
  }

  // The reference stays valid when more servers are started, since the vector holds pointers and
  // growing it does not move the servers. Logs are numbered by position: the first server writes
  // `log-0`, the second `log-1`.
  GitServer& daemon(std::vector<std::string> options = {}) {
    servers_.push_back(std::make_unique<GitServer>(
        "daemon", at("served"), at("log-" + std::to_string(servers_.size())), options));
    return *servers_.back();
  }

  // The server has to be running first: it listens on a port chosen at start, so the URL cannot be
  // known earlier.
  std::string url(const GitServer& server, const std::string& name) const {
    return "git://127.0.0.1:" + std::to_string(server.port()) + "/" + name + ".git";
  }

  // Replaces the whole file, so `deps` has to bring its own table headers. The lock and the cache
  // are left as they are, and a second call in one test therefore meets the lock of the run
  // before.
  void workspace(const std::string& deps) {
    base_.write("ws/trov.toml", "[workspace]\nname = \"w\"\nversion = \"0\"\n" + deps);
  }

  // Runs without explicit credentials. `prefer_lock` true keeps the commits of matching lock
  // entries; false settles them again from `trov.toml`.
  std::expected<std::vector<DependencyUpdateInfo>, trov_core::TrovError> run(
      bool prefer_lock, GitLimits limits = {}) {
    return fetch_blocking(at("ws"), std::nullopt, prefer_lock, limits);
  }

  // Has to stay the first member: the environment settings below read its path while they are
  // initialized, in declaration order. Destruction runs the other way, so the servers go first and
  // the directory last.
  TempDir base_;
  ScopedEnv home_{"HOME", (base_.path() / "home").string()};
  ScopedEnv cache_{"TROV_DEPS_DIR", (base_.path() / "cache").string()};
  // A temporary location of the test's own makes "nothing was left behind" checkable: it is enough
  // that this directory is empty.
  ScopedEnv tmpdir_{"TMPDIR", (base_.path() / "tmp").string()};
  // Together with the temporary HOME this keeps the machine's system and user git configuration
  // from changing what the git commands of the tests do.
  ScopedEnv system_config_{"GIT_CONFIG_NOSYSTEM", "1"};
  std::vector<std::unique_ptr<GitServer>> servers_;
};

// One fetch covers the ways a dependency is reached, and a second one shows that the lock and the
// cache together answer without the server.
TEST_F(Fetch, BranchCommitTransitiveAndPathDependenciesLockAndReuse) {
  auto& server = daemon();
  const std::string leaf = serve("leaf", {{"hdl/leaf.vhd", "leaf"}, {"README.md", "x"}});
  const std::string mid = serve("mid", {{"hdl/mid.vhd", "mid"}});
  // `mid` declares `leaf` (its whole tree, trov.toml included, is cached); the root reaches `mid`
  // by branch and `tool` by commit as a test dependency.
  testing::commit_and_push(
      at("work/mid"), at("served/mid.git"),
      {{"trov.toml",
        "[workspace]\nname = \"mid\"\nversion = \"0\"\n[dependencies]\nleaf = { repo "
        "= \"" +
            url(server, "leaf") + "\", branch = \"main\", src = [\"hdl\"] }\n"}});
  // Read after the second push, because the commit `serve` returned for `mid` is no longer the
  // head of `main`. The text keeps the newline that git prints, which is why the comparison below
  // adds one to the reported commit.
  const std::string mid_head = testing::sh("git -C " + at("work/mid").string() + " rev-parse HEAD");
  const std::string tool = serve("tool", {{"t/tool.vhd", "tool"}, {"docs/a.md", "d"}});
  base_.write("local/l.vhd", "");
  workspace("[dependencies]\nmid = { repo = \"" + url(server, "mid") +
            "\", branch = \"main\" }\nlocal = { path = \"../local\" "
            "}\n[test-dependencies]\ntool = { repo = \"" +
            url(server, "tool") + "\", commit = \"" + tool + "\", exclude = [\"docs\"] }\n");
  (void)leaf;
  (void)mid;

  auto report = run(false);
  ASSERT_TRUE(report) << report.error().message();
  std::map<std::string, DependencyUpdateInfo> by_name;
  for (const auto& r : *report) by_name[r.name] = r;
  // Three names come from the workspace itself (`mid`, `local`, `tool`); the fourth, `leaf`, is
  // declared in `mid`'s own `trov.toml`, so the count shows that the walk went through a fetched
  // dependency.
  ASSERT_EQ(by_name.size(), 4u);
  // A path dependency has no commit and causes no download, hence the word "local" in place of a
  // commit and `cached` true even on a first run.
  EXPECT_EQ(by_name["local"], (DependencyUpdateInfo{"local", "local", true}));
  EXPECT_EQ(by_name["mid"].commit + "\n", mid_head);
  EXPECT_FALSE(by_name["mid"].cached);
  EXPECT_EQ(by_name["tool"], (DependencyUpdateInfo{"tool", tool, false}));
  // `leaf` got no further push, so the commit from `serve` is still the head of its branch.
  EXPECT_EQ(by_name["leaf"].commit, leaf);

  // The cache holds the selection: `src` directories' files relative to them, no `.git`, the
  // whole tree minus excludes when there is no `src`.
  EXPECT_TRUE(fs::exists(at("cache/mid-" + by_name["mid"].commit + "/hdl/mid.vhd")));
  EXPECT_TRUE(fs::exists(at("cache/leaf-" + leaf + "/leaf.vhd")));
  EXPECT_FALSE(fs::exists(at("cache/leaf-" + leaf + "/README.md")));
  EXPECT_TRUE(fs::exists(at("cache/tool-" + tool + "/t/tool.vhd")));
  EXPECT_FALSE(fs::exists(at("cache/tool-" + tool + "/docs")));
  EXPECT_FALSE(fs::exists(at("cache/tool-" + tool + "/.git")));

  auto lock = load_lock_file(at("ws"));
  ASSERT_TRUE(lock);
  // Three entries for four reported dependencies: `local` is a path dependency and is not locked.
  ASSERT_EQ(lock->dependencies.size(), 3u);
  EXPECT_EQ(lock->dependencies.at("mid").repo, url(server, "mid"));
  EXPECT_EQ(lock->dependencies.at("mid").branch, "main");
  // The lock records the directory's name inside the cache, not an absolute path, so an entry does
  // not depend on where TROV_DEPS_DIR points.
  EXPECT_EQ(lock->dependencies.at("tool").path, "tool-" + tool);
  EXPECT_EQ(lock->dependencies.at("tool").exclude, std::vector<std::string>{"docs"});
  EXPECT_TRUE(dependencies_present(at("ws")));

  // Locked and cached: nothing is asked of the server, and everything is reported cached.
  const std::size_t requests = server.log().size();
  const auto lock_time = fs::last_write_time(at("ws/trov.lock"));
  auto again = run(true);
  ASSERT_TRUE(again) << again.error().message();
  // The log has not grown, so not even the branch of `mid` was looked up again: its commit came
  // from the lock.
  EXPECT_EQ(server.log().size(), requests);
  for (const auto& r : *again) EXPECT_TRUE(r.cached) << r.name;
  // An unchanged write time means more than equal contents: the second run did not write the lock
  // again.
  EXPECT_EQ(fs::last_write_time(at("ws/trov.lock")), lock_time);
  // No temporary directory is left behind.
  EXPECT_TRUE(fs::is_empty(at("tmp")));
}

// The branch moves between two runs. With the lock preferred the old commit stays; without it the
// branch is asked again and the new head wins.
TEST_F(Fetch, PreferLockKeepsACommitAfterItsBranchMoved) {
  auto& server = daemon();
  const std::string first = serve("a", {{"a.vhd", "1"}});
  workspace("[dependencies]\na = { repo = \"" + url(server, "a") + "\", branch = \"main\" }\n");
  // There is no lock yet, so even this run takes the commit from the branch head and writes it
  // down as `first` for the next one.
  ASSERT_TRUE(run(true));
  const std::string second =
      testing::commit_and_push(at("work/a"), at("served/a.git"), {{"a.vhd", "2"}});
  auto kept = run(true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->at(0).commit, first);
  auto moved = run(false);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->at(0).commit, second);
  // The directory is named after the commit, so the new contents go into a directory of their own
  // and do not overwrite those of `first`.
  EXPECT_EQ(testing::read(at("cache/a-" + second + "/a.vhd")), "2");
}

TEST_F(Fetch, RefusalsAndTheirMessages) {
  auto& server = daemon();
  const std::string a = serve("a", {{"a.vhd", "1"}});
  // This server does not hand out commits by id, which gives the first of the prefixed cases below
  // its failure in the download step.
  const std::string strict = serve("strict", {{"s.vhd", "1"}}, false);
  testing::sh("git -C " + at("work/a").string() + " tag only-a-tag && git -C " +
              at("work/a").string() + " push -q " + at("served/a.git").string() + " only-a-tag");
  const std::string a_url = url(server, "a");
  // Forty hexadecimal digits, so the text passes the check of its form and fails later, when the
  // server is asked for an object it does not have.
  const std::string missing = std::string(40, 'e');
  struct Case {
    std::string deps;
    std::string message;
  };
  // These messages are compared in full. The tag case shows that a tag does not pass for a branch,
  // and `refs/heads/main` that a full reference name is not accepted where a branch name is
  // expected. The seven-digit commit is refused for its length although it abbreviates a real one.
  const Case cases[] = {
      {"x = { repo = \"" + a_url + "\" }",
       "Dependency error: Failed to resolve commit for dependency 'x': Configuration error: Must "
       "specify either branch or commit for dependency"},
      {"x = { repo = \"" + a_url + "\", branch = \"main\", commit = \"" + a + "\" }",
       "Dependency error: Failed to resolve commit for dependency 'x': Configuration error: Cannot "
       "specify both branch and commit for dependency"},
      {"x = { repo = \"" + a_url + "\", branch = \"only-a-tag\" }",
       "Dependency error: Failed to resolve commit for dependency 'x': Git operation failed: "
       "Branch 'only-a-tag' not found in remote repository"},
      {"x = { repo = \"" + a_url + "\", branch = \"refs/heads/main\" }",
       "Dependency error: Failed to resolve commit for dependency 'x': Git operation failed: "
       "Branch 'refs/heads/main' not found in remote repository"},
      {"x = { repo = \"" + a_url + "\", commit = \"" + a.substr(0, 7) + "\" }",
       "Dependency error: Failed to resolve commit for dependency 'x': Configuration error: "
       "Invalid commit '" +
           a.substr(0, 7) + "': expected 40 or 64 lower-case hexadecimal digits"},
      {"\"../../x\" = { repo = \"" + a_url + "\", commit = \"" + a + "\" }",
       "Configuration error: Invalid dependency name '../../x' declared in " +
           at("ws/trov.toml").string() +
           ": a dependency name is ASCII letters, digits, '-' and '_', beginning with a letter"},
  };
  // No lock exists before the first round, so its absence after each round shows that a failed
  // fetch does not write one.
  for (const auto& c : cases) {
    workspace("[dependencies]\n" + c.deps + "\n");
    auto got = run(false);
    ASSERT_FALSE(got) << c.deps;
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_FALSE(fs::exists(at("ws/trov.lock")));
  }
  // Messages that end in libgit2's own text: their fixed beginnings.
  const std::pair<std::string, std::string> prefixed[] = {
      {"x = { repo = \"" + url(server, "strict") + "\", commit = \"" + strict + "\" }",
       "Dependency error: Failed to download dependency 'x': Git operation failed: Failed to "
       "fetch commit '" +
           strict + "' from " + url(server, "strict") + ": "},
      {"x = { repo = \"" + a_url + "\", commit = \"" + missing + "\" }",
       "Dependency error: Failed to download dependency 'x': Git operation failed: Failed to "
       "fetch commit '" +
           missing + "' from " + a_url + ": "},
      {"x = { repo = \"git://127.0.0.1:1/none.git\", branch = \"main\" }",
       "Dependency error: Failed to resolve commit for dependency 'x': Git operation failed: "
       "Failed to connect to remote: "},
  };
  for (const auto& [deps, start] : prefixed) {
    workspace("[dependencies]\n" + deps + "\n");
    auto got = run(false);
    ASSERT_FALSE(got) << deps;
    EXPECT_TRUE(got.error().message().starts_with(start)) << got.error().message();
  }
  // A fetch that brings the object but no commit (the id of a file's content).
  std::string blob = testing::sh("git -C " + at("work/a").string() + " rev-parse HEAD:a.vhd");
  // Drops the newline that git prints after the id, which would otherwise end up inside the TOML
  // string.
  blob.pop_back();
  workspace("[dependencies]\nx = { repo = \"" + a_url + "\", commit = \"" + blob + "\" }\n");
  // A blob's id has the form of a commit id and the server delivers the object, so the failure
  // comes from the last step, looking the object up as a commit.
  auto not_commit = run(false);
  ASSERT_FALSE(not_commit);
  EXPECT_TRUE(not_commit.error().message().starts_with(
      "Dependency error: Failed to download dependency 'x': Git operation failed: Commit '" + blob +
      "' is not in " + a_url +
      ". The repository may have been rewritten since trov.lock recorded it; `trov update` will "
      "re-resolve it. ("))
      << not_commit.error().message();
  // The transport itself refuses a commit text that is not an object id before creating anything.
  auto tmp = SharedTempDir::create();
  ASSERT_TRUE(tmp);
  // Called directly because the fetch refuses such a text earlier, while it settles the commit,
  // and so would not reach this check.
  auto invalid =
      download_dependency_blocking(a_url, "not-hex", *tmp, (*tmp)->path(), std::nullopt, false);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(
      invalid.error().message().starts_with("Git operation failed: Invalid commit SHA 'not-hex': "))
      << invalid.error().message();
  EXPECT_TRUE(fs::is_empty((*tmp)->path()));
  tmp->reset();
  // Nothing reached the cache; no partial directory stayed.
  EXPECT_TRUE(fs::is_empty(at("cache")));
  // An unreadable workspace trov.toml is the fetch's error, and the lock stays as it was.
  base_.write("ws/trov.lock", "kept");
  // Not valid TOML, so reading the workspace fails before the lock is replaced. The lock's text is
  // no real lock either; it is there to be found again byte for byte.
  base_.write("ws/trov.toml", "[[[");
  EXPECT_FALSE(run(false));
  EXPECT_EQ(testing::read(at("ws/trov.lock")), "kept");
}

TEST_F(Fetch, TimeLimitsEndTheWaitAndLeaveNoCacheDirectory) {
  auto& hang = daemon({"--hang"});
  const std::string a = serve("a", {{"a.vhd", "1"}});
  // Both limits are one second, far below what a server that does not answer would need; the
  // messages tell which operation ran out of time.
  const GitLimits limits{std::chrono::seconds(1), std::chrono::seconds(1)};
  // A branch has to be turned into a commit first, so the wait that ends here is that of the
  // ls-remote.
  workspace("[dependencies]\nx = { repo = \"" + url(hang, "a") + "\", branch = \"main\" }\n");
  auto ls = run(false, limits);
  ASSERT_FALSE(ls);
  EXPECT_EQ(ls.error().message(),
            "Dependency error: Failed to resolve commit for dependency 'x': Git operation failed: "
            "Git ls-remote timed out after 1 seconds");
  // With a commit given there is no branch to look up, and the first wait on the server is the
  // clone.
  workspace("[dependencies]\nx = { repo = \"" + url(hang, "a") + "\", commit = \"" + a + "\" }\n");
  auto clone = run(false, limits);
  ASSERT_FALSE(clone);
  EXPECT_EQ(clone.error().message(),
            "Dependency error: Failed to download dependency 'x': Git operation failed: Git clone "
            "timed out after 1 seconds");
  EXPECT_TRUE(fs::is_empty(at("cache")));
  // The late operations still hold their temporary directories; once the server lets go they end
  // and the directories go.
  hang.stop();
  // Generous: on a loaded machine the late operations may take seconds to end.
  for (int i = 0; i < 3000 && !fs::is_empty(at("tmp")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above gives up after 3000 pauses of 10 ms, at least 30 seconds, so a directory that
  // is still held by then shows up as a failure here.
  EXPECT_TRUE(fs::is_empty(at("tmp")));
}

TEST_F(Fetch, EmptyCacheDirectoryIsFilledAgainAndVhdlLsTomlWarns) {
  auto& server = daemon();
  const std::string a = serve("a", {{"a.vhd", "1"}});
  workspace("[dependencies]\na = { repo = \"" + url(server, "a") + "\", commit = \"" + a +
            "\" }\n");
  // The directory has exactly the name the fetch will look for but holds nothing, so its mere
  // existence must not count as a cache hit.
  fs::create_directories(at("cache/a-" + a));
  base_.write("ws/vhdl_ls.toml", "");
  ::testing::internal::CaptureStderr();
  auto report = run(true);
  // Taken before the first assertion, so that the capture of standard error has ended even if the
  // test stops there.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_FALSE(report->at(0).cached);
  EXPECT_EQ(testing::read(at("cache/a-" + a + "/a.vhd")), "1");
  // The captured text is compared as a whole: a second warning, or any other output on standard
  // error, would fail the test.
  EXPECT_EQ(err, "warning: " + at("ws/vhdl_ls.toml").string() +
                     " is no longer consumed by trov; the LSP and sim paths render config in "
                     "memory. Remove the file or ignore it \u2014 any user-added libraries there "
                     "won't be picked up.\n");
}

// `ssh-agent -D` on a socket of the test's own, in a process group of its own, killed when dropped.
class SshAgent {
 public:
  // Returns without waiting for the agent to listen, so a caller has to retry until it answers.
  // Parent and child both set the process group, so it exists whichever of them runs first. `-D`
  // keeps the agent in the foreground, which makes `pid_` the agent itself and not a parent that
  // exits.
  explicit SshAgent(const fs::path& socket) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // The agent prints its settings on standard output, which would mix with the test's. The
      // child leaves with `_exit`, so it does not run the exit handlers or flush the buffers it
      // inherited from the test process.
      if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
      ::execlp("ssh-agent", "ssh-agent", "-D", "-a", socket.c_str(), nullptr);
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  // The negative id signals the whole process group. `waitpid` then collects the dead process, so
  // that no zombie remains for the rest of the run.
  ~SshAgent() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and wait for the same process a second time.
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;

 private:
  pid_t pid_ = -1;
};

// An ssh dependency: `sshd -i` with its own host key and authorized_keys behind the port-0
// listener, the host key checked against the user's known_hosts, and the user's key held by a real
// ssh-agent, which the credential callback asks.
TEST_F(Fetch, SshDependencyWithAKeyFromTheAgent) {
  if (::access("/usr/sbin/sshd", X_OK) != 0) TROV_SKIP_UNLESS_CI("sshd is not installed");
  // sshd run as root wants its privilege-separation directory, which only its service makes.
  if (::geteuid() == 0) fs::create_directories("/run/sshd");
  const std::string a = serve("a", {{"a.vhd", "over ssh"}});
  // Two key pairs with different roles: the public half of the host key goes into `known_hosts`
  // further down, and that of the user key is what the server accepts for the login.
  testing::sh("ssh-keygen -q -t ed25519 -N '' -f " + at("host_key").string());
  testing::sh("ssh-keygen -q -t ed25519 -N '' -f " + at("user_key").string());
  fs::copy_file(at("user_key.pub"), at("authorized_keys"));
  // The login uses the account that runs the test, since an sshd without root rights cannot switch
  // to another one. The last character cut off is the newline printed by `id`.
  const std::string user = testing::sh("id -un").substr(0, testing::sh("id -un").size() - 1);
  // Password and keyboard-interactive logins are off, so a successful fetch must have used a key.
  // `StrictModes no` keeps sshd from rejecting the key file because of the permissions of the
  // temporary tree, and `prohibit-password` still lets root in by key when the tests run as root.
  base_.write("sshd_config", "HostKey " + at("host_key").string() + "\nAuthorizedKeysFile " +
                                 at("authorized_keys").string() + "\nAllowUsers " + user +
                                 "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                 "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                                 "PermitRootLogin prohibit-password\nPidFile none\n");
  GitServer sshd("sshd", at("served"), at("sshd-log"),
                 {"--sshd-config", at("sshd_config").string()});
  // `at` gives an absolute path, so its leading slash separates the port from the path.
  const std::string repo =
      "ssh://" + user + "@127.0.0.1:" + std::to_string(sshd.port()) + at("served/a.git").string();
  workspace("[dependencies]\na = { repo = \"" + repo + "\", commit = \"" + a + "\" }\n");

  // The message shows the URL without the user name, while the lock keeps the URL as declared,
  // which the last check of this test relies on.
  const std::string prefix =
      "Dependency error: Failed to download dependency 'a': Git operation failed: Failed to fetch "
      "commit '" +
      a + "' from ssh://127.0.0.1:" + std::to_string(sshd.port()) + at("served/a.git").string() +
      ": ";
  // Points at a socket that does not exist, so an agent already running in the developer's session
  // is not asked for its keys.
  ScopedEnv no_agent("SSH_AUTH_SOCK", at("no-agent.sock").string());
  // A host whose key the user has not recorded is refused before any key is offered.
  auto unknown = run(false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            prefix + "the SSH host key of '127.0.0.1' is not in known_hosts");
  // OpenSSH records a host on a port other than 22 as `[host]:port`. The public key file supplies
  // the key type, the key and the line end.
  base_.write("home/.ssh/known_hosts", "[127.0.0.1]:" + std::to_string(sshd.port()) + " " +
                                           testing::read(at("host_key.pub")));
  // Without an agent there is no key to offer: the fetch fails and nothing is cached.
  {
    auto refused = run(false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with(prefix)) << refused.error().message();
    // The failure now has to come from the login: a message about `known_hosts` would mean that
    // the host check still failed and the missing agent was not reached.
    EXPECT_EQ(refused.error().message().find("known_hosts"), std::string::npos)
        << refused.error().message();
    // The existence check comes first because `fs::is_empty` throws when there is no such
    // directory.
    EXPECT_TRUE(!fs::exists(at("cache")) || fs::is_empty(at("cache")));
  }

  SshAgent agent(at("agent.sock"));
  // Has to be set before `ssh-add` runs, which finds the agent through this variable. Being
  // declared after `no_agent`, it is destroyed before it, and the two settings unwind in the right
  // order.
  ScopedEnv agent_socket("SSH_AUTH_SOCK", at("agent.sock").string());
  // ssh-add fails until the agent listens; the agent is ready once it accepts the key.
  bool added = false;
  for (int i = 0; i < 3000 && !added; ++i) {
    added = std::system(("ssh-add -q " + at("user_key").string() + " 2>/dev/null").c_str()) == 0;
    if (!added) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(added);
  auto fetched = run(false);
  ASSERT_TRUE(fetched) << fetched.error().message() << "\n" << testing::read(at("sshd-log"));
  EXPECT_EQ(testing::read(at("cache/a-" + a + "/a.vhd")), "over ssh");
  EXPECT_NE(testing::read(at("ws/trov.lock")).find("repo = \"" + repo + "\""), std::string::npos);
}

// The same over https: `git http-backend` behind the CGI front with TLS and Basic auth.
class HttpsFetch : public Fetch {
 protected:
  // The base has to run first. The certificate is made anew for each test, so it has to be handed
  // to the git client each time too, before the first https request.
  void SetUp() override {
    Fetch::SetUp();
    testing::sh(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout " +
        at("key.pem").string() + " -out " + at("cert.pem").string() +
        " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null");
    trust_git_certificates_for_tests(at("cert.pem"));
  }

  // Without the certificate and key options the same server speaks plain http, which one test uses
  // by creating it directly.
  GitServer& https(std::vector<std::string> options = {}) {
    options.insert(options.end(),
                   {"--cert", at("cert.pem").string(), "--key", at("key.pem").string()});
    servers_.push_back(std::make_unique<GitServer>(
        "http", at("served"), at("log-" + std::to_string(servers_.size())), options));
    return *servers_.back();
  }

  static std::string https_url(const GitServer& server, const std::string& name) {
    return "https://localhost:" + std::to_string(server.port()) + "/" + name + ".git";
  }

  static bool any_authorization(const GitServer& server) {
    for (const auto& line : server.log())
      if (line.ends_with("auth=yes")) return true;
    return false;
  }

  // The third field is the host the pair belongs to; the tests below check that it goes to that
  // host over https and nowhere else.
  const Credentials pair_{"user", "s3cret-pw", "localhost"};
};

TEST_F(HttpsFetch, CredentialsReachOnlyTheirHost) {
  auto& server = https({"--auth", "user:s3cret-pw"});
  const std::string a = serve("a", {{"a.vhd", "1"}});
  workspace("[dependencies]\na = { repo = \"" + https_url(server, "a") +
            "\", branch = \"main\" }\n");

  // The pair from the netrc of a temporary HOME, found for the workspace's repository host.
  base_.write("home/.netrc", "machine localhost login user password s3cret-pw\n");
  auto found = get_access_credentials_for_workspace(at("ws"), true);
  ASSERT_EQ(found, pair_);
  auto ok = fetch_blocking(at("ws"), found, false);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->at(0).commit, a);
  EXPECT_TRUE(any_authorization(server));

  // The same pair when the fetch looks it up itself, at its first git operation.
  fs::remove_all(at("cache"));
  // Marks where the requests of the next run begin, since the log already holds authorized
  // requests from the run before.
  const std::size_t first = server.log().size();
  auto looked_up = fetch_blocking_with_workspace_credentials(at("ws"), false);
  ASSERT_TRUE(looked_up) << looked_up.error().message();
  EXPECT_EQ(looked_up->at(0).commit, a);
  // Makes sure that the last log line, examined next, belongs to this run and not to the earlier
  // one.
  ASSERT_GT(server.log().size(), first);
  EXPECT_TRUE(server.log().back().ends_with("auth=yes"));

  // A pair for another host, or over plain http, is never offered; the refusal names no secret.
  fs::remove_all(at("cache"));
  const std::size_t before = server.log().size();
  // Same user and password as the pair that worked, so the host is the one difference that can
  // hold them back. The `.netrc` is still in place, but `fetch_blocking` uses the credentials it
  // is given and does not look there.
  auto elsewhere = fetch_blocking(at("ws"), Credentials{"user", "s3cret-pw", "other.host"}, false);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message().find("s3cret"), std::string::npos);
  const auto log = server.log();
  for (std::size_t i = before; i < log.size(); ++i) EXPECT_TRUE(log[i].ends_with("auth=no"));

  // Created directly because `https` would add the certificate.
  auto& plain = *servers_.emplace_back(std::make_unique<GitServer>(
      "http", at("served"), at("log-plain"), std::vector<std::string>{"--auth", "user:s3cret-pw"}));
  workspace("[dependencies]\na = { repo = \"http://localhost:" + std::to_string(plain.port()) +
            "/a.git\", branch = \"main\" }\n");
  // The pair's host matches this time, so what keeps it from being offered is the scheme.
  EXPECT_FALSE(fetch_blocking(at("ws"), pair_, false));
  EXPECT_FALSE(any_authorization(plain));
}

TEST_F(HttpsFetch, CredentialHelperOfTheUsersGitConfiguration) {
  auto& server = https({"--auth", "user:s3cret-pw"});
  const std::string a = serve("a", {{"a.vhd", "1"}});
  workspace("[dependencies]\na = { repo = \"" + https_url(server, "a") + "\", commit = \"" + a +
            "\" }\n");
  // A helper that answers a user name alone is not enough.
  base_.write("home/.gitconfig", "[credential]\n\thelper = \"!f() { echo username=user; }; f\"\n");
  EXPECT_FALSE(fetch_blocking(at("ws"), std::nullopt, false));
  // The leading `!` makes git run the text as a shell command. The snippet ends by calling `f`, so
  // the operation name that git appends becomes an argument of the function and does no harm.
  base_.write("home/.gitconfig",
              "[credential]\n\thelper = \"!f() { echo username=user; echo password=s3cret-pw; }; "
              "f\"\n");
  auto ok = fetch_blocking(at("ws"), std::nullopt, false);
  ASSERT_TRUE(ok) << ok.error().message();
  // The fetch was given no credentials, so an authorized request can have got them from the helper
  // alone.
  EXPECT_TRUE(any_authorization(server));

  // A helper that never answers is killed when the time limit passes; the late operation then
  // ends and lets its temporary directory go.
  fs::remove_all(at("cache"));
  base_.write("home/.gitconfig", "[credential]\n\thelper = \"!f() { sleep 1000; }; f\"\n");
  auto late = fetch_blocking(at("ws"), std::nullopt, false,
                             GitLimits{std::chrono::seconds(1), std::chrono::seconds(1)});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "Dependency error: Failed to download dependency 'a': Git operation failed: Git clone "
            "timed out after 1 seconds");
  // Generous: on a loaded machine the late operations may take seconds to end.
  for (int i = 0; i < 3000 && !fs::is_empty(at("tmp")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The helper would sleep for 1000 seconds and the loop waits about 30, so an empty directory
  // here shows that it was killed and not waited for.
  EXPECT_TRUE(fs::is_empty(at("tmp")));
}

TEST_F(HttpsFetch, RedirectsAndRepeatedRefusals) {
  auto& target = https();
  // Leads to another host name and port, for which the pair is not meant.
  auto& redirecting = https({"--redirect", "https://127.0.0.1:" + std::to_string(target.port())});
  serve("a", {{"a.vhd", "1"}});
  workspace("[dependencies]\na = { repo = \"" + https_url(redirecting, "a") +
            "\", branch = \"main\" }\n");
  EXPECT_FALSE(fetch_blocking(at("ws"), pair_, false));
  // No request at all arrived, so the redirect itself was refused, not just the credentials
  // withheld from it.
  EXPECT_TRUE(target.log().empty());

  // A server that refuses every answer gets the pair once, then only the default credential.
  auto& refusing = https({"--always-401"});
  workspace("[dependencies]\na = { repo = \"" + https_url(refusing, "a") +
            "\", branch = \"main\" }\n");
  auto refused = fetch_blocking(at("ws"), pair_, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find("s3cret"), std::string::npos);
  // Adds one for each request that carried credentials. libgit2 asks its credential callback again
  // after a refusal, so a callback that kept repeating the same pair would push this above one.
  std::size_t offered = 0;
  for (const auto& line : refusing.log()) offered += line.ends_with("auth=yes");
  EXPECT_EQ(offered, 1u);
}

TEST_F(HttpsFetch, Submodules) {
  auto& server = https();
  const std::string sub = serve("sub", {{"s.vhd", "s"}});
  serve("super", {{"top.vhd", "t"}});
  // Commits a `.gitmodules` with the given URL to `super`, pushes it and returns the new head. The
  // entry for `lib` is written straight into the index, so the submodule need not be cloned here.
  // On later calls that entry is unchanged and the new URL is what gives the commit its content.
  auto with_submodule = [&](const std::string& submodule_url) {
    base_.write("work/super/.gitmodules",
                "[submodule \"lib\"]\n\tpath = lib\n\turl = " + submodule_url + "\n");
    const std::string git = "git -C " + at("work/super").string() + " ";
    testing::sh(git + "update-index --add --cacheinfo 160000," + sub + ",lib && " + git +
                "add .gitmodules && " + git +
                "-c user.name=t -c user.email=t@e commit -q -m sm && " + git + "push -q " +
                at("served/super.git").string() + " main");
    std::string head = testing::sh(git + "rev-parse HEAD");
    head.pop_back();
    return head;
  };
  const std::string absolute = with_submodule(https_url(server, "sub"));
  // Goes straight to the transport, with no cache or lock involved, and reports both the outcome
  // and whether the submodule's file arrived.
  auto download = [&](const std::string& commit, bool submodules) {
    auto tmp = SharedTempDir::create();
    auto ok = download_dependency_blocking(https_url(server, "super"), commit, *tmp, (*tmp)->path(),
                                           std::nullopt, submodules);
    // Has to be looked up before the lambda returns, while `tmp` still holds the directory.
    const bool filled = fs::exists((*tmp)->path() / "lib/s.vhd");
    return std::pair{ok, filled};
  };
  auto [off, off_filled] = download(absolute, false);
  ASSERT_TRUE(off) << off.error().message();
  // Leaving submodules out is not an error: the download succeeds and the file is simply absent.
  EXPECT_FALSE(off_filled);
  auto [on, on_filled] = download(absolute, true);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE(on_filled);

  // A relative URL resolves against the checkout itself (the remote has no name), a file:// URL
  // is local: both are refused before anything is fetched.
  for (const std::string& url :
       {std::string("../sub.git"), "file://" + at("served/sub.git").string()}) {
    // Each URL gets a commit of its own, so the download reads exactly the `.gitmodules` under
    // test.
    const std::string commit = with_submodule(url);
    auto [refused, refused_filled] = download(commit, true);
    ASSERT_FALSE(refused) << url;
    EXPECT_TRUE(refused.error().message().starts_with(
        "Git operation failed: Failed to update submodule 'lib': submodule URL '"))
        << refused.error().message();
    // The URL in the middle of the message is not compared, because the relative one is reported
    // in a resolved form; the fixed beginning and end are checked instead.
    EXPECT_TRUE(refused.error().message().ends_with("' is neither https nor ssh"));
    EXPECT_FALSE(refused_filled);
  }
}

// The `.git` suffix is added to GitHub URLs in both the https and the `git@` form and is not
// doubled when already there. Other hosts keep their URL, unless the second argument names them,
// as `h/` does in the last line.
TEST(RepoUrl, Normalization) {
  EXPECT_EQ(normalize_repo_url("https://github.com/o/r"), "https://github.com/o/r.git");
  EXPECT_EQ(normalize_repo_url("git@github.com:o/r"), "git@github.com:o/r.git");
  EXPECT_EQ(normalize_repo_url("https://github.com/o/r.git"), "https://github.com/o/r.git");
  EXPECT_EQ(normalize_repo_url("https://example.com/o/r"), "https://example.com/o/r");
  EXPECT_EQ(normalize_repo_url("https://h/o/r", "h/"), "https://h/o/r.git");
}

}  // namespace
}  // namespace trov_lib
