// File: trov-agent/artifacts/upload_test.cpp
// Uploads and the upload loop against the Garage STAND-IN (tests/standins/garage), which verifies
// every signature with botocore and stores what it accepts under data/objects.
#include "trov-agent/artifacts/upload.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/fs/test_tree.hpp"
#include "tree-sync/digest.hpp"
#include "trov-agent/artifacts/loop.hpp"
#include "trov-agent/garage/testing.hpp"

namespace {

namespace asio = boost::asio;
namespace artifacts = trov_agent::artifacts;
namespace garage = trov_agent::garage;
using garage::testing::free_port;
using garage::testing::read;
using garage::testing::run;
using garage::testing::StandInLauncher;
using garage::testing::StringSink;
using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;
using trov_api_types_versions::v1::S3Credentials;

// Exercises the three ways a key is chosen. `targets` is a different component from `target`,
// although its text begins alike, so that file falls back to its name. `/w/root/target` leaves an
// empty rest below `target`, which is refused as a key, and its own last component is used. `/`
// has no file name at all, which leaves the fixed word.
TEST(ObjectKey, InsideTargetTheRestElseTheFileName) {
  const std::filesystem::path root = "/w/root";
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {"/w/root/target/release/driver", "release/driver"},
      {"/w/root/target/x.bin", "x.bin"},
      {"/w/root/targets/x.bin", "x.bin"},
      {"/elsewhere/out/driver", "driver"},
      {"/w/root/target", "target"},
      {"/", "artifact"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(artifacts::object_key(root, path), key) << path;
}

// Cargo names its products by canonical paths; a root written relative or through a link still
// gives them their keys below `target`, so debug and release products never share one.
TEST(ObjectKey, ARootWrittenAnotherWayMeetsCargosCanonicalPaths) {
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end. The checks are EXPECTs, which do not return from the test, so a failed one still reaches
  // the line that restores it.
  TempDir dir;
  std::filesystem::create_directories(dir / "real/root/target");
  std::filesystem::create_directory_symlink("real", dir / "link");
  // Resolved by the file system rather than built from `dir`, because the temporary directory
  // itself may be reached through a link.
  const auto canonical = std::filesystem::canonical(dir / "real/root");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Three spellings of one directory: absolute through the link, relative through the link, and
  // relative with dot components. None matches the canonical path component by component, so the
  // first comparison in `object_key` fails for each and the one with the canonical root has to
  // find the key.
  for (const std::filesystem::path& root : {dir / "link/root", std::filesystem::path("link/root"),
                                            std::filesystem::path("./real/../real/root")}) {
    EXPECT_EQ(artifacts::object_key(root, canonical / "target/debug/driver"), "debug/driver")
        << root;
    EXPECT_EQ(artifacts::object_key(root, canonical / "target/release/driver"), "release/driver")
        << root;
    // Resolving the root must not widen the match: a file below neither form still gets its bare
    // name.
    EXPECT_EQ(artifacts::object_key(root, "/elsewhere/driver"), "driver") << root;
  }
  std::filesystem::current_path(previous);
}

// Files holding "no" must stay out of the list; the other contents are only labels. Each excluded
// file breaks one rule: the case of the extension, the depth, a name without a stem, or the kind
// of file.
TEST(ArtifactList, OnlyTheListedKindsReachedWithoutLinks) {
  TempDir root;
  write_file(root / "target/image/a.pdi", "i");
  write_file(root / "target/image/b.PDI", "no");
  write_file(root / "target/image/sub/c.pdi", "no");
  write_file(root / "target/reports/r.rpt", "r");
  write_file(root / "target/synth/s.edif", "s");
  write_file(root / "target/place/p.edif", "p");
  write_file(root / "target/route/q.edif", "q");
  // std::filesystem treats a name that is just a dot and a word as a stem with no extension, so
  // this is not an `.edif` file.
  write_file(root / "target/route/.edif", "no");
  // A bench output counts one level further down, inside a directory of `bench`, so this one is
  // too high and `deep/z.fst` below is too low.
  write_file(root / "target/bench/x.fst", "no");
  write_file(root / "target/bench/tb/wave.fst", "w");
  write_file(root / "target/bench/tb/out.prn", "o");
  write_file(root / "target/bench/tb/plot.png", "g");
  write_file(root / "target/bench/tb/deep/z.fst", "no");
  write_file(root / "elsewhere/l.pdi", "no");
  ASSERT_EQ(::symlink((root / "elsewhere/l.pdi").c_str(), (root / "target/image/l.pdi").c_str()),
            0);
  // If this directory link were followed, the three outputs of `tb` would appear a second time
  // under `bench/tb2`.
  ASSERT_EQ(::symlink((root / "target/bench/tb").c_str(), (root / "target/bench/tb2").c_str()), 0);
  // A FIFO with a fitting name shows that the file type is checked and not just the extension.
  ASSERT_EQ(::mkfifo((root / "target/image/f.pdi").c_str(), 0644), 0);
  std::vector<std::string> keys;
  for (const auto& found : artifacts::artifacts(root.path())) {
    keys.push_back(found.key);
    EXPECT_EQ(found.path, std::filesystem::path(root.path()) / "target" / found.key);
  }
  // The vector is compared in order, so this also pins the sorting: `bench` comes first and,
  // inside `tb`, the names sort without regard to their extensions.
  EXPECT_EQ(keys, (std::vector<std::string>{"bench/tb/out.prn", "bench/tb/plot.png",
                                            "bench/tb/wave.fst", "image/a.pdi", "place/p.edif",
                                            "reports/r.rpt", "route/q.edif", "synth/s.edif"}));
}

TEST(ArtifactList, PathsSortComponentByComponent) {
  // Compared as plain text the order would be the reverse, since '-' (0x2D) sorts before '/'
  // (0x2F). By components `a` is a prefix of `a-b` and comes first. The keys are equal, so the
  // paths alone decide.
  const artifacts::Found a{"/r/a/x", "k"};
  const artifacts::Found ab{"/r/a-b/x", "k"};
  EXPECT_TRUE(a < ab);
  EXPECT_FALSE(ab < a);
}

/// A provisioned stand-in store, a tree root and a logger whose records the test reads.
class UploadTest : public ::testing::Test {
 protected:
  // The initialisers use `dir_` and `log_lines_`, which works because both are declared before the
  // members built from them. The launcher is given the path of the faults file before that file
  // exists; `SetUp` writes it before the first start.
  UploadTest()
      : drain_(std::make_shared<platform::log::Drain>(std::make_unique<StringSink>(&log_lines_),
                                                      platform::log::Format{})),
        log_(drain_),
        launcher_(TROV_GARAGE_STANDIN, {{"GARAGE_STANDIN_FAULTS", dir_ / "faults.json"}}) {}

  void SetUp() override {
    faults(nlohmann::json::object());
    // Ports found free can be taken by another test before the stand-in binds them, and a loaded
    // machine starts Python slowly: a start that fails is tried again, in a fresh directory (the
    // configuration is written once) with fresh ports.
    std::optional<garage::Store> started;
    // Holds the report of the latest failed attempt, so after three failures the assertion shows
    // the last one.
    std::string failure;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
      settings_.root = dir_ / ("garage" + std::to_string(attempt));
      settings_.s3_port = free_port();
      settings_.admin_port = free_port();
      settings_.rpc_port = free_port();
      auto store = run(garage::start(settings_, "env", log_, launcher_,
                                     {.ready_within = std::chrono::seconds(60),
                                      .pause = std::chrono::milliseconds(50),
                                      .call_limit = std::chrono::seconds(20)}));
      if (store) {
        started = std::move(*store);
      } else {
        failure = platform::report(store.error());
      }
    }
    // A fatal failure in `SetUp` keeps the test body from running, so the tests can take a running
    // store for granted.
    ASSERT_TRUE(started.has_value()) << failure;
    store_ = std::move(*started);
    // The store's credentials are the base; the endpoint is then pointed at the S3 port of the
    // attempt that succeeded, and the bucket at the name the store holds for "vivado", which the
    // tests expect to be `vivado-env`.
    target_ = store_.credentials;
    target_.endpoint = "http://127.0.0.1:" + std::to_string(settings_.s3_port);
    target_.bucket = store_.buckets["vivado"];
    root_ = dir_ / "root";
    // Only the root is made. `target` is left out so that a test can put a symbolic link in its
    // place.
    std::filesystem::create_directories(root_);
  }

  // Replaces the whole file. The stream is a temporary, so it is flushed and closed by the end of
  // the statement, before the next request can be made. Tests also call this while the store is
  // running to change its behaviour midway.
  void faults(const nlohmann::json& value) { std::ofstream(dir_ / "faults.json") << value.dump(); }

  /// The stored bytes of `key` in `bucket`, or nothing.
  std::optional<std::string> stored(const std::string& key, const std::string& bucket = "") {
    // The journal must first show an accepted put of this key in this bucket; only then is the
    // object file read. The bytes are those on disk now, so for a key written twice the later
    // content comes back.
    const std::string name = bucket.empty() ? target_.bucket : bucket;
    for (const auto& put : journal("put")) {
      if (put["bucket"] == name && put["key"] == key && put["verdict"] == "stored") {
        for (const auto& dir :
             std::filesystem::directory_iterator(settings_.root / "data/objects")) {
          // The object's file name is the whole key percent-encoded into one component, slashes
          // included: `image/a b.pdi` becomes `image%2Fa%20b.pdi`.
          std::string quoted;
          // The bytes are taken as unsigned because `isalnum` is undefined for negative values,
          // and a negative one would print as more than two hex digits. The buffer below has room
          // for exactly the percent sign, two digits and the terminator.
          for (const unsigned char c : key) {
            if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
              quoted += static_cast<char>(c);
            } else {
              char hex[4];
              std::snprintf(hex, sizeof hex, "%%%02X", c);
              quoted += hex;
            }
          }
          if (std::filesystem::exists(dir.path() / quoted)) return read(dir.path() / quoted);
        }
      }
    }
    return std::nullopt;
  }

