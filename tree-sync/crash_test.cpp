// File: tree-sync/crash_test.cpp
// Crash consistency: a child process storing large blobs, or committing thousands of files, is
// killed with SIGKILL at random moments, many rounds over. Afterwards every file in the store must
// hash to its name (nothing half-written is ever taken as content), and running the same commit
// again must converge to exactly the manifest.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>

#include "platform/fs/test_tree.hpp"
#include "tree-sync/digest.hpp"
#include "tree-sync/scan.hpp"
#include "tree-sync/store.hpp"
#include "tree-sync/tree.hpp"

namespace trov_sync {
namespace {

using platform::fs::testing::read_file;
using platform::fs::testing::TempDir;
using trov_api_types_versions::v1::FileEntry;
using trov_api_types_versions::v1::TreeManifest;
namespace fs = std::filesystem;

std::string random_bytes(std::mt19937_64& rng, std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (std::size_t i = size - size % 8; i < size; ++i) s[i] = static_cast<char>(rng());
  return s;
}

// Runs `work` in a child process; kills it after `delay` unless it ended first. Answers whether the
// child was killed.
template <class Work>
bool run_and_kill(Work work, std::chrono::microseconds delay) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int status = work() ? 0 : 1;
    ::_exit(status);
  }
  const timespec ts{static_cast<time_t>(delay.count() / 1000000),
                    static_cast<long>(delay.count() % 1000000) * 1000};
  ::nanosleep(&ts, nullptr);
  const bool killed = ::kill(pid, SIGKILL) == 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return killed && WIFSIGNALED(status);
}

// Where in a run the kills land: at random within 90% of a full run's time as first measured. A
// round that ends before its kill shows that runs have got quicker (the machine is less loaded than
// when the first was timed), and the window shrinks, so that enough rounds are still cut short.
class KillWindow {
 public:
  explicit KillWindow(std::chrono::microseconds full)
      : bound_(static_cast<std::uint64_t>(full.count()) * 9 / 10 + 1) {}
  std::chrono::microseconds next(std::mt19937_64& rng) const {
    return std::chrono::microseconds(rng() % bound_);
  }
  void ended_first() { bound_ = std::max<std::uint64_t>(1, bound_ * 3 / 4); }

 private:
  std::uint64_t bound_;
};

template <class Work>
std::chrono::microseconds time_of(Work work) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// Every entry of the store is a two-character directory holding files that hash to their names.
void expect_store_sound(const std::string& root, int round) {
  if (!fs::exists(root)) return;
  for (const auto& dir : fs::directory_iterator(root)) {
    const std::string prefix = dir.path().filename().string();
    ASSERT_TRUE(dir.is_directory() && prefix.size() == 2)
        << "round " << round << ": " << dir.path();
    for (const auto& file : fs::directory_iterator(dir.path())) {
      const std::string name = prefix + file.path().filename().string();
      ASSERT_TRUE(Digest::is_well_formed(name)) << "round " << round << ": stray " << file.path();
      EXPECT_EQ(digest_bytes(read_file(file.path().string())).text(), name)
          << "round " << round << ": " << file.path() << " does not hash to its name";
    }
  }
}

TEST(CrashConsistency, KilledBlobUploadsLeaveOnlyCompleteBlobs) {
  TempDir tmp;
  const store::Store store(tmp / "store");
  std::mt19937_64 rng(42);
  std::vector<std::string> blobs;
  for (int i = 0; i < 4; ++i) blobs.push_back(random_bytes(rng, (4u << 20) + rng() % (8u << 20)));

  auto work = [&] {
    // Whole-body puts, duplicates of them, and streamed uploads (one of them refused).
    for (const std::string& b : blobs) {
      if (!store.put(digest_bytes(b), b)) return false;
    }
    for (const std::string& b : blobs) {
      auto up = store.begin_put(digest_bytes(b));
      if (!up) return false;
      for (std::size_t i = 0; i < b.size(); i += 1 << 16) {
        if (!up->append(std::string_view(b).substr(i, 1 << 16))) return false;
      }
      if (!up->finish()) return false;
    }
    auto wrong = store.begin_put(digest_bytes("something else"));
    if (!wrong || !wrong->append(blobs[0])) return false;
    return !wrong->finish();
  };
  KillWindow window(time_of(work));
  ASSERT_TRUE(store.empty());
  int killed = 0;
  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 8 == 0) {
      ASSERT_TRUE(store.empty());
    }
    const bool cut_short = run_and_kill(work, window.next(rng));
    killed += cut_short ? 1 : 0;
    if (!cut_short) window.ended_first();
    expect_store_sound(store.root(), round);
    if (HasFatalFailure()) return;
  }
  EXPECT_GE(killed, kRounds / 3) << "too few rounds were cut short to prove anything";
}

