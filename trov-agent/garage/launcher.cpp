// File: trov-agent/garage/launcher.cpp
#include "trov-agent/garage/launcher.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <deque>
#include <mutex>

#include "platform/async/blocking.hpp"
#include "platform/process/io.hpp"
#include "platform/process/process.hpp"

namespace trov_agent::garage {

namespace asio = boost::asio;
namespace process = platform::process;

namespace {

/// The last lines of the server's output and how many of its two streams are still being read.
struct Tail {
  std::mutex mutex;
  std::deque<std::string> lines;
  int open_streams = 2;

  void keep(std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
    if (lines.size() > ServerProcess::kept_lines) lines.pop_front();
  }
  void stream_ended() {
    std::lock_guard lock(mutex);
    --open_streams;
  }
  bool all_read() {
    std::lock_guard lock(mutex);
    return open_streams == 0;
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return {lines.begin(), lines.end()};
  }
};

/// Writes a whole line to the agent's standard error (on the pool: whoever reads that stream may
/// be slow, and a loop must never wait for it).
void write_to_standard_error(const std::string& line) {
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

/// Passes the server's lines on as they come, unchanged, to the agent's own stream of the same
/// kind: standard output through the log's writer (so that they stand among the agent's records,
/// as when Garage shared the stream), standard error directly. Keeps the last lines.
asio::awaitable<void> forward(std::shared_ptr<Tail> tail, platform::fs::Fd fd, bool to_error,
                              platform::log::Logger log) {
  process::LineReader reader(co_await asio::this_coro::executor, std::move(fd), 64 * 1024,
                             "garage's output");
  for (;;) {
    auto line = co_await reader.next();
    if (!line || !*line) break;
    tail->keep((*line)->text);
    std::string whole = (*line)->text + "\n";
    if (to_error) {
      auto write = [&whole] { write_to_standard_error(whole); };
      co_await platform::async::run_blocking(write);
    } else {
      log.drain()->submit(std::move(whole));
    }
  }
  tail->stream_ended();
}

/// The Garage server; dropping the child kills its process group and reaps it.
class RunningServer : public ServerProcess {
 public:
  RunningServer(process::Child child, std::shared_ptr<Tail> tail)
      : child_(std::move(child)), tail_(std::move(tail)) {}

  std::optional<std::string> ended() override {
    if (ended_) return ended_;
    auto status = child_.try_wait();
    if (!status) return ended_ = "its status cannot be read: " + status.error().message();
    if (*status) ended_ = (*status)->describe();
    return ended_;
  }

  asio::awaitable<std::vector<std::string>> last_lines() override {
    // Once the server has ended its pipes reach their ends at once, unless something it started
    // still holds them: then what was read within a generous while is what there is.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && !tail_->all_read(); ++i) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return tail_->copy();
  }

 private:
  process::Child child_;
  std::shared_ptr<Tail> tail_;
  std::optional<std::string> ended_;
};

class ProcessLauncher : public Launcher {
 public:
  explicit ProcessLauncher(platform::log::Logger log) : log_(std::move(log)) {}

  std::expected<std::unique_ptr<ServerProcess>, std::error_code> start_server(
      asio::any_io_executor executor, std::vector<std::string> arguments) override {
    auto child = process::spawn(process::Command("garage")
                                    .args(arguments)
                                    .standard_output(process::Stdio::Pipe)
                                    .standard_error(process::Stdio::Pipe));
    if (!child) return std::unexpected(child.error().code());
    auto tail = std::make_shared<Tail>();
    asio::co_spawn(executor, forward(tail, child->take_stdout(), false, log_), asio::detached);
    asio::co_spawn(executor, forward(tail, child->take_stderr(), true, log_), asio::detached);
    return std::make_unique<RunningServer>(std::move(*child), std::move(tail));
  }

  asio::awaitable<std::expected<CommandOutcome, std::error_code>> run(
      std::vector<std::string> arguments) override {
    process::Command command("garage");
    command.args(arguments)
        .standard_output(process::Stdio::Pipe)
        .standard_error(process::Stdio::Pipe)
        .on_drop(process::OnDrop::RunToEnd);
    auto child = process::spawn(command);
    if (!child) co_return std::unexpected(child.error().code());
    auto output = co_await process::collect_output(*child);
    if (!output) co_return std::unexpected(output.error().code());
    co_return CommandOutcome{.success = output->status.success(),
                             .out = std::move(output->standard_output),
                             .err = std::move(output->standard_error)};
  }

 private:
  platform::log::Logger log_;
};

}  // namespace

std::unique_ptr<Launcher> process_launcher(platform::log::Logger log) {
  return std::make_unique<ProcessLauncher>(std::move(log));
}

}  // namespace trov_agent::garage
