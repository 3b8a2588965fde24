// File: trov-agent/main.cpp
// The process entry: builds the runtime (the main thread's event loop, and one event loop and
// thread per processor), parses the command line and runs the chosen subcommand to its end on the
// main thread.
#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/process/process.hpp"
#include "platform/process/processors.hpp"
#include "trov-agent/cli.hpp"
#include "trov-agent/serve.hpp"

namespace {

namespace asio = boost::asio;

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

asio::awaitable<void> run_command(trov_agent::Cli cli, std::vector<asio::any_io_executor> workers) {
  if (auto* args = std::get_if<trov_agent::ServerArgs>(&cli.command))
    co_await trov_agent::serve(std::move(*args), std::move(workers));
  if (auto* args = std::get_if<trov_agent::BenchOneArgs>(&cli.command))
    co_await trov_agent::bench_one(std::move(*args));
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must show up as a failed write, not end the agent.
  std::signal(SIGPIPE, SIG_IGN);

  // The runtime comes first, so that even --help runs on a built one: the main thread's loop for
  // the top-level body and one worker loop per processor for the tasks it starts. The worker
  // threads start only when the server runs.
  std::unique_ptr<asio::io_context> main_loop;
  std::unique_ptr<platform::async::Runtime> runtime;
  try {
    main_loop = std::make_unique<asio::io_context>(1);
    runtime = std::make_unique<platform::async::Runtime>(platform::process::usable_processors());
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

  // Only the server hands work to the worker loops. bench-one runs on the main thread's loop (its
  // children are awaited there, its file work runs inline), and starting a thread per processor
  // for it would cost more than the rest of its own work.
  try {
    if (std::holds_alternative<trov_agent::ServerArgs>(cli.command)) runtime->start();
  } catch (const std::exception& error) {
    trov_agent::fail_expectation("Failed building the Runtime", error.what());
  }
  // Stopped by a signal (Ctrl-C, a SIGTERM), bench-one ends its children's groups first: the
  // simulator runs in a group of its own, which neither signal reaches. Before anything is started.
  // The signals are taken on a thread of their own, since bench-one's file work runs inline on the
  // main thread's loop and takes seconds in a large workspace.
  try {
    if (std::holds_alternative<trov_agent::BenchOneArgs>(cli.command)) {
      platform::process::end_children_when_stopped(*main_loop);
    }
  } catch (const std::exception& error) {
    trov_agent::fail_expectation("the agent failed", error.what());
  }
  std::exception_ptr failure;
  asio::co_spawn(*main_loop, run_command(std::move(cli), runtime->executors()),
                 [&](std::exception_ptr error) {
                   failure = error;
                   main_loop->stop();
                 });
  main_loop->run();
  // A stop signal makes bench-one's loop return early: the command then leaves the end to the stop,
  // which ends the process of that signal.
  platform::process::command_loop_returned();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      trov_agent::fail_expectation("the agent failed", error.what());
    }
  }
  runtime->stop();
  runtime->join();
  return 0;
}