TEST(CrashConsistency, KilledCommitsConverge) {
  TempDir tmp;
  const std::string root = tmp / "root";
  fs::create_directories(root);
  const store::Store store(tmp / "store");
  std::mt19937_64 rng(7);

  // Two manifests of about 2000 files over the same directories: switching between them rewrites,
  // creates, deletes and changes modes in bulk.
  auto make_manifest = [&](int variant) {
    TreeManifest m;
    for (int i = 0; i < 2400; ++i) {
      if ((i + variant) % 7 == 0) continue;  // each variant drops other files
      const std::string path = "d" + std::to_string(i % 23) + "/s" + std::to_string(i % 5) + "/f" +
                               std::to_string(i) + (variant != 0 && i % 11 == 0 ? ".moved" : "");
      const std::string content = random_bytes(rng, 512 + rng() % 4096);
      const FileEntry e{
          .path = path, .digest = digest_bytes(content), .executable = (i + variant) % 3 == 0};
      EXPECT_TRUE(store.put(e.digest, content));
      m.entries.push_back(e);
    }
    return m;
  };
  const TreeManifest manifests[2] = {make_manifest(0), make_manifest(1)};
  auto commit = [&](int which) {
    return [&, which] { return tree::apply(root, store, manifests[which]).has_value(); };
  };
  auto expect_tree_is = [&](int which, int round) {
    auto scanned = scan::scan(root);
    ASSERT_TRUE(scanned.has_value()) << platform::report(scanned.error());
    std::vector<FileEntry> want = manifests[which].entries;
    std::ranges::sort(want, {}, &FileEntry::path);
    ASSERT_EQ(scanned->size(), want.size()) << "round " << round;
    EXPECT_TRUE(*scanned == want) << "round " << round;
  };

  const auto full = time_of(commit(0));
  std::printf("a full commit of %zu files takes %lld us\n", manifests[0].entries.size(),
              static_cast<long long>(full.count()));
  expect_tree_is(0, -1);
  KillWindow window(full);
  int killed = 0;
  constexpr int kRounds = 18;
  for (int round = 0; round < kRounds; ++round) {
    const int which = (round + 1) % 2;
    const bool cut_short = run_and_kill(commit(which), window.next(rng));
    killed += cut_short ? 1 : 0;
    if (!cut_short) window.ended_first();
    expect_store_sound(store.root(), round);
    // Every few rounds the interrupted commit is finished; otherwise the next round's commit
    // starts from the half-changed tree.
    if (round % 3 == 2) {
      auto done = tree::apply(root, store, manifests[which]);
      ASSERT_TRUE(done) << "round " << round << ": " << platform::report(done.error());
      expect_tree_is(which, round);
      if (HasFatalFailure()) return;
    }
  }
  auto done = tree::apply(root, store, manifests[0]);
  ASSERT_TRUE(done) << platform::report(done.error());
  expect_tree_is(0, kRounds);
  auto again = tree::apply(root, store, manifests[0]);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->unchanged, manifests[0].entries.size());
  EXPECT_GE(killed, kRounds / 3) << "too few rounds were cut short to prove anything";
}

}  // namespace
}  // namespace trov_sync
