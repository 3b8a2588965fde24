#include "trov-core/kept_words.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.hpp"
#include "trov-core/collection.hpp"
#include "trov-core/file_cache.hpp"

namespace trov_core {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

constexpr const char* kDir = "target/sim";
constexpr const char* kName = "kept-words";

// A clock an hour ahead: every file of the test is then as old as files a run meets are, and
// trusted, unless a change gives it another identity.
struct timespec an_hour_ahead() {
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec += 3600;
  return now;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Gives a file an mtime far in the past, as files checked out long ago have.
void age(const fs::path& path) {
  const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// One bench's collection as a run makes it: a fresh file cache, the store loaded from the
// workspace, saved afterwards.
struct RunResult {
  std::vector<std::string> found;  // file names, sorted; empty when it failed
  std::string error;               // the failure's message
  std::size_t files_read = 0;
};

RunResult collect(const TempDir& ws, const fs::path& root, const std::vector<std::string>& names,
                  KeptWords::Clock clock = an_hour_ahead) {
  std::vector<fs::path> candidates;
  for (const std::string& name : names) candidates.push_back(ws / name);
  KeptWords kept = KeptWords::load(ws.path(), kDir, kName, std::move(clock));
  FileCache cache;
  auto needed =
      trov_core::collect(root, {}, candidates, Ranking::in_candidate_order(), cache, kept);
  RunResult run;
  run.files_read = kept.files_read();
  if (!needed) {
    run.error = needed.error().message();
    return run;
  }
  EXPECT_TRUE(kept.save());
  for (const fs::path& file : needed->files) {
    if (file != root) run.found.push_back(file.filename().string());
  }
  std::sort(run.found.begin(), run.found.end());
  return run;
}

// A caller that would read a file again is handed the bytes of a file read now, never those of a
// file whose words were confirmed.
TEST(KeptWords, AFileReadNowIsHandedToTheCaller) {
  TempDir ws;
  const std::string text = "package p is end;\n";
  const fs::path file = ws.write("a.vhd", text);
  age(file);
  KeptWords::Scanner scanner{"test", [](std::string_view, std::vector<std::string>& words) {
                               words.push_back("w");
                               return true;
                             }};
  KeptWords first = KeptWords::load(ws.path(), kDir, kName, an_hour_ahead);
  std::string read;
  ASSERT_TRUE(first.words_of(file, scanner, &read).has_value());
  EXPECT_EQ(read, text);
  ASSERT_TRUE(first.save());
  KeptWords second = KeptWords::load(ws.path(), kDir, kName, an_hour_ahead);
  std::string again = "untouched";
  ASSERT_TRUE(second.words_of(file, scanner, &again).has_value());
  EXPECT_EQ(second.files_read(), 0u);
  EXPECT_EQ(again, "untouched");
}

// Whatever happened to a file or to the store between two runs, the second run answers what the
// files say now: an entry is used only for the very file it was read from, and a store that
// cannot be trusted whole is not used at all.
TEST(KeptWords, ASecondRunSeesEveryChangeOfTheFilesAndTheStore) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> change;
    std::vector<std::string> candidates;  // of the second run
    std::vector<std::string> found;       // by the second run
    std::string error;                    // of the second run, instead
  };
  const std::vector<std::string> both{"a.vhd", "b.vhd"};
  const fs::path store_rel = fs::path(kDir) / kName;
  const Case cases[] = {
      {"nothing changed: the kept words answer", [](const TempDir&) {}, both, {"a.vhd"}, ""},
      {"a file rewritten with the same size",
       [](const TempDir& ws) {
         ws.write("a.vhd", "package x is end;\n");
         ws.write("b.vhd", "package p is end;\n");
       },
       both,
       {"b.vhd"},
       ""},
      {"a new file declaring it earlier",
       [](const TempDir& ws) { ws.write("0.vhd", "package p is end;\n"); },
       {"0.vhd", "a.vhd", "b.vhd"},
       {"0.vhd"},
       ""},
      {"a listed file removed (an unreadable file before the declaring one fails the look-up)",
       [](const TempDir& ws) { fs::remove(ws / "b.vhd"); },
       {"b.vhd", "a.vhd"},
       {},
       "File system error: Failed to read file"},
      {"two files swapping names",
       [](const TempDir& ws) {
         fs::rename(ws / "a.vhd", ws / "t.vhd");
         fs::rename(ws / "b.vhd", ws / "a.vhd");
         fs::rename(ws / "t.vhd", ws / "b.vhd");
       },
       both,
       {"b.vhd"},
       ""},
      {"a link where a file was",
       [](const TempDir& ws) {
         fs::path target = ws.write("elsewhere/t.vhd", "package x is end;\n");
         age(target);
         fs::remove(ws / "a.vhd");
         fs::create_symlink(target, ws / "a.vhd");
         ws.write("b.vhd", "package p is end;\n");
       },
       both,
       {"b.vhd"},
       ""},
      {"the store's word for a file altered",
       [store_rel](const TempDir& ws) {
         // The word "p" kept for a.vhd (its length, eight bytes, then the byte) made "q": a store
         // that does not pass its check is not believed.
         std::string bytes = read_bytes(ws / store_rel);
         const std::string word = std::string("\x01\0\0\0\0\0\0\0p", 9);
         auto at = bytes.find(word);
         ASSERT_NE(at, std::string::npos);
         bytes[at + 8] = 'q';
         write_bytes(ws / store_rel, bytes);
       },
       both,
       {"a.vhd"},
       ""},
      {"the store truncated",
       [store_rel](const TempDir& ws) {
         std::string bytes = read_bytes(ws / store_rel);
         write_bytes(ws / store_rel, bytes.substr(0, bytes.size() / 2));
       },
       both,
       {"a.vhd"},
       ""},
      {"the store empty",
       [store_rel](const TempDir& ws) { write_bytes(ws / store_rel, ""); },
       both,
       {"a.vhd"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    fs::path root = ws.write("root.vhd", "use work.p.all;\nentity root_e is end;\n");
    for (const char* name : {"a.vhd", "b.vhd"}) {
      ws.write(name, std::string("package ") + (name[0] == 'a' ? "p" : "x") + " is end;\n");
      age(ws / name);
    }
    RunResult first = collect(ws, root, both);
    ASSERT_EQ(first.found, (std::vector<std::string>{"a.vhd"})) << first.error;
    EXPECT_EQ(first.files_read, 2u);

    c.change(ws);
    RunResult second = collect(ws, root, c.candidates);
    if (!c.error.empty()) {
      EXPECT_TRUE(second.error.starts_with(c.error)) << second.error;
      continue;
    }
    EXPECT_EQ(second.found, c.found) << second.error;
    // Unchanged files are not read again; a store that is not believed has every file read.
    if (std::string(c.name).starts_with("nothing")) {
      EXPECT_EQ(second.files_read, 0u);
    }
    if (std::string(c.name).starts_with("the store")) {
      EXPECT_EQ(second.files_read, 2u);
    }
  }
}

// A file changed within the file system's timestamp granularity of its read can keep the identity
// it had when read: files that young are read again by every run until they are old enough.
TEST(KeptWords, FilesTooYoungToTrustAreReadEveryRun) {
  TempDir ws;
  fs::path root = ws.write("root.vhd", "use work.p.all;\nentity root_e is end;\n");
  ws.write("a.vhd", "package p is end;\n");
  ws.write("b.vhd", "package x is end;\n");
  const std::vector<std::string> both{"a.vhd", "b.vhd"};
  // The runs read the files one second after their last change, by the clock: within the margin
  // however long the machine stalls between the writes and the runs.
  struct stat written{};
  ASSERT_EQ(::stat((ws / "b.vhd").c_str(), &written), 0);
  const KeptWords::Clock soon_after = [&written] {
    struct timespec now = written.st_ctim;
    now.tv_sec += 1;
    return now;
  };
  RunResult first = collect(ws, root, both, soon_after);
  ASSERT_EQ(first.found, (std::vector<std::string>{"a.vhd"})) << first.error;
  RunResult unchanged = collect(ws, root, both, soon_after);
  EXPECT_EQ(unchanged.found, first.found) << unchanged.error;
  EXPECT_EQ(unchanged.files_read, 2u);
  // Rewritten at once, same size and the same mtime: within one tick of the clock nothing but
  // the content tells the files apart.
  struct stat a_before{};
  ASSERT_EQ(::stat((ws / "a.vhd").c_str(), &a_before), 0);
  ws.write("a.vhd", "package x is end;\n");
  ws.write("b.vhd", "package p is end;\n");
  for (const char* name : {"a.vhd", "b.vhd"}) {
    const struct timespec times[2] = {a_before.st_atim, a_before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (ws / name).c_str(), times, 0), 0);
  }
  ASSERT_EQ(::stat((ws / "b.vhd").c_str(), &written), 0);
  RunResult second = collect(ws, root, both, soon_after);
  EXPECT_EQ(second.found, (std::vector<std::string>{"b.vhd"})) << second.error;
  EXPECT_EQ(second.files_read, 2u);
  // Past the margin the same files are trusted: the next run reads them once more to keep them,
  // and the one after reads none.
  const KeptWords::Clock later = [&written] {
    struct timespec now = written.st_ctim;
    now.tv_sec += KeptWords::kTrustMargin + 1;
    return now;
  };
  EXPECT_EQ(collect(ws, root, both, later).files_read, 2u);
  RunResult trusted = collect(ws, root, both, later);
  EXPECT_EQ(trusted.found, (std::vector<std::string>{"b.vhd"})) << trusted.error;
  EXPECT_EQ(trusted.files_read, 0u);
}

// Words are kept with the tag of the scanner that noted them: a scanner of another tag reads the
// store as empty (and replaces it), so that no run believes what an older scan noted.
TEST(KeptWords, AStoreFilledByAnotherScannerIsReadAsEmpty) {
  TempDir ws;
  const fs::path file = ws.write("a.vhd", "package p is end;\n");
  age(file);
  auto scanner = [](std::string_view tag, std::string word) {
    return KeptWords::Scanner{tag, [word](std::string_view, std::vector<std::string>& words) {
                                words.push_back(word);
                                return true;
                              }};
  };
  const KeptWords::Scanner old_scan = scanner("old", "from_old");
  const KeptWords::Scanner new_scan = scanner("new", "from_new");
  {
    KeptWords kept = KeptWords::load(ws.path(), kDir, kName, an_hour_ahead);
    EXPECT_EQ(kept.words_of(file, old_scan), std::vector<std::string>{"from_old"});
    ASSERT_TRUE(kept.save());
  }
  {
    KeptWords kept = KeptWords::load(ws.path(), kDir, kName, an_hour_ahead);
    EXPECT_EQ(kept.words_of(file, old_scan), std::vector<std::string>{"from_old"});
    EXPECT_EQ(kept.files_read(), 0u);
  }
  for (int run = 0; run < 2; ++run) {
    KeptWords kept = KeptWords::load(ws.path(), kDir, kName, an_hour_ahead);
    EXPECT_EQ(kept.words_of(file, new_scan), std::vector<std::string>{"from_new"});
    EXPECT_EQ(kept.files_read(), run == 0 ? 1u : 0u);
    ASSERT_TRUE(kept.save());
  }
  // The store of earlier builds, which carried no tag, is of another format: it loads empty.
  const std::string current = read_bytes(ws / kDir / kName);
  std::string older = current;
  older.replace(0, std::string_view("trov kept words 2\n").size(), "trov kept words 1\n");
  write_bytes(ws / kDir / kName, older);
  EXPECT_EQ(KeptWords::load(ws.path(), kDir, kName, an_hour_ahead).size(), 0u);
}

// Only regular files are read: a FIFO is opened without waiting for a writer and a device is
// never read, also through a link; both are left to the caller's read, which refuses them.
TEST(KeptWords, OnlyRegularFilesAreRead) {
  TempDir ws;
  const fs::path fifo = ws / "pipe.vhd";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink(fifo, ws / "to_pipe.vhd");
  fs::create_symlink("/dev/zero", ws / "zero.vhd");
  const KeptWords::Scanner scan{"any", [](std::string_view, std::vector<std::string>&) {
                                  ADD_FAILURE() << "a special file was read";
                                  return true;
                                }};
  KeptWords kept = KeptWords::load(ws.path(), kDir, kName, an_hour_ahead);
  for (const char* name : {"pipe.vhd", "to_pipe.vhd", "zero.vhd"}) {
    EXPECT_FALSE(kept.words_of(ws / name, scan).has_value()) << name;
  }
  EXPECT_EQ(kept.size(), 0u);
}

// The store lives in the workspace that unprivileged builds also write: a link standing where the
// store or its directory belongs is neither read through nor written through.
TEST(KeptWords, NeverFollowsALinkToTheStore) {
  TempDir ws;
  TempDir outside;
  fs::path root = ws.write("root.vhd", "use work.p.all;\nentity root_e is end;\n");
  ws.write("a.vhd", "package p is end;\n");
  age(ws / "a.vhd");
  // A valid store elsewhere that claims a.vhd declares nothing of use.
  {
    TempDir other;
    fs::path other_root = other.write("root.vhd", "use work.p.all;\nentity root_e is end;\n");
    other.write("a.vhd", "package x is end;\n");
    age(other / "a.vhd");
    ASSERT_TRUE(collect(other, other_root, {"a.vhd"}).error.empty());
    fs::copy_file(other / kDir / kName, outside / "store");
  }
  const std::string outside_bytes = read_bytes(outside / "store");
  fs::create_directories(ws / kDir);
  fs::create_symlink(outside / "store", ws / kDir / kName);

  RunResult run = collect(ws, root, {"a.vhd"});
  EXPECT_EQ(run.found, (std::vector<std::string>{"a.vhd"})) << run.error;
  EXPECT_EQ(run.files_read, 1u);
  EXPECT_EQ(read_bytes(outside / "store"), outside_bytes);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ws / kDir / kName)));

  // The directory itself a link: nothing is written there.
  TempDir ws2;
  fs::path root2 = ws2.write("root.vhd", "use work.p.all;\nentity root_e is end;\n");
  ws2.write("a.vhd", "package p is end;\n");
  age(ws2 / "a.vhd");
  fs::create_directories(ws2 / "target");
  fs::create_symlink(outside.path(), ws2 / kDir);
  KeptWords kept = KeptWords::load(ws2.path(), kDir, kName, an_hour_ahead);
  FileCache cache;
  ASSERT_TRUE(
      collect(root2, {}, {ws2 / "a.vhd"}, Ranking::in_candidate_order(), cache, kept).has_value());
  EXPECT_FALSE(kept.save());
  EXPECT_FALSE(fs::exists(outside / kName));
}

