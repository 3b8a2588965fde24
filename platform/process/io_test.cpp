// File: platform/process/io_test.cpp
// Reading real children's pipes: lines with their endings, cuts and lossy decoding, both pipes at
// once, exact bytes, and writing a child's input.
#include "platform/process/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/fs/test_tree.hpp"
#include "platform/process/test_support.hpp"

namespace platform::process {
namespace {

namespace asio = boost::asio;
using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;
using testing::run_on_loop;

/// The lines `cat` prints of the file `input`, read with `next` or with `for_each`, reading ahead
/// within a backlog of `ahead` bytes when that is not 0.
std::vector<Line> lines_read(const std::filesystem::path& input, std::size_t max_line,
                             bool callback, std::size_t ahead) {
  std::vector<Line> into;
  auto child = spawn(Command("cat").arg(input).standard_output(Stdio::Pipe));
  EXPECT_TRUE(child.has_value());
  auto read = run_on_loop([&]() -> asio::awaitable<std::expected<void, platform::IoError>> {
    // Named in a statement of its own: in a conditional beside a `co_await`, g++ 12 destroys the
    // handle twice (docs/pitfalls.md).
    std::shared_ptr<platform::async::Backlog> backlog;
    if (ahead != 0) backlog = std::make_shared<platform::async::Backlog>(ahead);
    LineReader reader(co_await asio::this_coro::executor, child->take_stdout(), max_line,
                      "a child's output", std::move(backlog));
    if (callback) {
      co_return co_await reader.for_each(
          [&](std::string_view text, bool cut) { into.push_back(Line{std::string(text), cut}); });
    }
    for (;;) {
      auto line = co_await reader.next();
      if (!line) co_return std::unexpected(line.error());
      if (!*line) co_return std::expected<void, platform::IoError>{};
      into.push_back(**line);
    }
  });
  EXPECT_TRUE(read.has_value());
  EXPECT_TRUE(run_on_loop([&] { return child->wait(); })->success());
  return into;
}

/// The lines `cat` prints of a file holding `content`, read with `next` and with `for_each`, each
/// reading the pipe when asked and ahead: all must agree, so the test returns them as the one list
/// (and fails when they differ).
std::vector<Line> lines_of(const std::string& content, std::size_t max_line) {
  TempDir dir;
  write_file(dir / "input", content);
  const auto by_next = lines_read(dir / "input", max_line, false, 0);
  // Not ahead, ahead one piece at a time (the bound is below a piece), and far ahead.
  for (std::size_t ahead : {std::size_t{0}, std::size_t{1000}, std::size_t{64} << 20})
    for (bool callback : {false, true}) {
      if (ahead == 0 && !callback) continue;
      const auto other = lines_read(dir / "input", max_line, callback, ahead);
      EXPECT_EQ(by_next.size(), other.size());
      for (std::size_t i = 0; i < std::min(by_next.size(), other.size()); ++i) {
        EXPECT_EQ(by_next[i].text, other[i].text) << i;
        EXPECT_EQ(by_next[i].cut, other[i].cut) << i;
      }
    }
  return by_next;
}

struct Expected {
  std::string text;
  bool cut = false;
};

void expect_lines(const std::vector<Line>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].text, want[i].text) << "line " << i;
    EXPECT_EQ(got[i].cut, want[i].cut) << "line " << i;
  }
}

