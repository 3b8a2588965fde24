// File: platform/log/logger_test.cpp
#include "platform/log/logger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace platform::log {
namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;

/// Collects written lines; when `gated`, the first write blocks until `open` is called, which
/// lets a test fill the queue while the writer thread is stuck.
class TestSink : public Sink {
 public:
  explicit TestSink(bool gated = false) : gated_(gated) {}
  // Runs on the writer thread. Waiting releases the mutex, so a test can still call `open` or
  // `wait_until_entered` while this write is held.
  void write(std::string_view bytes) override {
    std::unique_lock lock(mutex_);
    // Set before the wait on the gate, so that `wait_until_entered` can return while the write is
    // still stuck.
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !gated_; });
    text_ += bytes;
  }
  void wait_until_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    gated_ = false;
    changed_.notify_all();
  }
  // Relies on every record ending in a newline, whether a write carried one record or several. A
  // last line without one would make `end + 1` wrap round to 0 and the loop start again.
  std::vector<Json> records() {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    std::size_t start = 0;
    while (start < text_.size()) {
      const std::size_t end = text_.find('\n', start);
      out.push_back(Json::parse(text_.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  // Serves two conditions, the entry of a write and the opening of the gate, hence `notify_all`
  // and a predicate at each wait.
  std::condition_variable changed_;
  bool gated_;
  bool entered_ = false;
  std::string text_;
};

// 2023-11-14T22:13:20.25Z; with the 3600 second offset of `test_format` it is written as
// 23:13:20.25+01:00.
const system_clock::time_point fixed_time =
    system_clock::time_point(seconds(1700000000)) + milliseconds(250);

Format test_format() {
  return Format{.name = "trov-agent",
                .hostname = "vivado-team-a",
                .pid = 4242,
                .clock = [] { return fixed_time; },
                .utc_offset = [](system_clock::time_point) { return std::optional<long>(3600); }};
}

struct Harness {
  explicit Harness(bool gated = false, std::size_t capacity = Drain::default_capacity) {
    auto owned = std::make_unique<TestSink>(gated);
    // Taken before the move, which leaves `owned` null. The drain owns the sink, so this pointer
    // is valid only while the drain lives.
    sink = owned.get();
    drain = std::make_shared<Drain>(std::move(owned), test_format(), capacity);
  }
  TestSink* sink;
  std::shared_ptr<Drain> drain;
};

// The order is that of the written line because `Json` is `ordered_json`; plain `nlohmann::json`
// would sort the keys.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

TEST(Logger, WritesMembersInBunyanOrderThenInnermostLoggerPairsThenRecordPairs) {
  Harness h;
  const Logger root(h.drain);
  const Logger agent = root.child({{"kind", "vivado"}, {"environment", "team-a"}});
  const Logger task = agent.child({{"task", "artifacts"}});
  task.info("tree synchronized",
            {{"path", std::filesystem::path("/srv/tree")}, {"count", 3u}, {"existed", true}});
  root.error("cannot tell which environment this is", {{"detail", "text"}});
  // The writer thread fills the sink on its own time, so the records may be read only after a
  // flush.
  h.drain->flush();

  const auto records = h.sink->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(keys_of(records[0]),
            (std::vector<std::string>{"msg", "v", "name", "level", "time", "hostname", "pid",
                                      "task", "kind", "environment", "path", "count", "existed"}));
  // Compares the raw text, since parsing would hide differences in spacing or in how a number is
  // spelled.
  EXPECT_EQ(h.sink->text().substr(0, h.sink->text().find('\n')),
            R"({"msg":"tree synchronized","v":0,"name":"trov-agent","level":30,)"
            R"("time":"2023-11-14T23:13:20.25+01:00","hostname":"vivado-team-a","pid":4242,)"
            R"("task":"artifacts","kind":"vivado","environment":"team-a",)"
            R"("path":"/srv/tree","count":3,"existed":true})");
  // `child` returns a new logger and leaves its parent alone, so the root's record has none of the
  // pairs added above.
  EXPECT_EQ(keys_of(records[1]), (std::vector<std::string>{"msg", "v", "name", "level", "time",
                                                           "hostname", "pid", "detail"}));
  EXPECT_EQ(records[1]["level"], 50);
}

TEST(Logger, WritesInfoAndAboveOnly) {
  Harness h;
  const Logger log(h.drain);
  log.log(Level::trace, "t");
  log.debug("d");
  log.info("i");
  log.warning("w");
  log.error("e");
  log.log(Level::critical, "c");
  h.drain->flush();
  const auto records = h.sink->records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["level"], 30);
  EXPECT_EQ(records[1]["level"], 40);
  EXPECT_EQ(records[2]["level"], 50);
  EXPECT_EQ(records[3]["level"], 60);
}

TEST(Logger, EscapesTextAndReplacesInvalidUtf8) {
  std::string out;
  append_json_string(
      out, "a\"b\\c\nd\te\x01 \xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80 \xFF \xC3 \xED\xA0\x80");
  // The lone FF becomes one replacement character, and so does C3, whose missing second byte does
  // not swallow the blank after it. ED A0 80 encodes a surrogate, which UTF-8 forbids, and gives
  // three, one for each byte.
  EXPECT_EQ(out,
            "\"a\\\"b\\\\c\\nd\\te\\u0001 \xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80 \xEF\xBF\xBD "
            "\xEF\xBF\xBD "
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  // Whatever goes in, the line stays one parseable JSON object.
  Harness h;
  // An unescaped line break in `error` would split the record in two, and `records` would then
  // fail to parse the first half.
  Logger(h.drain).info("bad \xFF", {{"error", "line\nbreak"}, {"ratio", -1.5}, {"offset", -7}});
  h.drain->flush();
  const auto records = h.sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "bad \xEF\xBF\xBD");
  EXPECT_EQ(records[0]["ratio"], -1.5);
  EXPECT_EQ(records[0]["offset"], -7);
}

TEST(Rfc3339, FormatsFractionAndOffset) {
  struct Case {
    system_clock::time_point when;
    std::optional<long> offset;
    std::string expected;
  };
  const auto epoch = system_clock::time_point();
  // The offset can move the date: the epoch less 5:30 hours is 18:30 on the day before. 1000
  // nanoseconds must keep their leading zeros, as ".000001".
  const Case cases[] = {
      {epoch, 0, "1970-01-01T00:00:00Z"},
      {epoch, std::nullopt, "1970-01-01T00:00:00Z"},
      {epoch + milliseconds(500), 0, "1970-01-01T00:00:00.5Z"},
      {epoch + nanoseconds(123456789), 0, "1970-01-01T00:00:00.123456789Z"},
      {epoch + nanoseconds(1000), 0, "1970-01-01T00:00:00.000001Z"},
      {epoch + hours(1), 3600, "1970-01-01T02:00:00+01:00"},
      {epoch, -(5 * 3600 + 30 * 60), "1969-12-31T18:30:00-05:30"},
      {system_clock::time_point(seconds(1700000000)), 19800, "2023-11-15T03:43:20+05:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.when, c.offset), c.expected);
  }
}

TEST(Rfc3339, LearnsTheOffsetFromTheLocalZone) {
  const char* saved = std::getenv("TZ");
  // Copied because `setenv` may invalidate the text `getenv` points to. `saved` itself is later
  // used only to tell an unset variable from an empty one.
  const std::string saved_text = saved ? saved : "";
  ::setenv("TZ", "XYZ-3", 1);
  ::tzset();
  // POSIX zone texts count hours west of UTC as positive, so "XYZ-3" lies three hours east: 10800
  // seconds.
  const auto offset = local_utc_offset(system_clock::time_point(seconds(1700000000)));
  if (saved) {
    ::setenv("TZ", saved_text.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(offset, std::optional<long>(3 * 3600));
}

TEST(Drain, DropsWhenFullAndReportsTheCountBeforeTheNextRecord) {
  Harness h(/*gated=*/true, /*capacity=*/4);
  const Logger log = Logger(h.drain).child({{"kind", "vivado"}});
  log.use_for_drop_reports();
  log.info("first");
  // The writer now holds "first" and is stuck in the sink, so the queue starts empty.
  h.sink->wait_until_entered();
  // Fills all four places, so that each of the next three records is dropped.
  for (int i = 0; i < 4; ++i) log.info("queued", {{"i", i}});
  for (int i = 0; i < 3; ++i) log.info("dropped", {{"i", i}});
  EXPECT_EQ(h.drain->unreported_drops(), 3u);
  // The report finds no room either: its count is carried over, with this record added.
  log.info("dropped too");
  EXPECT_EQ(h.drain->unreported_drops(), 4u);

  h.sink->open();
  // Empties the queue so that "after" finds room; only then is the report written, ahead of it.
  h.drain->flush();
  log.warning("after");
  h.drain->flush();

  const auto records = h.sink->records();
  // "first", four queued records, the report and "after".
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[0]["msg"], "first");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(records[1 + i]["i"], i);
  EXPECT_EQ(records[5]["level"], 50);
  EXPECT_EQ(records[5]["count"], 4);
  EXPECT_EQ(records[5]["kind"], "vivado");
  EXPECT_EQ(records[6]["msg"], "after");
  EXPECT_EQ(h.drain->unreported_drops(), 0u);
}

TEST(Drain, NeverBlocksTheCallerWhileTheOutputIsStuck) {
  Harness h(/*gated=*/true, /*capacity=*/16);
  const Logger log(h.drain);
  log.info("first");
  h.sink->wait_until_entered();
  // Far more records than fit: every call returns although nothing can be written.
  for (int i = 0; i < 10000; ++i) log.info("busy");
  // "first" is already with the writer, so 16 of the 10000 fit and 9984 are dropped.
  EXPECT_EQ(h.drain->unreported_drops(), 10000u - 16u);
  // Needed before `h` goes: the drain's destructor writes what is queued and would wait forever on
  // a closed gate. For the same reason the check above is an EXPECT, which does not leave the test
  // early.
  h.sink->open();
}

TEST(Drain, WritesEverythingQueuedBeforeItStops) {
  /// Appends to text that outlives the drain.
  struct OuterSink : Sink {
    explicit OuterSink(std::string& text) : text(text) {}
    void write(std::string_view bytes) override { text += bytes; }
    std::string& text;
  };
  std::string text;
  {
    // The logger holds the only reference to the drain, so the end of this block runs the drain's
    // destructor. `text` can then be read without a lock, as the writer thread has stopped.
    const Logger log(std::make_shared<Drain>(std::make_unique<OuterSink>(text), test_format()));
    for (int i = 0; i < 1000; ++i) log.info("before the stop");
  }
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1000);
}

TEST(Drain, FlushWaitsForEveryEarlierRecord) {
  Harness h;
  const Logger log(h.drain);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; `log` may be a
    // reference as the threads are joined before it goes.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) log.info("from a thread", {{"t", t}, {"i", i}});
    });
  }
  for (auto& thread : threads) thread.join();
  // Comes after the joins, so that all 2000 submissions precede it; they stay below the default
  // capacity, so none can be dropped.
  log.flush();
  const auto records = h.sink->records();
  ASSERT_EQ(records.size(), 2000u);
  // Each thread's records stay in the order it logged them.
  std::array<int, 4> next{};
  // Records of different threads may interleave, so each thread has its own counter, expected to
  // run from 0 to 499.
  for (const auto& record : records) {
    const int t = record["t"];
    EXPECT_EQ(record["i"], next[t]++);
  }
}

}  // namespace
}  // namespace platform::log
