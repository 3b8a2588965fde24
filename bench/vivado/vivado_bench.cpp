// File: bench/vivado/vivado_bench.cpp
// Side-by-side figures for the Vivado backend, run against the Vivado stand-in:
//   eval     round trips of `set x 1` through the backend, against bare tclsh fed over a pipe and
//            against the shim driven by a bare socket client (the floor its Tcl JSON sets), with
//            and without its end marker; the contenders take turns in blocks of 100 rounds;
//   classify a generated synthesis log copied to the terminal and classified into a counting
//            sink (raw log on), against `script -qfc "cat LOG" /dev/null` (what the terminal
//            itself carries) and `LC_ALL=C grep -cE` of the four message prefixes.
//
//   diff     the coloured word diff of diff_files on two unrelated one-line files of --diff-kb KB
//            of random words, from ten and from 100,000 (its word emphasis gives up after
//            500 ms), beside
//            `git diff --no-index --word-diff=plain` of the same files.
//
//   corla    (with --corla DIR/x1, DIR a project made by `bench/corla-compile/run.py --keep DIR`)
//            a cache miss against a warm hit of the compile service, whose manifest lists every
//            file and every import (each resolved again on a hit), beside
//            `b3sum --num-threads 1` over the same sources and output, taken in turns.
//
//   vivado_bench [--rounds N] [--lines N] [--diff-kb N] [--corla DIR]

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/fs/fd.hpp"
#include "platform/process/process.hpp"
#include "platform/process/pty.hpp"
#include "trov-vivado/handlers.hpp"
#include "trov-vivado/worker.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Figures {
  double median = 0, p99 = 0;
};

Figures figures(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

/// Reads one line (without its line feed) from `fd`, keeping what follows in `buffer`.
bool read_line(int fd, std::string& buffer, std::string& line) {
  for (;;) {
    const auto end = buffer.find('\n');
    if (end != std::string::npos) {
      line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return true;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

/// One contender of the eval figure: `round` times one `set x 1` round trip, in microseconds.
class Contender {
 public:
  virtual ~Contender() = default;
  virtual double round(unsigned id) = 0;
};

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

/// Bare tclsh evaluating lines from a pipe and answering each on its standard output.
class TclshPipe final : public Contender {
 public:
  TclshPipe() {
    platform::process::Command command("tclsh");
    command.standard_input(platform::process::Stdio::Pipe)
        .standard_output(platform::process::Stdio::Pipe);
    auto child = platform::process::spawn(command);
    if (!child) throw std::runtime_error(platform::report(child.error()));
    child_.emplace(std::move(*child));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    write_all(in_.get(),
              "fconfigure stdout -buffering line\n"
              "while {[gets stdin l] >= 0} {puts [eval $l]}\n");
  }
  double round(unsigned) override {
    const auto start = Clock::now();
    write_all(in_.get(), "set x 1\n");
    if (!read_line(out_.get(), buffer_, line_)) throw std::runtime_error("tclsh ended");
    return micros_since(start);
  }

 private:
  std::optional<platform::process::Child> child_;
  platform::fs::Fd in_, out_;
  std::string buffer_, line_;
};

/// The shim in the stand-in, driven over its socket without the backend. With `marker`, the shim
/// runs on a terminal and writes its end marker there before each answer, as under the backend, and
/// a round ends once both the answer and the marker are in: the least any client that waits for the
/// marker can take.
class ShimFloor final : public Contender {
 public:
  explicit ShimFloor(bool marker) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size);
    platform::process::Command command(TROV_VIVADO_STANDIN);
    command.args({"-mode", "tcl", "-nojournal", "-nolog", "-source", TROV_VIVADO_SHIM})
        .env("TROV_PROTOCOL_ADDR", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)))
        .env("TROV_PROTOCOL_TOKEN", "bench")
        .env("TROV_END_MARKER_NONCE", marker ? std::string(kNonce) : "")
        .standard_input(platform::process::Stdio::Null)
        .standard_output(platform::process::Stdio::Null)
        .standard_error(platform::process::Stdio::Null);
    if (marker) {
      auto pty = platform::process::Pty::open(24, 80);
      if (!pty) throw std::runtime_error(platform::report(pty.error()));
      auto child = pty->spawn(command);
      if (!child) throw std::runtime_error(platform::report(child.error()));
      child_.emplace(std::move(*child));
      pty_.emplace(std::move(*pty));
    } else {
      auto child = platform::process::spawn(command);
      if (!child) throw std::runtime_error(platform::report(child.error()));
      child_.emplace(std::move(*child));
    }
    socket_ = platform::fs::Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    ::close(listener);
    read_line(socket_.get(), buffer_, line_);  // the token
    if (pty_) await_marker("start");
  }
  double round(unsigned id) override {
    const auto start = Clock::now();
    write_all(socket_.get(), R"({"id":)" + std::to_string(id) +
                                 R"(,"op":"eval","tcl":"set x 1"})"
                                 "\n");
    if (!read_line(socket_.get(), buffer_, line_)) throw std::runtime_error("shim ended");
    if (pty_) await_marker(std::to_string(id));
    return micros_since(start);
  }

 private:
  static constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";

  /// Reads the terminal up to the marker line of `id`.
  void await_marker(const std::string& id) {
    const std::string wanted = "__TROV_END__:" + std::string(kNonce) + ":" + id + "\r";
    std::string line;
    do {
      if (!read_line(pty_->master(), terminal_, line)) throw std::runtime_error("terminal ended");
    } while (!line.ends_with(wanted));
  }

  std::optional<platform::process::Child> child_;
  std::optional<platform::process::Pty> pty_;
  platform::fs::Fd socket_;
  std::string buffer_, line_, terminal_;
};

