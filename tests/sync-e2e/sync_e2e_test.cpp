// File: tests/sync-e2e/sync_e2e_test.cpp
// Source synchronization end to end over HTTP against the real `trov-agent serve`: plan, blob
// uploads and commit make the agent's tree equal to a local one; renames cost nothing; clear and
// build-output removal; every error answer of the synchronization handlers; links inside the tree
// that point outside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/fs/fd.hpp"
#include "tests/sync-e2e/e2e_fixture.hpp"

namespace sync_e2e {
namespace {

namespace fs = std::filesystem;

/// A workspace with everything the scan rules care about.
void make_workspace(const std::string& dir) {
  write_file(dir + "/trov.toml", "[workspace]\nname = \"demo\"\n");
  write_file(dir + "/src/top.vhd", "entity top is end entity;\n");
  write_file(dir + "/src/deep/er/still/leaf.vhd", "-- leaf\n");
  write_file(dir + "/src/same-content-a.vhd", "shared\n");
  write_file(dir + "/src/same-content-b.vhd", "shared\n");
  write_file(dir + "/scripts/build.sh", "#!/bin/sh\necho build\n", 0755);
  write_file(dir + "/scripts/owner-only", "#!/bin/sh\n", 0700);
  write_file(dir + "/scripts/group-exec", "#!/bin/sh\n", 0610);
  write_file(dir + "/.hidden", "dot file\n");
  write_file(dir + "/.config/settings", "x = 1\n");
  write_file(dir + "/empty-file", "");
  write_file(dir + "/.gitignore", "*.log\n/generated/\n!keep.log\n");
  write_file(dir + "/run.log", "ignored\n");
  write_file(dir + "/keep.log", "kept by negation\n");
  write_file(dir + "/generated/out.vhd", "ignored directory\n");
  write_file(dir + "/sub/.ignore", "local-only\n");
  write_file(dir + "/sub/local-only", "ignored by .ignore\n");
  write_file(dir + "/sub/other", "kept\n");
  write_file(dir + "/target/debug/bitstream.bit", "build output\n");
  write_file(dir + "/sub/target/x", "nested build output\n");
  write_file(dir + "/.git/HEAD", "ref: refs/heads/main\n");
  write_file(dir + "/sub/.git/config", "nested repository\n");
  // The root's .gitignore reaches into the nested repository too.
  write_file(dir + "/sub/nested.log", "ignored from above the nested repository\n");
}

/// The agent's tree equals the local one under the scan rules, with exact modes.
void expect_trees_equal(const std::string& local, const std::string& root) {
  const auto want = scanned(local);
  const auto have = scanned(root);
  EXPECT_EQ(have, want);
  for (const auto& entry : have) {
    EXPECT_EQ(mode_of(root + "/" + entry.path), entry.executable ? 0755u : 0644u) << entry.path;
  }
}

class SyncEndToEnd : public AgentFixture {};

TEST_F(SyncEndToEnd, PlanBlobsCommitMakesTheTreesEqualAndASecondSyncSendsNothing) {
  make_workspace(local());
  start();
  auto first = sync_client::synchronize(client(), local(), 4);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const auto want = scanned(local());
  std::set<v1::Digest> contents;
  for (const auto& entry : want) contents.insert(entry.digest);
  EXPECT_EQ(first->files, want.size());
  EXPECT_EQ(first->missing, contents.size());  // files that share content share one upload
  EXPECT_LT(contents.size(), want.size());
  EXPECT_EQ(first->result, (v1::CommitResult{want.size(), 0, 0, 0}));
  expect_trees_equal(local(), root());
  // Nothing left out by the rules reached the agent.
  for (const char* left_out : {"run.log", "generated", "sub/local-only", "target", "sub/target",
                               ".git", "sub/.git", "sub/nested.log"}) {
    EXPECT_FALSE(fs::exists(root() + "/" + left_out)) << left_out;
  }
  EXPECT_TRUE(fs::exists(root() + "/keep.log"));

  auto manifest = sync_client::manifest_of(local());
  ASSERT_TRUE(manifest.has_value());
  auto plan = client().plan(manifest->first);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->missing.empty());
  auto second = sync_client::synchronize(client(), local(), 4);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->bytes_sent, 0u);
  EXPECT_EQ(second->result, (v1::CommitResult{0, 0, 0, want.size()}));

  auto planned = agent().wait_for("planned a sync", 3);
  ASSERT_EQ(planned.size(), 3u);
  EXPECT_EQ(planned[0]["missing"], contents.size());
  EXPECT_EQ(planned[0]["wanted"], want.size());
  EXPECT_EQ(planned[0]["environment"], "e2e");
  EXPECT_TRUE(planned[0].contains("req_id"));
  auto synchronized = agent().wait_for("tree synchronized");
  ASSERT_FALSE(synchronized.empty());
  EXPECT_EQ(synchronized[0]["created"], want.size());
  EXPECT_EQ(synchronized[0]["unchanged"], 0);
}

