// File: tree-sync/scan_test.cpp
#include "tree-sync/scan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <map>

#include "platform/fs/test_tree.hpp"
#include "tree-sync/digest.hpp"

namespace trov_sync::scan {
namespace {

using platform::fs::testing::read_file;
using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;

// Goes through the overload that takes a path, with the default pool. The order of the scan is
// kept, so comparing against a literal list checks sorting as well as membership. A failed scan is
// recorded as a test failure and gives an empty list, so it can't pass for a tree with nothing to
// keep.
std::vector<std::string> paths_of(const std::string& root) {
  auto r = scan(root);
  EXPECT_TRUE(r) << (r ? "" : platform::report(r.error()));
  std::vector<std::string> out;
  if (r) {
    for (const auto& e : *r) out.push_back(e.path);
  }
  return out;
}

using Paths = std::vector<std::string>;

TEST(Scan, LeavesOutTargetGitLinksAndIgnoredFiles) {
  TempDir tmp;
  const std::string r = tmp / "root";
  write_file(tmp / ".gitignore", "*\n");  // above the root: no effect
  write_file(r + "/target/out.bit", "x");
  write_file(r + "/sub/target/x", "x");
  write_file(r + "/.git/config", "x");
  write_file(r + "/target", "x");
  std::filesystem::remove_all(r + "/target");
  // The directory has to go before a regular file can take its name. The skip list is thus tried
  // against a file here and against a directory in `sub/target`.
  write_file(r + "/target", "file named target");
  write_file(r + "/.gitignore", "*.log\n");
  write_file(r + "/.ignore", "secret\n");
  write_file(r + "/.env", "dot file");
  // The patterns stand in the root's ignore files, while `deep/b.log` and `deep/secret` show that
  // they reach into subdirectories. `deep` itself then yields nothing, since only files become
  // entries.
  write_file(r + "/a.log", "");
  write_file(r + "/deep/b.log", "");
  write_file(r + "/deep/secret", "");
  write_file(r + "/keep.txt", "keep");
  ASSERT_EQ(::symlink("keep.txt", (r + "/link-to-file").c_str()), 0);
  // The link points at the parent of the root, so a walk that followed it would come back into
  // this same tree.
  ASSERT_EQ(::symlink((tmp.path()).c_str(), (r + "/link-to-dir").c_str()), 0);
  // Opening a fifo to read can block until a writer appears; the walk callback drops it by its
  // type, before hashing could open it.
  ASSERT_EQ(::mkfifo((r + "/fifo").c_str(), 0644), 0);
  EXPECT_EQ(paths_of(r), (Paths{".env", ".gitignore", ".ignore", "keep.txt"}));
}

TEST(Scan, EntriesCarryDigestAndExecutableBit) {
  TempDir tmp;
  // Any one of the three execute bits is enough: 0010 & 0111 is nonzero, while 0644 & 0111 is
  // zero.
  struct Row {
    const char* name;
    mode_t mode;
    bool executable;
  } rows[] = {{"m700", 0700, true}, {"m644", 0644, false}, {"m600", 0600, false},
              {"m001", 0001, true}, {"m010", 0010, true},  {"m755", 0755, true}};
  // Each file holds its own name, so the expected digest can be worked out from the row alone.
  for (const Row& row : rows) write_file(tmp / row.name, row.name, row.mode);
  auto r = scan(tmp.path());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), std::size(rows));
  for (const auto& e : *r) {
    const auto* row = std::ranges::find_if(rows, [&](const Row& x) { return e.path == x.name; });
    EXPECT_EQ(e.executable, row->executable) << e.path;
    EXPECT_EQ(e.digest, digest_bytes(row->name));
  }
}

TEST(Scan, SortsByteWise) {
  TempDir tmp;
  for (const char* p : {"a/b", "a.txt", "B", "a", "ab/c"}) {
    // `a` has to be a directory for `a/b` to exist, so it can't be written as a file too.
    if (std::string_view(p) == "a") continue;
    write_file(tmp / p, p);
  }
  // '.' is 0x2E and '/' is 0x2F, so `a.txt` comes before `a/b`, though the bare name `a` would
  // come before `a.txt`. Upper case 'B' (0x42) precedes 'a' (0x61).
  EXPECT_EQ(paths_of(tmp.path()), (Paths{"B", "a.txt", "a/b", "ab/c"}));
}