/// The backend on the stand-in, on a loop of its own that runs for each round.
class Backend final : public Contender {
 public:
  Backend() {
    auto future = asio::co_spawn(
        loop_,
        []() -> asio::awaitable<std::unique_ptr<trov_vivado::worker::VivadoBackend>> {
          trov_vivado::worker::VivadoConfig config;
          config.vivado = TROV_VIVADO_STANDIN;
          auto backend = co_await trov_vivado::worker::VivadoBackend::spawn(config);
          if (!backend) throw std::runtime_error(backend.error().display());
          co_return std::move(*backend);
        },
        asio::use_future);
    run_until(future);
    backend_ = future.get();
  }
  ~Backend() override {
    run([this]() -> asio::awaitable<void> { (void)co_await backend_->shutdown(); });
    backend_.reset();
  }
  double round(unsigned) override {
    double micros = 0;
    run([this, &micros]() -> asio::awaitable<void> {
      const auto start = Clock::now();
      auto out = co_await backend_->eval("set x 1");
      if (!out) throw std::runtime_error(out.error().display());
      micros = micros_since(start);
    });
    return micros;
  }

 private:
  template <class Work>
  void run(Work work) {
    auto future = asio::co_spawn(loop_, work(), asio::use_future);
    run_until(future);
    future.get();
  }
  /// Runs the loop until `future` is ready: the backend's readers keep it busy for good.
  template <class Future>
  void run_until(Future& future) {
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) loop_.run_one();
  }

  asio::io_context loop_;
  std::unique_ptr<trov_vivado::worker::VivadoBackend> backend_;
};

/// A synthesis-like log of `lines` lines: plain progress, messages of every severity, indented
/// continuations.
std::string make_log(const std::string& path, unsigned lines) {
  std::ofstream out(path, std::ios::binary);
  for (unsigned i = 0; i < lines; ++i) {
    switch (i % 10) {
      case 0:
        out << "INFO: [Synth 8-6157] synthesizing module 'block_" << i << "' [/src/block.vhd:" << i
            << "]\n";
        break;
      case 3:
        out << "WARNING: [Synth 8-7129] Port data_" << i << "[7] in module top is unconnected\n";
        break;
      case 4:
        out << "   continuation of the warning above with some detail text\n";
        break;
      case 6:
        out << "CRITICAL WARNING: [Constraints 18-619] A clock with name 'clk_" << i
            << "' already exists\n";
        break;
      case 8:
        out << "ERROR: [Synth 8-439] module 'missing_" << i << "' not found\n";
        break;
      default:
        out << "Phase " << i << " | Checksum: 1a2b3c4d | Time (s): cpu = 00:00:01 ; elapsed\n";
    }
  }
  return path;
}