// However `--root` is written (relative to where the agent starts, through a link, with `..` in
// it), the agent keeps and logs the root's canonical form and synchronizes into that one directory.
TEST_F(SyncEndToEnd, ARootIsTheSameDirectoryHoweverItIsWritten) {
  make_workspace(local());
  fs::create_directories(path("real/var"));
  fs::create_directory_symlink("real", path("link"));
  fs::create_directories(path("elsewhere"));
  const std::string canonical = fs::canonical(path("real/var")).string() + "/tree";
  struct Way {
    const char* cwd;
    const char* root;
  };
  for (const Way& way : {Way{"", "./real/var/tree"}, Way{"", "link/var/tree"},
                         Way{"elsewhere", "../link/var/./tree"}}) {
    SCOPED_TRACE(way.root);
    fs::remove_all(path("real/var/tree"));
    AgentOptions options = this->options();
    options.cwd = path(way.cwd);
    options.root = way.root;
    agent_.reset();
    agent_ = std::make_unique<AgentProcess>(options);
    client_ = std::make_unique<sync_client::Client>(agent_->url(), "e2e");
    EXPECT_EQ(agent().wait_for("serving source synchronization")[0]["root"], canonical);
    auto synced = sync_client::synchronize(client(), local(), 4);
    ASSERT_TRUE(synced.has_value()) << synced.error().message();
    expect_trees_equal(local(), canonical);
    EXPECT_TRUE(fs::is_empty(path("elsewhere")));
    auto again = sync_client::synchronize(client(), local(), 4);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->bytes_sent, 0u);
  }
}

// A link standing where the manifest needs a directory (a build script can leave one) is removed
// itself, never followed, and the directory made in its place; the next sync changes nothing.
TEST_F(SyncEndToEnd, ALinkWhereTheManifestNeedsADirectoryIsReplaced) {
  write_file(local() + "/hdl/top.vhd", "entity top is end entity;\n");
  write_file(local() + "/hdl/sub/leaf.vhd", "-- leaf\n");
  write_file(path("outside/keep"), "precious\n");
  write_file(path("outside/sub/leaf.vhd"), "not this one\n");
  const auto outside = all_paths(path("outside"));
  start();
  fs::create_directories(root());
  fs::create_directory_symlink(path("outside"), root() + "/hdl");

  auto synced = sync_client::synchronize(client(), local(), 4);
  ASSERT_TRUE(synced.has_value()) << synced.error().message();
  EXPECT_FALSE(fs::is_symlink(root() + "/hdl"));
  expect_trees_equal(local(), root());
  EXPECT_EQ(all_paths(path("outside")), outside);
  EXPECT_EQ(read_file(path("outside/sub/leaf.vhd")), "not this one\n");
  auto again = sync_client::synchronize(client(), local(), 4);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->bytes_sent, 0u);
  const auto commits = agent().wait_for("tree synchronized", 2);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0]["created"], 2);
  EXPECT_EQ(commits[1]["created"], 0);
  EXPECT_EQ(commits[1]["deleted"], 0);
  EXPECT_EQ(commits[1]["unchanged"], 2);
}

// A directory where the manifest now needs a file (a file made of what was a directory) is replaced
// with everything below it: the commit counts what went, logs by its path what the tree's ignore
// rules hid, and the next sync finds everything unchanged.
TEST_F(SyncEndToEnd, ADirectoryBecomingAFileIsReplaced) {
  write_file(local() + "/.gitignore", "*.o\n");
  write_file(local() + "/hdl/a.vhd/inner.vhd", "-- inner\n");
  write_file(local() + "/hdl/a.vhd/deep/moves.vhd", "-- moves\n");
  start();
  auto synced = sync_client::synchronize(client(), local(), 4);
  ASSERT_TRUE(synced.has_value()) << synced.error().message();
  write_file(root() + "/hdl/a.vhd/gen.o", "ignored here\n");

  fs::remove_all(local() + "/hdl");
  write_file(local() + "/hdl/a.vhd", "-- now a file\n");
  write_file(local() + "/moved/moves.vhd", "-- moves\n");
  synced = sync_client::synchronize(client(), local(), 4);
  ASSERT_TRUE(synced.has_value()) << synced.error().message();
  EXPECT_EQ(synced->result, (v1::CommitResult{2, 0, 3, 1}));
  EXPECT_EQ(synced->bytes_sent, std::string("-- now a file\n").size());  // the moved one is held
  expect_trees_equal(local(), root());
  auto made_room = agent().wait_for("removed to make room for the manifest");
  ASSERT_EQ(made_room.size(), 1u);
  EXPECT_EQ(made_room[0]["path"], root() + "/hdl/a.vhd/gen.o");
  EXPECT_EQ(made_room[0]["level"], 40);
  auto again = sync_client::synchronize(client(), local(), 4);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->result, (v1::CommitResult{0, 0, 0, 3}));
}

// A manifest that names a path twice settles on the later entry: every repeated commit answers the
// same counts and leaves the file as the later entry has it.
TEST_F(SyncEndToEnd, APathNamedTwiceSettlesOnTheLaterEntry) {
  start();
  const v1::TreeManifest twice{{
      {.path = "p", .digest = trov_sync::digest_bytes("first"), .executable = false},
      {.path = "a", .digest = trov_sync::digest_bytes("a"), .executable = false},
      {.path = "p", .digest = trov_sync::digest_bytes("second"), .executable = true},
  }};
  for (const char* content : {"a", "second"}) {
    ASSERT_TRUE(client().put_blob(trov_sync::digest_bytes(content), content));
  }
  auto plan = client().plan(twice);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_TRUE(plan->missing.empty());
  for (int round = 0; round < 3; ++round) {
    auto committed = client().commit(twice);
    ASSERT_TRUE(committed.has_value()) << committed.error().message();
    const v1::CommitResult first{3, 0, 0, 0}, repeated{0, 0, 0, 3};
    EXPECT_EQ(*committed, round == 0 ? first : repeated);
    EXPECT_EQ(read_file(root() + "/p"), "second");
    EXPECT_EQ(mode_of(root() + "/p"), 0755u);
  }
}