  // Reads the file afresh on each call and keeps its order, so `back()` of the result is the
  // latest event of that kind. The root is the one of the attempt that started, so journals of
  // failed attempts do not mix in.
  std::vector<nlohmann::json> journal(const std::string& event) {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read(settings_.root / "meta/journal.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto entry = nlohmann::json::parse(line);
      if (entry["event"] == event) out.push_back(entry);
    }
    return out;
  }

  // Flushes first so that records still held by the drain reach `log_lines_` before it is read.
  // The text is never cleared: counts cover the whole test so far, and later checks expect running
  // totals.
  std::vector<nlohmann::json> records(const std::string& msg) {
    log_.flush();
    std::vector<nlohmann::json> out;
    std::istringstream lines(log_lines_);
    for (std::string line; std::getline(lines, line);) {
      auto record = nlohmann::json::parse(line);
      if (record["msg"] == msg) out.push_back(record);
    }
    return out;
  }

  // Runs the coroutine to its end and hands back its result, always with `root_` as the tree root,
  // so the path alone decides which way the file is opened.
  std::expected<void, artifacts::UploadError> upload(const std::string& path,
                                                     const std::string& key,
                                                     const S3Credentials& target) {
    return run(artifacts::upload(target, root_, path, key));
  }

  // The order of these members matters. The directory and the log text come before the drain,
  // logger and launcher that use them, and are therefore destroyed after them; the sink holds a
  // pointer to `log_lines_`.
  TempDir dir_;
  std::string log_lines_;
  std::shared_ptr<platform::log::Drain> drain_;
  platform::log::Logger log_;
  StandInLauncher launcher_;
  garage::Settings settings_;
  garage::Store store_;
  S3Credentials target_;
  std::filesystem::path root_;
};