double seconds_of(const char* command) {
  const auto start = Clock::now();
  if (std::system(command) != 0) throw std::runtime_error(std::string("failed: ") + command);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ClassifyResult {
  double seconds = 0;
  std::uint64_t chunks = 0;
};

ClassifyResult backend_classify(const std::string& log, const std::string& raw) {
  asio::io_context loop;
  auto future = asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<ClassifyResult> {
        trov_vivado::worker::VivadoConfig config;
        config.vivado = TROV_VIVADO_STANDIN;
        config.raw_log = raw;
        auto backend = co_await trov_vivado::worker::VivadoBackend::spawn(config);
        if (!backend) throw std::runtime_error(backend.error().display());
        std::uint64_t chunks = 0;
        auto last = Clock::now();
        (*backend)->set_stdout_sink([&](trov_eda::stream::StreamKind, std::string_view) {
          ++chunks;
          last = Clock::now();
        });
        const auto start = Clock::now();
        auto out = co_await (*backend)->eval("synth_design -log " + log);
        if (!out) throw std::runtime_error(out.error().display());
        // Output still on its way after the response is drained by the next request.
        co_await (*backend)->eval("set x 1");
        co_await (*backend)->shutdown();
        co_return ClassifyResult{std::chrono::duration<double>(last - start).count(), chunks};
      },
      asio::use_future);
  loop.run();
  return future.get();
}

/// Two unrelated one-line files of about `kb` KB each, of random words from a vocabulary of
/// `vocabulary` words. A small vocabulary is the hard case: many words match, few in order.
void long_line_diff(const std::string& dir, unsigned kb, unsigned vocabulary) {
  std::mt19937 random(42);
  std::string expected, actual;
  while (expected.size() < kb * 1024) expected += "w" + std::to_string(random() % vocabulary) + " ";
  while (actual.size() < kb * 1024) actual += "w" + std::to_string(random() % vocabulary) + " ";
  const std::string expected_path = dir + "/trov-vivado-bench-expected.txt";
  const std::string actual_path = dir + "/trov-vivado-bench-actual.txt";
  std::ofstream(expected_path, std::ios::binary) << expected << "\n";
  std::ofstream(actual_path, std::ios::binary) << actual << "\n";
  const auto start = Clock::now();
  const std::string diff = trov_vivado::handlers::render_diff(expected_path, actual_path,
                                                              expected + "\n", actual + "\n");
  const double ours = std::chrono::duration<double>(Clock::now() - start).count();
  // git exits 1 when the files differ.
  const std::string git = "git diff --no-index --word-diff=plain " + expected_path + " " +
                          actual_path + " > /dev/null; test $? -le 1";
  const double peer = seconds_of(git.c_str());
  fmt::print("diff_files, two one-line files of {} KB, words from a vocabulary of {}\n", kb,
             vocabulary);
  fmt::print("  render_diff           {:8.3f} s ({} bytes, target about 1 s)\n", ours, diff.size());
  fmt::print("  git diff --word-diff  {:8.3f} s   render_diff / git {:.2f}x\n", peer, ours / peer);
  std::remove(expected_path.c_str());
  std::remove(actual_path.c_str());
}