// A name that is not UTF-8 anywhere in the tree: plan and commit refuse (the log names the path's
// readable part), and a clear removes it, never following a link, so the next sync succeeds.
TEST_F(SyncEndToEnd, AClearRecoversFromNamesThatAreNotUtf8) {
  make_workspace(local());
  write_file(path("outside/keep"), "precious");
  start();
  ASSERT_TRUE(sync_client::synchronize(client(), local(), 4).has_value());
  write_file(root() + "/src/bad\xFF.vhd", "x");
  write_file(root() + "/dir\xFE/inner", "y");
  ASSERT_EQ(::symlink(path("outside").c_str(), (root() + "/dir\xFE/out").c_str()), 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = sync_client::synchronize(client(), local(), 4);
    ASSERT_FALSE(refused.has_value());
  }
  auto logged = agent().wait_for("cannot work out what is missing", 2);
  ASSERT_EQ(logged.size(), 2u);
  const std::string error = logged[0]["error"];
  EXPECT_NE(error.find("/src/bad\uFFFD.vhd is not valid utf-8"), std::string::npos) << error;
  auto cleared = client().clear();
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
  EXPECT_EQ(read_file(path("outside/keep")), "precious");
  EXPECT_EQ(all_paths(root()), std::vector<std::string>{});
  auto synced = sync_client::synchronize(client(), local(), 4);
  ASSERT_TRUE(synced.has_value()) << synced.error().message();
  expect_trees_equal(local(), root());
}

TEST_F(SyncEndToEnd, RenamesMovesAndModeChangesUploadNothing) {
  make_workspace(local());
  start();
  ASSERT_TRUE(sync_client::synchronize(client(), local(), 2).has_value());
  const std::size_t files = scanned(local()).size();

  fs::create_directories(local() + "/moved");
  fs::rename(local() + "/src/deep", local() + "/moved/deep");
  fs::rename(local() + "/src/top.vhd", local() + "/src/renamed-top.vhd");
  ASSERT_EQ(::chmod((local() + "/src/same-content-a.vhd").c_str(), 0755), 0);

  auto report = sync_client::synchronize(client(), local(), 2);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->missing, 0u);
  EXPECT_EQ(report->bytes_sent, 0u);
  EXPECT_EQ(report->result, (v1::CommitResult{2, 1, 2, files - 3}));
  expect_trees_equal(local(), root());
  EXPECT_FALSE(fs::exists(root() + "/src/deep"));  // emptied by the move and pruned
}

TEST_F(SyncEndToEnd, BuildOutputRemovalAndClearAnswerTheirCounts) {
  make_workspace(local());
  start();
  ASSERT_TRUE(sync_client::synchronize(client(), local(), 2).has_value());
  const auto entries = scanned(local());
  write_file(root() + "/target/a", std::string(10, 'a'));
  write_file(root() + "/target/b/c", std::string(20, 'c'));
  write_file(root() + "/.git/HEAD", "written on the instance, outside the tree's view\n");

  auto cleaned = client().clean();
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error().message();
  EXPECT_EQ(*cleaned, (v1::CleanResult{true, 30}));
  EXPECT_FALSE(fs::exists(root() + "/target"));
  cleaned = client().clean();
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(*cleaned, (v1::CleanResult{false, 0}));
  auto removed = agent().wait_for("build output removed", 2);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0]["bytes"], 30);
  EXPECT_EQ(removed[0]["existed"], true);
  EXPECT_EQ(removed[1]["existed"], false);
  expect_trees_equal(local(), root());  // source untouched

  auto cleared = client().clear();
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
  EXPECT_EQ(*cleared, (v1::CommitResult{0, 0, entries.size(), 0}));
  EXPECT_TRUE(scanned(root()).empty());
  EXPECT_TRUE(fs::exists(root() + "/.git/HEAD"));  // invisible to the tree, so never deleted
  EXPECT_FALSE(fs::exists(store()));
  auto record = agent().wait_for("tree cleared");
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0]["deleted"], entries.size());

  // Nothing is held any more: the next plan asks for every content.
  auto manifest = sync_client::manifest_of(local());
  ASSERT_TRUE(manifest.has_value());
  auto plan = client().plan(manifest->first);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->missing.size(), manifest->second.size());
}

/// The error body the client receives.
nlohmann::json error_body(const sync_client::Answer& answer) {
  return nlohmann::json::parse(answer.body);
}

v1::TreeManifest manifest_of_entries(std::vector<v1::FileEntry> entries) {
  return v1::TreeManifest{std::move(entries)};
}

std::string body_of(const v1::TreeManifest& manifest) { return v1::to_json_text(manifest); }

