// File: trov-agent/main.cpp
// The process entry: builds the runtime (one I/O context run by one thread per processor), parses
// the command line and runs the chosen subcommand to its end.
#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "trov-agent/cli.hpp"
#include "trov-agent/serve.hpp"

namespace {

namespace asio = boost::asio;

/// The processors this process may run on.
unsigned processor_count() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

asio::awaitable<void> run_command(trov_agent::Cli cli) {
  if (auto* args = std::get_if<trov_agent::ServerArgs>(&cli.command)) co_await trov_agent::serve(std::move(*args));
  if (auto* args = std::get_if<trov_agent::BenchOneArgs>(&cli.command)) co_await trov_agent::bench_one(std::move(*args));
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must show up as a failed write, not end the agent.
  std::signal(SIGPIPE, SIG_IGN);

  // The runtime comes first, so that even --help runs on a built one. Its threads start only when a
  // subcommand runs on it.
  const unsigned workers = processor_count();
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(static_cast<int>(workers));
  } catch (const std::exception& error) {
    trov_agent::fail_expectation("Failed building the Runtime", error.what());
  }

  auto parsed = trov_agent::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (const auto* exit = std::get_if<trov_agent::CliExit>(&parsed)) {
    write_all(stdout, exit->out);
    write_all(stderr, exit->err);
    return exit->status;
  }
  trov_agent::Cli cli = std::move(std::get<trov_agent::Cli>(parsed));
  if (std::holds_alternative<trov_agent::EmitSpecArgs>(cli.command)) {
    trov_agent::emit_spec();
    return 0;
  }

  auto done = asio::co_spawn(*io, run_command(std::move(cli)), asio::use_future);
  std::vector<std::thread> threads;
  try {
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&io] { io->run(); });
  } catch (const std::exception& error) {
    trov_agent::fail_expectation("Failed building the Runtime", error.what());
  }
  try {
    done.get();
  } catch (const std::exception& error) {
    trov_agent::fail_expectation("the agent failed", error.what());
  }
  io->stop();
  for (auto& thread : threads) thread.join();
  return 0;
}