TEST(LineReader, SplitsDecodesAndCutsLines) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    std::string input;
    std::size_t max_line;
    std::vector<Expected> lines;
  };
  const std::vector<Case> cases = {
      {"empty input", "", 100, {}},
      {"endings", "a\nb\r\nc", 100, {{"a"}, {"b"}, {"c"}}},
      {"empty lines", "\n\n", 100, {{""}, {""}}},
      {"only one carriage return goes", "x\r\r\n", 100, {{"x\r"}}},
      {"carriage return at the end stays", "x\r", 100, {{"x\r"}}},
      {"invalid utf-8",
       "a\xFF"
       "b\n\xC3(\n",
       100,
       {{"a" + replacement + "b"}, {replacement + "("}}},
      {"valid utf-8", "gr\xC3\xBC\xC3\x9F dich\n", 100, {{"gr\xC3\xBC\xC3\x9F dich"}}},
      {"exactly the bound", "0123456789\n", 10, {{"0123456789"}}},
      {"over the bound", "0123456789ABCDE\nz\n", 10, {{"0123456789", true}, {"ABCDE"}, {"z"}}},
      {"several pieces",
       "0123456789012345678901\n",
       10,
       {{"0123456789", true}, {"0123456789", true}, {"01"}}},
      {"no line feed at the end", "0123456789ABC", 10, {{"0123456789", true}, {"ABC"}}},
      {"cut keeps characters whole",
       "aaaaaaaaa\xC3\xA9"
       "b\n",
       10,
       {{"aaaaaaaaa", true},
        {"\xC3\xA9"
         "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_lines(lines_of(c.input, c.max_line), c.lines);
  }
}

TEST(LineReader, ManyLinesAcrossManyReads) {
  std::string input;
  for (int i = 0; i < 200000; ++i) input += std::to_string(i) + (i % 7 == 0 ? "\r\n" : "\n");
  const auto lines = lines_of(input, 1000);
  ASSERT_EQ(lines.size(), 200000u);
  for (int i = 0; i < 200000; i += 997) EXPECT_EQ(lines[i].text, std::to_string(i));
}

TEST(LineReader, ATenMegabyteLineArrivesCutNotLost) {
  auto child = spawn(Command("sh")
                         .args({"-c", "head -c 10485760 /dev/zero | tr '\\0' x; echo; echo after"})
                         .standard_output(Stdio::Pipe));
  ASSERT_TRUE(child.has_value());
  std::size_t x_bytes = 0, pieces = 0, cut_pieces = 0;
  std::vector<std::string> others;
  auto read = run_on_loop([&]() -> asio::awaitable<std::expected<void, platform::IoError>> {
    LineReader reader(co_await asio::this_coro::executor, child->take_stdout());
    co_return co_await reader.for_each([&](std::string_view text, bool cut) {
      if (text.find_first_not_of('x') == std::string_view::npos && !text.empty()) {
        x_bytes += text.size();
        ++pieces;
        cut_pieces += cut;
        EXPECT_LE(text.size(), LineReader::kDefaultMaxLine);
      } else {
        others.emplace_back(text);
      }
    });
  });
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(x_bytes, 10485760u);
  EXPECT_EQ(pieces, 10u);
  EXPECT_EQ(cut_pieces, 9u);
  EXPECT_EQ(others, std::vector<std::string>{"after"});
  EXPECT_TRUE(run_on_loop([&] { return child->wait(); })->success());
}

TEST(LineReader, MegabytesOnStandardErrorWhileStandardOutputIsReadDoNotDeadlock) {
  using namespace asio::experimental::awaitable_operators;
  // Far more than a pipe holds goes to standard error before the only line on standard output.
  auto child = spawn(Command("sh")
                         .args({"-c", "head -c 8000000 /dev/zero >&2; echo done"})
                         .standard_output(Stdio::Pipe)
                         .standard_error(Stdio::Pipe));
  ASSERT_TRUE(child.has_value());
  std::vector<std::string> out_lines;
  std::size_t err_bytes = 0;
  run_on_loop([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    LineReader out(executor, child->take_stdout());
    LineReader err(executor, child->take_stderr());
    auto [a, b] = co_await (out.for_each([&](std::string_view text, bool) {
      out_lines.emplace_back(text);
    }) && err.for_each([&](std::string_view text, bool) { err_bytes += text.size(); }));
    EXPECT_TRUE(a.has_value());
    EXPECT_TRUE(b.has_value());
  });
  EXPECT_EQ(out_lines, std::vector<std::string>{"done"});
  EXPECT_EQ(err_bytes, 8000000u);
  EXPECT_TRUE(run_on_loop([&] { return child->wait(); })->success());
}

TEST(LineReader, ReadingAheadStaysWithinTheBacklogWhileItsConsumerIsSlow) {
  // A consumer that turns every line into queued output, taken away slowly by a "client": the
  // reader must never hold much more than the bound, read ahead and queued together, and must
  // hand on every line in order.
  constexpr std::size_t bound = 256 * 1024;
  auto child = spawn(Command("seq").arg("1").arg("400000").standard_output(Stdio::Pipe));
  ASSERT_TRUE(child.has_value());
  auto backlog = std::make_shared<platform::async::Backlog>(bound);
  std::size_t lines = 0, most_held = 0, full = 0;
  bool in_order = true, done = false;
  run_on_loop([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    LineReader reader(executor, child->take_stdout(), LineReader::kDefaultMaxLine,
                      "a child's output", backlog);
    auto read = [&]() -> asio::awaitable<void> {
      auto got = co_await reader.for_each([&](std::string_view text, bool) {
        ++lines;
        in_order = in_order && text == std::to_string(lines);
        backlog->queue(text.size() + 1);
        most_held = std::max(most_held, backlog->queued() + backlog->ahead());
      });
      EXPECT_TRUE(got.has_value());
      done = true;
    };
    auto client = [&]() -> asio::awaitable<void> {
      while (!done || backlog->queued() > 0) {
        if (!backlog->has_room()) ++full;
        backlog->dequeue(4096);
        co_await asio::post(executor, asio::use_awaitable);
      }
    };
    co_await (read() && client());
  });
  EXPECT_EQ(lines, 400000u);
  EXPECT_TRUE(in_order);
  EXPECT_GT(full, 0u) << "the consumer never filled its output: the test shows nothing";
  // One read of the pipe and one piece of lines beyond the bound at most.
  EXPECT_LE(most_held, bound + 128 * 1024);
  EXPECT_EQ(backlog->ahead(), 0u);
  EXPECT_TRUE(run_on_loop([&] { return child->wait(); })->success());
}

TEST(LineReader, ReadingAheadStaysWithinTheBoundOnceItsConsumerIsGone) {
  // The consumer has left (a session's client): its lines are discarded, and the input read ahead
  // for it must still stay within the bound. A pipe that already holds four times the bound stands
  // for a child printing faster than the reader reads: read ahead without a bound, all of it would
  // come into memory in one turn of the loop, and a child that never stops would keep the loop
  // from everything else it serves.
  constexpr std::size_t bound = 64 * 1024;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  platform::fs::Fd read_end(ends[0]), write_end(ends[1]);
  ASSERT_GE(::fcntl(write_end.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
  std::string flood;
  for (std::size_t i = 0; flood.size() < 4 * bound; ++i) flood += std::to_string(i) + "\n";
  ASSERT_EQ(::write(write_end.get(), flood.data(), flood.size()),
            static_cast<ssize_t>(flood.size()));
  write_end = platform::fs::Fd();
  auto backlog = std::make_shared<platform::async::Backlog>(bound);
  backlog->close();
  std::size_t lines = 0, most_ahead = 0;
  auto read = run_on_loop([&]() -> asio::awaitable<std::expected<void, platform::IoError>> {
    LineReader reader(co_await asio::this_coro::executor, std::move(read_end),
                      LineReader::kDefaultMaxLine, "a child's output", backlog);
    co_return co_await reader.for_each([&](std::string_view text, bool) {
      EXPECT_EQ(text, std::to_string(lines));
      ++lines;
      most_ahead = std::max(most_ahead, backlog->ahead());
    });
  });
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(lines, static_cast<std::size_t>(std::count(flood.begin(), flood.end(), '\n')));
  // One read of the pipe beyond the bound at most.
  EXPECT_LE(most_ahead, bound + 64 * 1024);
  EXPECT_EQ(backlog->ahead(), 0u);
}

TEST(LineReader, KeepsItsBacklogAsLongAsItLives) {
  auto child = spawn(Command("seq").arg("1").arg("100000").standard_output(Stdio::Pipe));
  ASSERT_TRUE(child.has_value());
  std::weak_ptr<platform::async::Backlog> watched;
  std::size_t lines = 0;
  auto read = run_on_loop([&]() -> asio::awaitable<std::expected<void, platform::IoError>> {
    auto backlog = std::make_shared<platform::async::Backlog>(64 * 1024);
    watched = backlog;
    LineReader reader(co_await asio::this_coro::executor, child->take_stdout(),
                      LineReader::kDefaultMaxLine, "a child's output", backlog);
    // The caller lets go of its handle: the reader still counts against the backlog, and gives
    // back what it holds when it goes.
    backlog.reset();
    EXPECT_FALSE(watched.expired());
    auto got = co_await reader.for_each([&](std::string_view, bool) { ++lines; });
    EXPECT_EQ(watched.lock()->ahead(), 0u);
    co_return got;
  });
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(lines, 100000u);
  EXPECT_TRUE(watched.expired()) << "the reader kept its backlog after it went";
  EXPECT_TRUE(run_on_loop([&] { return child->wait(); })->success());
}

TEST(LineReader, DrainReadsToTheEnd) {
  auto child = spawn(Command("sh")
                         .args({"-c", "echo first; head -c 3000000 /dev/zero; echo; echo end"})
                         .standard_output(Stdio::Pipe));
  ASSERT_TRUE(child.has_value());
  auto first = run_on_loop([&]() -> asio::awaitable<std::optional<Line>> {
    LineReader reader(co_await asio::this_coro::executor, child->take_stdout());
    auto line = co_await reader.next();
    EXPECT_TRUE((co_await reader.drain()).has_value());
    co_return line ? *line : std::nullopt;
  });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text, "first");
  // Drained, not closed early: the child never saw a broken pipe.
  EXPECT_TRUE(run_on_loop([&] { return child->wait(); })->success());
}

TEST(CollectOutput, KeepsBothStreamsExactlyAndTheStatus) {
  auto child = spawn(Command("sh")
                         .args({"-c", "printf 'a\\377\\000b'; printf 'err\\n' >&2; exit 4"})
                         .standard_output(Stdio::Pipe)
                         .standard_error(Stdio::Pipe));
  ASSERT_TRUE(child.has_value());
  auto output = run_on_loop([&] { return collect_output(*child); });
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->standard_output, std::string("a\xFF\0b", 4));
  EXPECT_EQ(output->standard_error, "err\n");
  EXPECT_EQ(output->status, ExitStatus::exited(4));
}

TEST(ByteWriter, FeedsAChildWhileItsOutputIsRead) {
  using namespace asio::experimental::awaitable_operators;
  std::string input;
  for (int i = 0; i < 100000; ++i) input += "line " + std::to_string(i) + "\n";
  auto child = spawn(Command("cat").standard_input(Stdio::Pipe).standard_output(Stdio::Pipe));
  ASSERT_TRUE(child.has_value());
  std::string echoed;
  run_on_loop([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    ByteWriter writer(executor, child->take_stdin());
    ByteReader reader(executor, child->take_stdout());
    auto feed = [&]() -> asio::awaitable<std::expected<void, platform::IoError>> {
      auto written = co_await writer.write_all(input);
      writer.close();
      co_return written;
    };
    auto [written, read] = co_await (feed() && reader.read_to_end(echoed));
    EXPECT_TRUE(written.has_value());
    EXPECT_TRUE(read.has_value());
  });
  EXPECT_EQ(echoed, input);
  EXPECT_TRUE(run_on_loop([&] { return child->wait(); })->success());
}

}  // namespace
}  // namespace platform::process
