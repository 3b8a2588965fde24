// File: tree-sync/store_test.cpp
#include "tree-sync/store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "platform/fs/test_tree.hpp"

namespace trov_sync::store {
namespace {

using platform::fs::testing::read_file;
using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;
namespace fs = std::filesystem;

// Counts files and directories alike, at each depth below `dir` but not `dir` itself, so a store
// holding one blob counts 2: the digest's directory and the file in it. A directory that does not
// exist counts 0, where the iterator alone would throw.
std::size_t count_entries(const std::string& dir) {
  if (!fs::exists(dir)) return 0;
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::recursive_directory_iterator(dir)) ++n;
  return n;
}

class StoreTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, and `root_` is built from `tmp_` and
  // `store_` from `root_`, so this order must stay. The fixture only names the root and does not
  // create it, which lets a test check that an operation left the disk untouched.
  TempDir tmp_;
  std::string root_ = tmp_ / "store";
  Store store_{root_};
};

TEST_F(StoreTest, PutStoresUnderTheDigestLayout) {
  const Digest d = digest_bytes("hello");
  ASSERT_TRUE(store_.put(d, "hello"));
  // Built by hand from the digest's text rather than taken from `path`, so that `path` itself is
  // put to the test.
  const std::string file = root_ + "/" + d.text().substr(0, 2) + "/" + d.text().substr(2);
  EXPECT_EQ(*store_.path(d), file);
  EXPECT_EQ(read_file(file), "hello");
  EXPECT_TRUE(store_.has(d));
  EXPECT_EQ(*store_.get(d), "hello");
  // Storing it again succeeds and leaves the same single file.
  ASSERT_TRUE(store_.put(d, "hello"));
  EXPECT_EQ(read_file(file), "hello");
  // The digest's directory and its file; a temporary file left by the second put would make it 3.
  EXPECT_EQ(count_entries(root_), 2u);
  // Files are created 0666 and directories 0777 before the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The umask can only be read by setting it, hence the pair of calls above, the second of which
  // restores it. With a umask of 022 the expected mode is 0644.
  EXPECT_EQ(platform::fs::testing::mode_of(file), 0666 & ~mask);
}

TEST_F(StoreTest, RefusedPutsTouchNothing) {
  const Digest right = digest_bytes("content");
  std::string upper = right.text();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One well-formed digest of other content, then three malformed ones: 63 characters, upper case
  // and empty. `put` answers DigestMismatch for them all, whereas `get` answers MalformedDigest
  // for a malformed one.
  const Digest cases[] = {digest_bytes("other"), Digest(right.text().substr(1)), Digest(upper),
                          Digest("")};
  for (const Digest& d : cases) {
    auto r = store_.put(d, "content");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::DigestMismatch) << d.text();
    EXPECT_EQ(r.error().subject, d.text());
    // The root is still absent, so the refusal came before any directory was made.
    EXPECT_FALSE(fs::exists(root_)) << d.text();
  }
}

TEST_F(StoreTest, MalformedAndAbsentDigests) {
  const Digest bad("xyz");
  EXPECT_FALSE(store_.has(bad));
  auto got = store_.get(bad);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, StoreError::Kind::MalformedDigest);
  EXPECT_EQ(got.error().message(), "'xyz' is not a well formed digest");

  const Digest absent = digest_bytes("never stored");
  EXPECT_FALSE(store_.has(absent));
  got = store_.get(absent);
  ASSERT_FALSE(got);
  // Absence has no kind of its own: a caller tells it from other read failures by the error code.
  EXPECT_EQ(got.error().kind, StoreError::Kind::Read);
  EXPECT_EQ(got.error().subject, *store_.path(absent));
  EXPECT_EQ(got.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(platform::report(got.error()),
            "reading " + *store_.path(absent) + ": No such file or directory (os error 2)");
}

TEST_F(StoreTest, DirectoryAtTheDigestPathIsNotContent) {
  const Digest d = digest_bytes("dir");
  // Makes a directory at the very path of the blob's file, so a check for mere existence would
  // wrongly answer true.
  fs::create_directories(*store_.path(d));
  EXPECT_FALSE(store_.has(d));
}

TEST_F(StoreTest, EmptyRemovesEverythingAndPutRecreates) {
  EXPECT_TRUE(store_.empty());  // no root yet: success
  const Digest d = digest_bytes("x");
  ASSERT_TRUE(store_.put(d, "x"));
  // A link inside the store is removed as a link.
  write_file(tmp_ / "outside/keep", "keep");
  // The link stands where a digest's directory could. Following it while emptying would delete
  // `outside/keep`.
  ASSERT_EQ(::symlink((tmp_ / "outside").c_str(), (root_ + "/ab").c_str()), 0);
  ASSERT_TRUE(store_.empty());
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_EQ(read_file(tmp_ / "outside/keep"), "keep");
  ASSERT_TRUE(store_.put(d, "x"));
  EXPECT_TRUE(store_.has(d));
}

