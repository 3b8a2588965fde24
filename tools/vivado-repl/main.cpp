// File: tools/vivado-repl/main.cpp
// Starts one Vivado backend from flags, evaluates each line of standard input, and prints the
// output chunks (with their kind) and each result or error. Ctrl-C interrupts Vivado.
//
//   vivado-repl [--vivado PATH] [--cwd DIR] [--raw-log FILE] [--verbose-log FILE] [--verbose]
//               [--info-with-stack] [--project NAME --part PART [--persist-dir DIR]]
//               [--root DIR] [--rounds N] [--tcl SCRIPT]
//
// --root answers the shim's RPC calls for that workspace. --rounds N evaluates --tcl (default
// "set x 1") N times instead of reading standard input and prints the median and 99th
// percentile of the round trips in microseconds.

#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/channel.hpp"
#include "trov-vivado/handlers.hpp"
#include "trov-vivado/worker.hpp"

namespace {

namespace asio = boost::asio;
using trov_vivado::worker::VivadoBackend;

struct Options {
  trov_vivado::worker::VivadoConfig config;
  std::string project, part, persist_dir, root;
  unsigned rounds = 0;
  std::string tcl = "set x 1";
};

asio::awaitable<int> run(Options options) {
  auto executor = co_await asio::this_coro::executor;
  auto backend = co_await VivadoBackend::spawn(options.config);
  if (!backend) {
    fmt::print(stderr, "vivado-repl: {}\n", backend.error().display());
    co_return 1;
  }
  VivadoBackend& vivado = **backend;
  asio::signal_set interrupts(executor, SIGINT);
  std::function<void()> watch = [&] {
    interrupts.async_wait([&](boost::system::error_code ec, int) {
      if (ec) return;
      if (auto pid = vivado.child_pid()) trov_vivado::worker::interrupt_process_group(*pid);
      watch();
    });
  };
  watch();

  if (options.rounds > 0) {
    std::vector<double> micros;
    for (unsigned i = 0; i < options.rounds; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto out = co_await vivado.eval(options.tcl);
      const auto took = std::chrono::steady_clock::now() - start;
      if (!out) {
        fmt::print(stderr, "vivado-repl: {}\n", out.error().display());
        co_return 1;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
    std::sort(micros.begin(), micros.end());
    fmt::print("rounds={} median_us={:.1f} p99_us={:.1f}\n", micros.size(),
               micros[micros.size() / 2], micros[micros.size() * 99 / 100]);
  } else {
    vivado.set_stdout_sink([](trov_eda::stream::StreamKind kind, std::string_view text) {
      fmt::print("[{}] {}", trov_eda::stream::json_text(kind), text);
      if (!text.ends_with('\n')) fmt::print("\n");
      std::fflush(stdout);
    });
    // Standard input is read on a thread of its own, so that a terminal, a pipe or a file all
    // work and the loop never waits on it.
    auto [sender, lines] = platform::async::make_channel<std::string>();
    std::thread reader([sender = std::move(sender)]() mutable {
      for (std::string line; std::getline(std::cin, line);) {
        if (!sender.send(line)) break;
      }
    });
    reader.detach();
    for (;;) {
      auto line = co_await lines.receive();
      if (!line) break;
      auto out = co_await vivado.eval(*line);
      if (out) {
        fmt::print("=> {}\n", out->result);
      } else {
        fmt::print("!! {}\n", out.error().display());
      }
      std::fflush(stdout);
    }
  }
  interrupts.cancel();
  auto done = co_await vivado.shutdown();
  if (!done) {
    fmt::print(stderr, "vivado-repl: {}\n", done.error().display());
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Drives one Vivado backend: each line of standard input is evaluated.");
  Options options;
  std::string vivado, cwd, raw_log, verbose_log;
  app.add_option("--vivado", vivado, "the Vivado executable");
  app.add_option("--cwd", cwd, "Vivado's working directory");
  app.add_option("--raw-log", raw_log, "file for the raw terminal transcript");
  app.add_option("--verbose-log", verbose_log, "file for the verbose copy of terminal lines");
  app.add_flag("--verbose", options.config.verbose, "copy unshown terminal lines to the log");
  app.add_flag("--info-with-stack", options.config.info_with_stack, "stacks on INFO messages");
  app.add_option("--project", options.project, "project name to create or reopen");
  app.add_option("--part", options.part, "the project's FPGA part");
  app.add_option("--persist-dir", options.persist_dir, "where on-disk projects live");
  app.add_option("--root", options.root, "workspace root that answers the shim's RPC calls");
  app.add_option("--rounds", options.rounds, "evaluate --tcl this many times and time it");
  app.add_option("--tcl", options.tcl, "the Tcl that --rounds evaluates");
  CLI11_PARSE(app, argc, argv);
  if (!vivado.empty()) options.config.vivado = vivado;
  if (!cwd.empty()) options.config.cwd = cwd;
  if (!raw_log.empty()) options.config.raw_log = raw_log;
  if (!verbose_log.empty()) options.config.verbose_log = verbose_log;
  if (!options.project.empty()) {
    options.config.auto_project = trov_vivado::worker::AutoProject{
        options.project, options.part,
        options.persist_dir.empty() ? std::nullopt
                                    : std::optional<std::filesystem::path>(options.persist_dir),
        nullptr};
  }
  if (!options.root.empty()) {
    options.config.rpc_handler = trov_vivado::handlers::make_handler_reporting(
        options.root, std::nullopt, nullptr, nullptr, nullptr);
  }
  // SIGINT is handled by the loop (it interrupts Vivado), never by the default action.
  asio::io_context loop;
  auto result = asio::co_spawn(loop, run(std::move(options)), asio::use_future);
  loop.run();
  return result.get();
}