TEST_F(SyncEndToEnd, ARequestForAnotherEnvironmentIsNotFoundAndChangesNothing) {
  make_workspace(local());
  start();
  ASSERT_TRUE(sync_client::synchronize(client(), local(), 2).has_value());
  const auto before = all_paths(root());
  const std::string digest = trov_sync::digest_bytes("x").text();
  const std::string manifest = body_of(manifest_of_entries({}));
  const std::string target =
      R"({"endpoint":"e","port":1,"region":"r","bucket":"b","access_key_id":"k","secret_access_key":"s"})";
  struct Call {
    std::string method, rest, body;
  };
  const Call calls[] = {
      {"POST", "/sync/plan", manifest},
      {"PUT", "/sync/blob/" + digest, "x"},
      {"POST", "/sync/commit", manifest},
      {"DELETE", "/sync", ""},
      {"PUT", "/credentials", R"({"user":"u","token":"t"})"},
      {"DELETE", "/build-output", ""},
      {"GET", "/artifact-target", ""},
      {"GET", "/object-store", ""},
      {"PUT", "/artifact-target", target},
  };
  const auto other = stranger("E2E");  // differs in case only: another environment
  for (const Call& call : calls) {
    auto answer = other.send(call.method, call.rest, call.body);
    ASSERT_TRUE(answer.has_value()) << call.rest;
    EXPECT_EQ(answer->status, 404) << call.method << " " << call.rest;
    EXPECT_EQ(error_body(*answer)["message"], "Not Found");
    EXPECT_FALSE(error_body(*answer).contains("error_code"));
  }
  EXPECT_EQ(all_paths(root()), before);
  EXPECT_FALSE(fs::exists(netrc()));
  EXPECT_FALSE(fs::exists(artifact_target()));
  EXPECT_TRUE(fs::exists(store()));
  auto warnings =
      agent().wait_for("request for an environment this agent does not serve", std::size(calls));
  ASSERT_EQ(warnings.size(), std::size(calls));
  EXPECT_EQ(warnings[0]["serving"], "e2e");
  EXPECT_EQ(warnings[0]["wanted"], "E2E");
  EXPECT_EQ(warnings[0]["level"], 40);
  EXPECT_TRUE(agent().wait_for_pair("request completed", "error_message_internal",
                                    "this agent serves 'e2e', not 'E2E'"));

  // The body is read before the environment is checked.
  auto malformed = other.send("POST", "/sync/commit", "{not json");
  ASSERT_TRUE(malformed.has_value());
  EXPECT_EQ(malformed->status, 400);
}

// Every request works on the directory standing at the root's path when it starts, reached without
// following a link. A root moved away and made again, or removed and made again, is used at once;
// a root that is gone, is a file, or is reached through a link (in its own place or further up)
// is refused with a 409 naming it, and nothing is written anywhere, the store included.
TEST_F(SyncEndToEnd, RequestsWorkOnTheDirectoryStandingAtTheRootsPath) {
  make_workspace(local());
  fs::create_directories(path("base/root"));
  write_file(path("base/other/keep"), "precious\n");
  write_file(path("base/other/target/out.bit"), "precious build\n");
  const auto other = all_paths(path("base/other"));
  AgentOptions options = this->options();
  options.root = path("base/root");
  agent_ = std::make_unique<AgentProcess>(options);
  client_ = std::make_unique<sync_client::Client>(agent_->url(), "e2e");
  ASSERT_FALSE(agent().wait_for("serving source synchronization").empty());
  const std::string root = path("base/root");
  auto synced = sync_client::synchronize(client(), local(), 4);
  ASSERT_TRUE(synced.has_value()) << synced.error().message();
  const std::size_t files = scanned(local()).size();

  // Moved away and made again (a restore, a deploy that swaps directories).
  fs::rename(root, path("base/root.away"));
  fs::create_directory(root);
  const auto away = all_paths(path("base/root.away"));
  synced = sync_client::synchronize(client(), local(), 4);
  ASSERT_TRUE(synced.has_value()) << synced.error().message();
  EXPECT_EQ(synced->result, (v1::CommitResult{files, 0, 0, 0}));
  expect_trees_equal(local(), root);
  EXPECT_EQ(all_paths(path("base/root.away")), away);

  // Removed and made again.
  fs::remove_all(root);
  fs::create_directory(root);
  synced = sync_client::synchronize(client(), local(), 4);
  ASSERT_TRUE(synced.has_value()) << synced.error().message();
  EXPECT_EQ(synced->result, (v1::CommitResult{files, 0, 0, 0}));
  expect_trees_equal(local(), root);
  write_file(root + "/target/x", "12345");
  auto cleaned = client().clean();
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error().message();
  EXPECT_EQ(cleaned->bytes, 5u);

  auto manifest = sync_client::manifest_of(local());
  ASSERT_TRUE(manifest.has_value());
  const std::string commit = body_of(manifest->first);
  struct Shape {
    std::string name;
    std::function<void()> make;
    std::string message;
  };
  const std::string link_message =
      "the tree's root " + root + " is reached through a symbolic link, which it may not be";
  const Shape shapes[] = {
      {"a link in the root's place",
       [&] { fs::create_directory_symlink(path("base/other"), root); }, link_message},
      {"a link to the very directory it was",
       [&] {
         fs::create_directory(path("base/root.real"));
         fs::create_directory_symlink("root.real", root);
       },
       link_message},
      {"a link further up",
       [&] {
         fs::rename(path("base"), path("base.real"));
         fs::create_directory_symlink("base.real", path("base"));
       },
       link_message},
      {"gone", [] {}, "the tree's root " + root + " does not exist"},
      {"a file", [&] { write_file(root, "not a directory\n"); },
       "the tree's root " + root + " is not a directory"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    fs::remove_all(path("base/root.real"));
    fs::remove_all(path("base/root"));
    shape.make();
    const auto before = all_paths(tmp_.path());
    const struct {
      const char* method;
      const char* rest;
      std::string body;
    } requests[] = {{"POST", "/sync/plan", commit}, {"POST", "/sync/commit", commit},
                    {"DELETE", "/sync", ""},        {"DELETE", "/build-output", ""},
                    {"POST", "/generated", ""},     {"GET", "/generated/file?path=a.vhd", ""}};
    for (const auto& request : requests) {
      auto answer = client().send(request.method, request.rest, request.body);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, 409) << request.rest << " " << answer->body;
      EXPECT_EQ(error_body(*answer)["message"], shape.message) << request.rest;
    }
    // Nothing was written anywhere: not beside the root, not through the link, not in the store.
    EXPECT_EQ(all_paths(tmp_.path()), before);
    EXPECT_EQ(all_paths(path("base/other")), other);
    if (fs::is_symlink(path("base"))) {
      fs::remove(path("base"));
      fs::rename(path("base.real"), path("base"));
    }
  }
  auto refused = agent().wait_for("the tree's root cannot be used", 6 * std::size(shapes));
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0]["root"], root);
  EXPECT_EQ(refused[0]["level"], 40);

  // Made again: the next sync fills it.
  fs::remove_all(root);
  fs::create_directory(root);
  synced = sync_client::synchronize(client(), local(), 4);
  ASSERT_TRUE(synced.has_value()) << synced.error().message();
  expect_trees_equal(local(), root);
  ASSERT_TRUE(client().clear().has_value());
  EXPECT_TRUE(scanned(root).empty());
  EXPECT_EQ(all_paths(path("base/other")), other);
}