TEST(Scan, EmptyAndFullyIgnoredRootsScanToNothing) {
  TempDir tmp;
  EXPECT_EQ(paths_of(tmp.path()), Paths{});
  // The pattern matches `.ignore` too, so not even the ignore file is listed.
  write_file(tmp / ".ignore", "*\n");
  write_file(tmp / "x", "");
  EXPECT_EQ(paths_of(tmp.path()), Paths{});
}

TEST(Scan, NonUtf8NameEndsTheScan) {
  TempDir tmp;
  write_file(tmp /
                 "bad\xff"
                 "name",
             "x");
  auto r = scan(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ScanError::Kind::NotUtf8);
  EXPECT_EQ(r.error().message(),
            tmp / "bad\xEF\xBF\xBDname is not valid utf-8, which a manifest path has to be");
}

// With batches of 64, 700 files make ten full batches, and the last 60 files are published only by
// `finish()`. Helpers are requested from the second batch on, so batches may complete out of
// order.
TEST(Scan, ManyFilesHashedInParallelComeOutComplete) {
  TempDir tmp;
  for (int i = 0; i < 700; ++i) {
    write_file(tmp / ("d" + std::to_string(i % 9) + "/f" + std::to_string(i)),
               std::string(static_cast<std::size_t>(i) * 37, static_cast<char>('a' + i % 26)),
               i % 5 == 0 ? 0755 : 0644);
  }
  auto r = scan(tmp.path());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 700u);
  EXPECT_TRUE(std::ranges::is_sorted(*r, {}, &FileEntry::path));
  for (const auto& e : *r) {
    // Recovers the file's number from its path, `d3/f21` giving 21, and from it the content and
    // mode it was written with.
    const int i = std::stoi(e.path.substr(e.path.find("/f") + 2));
    EXPECT_EQ(e.digest, digest_bytes(std::string(static_cast<std::size_t>(i) * 37,
                                                 static_cast<char>('a' + i % 26))))
        << e.path;
    EXPECT_EQ(e.executable, i % 5 == 0) << e.path;
  }
  // Scanning from the only thread of the pool it borrows helpers from: no helper can start, and
  // the scan does all the work itself instead of waiting for one.
  {
    platform::async::BlockingPool pool(1);
    std::latch done(1);
    std::expected<std::vector<FileEntry>, ScanError> from_pool = std::vector<FileEntry>();
    pool.post([&] {
      from_pool = scan(tmp.path(), pool);
      done.count_down();
    });
    // The latch is counted down after the result is assigned, which makes `from_pool` ready to
    // read here. If joining waited for a helper that never got a thread, this wait would not end.
    done.wait();
    ASSERT_TRUE(from_pool);
    EXPECT_EQ(*from_pool, *r);
  }
  // A name that is not UTF-8 among many files still ends the scan with NotUtf8.
  write_file(tmp / "d3/\xfe", "x");
  // Files listed before the bad name are still hashed, and a read error among them would be
  // answered instead; all of them are readable here.
  auto bad = scan(tmp.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ScanError::Kind::NotUtf8);
}