// Uses the Garage stand-in.
TEST_F(UploadTest, BytesArriveUnderKeysThatNeedEncoding) {
  // 3 MiB, or 3,145,728 bytes. As 7 is odd, the pattern runs through all 256 byte values before it
  // repeats, so zero bytes and line ends are among them.
  std::string big;
  for (int i = 0; i < 3 << 20; ++i) big += static_cast<char>(i * 7);
  // Each key holds something that encoding can get wrong: a space, a plus that must not turn into
  // a space, a literal percent sign and two-byte UTF-8 letters. The last two cases are about size,
  // one large and one of zero bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"image/a b.pdi", "space"},    {"image/a+b.pdi", "plus"},
      {"image/100%.pdi", "percent"}, {"image/\xC3\xA9t\xC3\xA9.pdi", "non-ascii"},
      {"bench/tb/wave.fst", big},    {"image/empty.pdi", ""},
  };
  for (const auto& [key, content] : cases) {
    const std::string path = root_ / "target" / key;
    write_file(path, content);
    auto put = upload(path, key, target_);
    ASSERT_TRUE(put) << key << ": " << put.error().message();
    const auto bytes = stored(key);
    // Tests that there is an object, not that it has content: the empty file gives an engaged
    // optional holding an empty string.
    ASSERT_TRUE(bytes) << key;
    // Digests are compared so that a mismatch prints two short texts and not megabytes of data.
    EXPECT_EQ(trov_sync::digest_bytes(*bytes), trov_sync::digest_bytes(content)) << key;
  }
  // An endpoint with a trailing slash adds no empty segment.
  S3Credentials slash = target_;
  slash.endpoint += "/";
  // The key differs from the file's own path below `target`, which shows that `put` uses the key
  // it is given and does not derive one.
  ASSERT_TRUE(upload(root_ / "target/image/empty.pdi", "image/x.pdi", slash));
  EXPECT_EQ(journal("put").back()["path"], "/vivado-env/image/x.pdi");
}