TEST_F(StoreTest, EmptyFailureIsReported) {
  // The store's parent is a file: the root can be neither listed nor removed.
  write_file(tmp_ / "file", "x");
  // The path runs through a regular file, so the system answers "not a directory" rather than "no
  // such file"; only the latter counts as an already empty store.
  Store store(tmp_ / "file/store");
  auto r = store.empty();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Empty);
  EXPECT_EQ(r.error().message(), "emptying " + (tmp_ / "file/store").string());
  // ...and put cannot create its directories.
  auto p = store.put(digest_bytes("y"), "y");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, StoreError::Kind::CreateDir);
  EXPECT_EQ(p.error().subject,
            (tmp_ / "file/store/").string() + digest_bytes("y").text().substr(0, 2));
}

TEST_F(StoreTest, StreamedUploadVerifiesAndLeavesNothingOnMismatch) {
  const std::string data(1 << 20, 'q');
  const Digest d = digest_bytes(data);
  {
    auto up = store_.begin_put(d);
    ASSERT_TRUE(up);
    ASSERT_TRUE(up->append(std::string_view(data).substr(0, 1000)));
    // The pieces are 1000 and 1047576 bytes: the digest must not depend on where the content is
    // cut.
    ASSERT_TRUE(up->append(std::string_view(data).substr(1000)));
    ASSERT_TRUE(up->finish());
  }
  EXPECT_EQ(*store_.get(d), data);

  const Digest other = digest_bytes("other");
  {
    auto up = store_.begin_put(other);
    ASSERT_TRUE(up);
    ASSERT_TRUE(up->append("not the other"));
    auto r = up->finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::DigestMismatch);
  }
  {
    // This upload is dropped at the end of its block without `finish`, so its destructor has to
    // clear away both the file and the digest's directory.
    auto up = store_.begin_put(digest_bytes("abandoned"));
    ASSERT_TRUE(up);
    ASSERT_TRUE(up->append("abandon"));
  }
  // Only the first blob and its directory are left.
  EXPECT_EQ(count_entries(root_), 2u);
  auto bad = store_.begin_put(Digest("nope"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, StoreError::Kind::DigestMismatch);
}

// A delivery in pieces answers exactly what `put` answers for the whole content, in the same
// order: a digest mismatch before any failure to create or write the file, and nothing left behind.
TEST_F(StoreTest, DeliveryInPiecesAnswersAsPutDoes) {
  const std::string data(300000, 'd');
  // Cuts the content into pieces of 65536 bytes: 300000 bytes make four full ones and a last one
  // of 37856. The answers of `append` are dropped because `finish` answers for the whole upload.
  auto deliver = [](const Store& store, const Digest& digest, std::string_view bytes) {
    auto upload = store.deliver(digest);
    for (std::size_t at = 0; at < bytes.size(); at += 65536)
      (void)upload.append(bytes.substr(at, 65536));
    return upload.finish();
  };
  write_file(tmp_ / "file", "x");
  const Store unusable(tmp_ / "file/store");  // its directories cannot be created
  struct Case {
    const char* name;
    const Store& store;
    Digest digest;
    std::optional<StoreError::Kind> kind;  // nothing: stored
  };
  // The last two rows fix the order of the checks: in the same unusable store, matching content
  // answers CreateDir and other content DigestMismatch.
  const Case cases[] = {
      {"stored", store_, digest_bytes(data), std::nullopt},
      {"mismatch", store_, digest_bytes("other"), StoreError::Kind::DigestMismatch},
      {"malformed", store_, Digest("nope"), StoreError::Kind::DigestMismatch},
      {"upper case", store_, Digest(std::string(64, 'A')), StoreError::Kind::DigestMismatch},
      {"no directory, content matches", unusable, digest_bytes(data), StoreError::Kind::CreateDir},
      {"no directory, mismatch", unusable, digest_bytes("other"), StoreError::Kind::DigestMismatch},
  };
  for (const Case& c : cases) {
    auto whole = c.store.put(c.digest, data);
    // Without this the blob just stored by `put` would still be there, and the "stored" row would
    // pass even if the delivery wrote nothing.
    store_.empty();
    auto pieces = deliver(c.store, c.digest, data);
    ASSERT_EQ(pieces.has_value(), !c.kind) << c.name;
    ASSERT_EQ(whole.has_value(), !c.kind) << c.name;
    if (c.kind) {
      EXPECT_EQ(pieces.error().kind, *c.kind) << c.name;
      // The debug text holds the kind, the subject and any system error, so one comparison covers
      // them all.
      EXPECT_EQ(pieces.error().debug_string(), whole.error().debug_string()) << c.name;
      EXPECT_EQ(count_entries(root_), 0u) << c.name;
    } else {
      EXPECT_EQ(*store_.get(c.digest), data);
      EXPECT_EQ(count_entries(root_), 2u);
    }
  }
}