TEST_F(SyncEndToEnd, EveryRefusalOfTheSynchronizationHandlers) {
  start();
  const std::string content = "some content\n";
  const std::string digest = trov_sync::digest_bytes(content).text();

  // A blob that does not hash to its name, and a name that is no digest at all.
  for (const std::string& name : {trov_sync::digest_bytes("other").text(), std::string("XYZ"),
                                  std::string(digest.size(), 'A')}) {
    auto answer = client().send("PUT", "/sync/blob/" + name, content, "application/octet-stream");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 400) << name;
    EXPECT_EQ(error_body(*answer)["message"], "content for " + name + " does not match its digest");
    EXPECT_FALSE(error_body(*answer).contains("error_code"));
  }
  auto rejected = agent().wait_for("rejected delivered content", 3);
  ASSERT_EQ(rejected.size(), 3u);
  EXPECT_EQ(rejected[1]["digest"], "XYZ");
  EXPECT_EQ(rejected[1]["level"], 50);
  EXPECT_FALSE(fs::exists(store() + "/" + digest.substr(0, 2)));

  // Content neither stored nor held: 409 with the digest and the path.
  auto answer =
      client().send("POST", "/sync/commit",
                    body_of(manifest_of_entries({{"a/b.txt", v1::Digest(digest), false}})));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 409);
  EXPECT_EQ(error_body(*answer)["message"], "no content for " + digest + ", wanted at a/b.txt");
  auto failed = agent().wait_for("cannot make the tree match");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["root"], root());

  // Unsafe paths are refused before anything changes, even a safe entry ahead of them.
  ASSERT_TRUE(client().put_blob(v1::Digest(digest), content).has_value());
  for (const std::string unsafe :
       {"", "/a", "a\\b", "c:x", "a:b", "\u00e9:x", "a//b", "a/./b", "a/../b", "a/.", "..", "a/"}) {
    answer = client().send("POST", "/sync/commit",
                           body_of(manifest_of_entries({{"first.txt", v1::Digest(digest), false},
                                                        {unsafe, v1::Digest(digest), false}})));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 400) << unsafe;
    EXPECT_EQ(error_body(*answer)["message"], "'" + unsafe + "' is not a path a manifest may name");
    EXPECT_FALSE(fs::exists(root() + "/first.txt")) << unsafe;
  }
  // The safe look-alikes are written.
  std::vector<v1::FileEntry> safe;
  for (const std::string path : {"..a", "a..", ".hidden", "ab:c", "a/b:c"})
    safe.push_back({path, v1::Digest(digest), false});
  auto committed = client().commit(manifest_of_entries(safe));
  ASSERT_TRUE(committed.has_value()) << committed.error().message();
  EXPECT_EQ(committed->created, 5u);

  // A path the manifest needs both as a file and as a directory, whichever stands there: 500.
  struct Conflict {
    std::vector<std::string> paths;
    std::string logged;
  };
  fs::create_directories(root() + "/dir/inside");
  const Conflict conflicts[] = {{{"..a/inner"}, "creating " + root() + "/..a"},
                                {{"dir/inside/x", "dir"}, "removing " + root() + "/dir"}};
  for (const Conflict& conflict : conflicts) {
    auto entries = safe;
    for (const std::string& path : conflict.paths)
      entries.push_back({path, v1::Digest(digest), false});
    answer = client().send("POST", "/sync/commit", body_of(manifest_of_entries(entries)));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(error_body(*answer)["message"], "Internal Server Error");
    EXPECT_EQ(error_body(*answer)["error_code"], "Internal");
  }
  // One record for the 409, one per unsafe path, then the two conflicts.
  auto records = agent().wait_for("cannot make the tree match", 15);
  ASSERT_EQ(records.size(), 15u);
  EXPECT_TRUE(records[13]["error"].get<std::string>().starts_with(conflicts[0].logged + ": "))
      << records[13]["error"];
  EXPECT_TRUE(records[14]["error"].get<std::string>().starts_with(conflicts[1].logged + ": "))
      << records[14]["error"];
  EXPECT_EQ(records[14]["root"], root());

  // A tree that cannot be scanned (a name that is not UTF-8): plan and commit answer 500.
  write_file(root() + "/bad-\xff-name", "x");
  answer = client().send("POST", "/sync/plan", body_of(manifest_of_entries(safe)));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(error_body(*answer)["error_code"], "Internal");
  auto plan_failed = agent().wait_for("cannot work out what is missing");
  ASSERT_EQ(plan_failed.size(), 1u);
  EXPECT_TRUE(plan_failed[0]["error"].get<std::string>().starts_with("scanning the tree at " +
                                                                     root() + ": "));
  EXPECT_TRUE(agent().wait_for_pair("request completed", "error_message_internal",
                                    "scanning the tree at " + root()));

  // Bodies that do not parse are the framework's 400.
  answer = client().send("POST", "/sync/plan", "{\"entries\": [}");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 400);
}