// Uses the Garage stand-in.
TEST_F(UploadTest, RefusalsAndBadFilesAreErrorsWithTheirTexts) {
  write_file(root_ / "target/image/a.pdi", "a");
  const std::string path = root_ / "target/image/a.pdi";
  S3Credentials wrong_secret = target_;
  // Changes one character to another that is sure to differ, so the secret keeps its length and
  // just the signature goes wrong.
  wrong_secret.secret_access_key[0] = wrong_secret.secret_access_key[0] == 'a' ? 'b' : 'a';
  S3Credentials wrong_bucket = target_;
  wrong_bucket.bucket = "no-such-bucket";
  S3Credentials wrong_region = target_;
  wrong_region.region = "elsewhere";
  // The region is part of what is signed, so a wrong one fails like a wrong secret, with 403. With
  // the wrong bucket the signature is good and the lookup fails, with 404.
  for (const auto& [target, text] : {std::pair(wrong_secret, "the object store answered 403"),
                                     std::pair(wrong_bucket, "the object store answered 404"),
                                     std::pair(wrong_region, "the object store answered 403")}) {
    auto put = upload(path, "image/a.pdi", target);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), text);
  }
  EXPECT_FALSE(stored("image/a.pdi"));

  // Only http and https: a file URL never makes the agent write a file.
  S3Credentials file_url = target_;
  file_url.endpoint = "file://" + (dir_ / "written").string();
  EXPECT_FALSE(upload(path, "image/a.pdi", file_url));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "written"));

  // Links below the root are never followed, and only regular files are read.
  write_file(dir_ / "secret", "secret");
  ASSERT_EQ(::symlink((dir_ / "secret").c_str(), (root_ / "target/image/l.pdi").c_str()), 0);
  ASSERT_EQ(::symlink((root_ / "target/image").c_str(), (root_ / "target/linked").c_str()), 0);
  ASSERT_EQ(::mkfifo((root_ / "target/image/f.pdi").c_str(), 0644), 0);
  // In order: a link as the last component, a link in the middle of the path, a FIFO, a missing
  // file and a directory. All must fail with kind `Open`, which `put` returns before it makes any
  // request, so nothing may be stored under `k` afterwards.
  for (const std::string bad : {"target/image/l.pdi", "target/linked/a.pdi", "target/image/f.pdi",
                                "target/image/gone.pdi", "target/image"}) {
    auto put = upload(root_ / bad, "k", target_);
    ASSERT_FALSE(put) << bad;
    EXPECT_EQ(put.error().kind(), artifacts::UploadError::Kind::Open) << bad;
  }
  auto gone = upload(root_ / "target/image/gone.pdi", "k", target_);
  EXPECT_EQ(gone.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(stored("k"));
}