// A file that cannot be written (here: larger than the process may write) is a Write failure
// only when the content matches its digest; the partial file is never named.
TEST_F(StoreTest, DeliveryWriteFailureComesAfterTheDigestCheck) {
  const std::string data(200000, 'w');
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Writing past the file size limit raises SIGXFSZ, which ends the process by default; when it is
  // ignored, the write fails with an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, so the process may raise it again afterwards without
  // privileges.
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto run = [&](const Digest& digest) {
    auto upload = store_.deliver(digest);
    // This piece crosses the limit of 100000 bytes and fails. The remaining 50000 bytes must still
    // be hashed, or `finish` could not tell matching content from other content.
    auto first = upload.append(std::string_view(data).substr(0, 150000));
    (void)upload.append(std::string_view(data).substr(150000));
    return std::pair{first.has_value(), upload.finish()};
  };
  auto [matching_first, matching] = run(digest_bytes(data));
  auto [other_first, other] = run(digest_bytes("other"));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // The limit and the handler belong to the whole process, so both are restored before the
  // assertions below, which may leave the test early.
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(matching_first);
  ASSERT_FALSE(matching);
  EXPECT_EQ(matching.error().kind, StoreError::Kind::Write);
  EXPECT_EQ(matching.error().subject, *store_.path(digest_bytes(data)));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, StoreError::Kind::DigestMismatch);
  EXPECT_EQ(count_entries(root_), 0u);
}

TEST_F(StoreTest, ConcurrentDuplicatePutsNeverExposePartialContent) {
  std::string data(8 << 20, '\0');
  // The first term repeats every 256 bytes; the second shifts it by one every 512, so byte 0 is 0
  // and byte 512 is 1, and neighbouring blocks differ.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  const Digest d = digest_bytes(data);
  // Stored before any thread starts, so the reader may count a failed `get` as a bad read too.
  ASSERT_TRUE(store_.put(d, data));
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 6; ++i) EXPECT_TRUE(store_.put(d, data));
    });
  }
  std::thread reader([&] {
    while (!stop) {
      auto got = store_.get(d);
      ++reads;
      // `get` does not hash what it reads, so the reader does: content cut short by a concurrent
      // put would show here.
      if (!got || digest_bytes(*got) != d) ++bad_reads;
    }
  });
  // The writers are joined before `stop` is set, so the reader is not told to stop while puts are
  // still running.
  for (auto& t : threads) t.join();
  stop = true;
  reader.join();
  // With no reads at all, the zero bad reads below would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(count_entries(root_), 2u);
}

TEST(StoreErrorText, EveryVariant) {
  const std::error_code enoent(ENOENT, std::system_category());
  // `message` is the error's own text and `report` adds the cause after a colon, so the two are
  // equal for the refusals of content, which have no cause.
  struct Row {
    StoreError error;
    const char* message;
    const char* report;
    const char* debug;
  } rows[] = {
      {{StoreError::Kind::MalformedDigest, "ab"},
       "'ab' is not a well formed digest",
       "'ab' is not a well formed digest",
       "MalformedDigest(Digest(\"ab\"))"},
      {{StoreError::Kind::DigestMismatch, "cd"},
       "content for cd does not match its digest",
       "content for cd does not match its digest",
       "DigestMismatch(Digest(\"cd\"))"},
      {{StoreError::Kind::CreateDir, "/s/ab", enoent},
       "creating /s/ab",
       "creating /s/ab: No such file or directory (os error 2)",
       "CreateDir(\"/s/ab\", No such file or directory (os error 2))"},
      {{StoreError::Kind::Write, "/s/ab/c", enoent},
       "writing /s/ab/c",
       "writing /s/ab/c: No such file or directory (os error 2)",
       "Write(\"/s/ab/c\", No such file or directory (os error 2))"},
      {{StoreError::Kind::Read, "/s/ab/c", enoent},
       "reading /s/ab/c",
       "reading /s/ab/c: No such file or directory (os error 2)",
       "Read(\"/s/ab/c\", No such file or directory (os error 2))"},
      {{StoreError::Kind::Empty, "/s", enoent},
       "emptying /s",
       "emptying /s: No such file or directory (os error 2)",
       "Empty(\"/s\", No such file or directory (os error 2))"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.error.message(), r.message);
    EXPECT_EQ(platform::report(r.error), r.report);
    EXPECT_EQ(r.error.debug_string(), r.debug);
  }
}

}  // namespace
}  // namespace trov_sync::store