/// The records written while serving the first request that completed with `status` and whose
/// URI contains `uri_part`, in the order they were written.
std::vector<std::string> messages_of_request(const AgentProcess& agent, const std::string& uri_part,
                                             int status) {
  std::string request_id;
  for (const auto& record : agent.records()) {
    if (record.value("msg", "") == "request completed" &&
        record.value("response_code", 0) == status &&
        record.value("uri", "").find(uri_part) != std::string::npos) {
      request_id = record.value("req_id", "");
      break;
    }
  }
  EXPECT_FALSE(request_id.empty()) << uri_part;
  std::vector<std::string> messages;
  for (const auto& record : agent.records()) {
    if (record.value("req_id", "") == request_id) messages.push_back(record.value("msg", ""));
  }
  return messages;
}

TEST_F(SyncEndToEnd, AnswersWithoutASubjectAndFailedClearsAreLoggedAsTheHandlersSay) {
  start();
  // A blob stored: 204 and no record of the handler's own.
  const std::string content = "stored quietly\n";
  auto answer = client().send("PUT", "/sync/blob/" + trov_sync::digest_bytes(content).text(),
                              content, "application/octet-stream");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 204);
  agent().wait_for("request completed");
  EXPECT_EQ(messages_of_request(agent(), "/sync/blob/", 204),
            std::vector<std::string>{"request completed"});

  // No artifact target and no object store: 404 "Not Found", the real text kept for the log.
  struct Absent {
    std::string rest;
    std::string internal;
    std::vector<std::string> messages;
  };
  const Absent absent[] = {
      {"/artifact-target",
       "this instance has not been told where its artifacts go",
       {"request completed"}},
      {"/object-store?kind=talvex",
       "this instance does not run an object store; the artifact instance does",
       {"asked for an object store this instance does not run", "request completed"}},
  };
  for (const Absent& row : absent) {
    answer = client().send("GET", row.rest);
    ASSERT_TRUE(answer.has_value()) << row.rest;
    EXPECT_EQ(answer->status, 404) << row.rest;
    EXPECT_EQ(error_body(*answer)["message"], "Not Found") << row.rest;
    EXPECT_FALSE(error_body(*answer).contains("error_code")) << row.rest;
    EXPECT_TRUE(agent().wait_for_pair("request completed", "error_message_internal", row.internal))
        << row.rest;
    EXPECT_EQ(messages_of_request(agent(), row.rest.substr(0, row.rest.find('?')), 404),
              row.messages)
        << row.rest;
  }
  auto warning = agent().wait_for("asked for an object store this instance does not run");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0]["level"], 40);
  // No pairs of its own: only the record's fixed members, the agent's and the request's pairs.
  std::set<std::string> keys;
  for (const auto& [key, value] : warning[0].items()) keys.insert(key);
  EXPECT_EQ(keys,
            (std::set<std::string>{"msg", "v", "name", "level", "time", "hostname", "pid", "kind",
                                   "environment", "uri", "method", "req_id", "remote_addr"}));

  // A clear whose tree cannot be scanned: 500, and the ERROR record with the error and the root.
  // The agent works beneath the root it opened at start-up, so a file put in the root's place
  // changes nothing; a file whose path below the root is longer than the system takes whole (made
  // a directory at a time) cannot be read by the scan.
  std::string deep;
  {
    platform::fs::Fd dir(::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    const std::string name(200, 'd');
    while (deep.size() < 4200) {
      ASSERT_EQ(::mkdirat(dir.get(), name.c_str(), 0755), 0);
      dir = platform::fs::Fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(dir);
      deep += name + "/";
    }
    platform::fs::Fd file(::openat(dir.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
  }
  answer = client().send("DELETE", "/sync");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(error_body(*answer)["message"], "Internal Server Error");
  EXPECT_EQ(error_body(*answer)["error_code"], "Internal");
  auto failed = agent().wait_for("cannot clear the tree");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], 50);
  EXPECT_EQ(failed[0]["root"], root());
  EXPECT_EQ(failed[0]["error"], "scanning the tree at " + root() + ": reading " + root() + "/" +
                                    deep + "f: File name too long (os error 36)");
  EXPECT_TRUE(agent().wait_for_pair("request completed", "error_message_internal",
                                    "scanning the tree at " + root()));
  EXPECT_TRUE(fs::is_directory(root() + "/" + deep.substr(0, 201)));
  EXPECT_TRUE(agent().wait_for("tree cleared", 0).empty());
}