// Uses the Garage stand-in.
TEST_F(UploadTest, UploadAllCountsLogsAndGoesOnAfterAFailure) {
  // Of the five paths two fail, the hung one and the missing one, which leaves a count of 3. Both
  // `tool` files lie outside the root and so share the key `tool`; they go up in the order of
  // `paths`, and the second content is the one that remains.
  write_file(root_ / "target/release/driver", "driver");
  write_file(dir_ / "out/tool", "tool");
  write_file(dir_ / "other/tool", "tool 2");
  write_file(root_ / "target/release/hangs", "h");
  faults({{"s3_put", {{"hang", true}, {"key", "release/hangs"}}}});
  const std::vector<std::filesystem::path> paths = {
      root_ / "target/release/driver", root_ / "target/release/hangs", dir_ / "missing",
      dir_ / "out/tool", dir_ / "other/tool"};
  // The hung transfer ends at the speed limit. Every other answer must come within it however
  // loaded the machine is (the stand-in checks each signature in Python): a generous limit.
  const auto began = std::chrono::steady_clock::now();
  const auto count = run(artifacts::upload_all(log_, target_, root_, paths,
                                               {.connect = std::chrono::seconds(30),
                                                .low_speed_bytes = 1024,
                                                .low_speed_time = std::chrono::seconds(30)}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(3));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(stored("release/driver"), "driver");
  EXPECT_EQ(stored("tool"), "tool 2");
  const auto uploaded = records("uploaded a build artifact");
  ASSERT_EQ(uploaded.size(), 3u);
  EXPECT_EQ(uploaded[0]["key"], "release/driver");
  EXPECT_EQ(uploaded[0]["bucket"], "vivado-env");
  EXPECT_EQ(uploaded[0]["path"], (root_ / "target/release/driver").string());
  const auto failed = records("cannot upload a build artifact");
  // Failures are logged in the order of `paths`: the hung transfer first, the missing file second.
  // Only the second text is fixed by the system error, so only that one is compared.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1]["error"], "No such file or directory (os error 2)");

  // An empty list is answered before any job is handed to the blocking pool, and nothing is
  // logged.
  EXPECT_EQ(run(artifacts::upload_all(log_, target_, root_, {})), 0u);
  EXPECT_EQ(records("uploaded a build artifact").size(), 3u);
}

// Uses the Garage stand-in.
TEST_F(UploadTest, AnAbandonedUploadAllStopsItsTransferAndStartsNoFurtherFile) {
  using namespace boost::asio::experimental::awaitable_operators;
  write_file(root_ / "target/release/hangs", "h");
  write_file(root_ / "target/release/later", "l");
  faults({{"s3_put", {{"hang", true}, {"key", "release/hangs"}}}});
  const auto began = std::chrono::steady_clock::now();
  const std::vector<std::filesystem::path> paths = {root_ / "target/release/hangs",
                                                    root_ / "target/release/later"};
  // The coroutine reaches its captures through the lambda object, so the lambda has a name and
  // outlives the `run` below.
  auto raced = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(300));
    // `||` cancels the side that loses but completes only when both have ended, so the time
    // measured below includes the stopping of the transfer. Index 1 means the timer won.
    auto winner = co_await (artifacts::upload_all(log_, target_, root_, paths) ||
                            timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(run(raced()));
  // Without the stop the hung transfer would hold on for the 30 s of the speed limit (and this
  // test with it); with it the race ends well before.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(25));
  EXPECT_FALSE(stored("release/later"));
  std::size_t later = 0;
  // Counts every put of the key whatever its verdict, which is stricter than `stored`: even a
  // refused request would show that a further file was started.
  for (const auto& put : journal("put")) later += put["key"] == "release/later";
  EXPECT_EQ(later, 0u);
}

// Uses the Garage stand-in.
TEST_F(UploadTest, PassesUploadStableArtifactsOnceAndAgainWhenTheyChange) {
  // The state and the uploader are shared by all passes below, so each step builds on the stamps,
  // digests and upload records left by the ones before it.
  artifacts::LoopState state;
  artifacts::Uploader uploader;
  auto pass = [&] { artifacts::run_pass(state, root_, target_, uploader, log_); };
  const std::string image = root_ / "target/image/top.pdi";
  write_file(image, "v1");
  write_file(root_ / "target/bench/tb/wave.fst", "wave");

  pass();  // first sight: stamped only
  EXPECT_TRUE(records("uploaded an artifact").empty());
  pass();  // unchanged since: uploaded, bench output first
  auto uploaded = records("uploaded an artifact");
  ASSERT_EQ(uploaded.size(), 2u);
  EXPECT_EQ(uploaded[0]["key"], "bench/tb/wave.fst");
  EXPECT_EQ(uploaded[1]["key"], "image/top.pdi");
  EXPECT_EQ(stored("image/top.pdi"), "v1");
  pass();  // nothing changed: nothing sent
  EXPECT_EQ(records("uploaded an artifact").size(), 2u);

  // A new time with the same content is hashed again but not sent.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), times, 0), 0);
  // Two passes are needed: the first sees a changed stamp and waits, the second finds it stable,
  // hashes the file and finds the digest already uploaded.
  pass();
  pass();
  EXPECT_EQ(records("uploaded an artifact").size(), 2u);

  // New content of the same size with the old time put back is still seen.
  write_file(image, "v2");
  ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), times, 0), 0);
  // One pass is enough here. Size 2 and time 12345 equal the previous stamp, so the file counts as
  // stable at once, and the new status-change time keeps the cached digest of `v1` from being
  // used.
  pass();
  EXPECT_EQ(stored("image/top.pdi"), "v2");

  // A growing file waits until it has stood still across a pass.
  write_file(image, "v3");
  pass();
  write_file(image, "v3 and more");
  // The size went from 2 to 11 bytes since the last pass, so the stamp differs and the wait begins
  // again; the next pass finds it unchanged and uploads.
  pass();
  EXPECT_EQ(stored("image/top.pdi"), "v2");
  pass();
  EXPECT_EQ(stored("image/top.pdi"), "v3 and more");

  // A failing upload is tried once per pass, with one warning each time.
  faults({{"s3_put", {{"status", 503}}}});
  write_file(image, "v4");
  pass();
  pass();
  pass();
  const auto failed = records("cannot upload an artifact");
  // Three passes give two failures, as the first only stamps the new content. A failed upload is
  // not recorded as done, so the next pass tries again. The bench output is not resent, because
  // its digest is still on record.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["error"], "the object store answered 503");
  EXPECT_EQ(failed[0]["path"], image);
}