// Benches of one batch collect at once, each loading and saving the workspace's store: whatever
// the interleaving, a store read is a whole one some run wrote.
TEST(KeptWords, RunsSavingAtOnceLeaveAWholeStore) {
  TempDir ws;
  std::vector<fs::path> files;
  for (int i = 0; i < 200; ++i) {
    files.push_back(
        ws.write("f" + std::to_string(i) + ".vhd", "package p" + std::to_string(i) + " is end;\n"));
    age(files.back());
  }
  const KeptWords::Scanner scan{"package names",
                                [](std::string_view text, std::vector<std::string>& words) {
                                  words.emplace_back(text.substr(8, text.find(' ', 8) - 8));
                                  return true;
                                }};
  // Writer k reads the first 100 + k files, so each store it writes has its own size.
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      // Once a store stands there, every load finds a whole one.
      const bool stood = fs::exists(ws / kDir / kName);
      KeptWords seen = KeptWords::load(ws.path(), kDir, kName);
      if (seen.size() != 0 && (seen.size() < 100 || seen.size() > 200)) ++torn;
      if (stood && seen.size() == 0) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int k = 0; k < 4; ++k) {
    writers.emplace_back([&, k] {
      for (int round = 0; round < 50; ++round) {
        KeptWords kept = KeptWords::load(ws.path(), kDir, kName, an_hour_ahead);
        // Every file is read as new: a store of another writer is replaced, never merged, here.
        for (int i = 0; i < 100 + k * 30 + round % 7; ++i) {
          auto words = kept.words_of(files[i], scan);
          ASSERT_TRUE(words.has_value());
          ASSERT_EQ(words->front(), "p" + std::to_string(i));
        }
        kept.save();
      }
    });
  }
  for (auto& writer : writers) writer.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  KeptWords last = KeptWords::load(ws.path(), kDir, kName, an_hour_ahead);
  EXPECT_GE(last.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    auto words = last.words_of(files[i], scan);
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ(words->front(), "p" + std::to_string(i));
  }
  EXPECT_EQ(last.files_read(), 0u);
}

}  // namespace
}  // namespace trov_core