TEST_F(SyncEndToEnd, CommitsAndBuildOutputRemovalsNeverOverlap) {
  // Two manifests over the same paths; every commit rewrites and deletes hundreds of files. Run
  // unserialized, one commit would delete files another is about to delete or read, and answer 500.
  std::vector<v1::FileEntry> versions[2];
  start();
  for (int i = 0; i < 400; ++i) {
    for (int v : {0, 1}) {
      if (v == 1 && i % 3 == 0) continue;  // the second version drops a third of the files
      const std::string content = "version " + std::to_string(v) + " of file " + std::to_string(i);
      versions[v].push_back({"m/d" + std::to_string(i % 20) + "/f" + std::to_string(i),
                             trov_sync::digest_bytes(content), false});
      ASSERT_TRUE(client().put_blob(versions[v].back().digest, content).has_value());
    }
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        bool ok = true;
        if (t == 5 && round % 2 == 1) {
          write_file(root() + "/target/out.bit", "build output");
          ok = client().clean().has_value();
        } else {
          ok = client().commit(v1::TreeManifest{versions[(t + round) % 2]}).has_value();
        }
        if (!ok) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(agent().wait_for("tree synchronized", 22).size(), 22u);
  for (const auto& record : agent().records())
    EXPECT_NE(record.value("level", 0), 50) << record.dump();

  // The tree is one whole version, whichever commit came last.
  const auto have = scanned(root());
  auto sorted = [](std::vector<v1::FileEntry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    return entries;
  };
  EXPECT_TRUE(have == sorted(versions[0]) || have == sorted(versions[1]));
}

TEST_F(SyncEndToEnd, LinksToOutsideTheRootAreNeverWrittenThroughOrFollowed) {
  const std::string outside = path("outside");
  write_file(outside + "/victim", "precious\n");
  write_file(outside + "/sub/x", "also precious\n");
  const std::string digest = trov_sync::digest_bytes("payload").text();
  auto outside_state = [&] {
    std::vector<std::string> state = all_paths(outside);
    for (const auto& entry : scanned(outside))
      state.push_back(entry.path + "=" + entry.digest.text());
    return state;
  };
  const auto before = outside_state();

  start();
  ASSERT_TRUE(client().put_blob(v1::Digest(digest), "payload").has_value());
  fs::create_directories(root() + "/dir");
  fs::create_symlink(outside, root() + "/evil");
  fs::create_symlink(outside, root() + "/dir/evil");
  fs::create_symlink(outside + "/victim", root() + "/victim-link");

  // A link to a directory where the manifest needs one: the link itself makes room for the
  // directory, and nothing is written through it.
  const auto links_back = [&] {
    for (const char* at : {"/evil", "/dir/evil"}) {
      fs::remove_all(root() + at);
      fs::create_directory_symlink(outside, root() + at);
    }
  };
  for (const std::string through :
       {"evil/victim", "evil/new-file", "evil/sub/x", "dir/evil/victim", "dir/evil/deeper/f"}) {
    links_back();
    auto committed = client().commit(manifest_of_entries({{through, v1::Digest(digest), true}}));
    ASSERT_TRUE(committed.has_value()) << through << ": " << committed.error().message();
    EXPECT_EQ(read_file(root() + "/" + through), "payload") << through;
    EXPECT_EQ(outside_state(), before) << through;
  }
  links_back();
  // A link named by the manifest is replaced by a file; what it pointed to stays.
  auto committed = client().commit(manifest_of_entries(
      {{"victim-link", v1::Digest(digest), false}, {"dir/evil", v1::Digest(digest), false}}));
  ASSERT_TRUE(committed.has_value()) << committed.error().message();
  EXPECT_FALSE(fs::is_symlink(root() + "/victim-link"));
  EXPECT_EQ(read_file(root() + "/victim-link"), "payload");
  EXPECT_EQ(outside_state(), before);

  // Deleting, pruning, clearing and build-output removal never reach through a link.
  fs::create_symlink(outside, root() + "/target");
  fs::create_symlink(outside, root() + "/dir/target");
  ASSERT_TRUE(client().commit(manifest_of_entries({})).has_value());
  EXPECT_EQ(outside_state(), before);
  ASSERT_TRUE(client().clean().has_value());
  EXPECT_EQ(outside_state(), before);
  EXPECT_FALSE(fs::exists(root() + "/target") || fs::is_symlink(root() + "/target"));
  ASSERT_TRUE(client().clear().has_value());
  EXPECT_EQ(outside_state(), before);
  // A clear removes links as links; what they point to stays as it was, and the path the link
  // stood in the way of can be committed now.
  EXPECT_FALSE(fs::is_symlink(root() + "/evil"));
  ASSERT_TRUE(client().put_blob(v1::Digest(digest), "payload").has_value());
  committed = client().commit(manifest_of_entries({{"evil/victim", v1::Digest(digest), false}}));
  ASSERT_TRUE(committed.has_value()) << committed.error().message();
  EXPECT_EQ(read_file(root() + "/evil/victim"), "payload");
  EXPECT_EQ(outside_state(), before);

  // A path longer than the file system can name whole is refused before anything is written, so
  // plan, commit and clear go on answering.
  std::string deep;
  while (deep.size() < 4096) deep += std::string(100, 'd') + "/";
  auto answer =
      client().send("POST", "/sync/commit",
                    body_of(manifest_of_entries({{"first", v1::Digest(digest), false},
                                                 {deep + "f", v1::Digest(digest), false}})));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 500);
  EXPECT_FALSE(fs::exists(root() + "/first"));
  EXPECT_TRUE(client().plan(manifest_of_entries({})).has_value());
  EXPECT_TRUE(client().commit(manifest_of_entries({})).has_value());
  EXPECT_TRUE(client().clear().has_value());
}

