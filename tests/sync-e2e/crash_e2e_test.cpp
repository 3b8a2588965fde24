// File: tests/sync-e2e/crash_e2e_test.cpp
// The agent killed with SIGKILL at random moments, many rounds: during large blob uploads, and
// during commits of thousands of files. Afterwards every blob in the store holds the content its
// name says, every file in the tree holds one of the contents a manifest gave its path, and the
// same commit run again converges.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "tests/sync-e2e/e2e_fixture.hpp"

namespace sync_e2e {
namespace {

/// Pseudo-random bytes, quickly (the content only has to differ, not be unpredictable).
std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < size; i += 8) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, size - i));
  }
  return out;
}

class CrashEndToEnd : public AgentFixture {
 protected:
  std::mt19937 random_{20261214};
  std::chrono::milliseconds random_delay(int max_ms) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, max_ms)(random_));
  }
};

TEST_F(CrashEndToEnd, KilledDuringLargeUploadsTheStoreHoldsOnlyWholeVerifiedBlobs) {
  std::vector<std::pair<v1::Digest, std::string>> blobs;
  for (int i = 0; i < 6; ++i) {
    std::string bytes = random_bytes((4 + 4 * i) << 20, 1000 + i);
    blobs.emplace_back(trov_sync::digest_bytes(bytes), std::move(bytes));
  }
  auto upload_all = [&] {
    std::vector<std::thread> threads;
    for (const auto& [digest, bytes] : blobs) {
      threads.emplace_back(
          [&, &digest = digest, &bytes = bytes] { (void)client().put_blob(digest, bytes); });
    }
    return threads;
  };

  for (int round = 0; round < 8; ++round) {
    start();
    auto threads = upload_all();
    std::this_thread::sleep_for(random_delay(150));
    agent().kill_hard();
    for (auto& thread : threads) thread.join();
    expect_store_sound(store());
    if (HasFailure()) FAIL() << "round " << round;
  }

  start();
  for (auto& thread : upload_all()) thread.join();
  EXPECT_EQ(expect_store_sound(store()), blobs.size());
}

TEST_F(CrashEndToEnd, KilledDuringCommitsOfThousandsOfFilesTheSameCommitConverges) {
  // Two versions of a tree of 3000 files: most paths in both with different content, some in one
  // only, some changing only their mode.
  std::map<std::string, std::string> version[2];
  for (int i = 0; i < 3000; ++i) {
    const std::string path = "d" + std::to_string(i % 37) + "/s" + std::to_string(i % 5) + "/f" +
                             std::to_string(i) + ".vhd";
    if (i % 10 != 1) version[0][path] = "a " + std::to_string(i) + random_bytes(1500, i);
    if (i % 10 != 2)
      version[1][path] =
          i % 10 == 3 ? version[0][path] : "b " + std::to_string(i) + random_bytes(900, i);
  }
  v1::TreeManifest manifests[2];
  std::map<std::string, std::vector<std::string>>
      allowed;  // path -> the digests a manifest gave it
  std::set<std::string> every_digest;
  start();
  for (int v = 0; v < 2; ++v) {
    for (const auto& [path, bytes] : version[v]) {
      const v1::Digest digest = trov_sync::digest_bytes(bytes);
      manifests[v].entries.push_back({path, digest, v == 1 && path.size() % 2 == 0});
      allowed[path].push_back(digest.text());
      every_digest.insert(digest.text());
      ASSERT_TRUE(client().put_blob(digest, bytes).has_value());
    }
  }
  {
    auto committed = client().commit(manifests[0]);
    ASSERT_TRUE(committed.has_value()) << committed.error().text;
  }
  // How long going from one version to the other takes here, request included: the kills land
  // at random moments within it.
  const auto started = std::chrono::steady_clock::now();
  {
    auto committed = client().commit(manifests[1]);
    ASSERT_TRUE(committed.has_value()) << committed.error().text;
  }
  const int switch_ms =
      std::max<int>(1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - started)
                                            .count()));
  {
    auto committed = client().commit(manifests[0]);
    ASSERT_TRUE(committed.has_value()) << committed.error().text;
  }

  int mixed_rounds = 0;  // rounds whose kill left a tree between the two versions
  for (int round = 0; round < 10; ++round) {
    start();
    const v1::TreeManifest& manifest = manifests[(round + 1) % 2];
    std::thread commit([&] { (void)client().commit(manifest); });
    std::this_thread::sleep_for(random_delay(switch_ms));
    agent().kill_hard();
    commit.join();
    const auto entries = scanned(root());
    int from[2] = {0, 0};
    for (const auto& entry : entries) {
      for (int v : {0, 1}) {
        auto found = version[v].find(entry.path);
        if (found != version[v].end() && version[1 - v].count(entry.path) &&
            trov_sync::digest_bytes(found->second) == entry.digest &&
            found->second != version[1 - v][entry.path]) {
          ++from[v];
        }
      }
    }
    if (from[0] > 0 && from[1] > 0) ++mixed_rounds;
    for (const auto& entry : entries) {
      // A file being placed over an older one gets a hidden temporary name for the moment before
      // it is renamed into place; a kill in that moment leaves it behind, whole, until the next
      // commit deletes it as a file the manifest does not name.
      const std::string name = entry.path.substr(entry.path.rfind('/') + 1);
      if (name.starts_with(".trov-tmp-")) {
        EXPECT_TRUE(every_digest.contains(entry.digest.text()))
            << "round " << round << ": " << entry.path;
        continue;
      }
      const auto& digests = allowed[entry.path];
      EXPECT_NE(std::find(digests.begin(), digests.end(), entry.digest.text()), digests.end())
          << "round " << round << ": " << entry.path << " holds content no manifest gave it";
    }
    expect_store_sound(store());
    if (HasFailure()) FAIL() << "round " << round;
  }

  // Otherwise no kill landed inside a commit and the rounds proved nothing.
  EXPECT_GT(mixed_rounds, 0);

  start();
  for (int v : {0, 1}) {
    auto result = client().commit(manifests[v]);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    auto again = client().commit(manifests[v]);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, (v1::CommitResult{0, 0, 0, manifests[v].entries.size()}));
    auto have = scanned(root());
    auto want = manifests[v].entries;
    std::sort(want.begin(), want.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    EXPECT_EQ(have, want);
  }
}

}  // namespace
}  // namespace sync_e2e