// Uses the Garage stand-in.
TEST_F(UploadTest, ATargetThatIsALinkIsNeverFollowedAndSaidOnce) {
  artifacts::LoopState state;
  artifacts::Uploader uploader;
  auto pass = [&] { artifacts::run_pass(state, root_, target_, uploader, log_); };
  write_file(dir_ / "elsewhere/image/top.pdi", "not from this tree");
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (root_ / "target").c_str()), 0);
  // One pass more than a stable file needs, so the missing upload cannot be put down to waiting
  // for a second look.
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_TRUE(records("uploaded an artifact").empty());
  EXPECT_FALSE(stored("image/top.pdi"));
  auto warned = records("the build tree's target is a symbolic link; nothing under it is uploaded");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["path"], (root_ / "target").string());

  // A directory again: its artifacts go up as usual, and a link later is said once more.
  std::filesystem::remove(root_ / "target");
  write_file(root_ / "target/image/top.pdi", "from the tree");
  pass();
  pass();
  EXPECT_EQ(stored("image/top.pdi"), "from the tree");
  std::filesystem::remove_all(root_ / "target");
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (root_ / "target").c_str()), 0);
  pass();
  pass();
  // The total over the whole test: one warning from the first link and one from the second,
  // although the second was met by two passes.
  EXPECT_EQ(
      records("the build tree's target is a symbolic link; nothing under it is uploaded").size(),
      2u);
}

// Uses the Garage stand-in.
TEST_F(UploadTest, TheLoopWaitsForATargetAndStartsAPassOnEveryPut) {
  write_file(root_ / "target/image/top.pdi", "top");
  // The watch starts with no target, so the loop has to idle until the first `send`.
  auto [sender, receiver] = platform::async::make_watch<std::optional<S3Credentials>>(std::nullopt);
  asio::io_context loop;
  bool ended = false;
  asio::co_spawn(
      loop,
      [&, receiver = std::move(receiver)]() mutable -> asio::awaitable<void> {
        co_await artifacts::synchronize(root_, std::move(receiver), log_,
                                        std::chrono::milliseconds(50));
        // Written on the runner's thread and read after `join`, which orders the two accesses, so
        // a plain bool is enough.
        ended = true;
      },
      asio::detached);
  std::thread runner([&] { loop.run(); });
  // Polls every 25 ms and stops once `count` is reached. The default allows about 10 s; the call
  // with 12 tries waits 300 ms, the length of six loop intervals.
  auto wait_for_uploads = [&](std::size_t count, int tries = 400) {
    for (int i = 0; i < tries && records("uploaded an artifact").size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return records("uploaded an artifact").size();
  };
  // Without a target nothing is listed or sent, however many intervals pass.
  EXPECT_EQ(wait_for_uploads(1, 12), 0u);
  sender.send(target_);
  EXPECT_EQ(wait_for_uploads(1), 1u);
  // An equal target counts as a change: everything stable goes up again.
  sender.send(target_);
  EXPECT_EQ(wait_for_uploads(2), 2u);
  {
    // Moving the sender into this inner scope destroys it at the closing brace, which is what
    // makes `synchronize` return. `run()` then has no work left and `join` can finish; with the
    // sender still alive the join would wait forever.
    auto gone = std::move(sender);
  }
  runner.join();
  EXPECT_TRUE(ended);
}

}  // namespace