TEST_F(SyncEndToEnd, CredentialsAreWrittenPrivatelyAndTheTokenIsNeverLogged) {
  start(/*umask=*/0);
  const std::string token = "ghp_e2eSECRETtoken0123456789";
  auto answer =
      client().send("PUT", "/credentials", R"({"user":"octo","token":")" + token + R"("})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 204);
  EXPECT_EQ(read_file(netrc()), "machine github.com\n  login octo\n  password " + token +
                                    "\nmachine api.github.com\n  login octo\n  password " + token +
                                    "\n");
  EXPECT_EQ(mode_of(netrc()), 0600u);
  auto placed = agent().wait_for("credentials in place");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0]["user"], "octo");
  EXPECT_EQ(placed[0]["path"], netrc());

  // A value that would add entries of its own is refused and nothing is written.
  answer = client().send(
      "PUT", "/credentials",
      R"({"user":"octo","token":")" + token + R"(\nmachine evil.example login x password y"})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(error_body(*answer)["message"],
            "the credentials' token holds white space or a control character, which a .netrc "
            "cannot carry");
  EXPECT_EQ(read_file(netrc()).find("evil"), std::string::npos);

  // Values a netrc reader would misread, or that are far too long, are refused the same way.
  const std::string written_before = read_file(netrc());
  struct Refused {
    std::string body;
    std::string message;
  };
  const Refused refused[] = {
      {R"({"user":"","token":"t"})", "the credentials' user is empty, which a .netrc cannot carry"},
      {R"({"user":"octo","token":"\"ghp_x"})",
       "the credentials' token begins with '\"' or '#', which a .netrc reader takes for a quote "
       "or a comment"},
      {R"({"user":"password","token":"t"})",
       "the credentials' user is a .netrc keyword, which a .netrc reader takes for the next field"},
      // Within the endpoint's body limit (64 KiB), over the member's.
      {R"({"user":"octo","token":")" + std::string(5'000, 'z') + R"("})",
       "the credentials' token is longer than 4096 bytes"},
  };
  for (const Refused& r : refused) {
    answer = client().send("PUT", "/credentials", r.body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 400) << r.message;
    EXPECT_EQ(error_body(*answer)["message"], r.message);
    EXPECT_EQ(read_file(netrc()), written_before);
  }

  // A directory where the file goes: 500, the directory stays.
  fs::remove(netrc());
  fs::create_directories(netrc() + "/in-the-way");
  answer = client().send("PUT", "/credentials", R"({"user":"octo","token":")" + token + R"("})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(error_body(*answer)["message"], "Internal Server Error");
  // Each refusal above was logged as well: one for the injected line, four for the table.
  auto failed = agent().wait_for("cannot write the credentials file", 6);
  ASSERT_EQ(failed.size(), 6u);
  EXPECT_TRUE(failed[5]["error"].get<std::string>().starts_with("writing " + netrc() + ": "));
  EXPECT_TRUE(fs::is_directory(netrc() + "/in-the-way"));

  agent().wait_for("request completed", 7);
  EXPECT_EQ(agent().output().find(token), std::string::npos);
}

TEST_F(SyncEndToEnd, TheArtifactTargetIsRememberedPrivatelyAndRecalledAtStartUp) {
  start(/*umask=*/0);
  const std::string secret = "e2e-secret-access-key-42";
  v1::S3Credentials target{"http://10.1.2.3", 3900, "garage", "vivado-e2e", "GKe2e", secret};

  auto answer = client().send("GET", "/artifact-target");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(error_body(*answer)["message"], "Not Found");

  answer = client().send("PUT", "/artifact-target", v1::to_json_text(target));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 204);
  EXPECT_EQ(mode_of(artifact_target()), 0600u);
  EXPECT_EQ(read_file(artifact_target()), target.serialize_pretty());
  answer = client().send("GET", "/artifact-target");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(v1::read_json<v1::S3Credentials>(answer->body, true).value(), target);
  auto told = agent().wait_for("artifacts now go to a store");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["bucket"], "vivado-e2e");
  EXPECT_EQ(told[0]["endpoint"], "http://10.1.2.3");

  // A failed write leaves the running target as it was.
  fs::remove(artifact_target());
  fs::create_directories(artifact_target() + "/in-the-way");
  v1::S3Credentials other = target;
  other.bucket = "elsewhere";
  answer = client().send("PUT", "/artifact-target", v1::to_json_text(other));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 500);
  auto failed = agent().wait_for("cannot remember the artifact target");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(
      failed[0]["error"].get<std::string>().starts_with("writing " + artifact_target() + ": "));
  answer = client().send("GET", "/artifact-target");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(v1::read_json<v1::S3Credentials>(answer->body, true).value(), target);
  EXPECT_EQ(agent().output().find(secret), std::string::npos);

  // Object stores run only on artifact instances.
  answer = client().send("GET", "/object-store");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(agent().wait_for("asked for an object store this instance does not run").size(), 1u);

  // A restart recalls what was remembered.
  fs::remove_all(artifact_target());
  write_file(artifact_target(), target.serialize_pretty(), 0600);
  start();
  auto recalled = agent().wait_for("artifacts go to a store this instance was told about");
  ASSERT_EQ(recalled.size(), 1u);
  EXPECT_EQ(recalled[0]["bucket"], "vivado-e2e");
  answer = client().send("GET", "/artifact-target");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(v1::read_json<v1::S3Credentials>(answer->body, true).value(), target);

  // A corrupt file is a warning, and the agent starts without a target.
  write_file(artifact_target(), "{}", 0600);
  start();
  auto warned = agent().wait_for("cannot read the remembered artifact target");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["error"], "the stored artifact target is not readable");
  EXPECT_EQ(warned[0]["level"], 40);
  answer = client().send("GET", "/artifact-target");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 404);
}

}  // namespace
}  // namespace sync_e2e
