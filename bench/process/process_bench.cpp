// File: bench/process/process_bench.cpp
// Two measurements of the child-process layer, each printing seconds on one line:
//   process_bench spawn N CONCURRENCY [kill-group|run-to-end]   start, wait for, reap N /bin/true
//                                                                (with a record of children kept,
//                                                                so each carries the run's token)
//   process_bench lines BYTES                                    lines of `yes | head -c BYTES`
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>

#include "platform/async/runtime.hpp"
#include "platform/process/io.hpp"
#include "platform/process/process.hpp"

namespace asio = boost::asio;
using namespace platform::process;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int spawn_many(int count, int concurrency, OnDrop policy) {
  // As in the agent: a record of this run is kept, so every child carries the run's token.
  char record[] = "/tmp/process-bench-XXXXXX";
  if (::mkdtemp(record) == nullptr) return 1;
  const std::string directory = std::string(record) + "/children";
  if (auto kept = record_children_in(directory); !kept) {
    std::fprintf(stderr, "%s\n", platform::report(kept.error()).c_str());
    return 1;
  }
  // One worker per loop, each loop on a thread of its own, as the agent's runtime runs them.
  platform::async::Runtime runtime(static_cast<unsigned>(concurrency));
  std::atomic<int> next = 0;
  std::atomic<int> failures = 0;
  std::latch done(concurrency);
  auto worker = [&]() -> asio::awaitable<void> {
    for (;;) {
      if (next++ >= count) break;
      auto child = spawn(Command("/bin/true").on_drop(policy));
      if (!child) {
        std::fprintf(stderr, "%s\n", platform::report(child.error()).c_str());
        ++failures;
        continue;
      }
      auto status = co_await child->wait();
      if (!status || !status->success()) ++failures;
    }
    done.count_down();
  };
  const auto start = std::chrono::steady_clock::now();
  runtime.start();
  for (const auto& executor : runtime.executors()) {
    asio::co_spawn(executor, worker(), asio::detached);
  }
  done.wait();
  std::printf("%.3f\n", seconds_since(start));
  runtime.stop();
  runtime.join();
  std::filesystem::remove_all(record);
  return failures == 0 ? 0 : 1;
}

int read_lines(const std::string& bytes) {
  asio::io_context loop;
  auto child =
      spawn(Command("sh").args({"-c", "yes | head -c " + bytes}).standard_output(Stdio::Pipe));
  if (!child) {
    std::fprintf(stderr, "%s\n", platform::report(child.error()).c_str());
    return 1;
  }
  std::size_t lines = 0, total = 0;
  bool ok = false;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        LineReader reader(co_await asio::this_coro::executor, child->take_stdout());
        auto read = co_await reader.for_each([&](std::string_view text, bool) {
          ++lines;
          total += text.size() + 1;
        });
        auto status = co_await child->wait();
        ok = read.has_value() && status && status->success();
      },
      asio::detached);
  loop.run();
  const double elapsed = seconds_since(start);
  std::printf("%.3f\n", elapsed);
  std::fprintf(stderr, "%zu lines, %zu bytes\n", lines, total);
  return ok && total == std::stoull(bytes) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "spawn" && argc >= 4) {
    const bool run_to_end = argc > 4 && std::string(argv[4]) == "run-to-end";
    return spawn_many(std::atoi(argv[2]), std::atoi(argv[3]),
                      run_to_end ? OnDrop::RunToEnd : OnDrop::KillGroup);
  }
  if (mode == "lines" && argc == 3) return read_lines(argv[2]);
  std::fprintf(stderr,
               "usage: process_bench spawn N CONCURRENCY [kill-group|run-to-end]\n"
               "       process_bench lines BYTES\n");
  return 2;
}