TEST(Scan, MissingRootIsAWalkError) {
  TempDir tmp;
  auto r = scan(tmp / "absent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ScanError::Kind::Walk);
  EXPECT_EQ(r.error().message(), "walking " + (tmp / "absent").string());
  // The path appears twice because the scan error and the walker's error below it each name it,
  // followed by the system error.
  EXPECT_EQ(platform::report(r.error()), "walking " + (tmp / "absent").string() + ": " +
                                             (tmp / "absent").string() +
                                             ": No such file or directory (os error 2)");
}

TEST(ScanErrorText, NotUtf8ShowsEachIllFormedSequenceAsOneReplacementCharacter) {
  struct Row {
    std::string name;
    std::string shown;
  };
  const std::string r = "\xEF\xBF\xBD";
  // A truncated but so far valid prefix becomes one replacement, as E2 82 does before 'z'. Where
  // the second byte can't follow the lead, as in E0 80 AF, each byte is replaced separately.
  const Row rows[] = {
      {"bad\xff"
       "name",
       "bad" + r + "name"},
      {"\xff\xfe", r + r},                           // two stray bytes
      {"a\xe2\x82z", "a" + r + "z"},                 // a sequence cut short
      {"a\xf0\x9f\x98", "a" + r},                    // cut short at the end
      {"\xe2\x82\xe2\x82\xac", r + "\xe2\x82\xac"},  // cut short, then whole
      {"\xc0\xaf", r + r},                           // overlong: never a lead byte
      {"\xe0\x80\xaf", r + r + r},                   // overlong three-byte form
      {"\xed\xa0\x80", r + r + r},                   // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},           // above U+10FFFF
      {"\xc3\xa9t\xc3", "\xc3\xa9t" + r},            // whole, then cut short
      {"\x80", r},                                   // a lone continuation byte
  };
  for (const Row& row : rows) {
    const ScanError e = ScanError::not_utf8("/r/" + row.name);
    EXPECT_EQ(e.message(),
              "/r/" + row.shown + " is not valid utf-8, which a manifest path has to be")
        << row.shown;
    // This kind has no cause, so the report adds nothing to the message.
    EXPECT_EQ(platform::report(e), e.message());
  }
}

TEST(ScanErrorText, Read) {
  const ScanError e = ScanError::read_failed("/r/f", std::error_code(EIO, std::system_category()));
  EXPECT_EQ(e.message(), "reading /r/f");
  // `cause()` skips the I/O error itself and answers the system error beneath it, so the path is
  // not repeated.
  EXPECT_EQ(platform::report(e), "reading /r/f: Input/output error (os error 5)");
  EXPECT_EQ(e.debug_string(), "Read(\"/r/f\", Input/output error (os error 5))");
}

// A scan reads every file afresh, so whatever changed since the last scan is seen: content changed
// in place with the size kept and the old modification time put back, a file replaced by another,
// or its mode alone.
TEST(Scan, SeesEveryChangeBetweenScans) {
  TempDir tmp;
  const std::string r = tmp / "root";
  for (int i = 0; i < 6; ++i)
    write_file(r + "/f" + std::to_string(i), "content " + std::to_string(i));
  auto same_size_same_mtime = [](const std::string& path, char c) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    std::string content = read_file(path);
    content[0] = c;
    // Without O_TRUNC, and with as many bytes written as were read, the inode and the size stay
    // the same.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0),
              static_cast<ssize_t>(content.size()));
    const timespec times[2] = {st.st_atim, st.st_mtim};
    // Must follow the write, which sets a new modification time; the times put back were read
    // before it.
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  };
  auto expect_current = [&](const char* when) {
    auto entries = scan(r);
    ASSERT_TRUE(entries) << platform::report(entries.error());
    for (const auto& e : *entries) {
      EXPECT_EQ(e.digest, digest_bytes(read_file(r + "/" + e.path))) << when << ": " << e.path;
      struct stat st;
      ::stat((r + "/" + e.path).c_str(), &st);
      EXPECT_EQ(e.executable, (st.st_mode & 0111) != 0) << when << ": " << e.path;
    }
  };
  // Each round changes the data again: `f0` starts with 'A', 'B', then 'C', `f2` gets a new
  // number, and the mode of `f3` alternates between 0755 and 0644.
  for (int round = 0; round < 3; ++round) {
    expect_current("first scan");
    same_size_same_mtime(r + "/f0", static_cast<char>('A' + round));
    expect_current("in place");
    write_file(r + "/f2.new", "replaced " + std::to_string(round));
    // Renaming puts a different inode under the old name and removes `f2.new` before the next
    // scan.
    std::filesystem::rename(r + "/f2.new", r + "/f2");
    ::chmod((r + "/f3").c_str(), round % 2 ? 0644 : 0755);
    expect_current("replaced and mode changed");
  }
}

}  // namespace
}  // namespace trov_sync::scan