void corla_cache(const std::string& dir) {
  namespace fs = std::filesystem;
  if (!fs::exists(dir + "/trov.toml")) {
    std::ofstream(dir + "/trov.toml") << "[workspace]\nname = \"bench\"\nversion = \"1\"\n";
  }
  const std::string output = dir + "/target/.trov-compile-main.corla.tcl";
  fs::remove(output);
  fs::remove(output + ".manifest");
  auto timed = [&] {
    const auto start = Clock::now();
    auto out = trov_vivado::handlers::compile_corla_module_blocking(dir, "main.corla", {});
    if (!out) throw std::runtime_error(out.error());
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const double miss = timed();
  std::string files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".corla") files += " " + entry.path().string();
  }
  const std::string b3sum_command = "b3sum --num-threads 1" + files + " " + output + " > /dev/null";
  // Taken in turns, so that a machine busy with other work slows both alike; the best of each.
  double hit = 1e9, b3sum = 1e9;
  for (int i = 0; i < 20; ++i) {
    hit = std::min(hit, timed());
    b3sum = std::min(b3sum, seconds_of(b3sum_command.c_str()));
  }
  fmt::print("corla compile cache, {}\n", dir);
  fmt::print("  miss                  {:8.1f} ms\n", miss * 1e3);
  fmt::print("  warm hit              {:8.1f} ms   miss/hit {:.0f}x (target >= 100)\n", hit * 1e3,
             miss / hit);
  fmt::print("  b3sum --num-threads 1 {:8.1f} ms   hit/b3sum {:.2f} (target <= 1.5)\n", b3sum * 1e3,
             hit / b3sum);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Vivado backend benchmarks against the stand-in");
  unsigned rounds = 10000;
  unsigned lines = 1000000;
  app.add_option("--rounds", rounds, "eval round trips per contender");
  app.add_option("--lines", lines, "lines of the generated synthesis log");
  unsigned diff_kb = 80;
  app.add_option("--diff-kb", diff_kb, "size of each one-line file of the diff figure");
  std::string corla;
  app.add_option("--corla", corla, "a generated corla project for the compile cache figures");
  CLI11_PARSE(app, argc, argv);

  // The contenders take turns, a block of rounds each, so that whatever else the machine does
  // weighs on all of them alike.
  TclshPipe tclsh;
  ShimFloor bare(false);
  ShimFloor with_marker(true);
  Backend backend_contender;
  std::array<Contender*, 4> contenders{&tclsh, &bare, &with_marker, &backend_contender};
  std::array<std::vector<double>, 4> samples;
  constexpr unsigned kBlock = 100;
  for (unsigned done = 0; done < rounds; done += kBlock) {
    for (std::size_t c = 0; c < contenders.size(); ++c) {
      for (unsigned i = done; i < std::min(rounds, done + kBlock); ++i) {
        samples[c].push_back(contenders[c]->round(i + 1));
      }
    }
  }
  const Figures pipe = figures(samples[0]);
  const Figures floor = figures(samples[1]);
  const Figures marked = figures(samples[2]);
  const Figures backend = figures(samples[3]);
  fmt::print("eval set x 1, {} rounds (microseconds)\n", rounds);
  fmt::print("  tclsh over a pipe     median {:8.1f}  p99 {:8.1f}\n", pipe.median, pipe.p99);
  fmt::print("  shim, bare socket     median {:8.1f}  p99 {:8.1f}\n", floor.median, floor.p99);
  fmt::print("  shim + end marker     median {:8.1f}  p99 {:8.1f}\n", marked.median, marked.p99);
  fmt::print("  backend               median {:8.1f}  p99 {:8.1f}\n", backend.median, backend.p99);
  fmt::print(
      "  backend - floor       median {:+8.1f} (target <= +10)  p99 ratio {:.2f} (target <= 2)\n",
      backend.median - floor.median, backend.p99 / floor.p99);
  fmt::print("  backend / tclsh pipe  median {:.2f}x\n", backend.median / pipe.median);
  fmt::print(
      "  end marker per request median {:+8.1f} (shim + marker read on its terminal - floor)\n",
      marked.median - floor.median);
  fmt::print(
      "  backend - shim + marker median {:+8.1f} (what the backend adds to the marker's floor)\n",
      backend.median - marked.median);

  const std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  const std::string log = make_log(dir + "/trov-vivado-bench-synth.log", lines);
  const std::string raw = dir + "/trov-vivado-bench-raw.log";
  const double script_s =
      seconds_of(("script -qfc \"cat " + log + "\" /dev/null > /dev/null").c_str());
  const double grep_s = seconds_of(
      ("LC_ALL=C grep -cE '^(INFO|WARNING|CRITICAL WARNING|ERROR):' " + log + " > /dev/null")
          .c_str());
  const ClassifyResult classified = backend_classify(log, raw);
  fmt::print("classification, {} lines\n", lines);
  fmt::print("  script (pty)          {:10.0f} lines/s\n", lines / script_s);
  fmt::print("  grep -cE              {:10.0f} lines/s\n", lines / grep_s);
  fmt::print("  backend               {:10.0f} lines/s ({} chunks)\n", lines / classified.seconds,
             classified.chunks);
  fmt::print("  backend / script      {:.2f}x (target >= 0.8)\n", script_s / classified.seconds);
  std::remove(log.c_str());
  std::remove(raw.c_str());
  long_line_diff(dir, diff_kb, 10);
  long_line_diff(dir, diff_kb, 100000);
  if (!corla.empty()) corla_cache(corla);
  return 0;
}
