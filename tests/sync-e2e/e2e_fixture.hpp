// File: tests/sync-e2e/e2e_fixture.hpp
// Shared pieces of the end-to-end tests: a temporary workspace with a local tree and an agent's
// directories, and helpers to compare trees and check a content store.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs/test_tree.hpp"
#include "tests/support/agent_process.hpp"
#include "tools/sync-client/client.hpp"
#include "tree-sync/digest.hpp"
#include "tree-sync/scan.hpp"

namespace sync_e2e {

using test_support::AgentOptions;
using test_support::AgentProcess;

namespace v1 = trov_api_types_versions::v1;
using platform::fs::testing::mode_of;
using platform::fs::testing::read_file;
using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;

/// A local tree, an agent's root, store, credentials file and artifact-target file, all in one
/// temporary directory, and the agent serving them.
class AgentFixture : public ::testing::Test {
 protected:
  std::string local() const { return tmp_ / "local"; }
  std::string root() const { return tmp_ / "agent/root"; }
  std::string store() const { return tmp_ / "agent/store"; }
  std::string netrc() const { return tmp_ / "agent/home/.netrc"; }
  std::string artifact_target() const { return tmp_ / "agent/lib/artifact-target.json"; }
  std::string path(std::string_view rel) const { return tmp_ / rel; }

  AgentOptions options(mode_t umask = 022) const {
    return AgentOptions{root(), store(), netrc(), artifact_target(), "e2e", umask};
  }
  /// Starts (or restarts) the agent.
  AgentProcess& start(mode_t umask = 022) {
    agent_.reset();
    agent_ = std::make_unique<AgentProcess>(options(umask));
    client_ = std::make_unique<sync_client::Client>(agent_->url(), "e2e");
    return *agent_;
  }
  AgentProcess& agent() { return *agent_; }
  const sync_client::Client& client() const { return *client_; }
  /// A client that names another environment.
  sync_client::Client stranger(std::string environment) const {
    return {agent_->url(), std::move(environment)};
  }

  TempDir tmp_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<sync_client::Client> client_;
};

/// The tree under `root` as the scan sees it.
inline std::vector<v1::FileEntry> scanned(const std::string& root) {
  auto entries = trov_sync::scan::scan(root);
  EXPECT_TRUE(entries.has_value()) << (entries ? "" : platform::report(entries.error()));
  return entries ? *entries : std::vector<v1::FileEntry>{};
}

/// Every regular file below `root`, relative, links and all, with nothing left out.
inline std::vector<std::string> all_paths(const std::string& root) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    out.push_back(std::filesystem::relative(it->path(), root).string() +
                  (it->is_symlink() ? "@" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

/// Checks that every blob in the store holds the content its name says; answers the number of
/// blobs. A hidden temporary file (an upload cut short) may stay behind but is never a blob.
inline std::size_t expect_store_sound(const std::string& store) {
  std::size_t blobs = 0;
  if (!std::filesystem::exists(store)) return 0;
  for (const auto& dir : std::filesystem::directory_iterator(store)) {
    EXPECT_TRUE(dir.is_directory()) << dir.path();
    const std::string prefix = dir.path().filename().string();
    for (const auto& file : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = file.path().filename().string();
      if (name.starts_with(".")) continue;
      EXPECT_EQ(name.size(), 62u) << file.path();
      EXPECT_EQ(trov_sync::digest_bytes(read_file(file.path())).text(), prefix + name)
          << file.path();
      ++blobs;
    }
  }
  return blobs;
}

}  // namespace sync_e2e
