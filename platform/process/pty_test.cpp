// File: platform/process/pty_test.cpp
// Driving tclsh on a pseudo-terminal: commands typed in, answers read back, the terminal's size and
// ownership, Ctrl-C through the process group, and the end of the terminal read as end of input.
#include "platform/process/pty.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "platform/process/test_support.hpp"

namespace platform::process {
namespace {

namespace asio = boost::asio;
using testing::run_on_loop;

bool have_tclsh() { return std::system("command -v tclsh >/dev/null 2>&1") == 0; }

/// Reads the terminal until `transcript` holds `wanted`; false at end of input.
asio::awaitable<bool> read_until(ByteReader& reader, std::string& transcript,
                                 std::string_view wanted) {
  char buffer[4096];
  while (transcript.find(wanted) == std::string::npos) {
    auto got = co_await reader.read_some(buffer);
    if (!got || *got == 0) co_return false;
    transcript.append(buffer, *got);
  }
  co_return true;
}

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tclsh()) {
      if (std::getenv("CI") != nullptr) FAIL() << "tclsh is not installed";
      GTEST_SKIP() << "tclsh is not installed";
    }
  }
};

TEST_F(PtyTest, DrivesTclshAndInterruptsIt) {
  auto pty = Pty::open(24, 80);
  ASSERT_TRUE(pty.has_value()) << platform::report(pty.error());
  auto child = pty->spawn(Command("tclsh"));
  ASSERT_TRUE(child.has_value()) << platform::report(child.error());
  const pid_t pid = child->pid();

  run_on_loop([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto reader = pty->reader(executor);
    auto writer = pty->writer(executor);
    EXPECT_TRUE(reader && writer);
    std::string transcript;
    EXPECT_TRUE((co_await writer->write_all("puts \"answer=[expr {6*7}]\"\n")).has_value());
    EXPECT_TRUE(co_await read_until(*reader, transcript, "answer=42"));
    EXPECT_TRUE(
        (co_await writer->write_all("puts \"size=[exec stty size <@stdin]\"\n")).has_value());
    EXPECT_TRUE(co_await read_until(*reader, transcript, "size=24 80"));

    // A session leader, with this terminal as its controlling terminal.
    const auto fields = testing::stat_fields(pid);
    EXPECT_EQ(fields.at(3), std::to_string(pid));  // session
    EXPECT_EQ(fields.at(2), std::to_string(pid));  // process group
    EXPECT_NE(fields.at(4), "0");                  // controlling terminal

    // Ctrl-C: tclsh has no handler for SIGINT, so it ends by that signal. The terminal then
    // reads as ended.
    EXPECT_TRUE(interrupt_process_group(pid).has_value());
    char buffer[4096];
    for (;;) {
      auto got = co_await reader->read_some(buffer);
      EXPECT_TRUE(got.has_value());
      if (!got || *got == 0) break;
    }
    auto status = co_await child->wait();
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(*status, ExitStatus::signaled(SIGINT));
  });
  // Reaped once its handle is dropped, its pid is no longer ours.
  {
    Child dropped = std::move(*child);
  }
  EXPECT_FALSE(interrupt_process_group(pid).has_value());
}

TEST_F(PtyTest, ExitEndsTheReaderCleanly) {
  auto pty = Pty::open(24, 80);
  ASSERT_TRUE(pty.has_value());
  auto child = pty->spawn(Command("tclsh").on_drop(OnDrop::RunToEnd));
  ASSERT_TRUE(child.has_value());
  // A second child on the same terminal is refused: the subordinate side went to the first.
  auto second = pty->spawn(Command("tclsh"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(platform::report(second.error()), "starting tclsh: Bad file descriptor (os error 9)");

  run_on_loop([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto reader = pty->reader(executor);
    auto writer = pty->writer(executor);
    std::string transcript;
    EXPECT_TRUE((co_await writer->write_all("puts ready; exit 3\n")).has_value());
    EXPECT_TRUE(co_await read_until(*reader, transcript, "ready"));
    std::string rest;
    EXPECT_TRUE((co_await reader->read_to_end(rest)).has_value());
    auto status = co_await child->wait();
    EXPECT_EQ(*status, ExitStatus::exited(3));
  });
}

}  // namespace
}  // namespace platform::process
