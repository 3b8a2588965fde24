// Tests of the Vivado backend against the Vivado stand-in (tests/standins/vivado: tclsh with
// Expect and stub Vivado commands, sourcing the real shim), started on a real pseudo-terminal.
#include "trov-vivado/worker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/async/backlog.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/channel.hpp"
#include "platform/fs/test_tree.hpp"
#include "platform/process/test_support.hpp"
#include "trov-corla/compile.hpp"

namespace trov_vivado::worker {
namespace {

namespace asio = boost::asio;
using platform::fs::testing::read_file;
using platform::fs::testing::TempDir;
using platform::process::testing::members_of_group;
using platform::process::testing::run_on_loop;
using trov_eda::BackendError;
using trov_eda::stream::StreamKind;

/// Sets an environment variable for the test's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

/// One line of what reached a sink: its text, the kind of the chunk it came in, and whether it
/// opened that chunk (a message's own line, or a line of other output) or followed in it (an
/// indented line joined to the message before it).
struct SinkLine {
  std::string text;
  StreamKind kind = StreamKind::Stdout;
  bool opens_chunk = true;
};

struct Chunks {
  std::vector<std::pair<StreamKind, std::string>> items;
  std::string all() const {
    std::string out;
    for (const auto& [kind, text] : items) out += text;
    return out;
  }
  /// The lines of the chunks from the `from`th on, in order. A message's chunk ends in a line
  /// break after its last line; a terminal line of other output is a chunk of its own, without
  /// its break.
  std::vector<SinkLine> lines(std::size_t from = 0) const {
    std::vector<SinkLine> out;
    for (std::size_t i = from; i < items.size(); ++i) {
      std::string_view rest = items[i].second;
      for (bool first = true; !rest.empty(); first = false) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        out.push_back({std::string(rest.substr(0, end)), items[i].first, first});
        rest.remove_prefix(std::min(end + 1, rest.size()));
      }
    }
    return out;
  }
};

/// A line a command prints on the terminal, and how it must reach the sink: a message opens a
/// chunk of its kind, any other line is a chunk of its own (Stdout). A continuation (an indented
/// line after a message) is joined to the message when the terminal's reader got it within the
/// classifier's window after the line before it, else it is a line of its own: a pseudo-terminal
/// carries no write times, so which of the two happens depends on how the reads fell (a line
/// written at once can be read late on a busy machine, one written 40 ms later can come in the
/// same read), and both are right.
struct Printed {
  std::string text;
  std::optional<StreamKind> kind;  // absent for a continuation
};

/// Expects `got` to be the lines of `printed`, each once and in order, none cut or joined to
/// another, each arriving as `Printed` says.
void expect_lines(const std::vector<SinkLine>& got, const std::vector<Printed>& printed) {
  std::string seen;
  for (const auto& line : got)
    seen += std::string(line.opens_chunk ? "| " : "+ ") + line.text + "\n";
  ASSERT_EQ(got.size(), printed.size()) << seen;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].text, printed[i].text) << "line " << i << " of\n" << seen;
    if (printed[i].kind) {
      EXPECT_TRUE(got[i].opens_chunk && got[i].kind == *printed[i].kind) << "line " << i << " of\n"
                                                                         << seen;
    } else {
      // Joined to the message before it (or to the continuation joined to it), or on its own.
      EXPECT_TRUE(got[i].opens_chunk ? got[i].kind == StreamKind::Stdout
                                     : i > 0 && got[i].kind == got[i - 1].kind)
          << "line " << i << " of\n"
          << seen;
    }
  }
}

/// A stand-in backend for one test, with a record file of what the stand-in saw.
class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest()
      : record_env_("TROV_STANDIN_RECORD", (dir_ / "record").string().c_str()),
        home_env_("TMPDIR", dir_.path().string().c_str()) {}

  VivadoConfig config() {
    VivadoConfig c;
    c.vivado = TROV_VIVADO_STANDIN;
    // Generous: a loaded machine can take tens of seconds to start the stand-in's Tcl and Expect.
    c.connect_timeout = std::chrono::seconds(90);
    return c;
  }

  std::string record() const { return read_file(dir_ / "record"); }

  /// The value recorded for `key` ("cwd", "fds", "env TROV_X" ...).
  std::string recorded(const std::string& key) const {
    std::istringstream in(record());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(key + " ")) return line.substr(key.size() + 1);
      if (key.starts_with("env ") && line.starts_with(key + "="))
        return line.substr(key.size() + 1);
    }
    return "<none>";
  }

  TempDir dir_;
  ScopedEnv record_env_;
  ScopedEnv home_env_;
};

using Backend = std::unique_ptr<VivadoBackend>;

asio::awaitable<Backend> must_spawn(VivadoConfig config) {
  auto backend = co_await VivadoBackend::spawn(std::move(config));
  if (!backend) throw std::runtime_error("spawn failed: " + backend.error().display());
  co_return std::move(*backend);
}

asio::awaitable<std::string> must_eval(VivadoBackend& backend, std::string tcl) {
  auto out = co_await backend.eval(std::move(tcl));
  if (!out) throw std::runtime_error("eval failed: " + out.error().display());
  co_return out->result;
}

bool group_gone(pid_t group) {
  // Reaping happens on the process layer's own thread; a generous while, without sleeping blind.
  return platform::process::testing::eventually([&] { return members_of_group(group).empty(); });
}

TEST_F(WorkerTest, SpawnsAsRecordedAndEvaluates) {
  std::string cwd;
  pid_t pid = 0;
  run_on_loop([&]() -> asio::awaitable<void> {
    auto backend = co_await must_spawn(config());
    pid = static_cast<pid_t>(*backend->child_pid());
    EXPECT_EQ(co_await must_eval(*backend, "expr {6 * 7}"), "42");
    auto captured =
        co_await backend->eval("puts a; puts -nonewline b; puts \"WARNING: w\"; list x {y z}");
    EXPECT_TRUE(captured.has_value());
    if (captured) {
      EXPECT_EQ(captured->result, "x {y z}");
      EXPECT_TRUE(captured->stdout.starts_with("a\nb\nWARNING: w\n  at <input>:1"))
          << captured->stdout;
    }
    auto failed = co_await backend->eval("error boom {} {MY CODE}");
    EXPECT_FALSE(failed.has_value());
    if (!failed) {
      const auto* tcl = failed.error().get<BackendError::Tcl>();
      EXPECT_EQ(failed.error().display(), "TCL error: boom");
      EXPECT_TRUE(tcl && tcl->code == "MY CODE");
      EXPECT_TRUE(tcl && tcl->info && tcl->info->starts_with("boom"));
    }
    // A request id of 0 is numbered by the backend; any other stays.
    trov_eda::protocol::Request numbered{0, trov_eda::protocol::EvalOp{"set y 1"}};
    auto sent = co_await backend->send(numbered);
    EXPECT_TRUE(sent && sent->id > 0 && sent->is_ok());
    trov_eda::protocol::Request given{42, trov_eda::protocol::EvalOp{"error no"}};
    auto kept = co_await backend->send(given);
    EXPECT_TRUE(kept && kept->id == 42 && !kept->is_ok());
    // Non-ASCII text crosses the socket intact whatever the locale.
    EXPECT_EQ(co_await must_eval(*backend, "set s \"Gr\u00f6\u00dfe \u2713\""),
              "Gr\u00f6\u00dfe \u2713");
    cwd = recorded("cwd");
    EXPECT_TRUE(std::filesystem::exists(cwd));
    auto done = co_await backend->shutdown();
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().display());
    EXPECT_FALSE(backend->child_pid().has_value());
    auto again = co_await backend->shutdown();
    EXPECT_TRUE(again.has_value());
  });
  EXPECT_TRUE(std::regex_match(
      recorded("argv"),
      std::regex("-mode tcl -nojournal -nolog -source .*/trov-vivado-shim-[^/]+/vivado-shim.tcl")));
  EXPECT_TRUE(
      std::regex_match(recorded("env TROV_PROTOCOL_ADDR"), std::regex("127\\.0\\.0\\.1:\\d+")));
  EXPECT_TRUE(std::regex_match(recorded("env TROV_PROTOCOL_TOKEN"), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(recorded("env TROV_INFO_WITH_STACK"), "0");
  EXPECT_EQ(recorded("tty_size"), "24 80");
  EXPECT_EQ(recorded("fds"), "0 1 2");
  const std::string ids = recorded("pid");
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(ids, m, std::regex("(\\d+) pgrp (\\d+) session (\\d+) tty_nr (\\d+)")));
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(m[1], m[3]);
  EXPECT_NE(m[4], "0");
  EXPECT_TRUE(cwd.find("/trov-vivado-cwd-") != std::string::npos) << cwd;
  EXPECT_FALSE(std::filesystem::exists(cwd));
  EXPECT_TRUE(group_gone(pid));
}

TEST_F(WorkerTest, StreamsClassifiedTerminalOutputToTheSink) {
  const std::string raw = dir_ / "raw.log";
  const std::string seen = dir_ / "seen";
  Chunks chunks;
  std::size_t synth_from = 0, synth_to = 0;
  std::string waited;
  run_on_loop([&]() -> asio::awaitable<void> {
    auto c = config();
    c.raw_log = raw;
    auto backend = co_await must_spawn(std::move(c));
    backend->set_stdout_sink([&](StreamKind kind, std::string_view text) {
      if (chunks.items.empty()) std::ofstream{seen};
      chunks.items.emplace_back(kind, std::string(text));
    });
    // Output arrives while the command runs, not at its end: this command goes on only once the
    // sink has seen its first line (or after a minute, far longer than a busy machine takes).
    waited = co_await must_eval(*backend,
                                "chan puts waiting; flush stdout; set seen 0; "
                                "for {set i 0} {$i < 600} {incr i} {"
                                " if {[file exists " +
                                    seen +
                                    "]} {set seen 1; break};"
                                    " after 100 }; set seen");
    synth_from = chunks.items.size();
    co_await must_eval(*backend, "synth_design -pace 60 -steps 3");
    synth_to = chunks.items.size();
    // Everything a request printed on the terminal is delivered before its answer, however late
    // the terminal's reader gets to it: no later request is needed to see it.
    EXPECT_NE(chunks.all().find("synth_design completed successfully"), std::string::npos)
        << chunks.all();
    co_await must_eval(*backend, "proc ::make_ip {} {generate_netlist_ip}\n::make_ip");
    EXPECT_NE(chunks.all().find("IP_Flow"), std::string::npos) << chunks.all();
    co_await backend->shutdown();
  });
  EXPECT_EQ(waited, "1");
  const std::string all = chunks.all();
  // What synth_design printed, every line once and in order, each message classified by its own
  // line; the carriage returns of its progress line are dropped, its "Wrote" lines not shown, and
  // terminal bytes arrive one character each.
  std::vector<Printed> printed{
      {"Command: synth_design -pace 60 -steps 3", StreamKind::Stdout},
      {"INFO: [Synth 8-7079] Multithreading enabled for synth_design using a maximum of 2 "
       "processes.",
       StreamKind::Info}};
  for (int step = 1; step <= 3; ++step) {
    const std::string n = std::to_string(step);
    printed.insert(
        printed.end(),
        {{"WARNING: [Synth 8-7129] Port clk_" + n +
              " in module top is either unconnected or has no load",
          StreamKind::Warning},
         {"   (first continuation line)", std::nullopt},
         {"CRITICAL WARNING: [Constraints 18-619] A clock with name 'clk' already exists",
          StreamKind::CriticalWarning},
         {"Phase " + n + " Synthesis", StreamKind::Stdout},
         {"Progress 10%Progress 50%Progress 100%", StreamKind::Stdout},
         {"ERROR: [Synth 8-439] module 'missing_" + n + "' not found", StreamKind::Error},
         {"   (late continuation line)", std::nullopt},
         {"INFO: [Common 17-1] Gr\u00c3\u00b6\u00c3\u009fe \u00e2\u009c\u0093 gepr\u00c3\u00bcft",
          StreamKind::Info}});
  }
  printed.push_back({"synth_design completed successfully", StreamKind::Stdout});
  Chunks synth;
  synth.items.assign(chunks.items.begin() + static_cast<std::ptrdiff_t>(synth_from),
                     chunks.items.begin() + static_cast<std::ptrdiff_t>(synth_to));
  expect_lines(synth.lines(), printed);
  EXPECT_EQ(all.find("Wrote  : <"), std::string::npos);
  EXPECT_EQ(all.find("__TROV_CTX"), std::string::npos);
  EXPECT_EQ(all.find("[trov-shim]"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      all, std::regex("WARNING: \\[IP_Flow 19-3664\\] No IPs found for netlist generation\n  at "
                      "<input>:1 in ::make_ip\n")))
      << all;
  const std::string transcript = read_file(raw);
  EXPECT_NE(transcript.find("Progress 10%\rProgress 50%\rProgress 100%\r\r\n"), std::string::npos);
  EXPECT_NE(transcript.find("Wrote  : <top_1.dcp>\r\n"), std::string::npos);
  EXPECT_EQ(transcript.find("__TROV_END__"), std::string::npos) << transcript;
  EXPECT_EQ(all.find("__TROV_END__"), std::string::npos);
  EXPECT_EQ(platform::fs::testing::mode_of(raw), 0600u);
}

// Each request's terminal output comes in its own chunks, all of it, before its answer: none is
// lost to the drain between requests, none is taken for the next request's, and the start-up's
// (the echo of `source`) counts for no request. Lines that look like the end marker without the
// session's secret are ordinary output and end nothing.
TEST_F(WorkerTest, EveryLineOfARequestArrivesWithItAndNoOther) {
  const std::string raw = dir_ / "raw.log";
  const std::string verbose = dir_ / "verbose.log";
  std::vector<std::string> lines;
  std::string first_request;
  run_on_loop([&]() -> asio::awaitable<void> {
    auto c = config();
    c.raw_log = raw;
    c.verbose = true;
    c.verbose_log = verbose;
    auto backend = co_await must_spawn(std::move(c));
    backend->set_stdout_sink([&](StreamKind, std::string_view text) {
      std::string_view rest = text;
      while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
    });
    co_await must_eval(*backend, "set first 1");
    for (const auto& line : lines) first_request += line + "\n";
    for (int round = 1; round <= 50; ++round) {
      lines.clear();
      co_await must_eval(*backend, "flood 20; set x 1");
      std::vector<std::string> expected;
      for (int i = 1; i <= 20; ++i)
        expected.push_back("flood line " + std::to_string(i) + " of 20");
      EXPECT_EQ(lines, expected) << "round " << round;
    }
    for (int round = 1; round <= 5; ++round) {
      lines.clear();
      co_await must_eval(*backend, "synth_design -pace 1");
      EXPECT_TRUE(!lines.empty() && lines.back() == "synth_design completed successfully")
          << "round " << round << ": " << (lines.empty() ? "<none>" : lines.back());
    }
    // Forgeries: the marker's form with a wrong secret, for every id this test can have used,
    // and at the start of a line and after other text.
    lines.clear();
    co_await must_eval(
        *backend,
        "for {set i 0} {$i < 200} {incr i} {"
        " ::trov::real_puts stdout \"__TROV_END__:00000000000000000000000000000000:$i\";"
        " ::trov::real_puts stdout \"x__TROV_END__:bad:$i\" }; flush stdout;"
        " flood 20; set y 1");
    EXPECT_EQ(lines.size(), 420u);
    if (lines.size() != 420u) co_return;
    EXPECT_EQ(lines[0], "__TROV_END__:00000000000000000000000000000000:0");
    EXPECT_EQ(lines.back(), "flood line 20 of 20");
    co_await backend->shutdown();
  });
  EXPECT_EQ(first_request.find("source "), std::string::npos) << first_request;
  EXPECT_EQ(first_request, "");
  const std::string transcript = read_file(raw);
  EXPECT_NE(transcript.find("source "), std::string::npos);
  EXPECT_NE(transcript.find("flood line 20 of 20\r\n"), std::string::npos);
  // Only the forged markers, which are output, are in the transcript.
  const std::string nonce = recorded("env TROV_END_MARKER_NONCE");
  EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9a-f]{32}"))) << nonce;
  EXPECT_NE(transcript.find("__TROV_END__:00000000000000000000000000000000:0\r\n"),
            std::string::npos);
  EXPECT_EQ(transcript.find(nonce), std::string::npos);
  EXPECT_EQ(read_file(verbose).find(nonce), std::string::npos);
  EXPECT_NE(read_file(verbose).find("flood line 1 of 20"), std::string::npos);
}

/// Runs an eval that Ctrl-C interrupts once its first output arrives.
asio::awaitable<std::expected<trov_eda::EvalOutput, BackendError>> interrupted_eval(
    VivadoBackend& backend, std::string tcl = "synth_design -pace 100 -steps 20") {
  bool sent = false;
  backend.set_stdout_sink([&](StreamKind, std::string_view) {
    if (!sent) interrupt_process_group(*backend.child_pid());
    sent = true;
  });
  auto out = co_await backend.eval(std::move(tcl));
  backend.set_stdout_sink(std::nullopt);
  co_return out;
}

std::string message_of(const std::expected<trov_eda::EvalOutput, BackendError>& out) {
  return out ? "<ok>" : out.error().display();
}

/// The Tcl error code of a failed eval; "<ok>" or "<not tcl>" otherwise.
std::string code_of(const std::expected<trov_eda::EvalOutput, BackendError>& out) {
  if (out) return "<ok>";
  const auto* tcl = out.error().get<BackendError::Tcl>();
  return tcl ? tcl->code.value_or("<none>") : "<not tcl: " + out.error().display() + ">";
}

TEST_F(WorkerTest, CtrlCUnwindRespawnsOnceThenTheShimStaysDead) {
  run_on_loop([&]() -> asio::awaitable<void> {
    auto backend = co_await must_spawn(config());
    const auto pid = backend->child_pid();
    auto first = co_await interrupted_eval(*backend);
    EXPECT_EQ(code_of(first), "TROV_SHIM_DEAD");
    EXPECT_NE(
        message_of(first).find("shim was respawned; Vivado process + project state preserved"),
        std::string::npos);
    // Same Vivado, fresh shim.
    EXPECT_EQ(backend->child_pid(), pid);
    EXPECT_EQ(co_await must_eval(*backend, "set x 1"), "1");
    auto second = co_await interrupted_eval(*backend);
    EXPECT_NE(message_of(second).find("shim respawn failed; session is unusable"),
              std::string::npos)
        << message_of(second);
    auto refused = co_await backend->eval("set x 2");
    EXPECT_EQ(message_of(refused).substr(0, 40), "TCL error: vivado shim is dead (torn dow");
    trov_eda::protocol::Request request{0, trov_eda::protocol::EvalOp{"set x 3"}};
    auto sent = co_await backend->send(request);
    EXPECT_EQ(sent ? "<ok>" : sent.error().display(),
              "worker process error: vivado shim closed protocol socket");
  });
}

// A Ctrl-C that unwinds a wrapped procedure also unwinds the shim before that procedure's
// context ends; what Vivado prints afterwards at top level must not be tagged with it.
TEST_F(WorkerTest, AnInterruptLeavesNoStaleContext) {
  Chunks later;
  run_on_loop([&]() -> asio::awaitable<void> {
    auto backend = co_await must_spawn(config());
    co_await must_eval(*backend, "proc ::long_run {} {synth_design -pace 100 -steps 20}");
    std::string tagged;
    backend->set_stdout_sink([&](StreamKind kind, std::string_view text) {
      if (kind != StreamKind::Warning || !tagged.empty()) return;
      tagged = text;
      interrupt_process_group(*backend->child_pid());
    });
    auto out = co_await backend->eval("::long_run");
    EXPECT_EQ(code_of(out), "TROV_SHIM_DEAD");
    // The procedure's context was open when the interrupt came.
    EXPECT_NE(tagged.find("\n  at <input>:1 in ::long_run"), std::string::npos) << tagged;
    backend->set_stdout_sink([&](StreamKind kind, std::string_view text) {
      later.items.emplace_back(kind, std::string(text));
    });
    co_await must_eval(*backend, "synth_design -pace 1 -steps 1");
    co_await must_eval(*backend, "set x 1");
  });
  // The warning printed at top level, with its continuation (joined to it or not, as the reads
  // fell), and no trace of the interrupted procedure.
  const auto lines = later.lines();
  const auto warning = std::find_if(lines.begin(), lines.end(), [](const SinkLine& line) {
    return line.text ==
           "WARNING: [Synth 8-7129] Port clk_1 in module top is either unconnected or has no load";
  });
  ASSERT_NE(warning, lines.end()) << later.all();
  EXPECT_TRUE(warning->opens_chunk && warning->kind == StreamKind::Warning) << later.all();
  ASSERT_NE(warning + 1, lines.end()) << later.all();
  EXPECT_EQ(warning[1].text, "   (first continuation line)") << later.all();
  EXPECT_EQ(later.all().find("::long_run"), std::string::npos) << later.all();
}

/// How many times the stand-in sourced the shim: the shim sets its message configuration once
/// each time, so a second count means a `source` typed at Vivado's prompt was read there.
std::size_t times_sourced(const std::string& record) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = record.find("call set_msg_config -id", at)) != std::string::npos;
       ++at) {
    ++count;
  }
  return count;
}

// An interrupted Vivado command may take long to stop, as synthesis does while it winds down, or
// not stop at all. Its request waits for the answer however late it comes, the next request runs
// in the same Vivado, and nothing is typed at Vivado's terminal meanwhile: Tcl is still running
// the request, and what it reads from standard input must be the user's alone.
TEST_F(WorkerTest, AnInterruptedRequestWaitsForItsAnswerHoweverLateItComes) {
  struct Case {
    const char* mode;
    const char* tcl;
    std::string answer;
  };
  const Case cases[] = {
      // The command notices the interrupt only 8 s on, and fails.
      {"error", "synth_design -pace 8000 -steps 1",
       "TCL error: ERROR: [Common 17-69] Command failed: interrupted by the user"},
      // Vivado ignores it; the request ends on its own.
      {"ignore", "puts started; after 8000; set x done", "done"},
      // The request reads its standard input long after the interrupt: nobody typed anything.
      {"ignore",
       "puts started; after 8000; fconfigure stdin -blocking 0; set typed [read stdin]; "
       "fconfigure stdin -blocking 1; string length $typed",
       "0"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "record");
    ScopedEnv mode("TROV_STANDIN_CTRLC", c.mode);
    std::vector<std::string> warnings;
    run_on_loop([&]() -> asio::awaitable<void> {
      auto settings = config();
      settings.warn = [&](std::string_view text) { warnings.emplace_back(text); };
      auto backend = co_await must_spawn(std::move(settings));
      const auto pid = backend->child_pid();
      bool sent = false;
      backend->set_stdout_sink([&](StreamKind, std::string_view) {
        if (!sent) backend->interrupt();
        sent = true;
      });
      auto out = co_await backend->eval(c.tcl);
      backend->set_stdout_sink(std::nullopt);
      EXPECT_TRUE(sent) << c.tcl;
      EXPECT_EQ(out ? out->result : message_of(out), c.answer) << c.mode << ", " << c.tcl;
      EXPECT_EQ(co_await must_eval(*backend, "set next 1"), "1") << c.tcl;
      EXPECT_EQ(backend->child_pid(), pid);
      co_await backend->shutdown();
    });
    EXPECT_NE(record().find("\nsigint " + std::string(c.mode) + "\n"), std::string::npos)
        << record();
    EXPECT_EQ(times_sourced(record()), 1u) << c.tcl;
    EXPECT_TRUE(warnings.empty()) << c.tcl << ": " << warnings[0];
  }
}

// Vivado reports a Ctrl-C that unwound the shim on a standard channel, which user code may have
// closed or sent to a file. Where the report reaches the terminal, the shim is sourced again and
// the request ends with the teardown's error. Where it does not, nothing tells a torn-down shim
// from one whose command takes long to stop, so the request waits on (nothing is typed at the
// prompt on a guess) until its caller lets it go, which kills Vivado.
TEST_F(WorkerTest, AnInterruptThatTearsTheShimDownEndsItsRequestOnlyWhenVivadoSaysSo) {
  const std::string file = (dir_ / "err.out").string();
  struct Case {
    std::string redirect;
    const char* report;
    bool reported;
  };
  const Case cases[] = {
      {"close stdout", "stderr", true},
      {"close stderr", "stdout", true},
      {"list", "none", false},
      {"close stdout", "stdout", false},
      {"close stderr", "stderr", false},
      {"close stderr; set g [open " + file + " w]", "stderr", false},
      {"close stderr; set g [open " + file + " w]; fconfigure $g -buffering none", "stderr", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "record");
    ScopedEnv report("TROV_STANDIN_CTRLC_REPORT", c.report);
    pid_t group = 0;
    run_on_loop([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      std::shared_ptr<VivadoBackend> backend(co_await must_spawn(config()));
      group = static_cast<pid_t>(*backend->child_pid());
      co_await must_eval(*backend, c.redirect + "; list");
      bool sent = false;
      backend->set_stdout_sink([&](StreamKind, std::string_view) {
        if (!sent) backend->interrupt();
        sent = true;
      });
      auto [done_sender, done] = platform::async::make_channel<std::string>();
      auto stop = std::make_shared<asio::cancellation_signal>();
      asio::co_spawn(
          executor,
          [](std::shared_ptr<VivadoBackend> backend) -> asio::awaitable<std::string> {
            const trov_eda::protocol::Request request{
                0, trov_eda::protocol::EvalOp{"puts started; while 1 {after 20}"}};
            auto sent = co_await backend->send(request);
            co_return sent ? "<answered>" : sent.error().display();
          }(backend),
          asio::bind_cancellation_slot(
              stop->slot(), [stop, done_sender](std::exception_ptr, std::string ended) mutable {
                done_sender.send(std::move(ended));
              }));
      if (c.reported) {
        auto ended = co_await done.receive();
        EXPECT_NE(ended.value_or("").find("shim was respawned"), std::string::npos)
            << c.redirect << ": " << ended.value_or("<none>");
        EXPECT_EQ(co_await must_eval(*backend, "set next 1"), "1") << c.redirect;
        co_await backend->shutdown();
        co_return;
      }
      // Well past any time an interrupted command could be given to stop.
      asio::steady_timer wait(executor, std::chrono::seconds(7));
      co_await wait.async_wait(asio::use_awaitable);
      EXPECT_FALSE(done.try_receive()) << c.redirect;
      EXPECT_TRUE(sent) << c.redirect;
      stop->emit(asio::cancellation_type::terminal);
      (void)co_await done.receive();
    });
    EXPECT_NE(record().find("\nsigint unwind\n"), std::string::npos) << c.redirect;
    EXPECT_EQ(times_sourced(record()), c.reported ? 2u : 1u) << c.redirect << ", " << c.report;
    EXPECT_TRUE(group_gone(group)) << c.redirect;
  }
}

TEST_F(WorkerTest, CtrlCModesThatDoNotTearDownTheShim) {
  struct Case {
    const char* mode;
    bool succeeds;
  };
  for (const Case& c : {Case{"cancel", false}, Case{"error", false}, Case{"ignore", true}}) {
    ScopedEnv mode("TROV_STANDIN_CTRLC", c.mode);
    run_on_loop([&]() -> asio::awaitable<void> {
      auto backend = co_await must_spawn(config());
      auto out = co_await interrupted_eval(*backend, "synth_design -pace 20 -steps 8");
      EXPECT_EQ(out.has_value(), c.succeeds) << c.mode << ": " << message_of(out);
      if (!out) {
        EXPECT_NE(code_of(out), "TROV_SHIM_DEAD");
      }
      EXPECT_EQ(co_await must_eval(*backend, "set after 1"), "1") << c.mode;
      co_await backend->shutdown();
    });
  }
}

TEST_F(WorkerTest, CtrlCWhileIdleFailsTheNextRequest) {
  run_on_loop([&]() -> asio::awaitable<void> {
    auto backend = co_await must_spawn(config());
    interrupt_process_group(*backend->child_pid());
    // The shim acts on the signal when the next line arrives.
    auto out = co_await backend->eval("set x 1");
    EXPECT_EQ(code_of(out), "TROV_SHIM_DEAD");
    EXPECT_EQ(co_await must_eval(*backend, "set x 2"), "2");
  });
}

TEST_F(WorkerTest, ProtocolFaultsEndTheEvaluation) {
  run_on_loop([&]() -> asio::awaitable<void> {
    auto backend = co_await must_spawn(config());
    auto malformed = co_await backend->eval("::trov::write_line {{\"id\":1,\"bogus\":true}}");
    EXPECT_EQ(message_of(malformed),
              "worker process error: malformed message from shim: data did not match any variant "
              "of untagged enum WireMessage; payload={\"id\":1,\"bogus\":true}");
    // A failure the shim could not attach to a request answers the awaited one.
    auto orphan = co_await backend->eval("::trov::send_err 0 orphan; after 50; set z 1");
    EXPECT_EQ(message_of(orphan), "TCL error: orphan");
    auto no_handler = co_await backend->eval("::trov::rpc_call top");
    EXPECT_EQ(message_of(no_handler),
              "TCL error: trov::rpc_call: no RPC handler configured; can't answer 'top'");
    auto closed = co_await backend->eval("close $::trov::protocol_sock");
    EXPECT_EQ(message_of(closed), "worker process error: vivado shim closed protocol socket");
  });
}

TEST_F(WorkerTest, RpcCallsGoToTheHandler) {
  run_on_loop([&]() -> asio::awaitable<void> {
    auto c = config();
    c.rpc_handler = std::make_shared<rpc::FnHandler>(
        [](std::string method, trov_eda::protocol::Value args) -> asio::awaitable<rpc::RpcResult> {
          if (method == "fail") co_return std::unexpected(std::string("it failed"));
          co_return trov_eda::protocol::Value::array({method, args});
        });
    auto backend = co_await must_spawn(std::move(c));
    EXPECT_EQ(co_await must_eval(*backend, "::trov::rpc_call echo {{\"a\":[1,2]}}"),
              "echo {a {1 2}}");
    auto failed = co_await backend->eval("::trov::rpc_call fail");
    EXPECT_EQ(message_of(failed), "TCL error: trov::rpc_call: it failed");
  });
}

// Arguments the agent could not read as one JSON line fail the evaluation that passed them, in
// its own code; the shim goes on and the next request is answered at once.
TEST_F(WorkerTest, UnreadableRpcArgumentsFailOneEvaluationOnly) {
  int calls = 0;
  run_on_loop([&]() -> asio::awaitable<void> {
    auto c = config();
    c.rpc_handler = std::make_shared<rpc::FnHandler>(
        [&calls](std::string, trov_eda::protocol::Value) -> asio::awaitable<rpc::RpcResult> {
          ++calls;
          co_return trov_eda::protocol::Value("answered");
        });
    auto backend = co_await must_spawn(std::move(c));
    struct Case {
      const char* tcl;
      const char* error;
    };
    for (const Case& each : {
             Case{"::trov::rpc_call top {not json}",
                  "are not one JSON value: unexpected text at character 0"},
             Case{"::trov::rpc_call top {{path: main.corla}}",
                  "are not one JSON value: unexpected text at character 1"},
             Case{"::trov::rpc_call top {{\"a\":1} {\"b\":2}}",
                  "are not one JSON value: more than one value"},
             Case{"::trov::rpc_call top \"{\\\"a\\\":\\n1}\"",
                  "hold a line break; pass them as JSON on one line"},
         }) {
      auto refused = co_await backend->eval(each.tcl);
      EXPECT_EQ(message_of(refused),
                std::string("TCL error: trov::rpc_call: the arguments of 'top' ") + each.error)
          << each.tcl;
      EXPECT_EQ(co_await must_eval(*backend, "expr {1 + 1}"), "2") << each.tcl;
    }
    EXPECT_EQ(co_await must_eval(*backend, "::trov::rpc_call top {{\"path\":\"main.corla\"}}"),
              "answered");
  });
  EXPECT_EQ(calls, 1);
}

TEST_F(WorkerTest, StartFailures) {
  struct Case {
    const char* fault;
    std::string expected;
  };
  for (const Case& c : {
           Case{"exit1",
                "worker process error: vivado exited before the shim connected (exit code 1)"},
           Case{"nosource", "worker process error: timed out waiting for shim to connect"},
           // A shim whose connection is dropped reads the end of its socket and exits.
           Case{"wrong_token",
                "worker process error: vivado exited before the shim connected (exit code 0)"},
           // A silent peer is waited for only up to the token deadline; the spawn's ends first.
           Case{"no_token", "worker process error: timed out waiting for shim to connect"},
       }) {
    ScopedEnv fault("TROV_STANDIN_FAULT", c.fault);
    const auto before = platform::process::testing::children_of_this_process();
    auto result = run_on_loop([&]() -> asio::awaitable<std::string> {
      auto cfg = config();
      cfg.connect_timeout = std::chrono::milliseconds(1500);
      auto backend = co_await VivadoBackend::spawn(std::move(cfg));
      co_return backend ? std::string("<spawned>") : backend.error().display();
    });
    EXPECT_EQ(result, c.expected) << c.fault;
    const std::string pid = recorded("pid").substr(0, recorded("pid").find(' '));
    EXPECT_TRUE(group_gone(std::stoi(pid))) << c.fault;
  }
  auto missing = run_on_loop([&]() -> asio::awaitable<std::string> {
    auto cfg = config();
    cfg.vivado = dir_ / "no-such-vivado";
    auto backend = co_await VivadoBackend::spawn(std::move(cfg));
    co_return backend ? std::string("<spawned>") : backend.error().display();
  });
  EXPECT_TRUE(missing.starts_with("worker process error: failed to spawn vivado at " +
                                  (dir_ / "no-such-vivado").string() + ": "))
      << missing;
}

TEST_F(WorkerTest, AnImpostorIsDroppedAndTheShimStillConnects) {
  ScopedEnv fault("TROV_STANDIN_FAULT", "slow");
  ScopedEnv delay("TROV_STANDIN_DELAY_MS", "1500");
  std::thread impostor([&] {
    // The stand-in records its address before it waits; poll the record for it.
    std::string address;
    for (int i = 0; i < 500 && address.find(':') == std::string::npos; ++i) {
      address = recorded("env TROV_PROTOCOL_ADDR");
      if (address == "<none>") address.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string line = "not-the-token\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    char byte;
    // Dropped unanswered: the agent closes without writing anything.
    EXPECT_EQ(::read(fd, &byte, 1), 0);
    ::close(fd);
  });
  run_on_loop([&]() -> asio::awaitable<void> {
    auto backend = co_await must_spawn(config());
    EXPECT_EQ(co_await must_eval(*backend, "set ok 1"), "1");
  });
  impostor.join();
}

TEST_F(WorkerTest, ShutdownAndDropLeaveNothingRunning) {
  for (const char* fault : {"hang_exit", "grandchild"}) {
    ScopedEnv f("TROV_STANDIN_FAULT", fault);
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    run_on_loop([&]() -> asio::awaitable<void> {
      auto c = config();
      c.shutdown_timeout = std::chrono::seconds(1);
      auto backend = co_await must_spawn(std::move(c));
      pid = static_cast<pid_t>(*backend->child_pid());
      auto done = co_await backend->shutdown();
      EXPECT_TRUE(done.has_value()) << fault;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << fault;
    EXPECT_TRUE(group_gone(pid)) << fault;
  }
  pid_t pid = 0;
  run_on_loop([&]() -> asio::awaitable<void> {
    auto backend = co_await must_spawn(config());
    pid = static_cast<pid_t>(*backend->child_pid());
  });
  EXPECT_TRUE(group_gone(pid));
}

asio::awaitable<void> send_only(std::shared_ptr<VivadoBackend> backend,
                                trov_eda::protocol::Request request) {
  (void)co_await backend->send(std::move(request));
}

// A session whose client leaves lets go of a running request at once: the request must not wait
// for Vivado, nor for an RPC answer being worked out on the blocking pool.
TEST_F(WorkerTest, ACancelledSendEndsAtOnceWhereverItWaits) {
  struct Case {
    const char* name;
    const char* tcl;
  };
  for (const Case& each : {Case{"a long evaluation", "synth_design -pace 200 -steps 1000"},
                           Case{"an RPC call on the pool", "::trov::rpc_call hold"}}) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool ended_before_give_up = false;
    run_on_loop([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto [started_sender, started] = platform::async::make_channel<bool>();
      auto c = config();
      c.rpc_handler = std::make_shared<rpc::FnHandler>(
          [&released, started_sender](
              std::string, trov_eda::protocol::Value) mutable -> asio::awaitable<rpc::RpcResult> {
            started_sender.send(true);
            auto hold = [&released] { released.wait(); };
            co_await platform::async::run_blocking(hold);
            co_return trov_eda::protocol::Value("held");
          });
      std::shared_ptr<VivadoBackend> backend(co_await must_spawn(std::move(c)));
      backend->set_stdout_sink(
          [sender = started_sender](StreamKind, std::string_view) mutable { sender.send(true); });
      auto [done_sender, done] = platform::async::make_channel<bool>();
      auto stop = std::make_shared<asio::cancellation_signal>();
      trov_eda::protocol::Request request{0, trov_eda::protocol::EvalOp{each.tcl}};
      asio::co_spawn(executor, send_only(backend, request),
                     asio::bind_cancellation_slot(stop->slot(),
                                                  [stop, done_sender](std::exception_ptr) mutable {
                                                    done_sender.send(true);
                                                  }));
      co_await started.receive();
      // Should the request not end, the held call is let go after a while, so that the test
      // fails instead of hanging. The request must end before that, whatever the machine's load.
      asio::steady_timer give_up(executor, std::chrono::seconds(30));
      give_up.async_wait([&release](boost::system::error_code ec) {
        if (!ec) release.set_value();
      });
      stop->emit(asio::cancellation_type::terminal);
      co_await done.receive();
      ended_before_give_up = give_up.cancel() == 1;
      if (ended_before_give_up) release.set_value();
    });
    EXPECT_TRUE(ended_before_give_up) << each.name;
  }
}

TEST_F(WorkerTest, ProjectSetupForms) {
  AutoProject memory{"proj", "xcvu9p", std::nullopt, nullptr};
  EXPECT_EQ(project_setup_tcl(memory),
            "create_project -in_memory -name {proj} -part {xcvu9p}\n"
            "set_property TARGET_LANGUAGE VHDL [current_project]");
  const std::string persist = dir_ / "target/trov-project";
  AutoProject disk{"proj", "xcvu9p", persist, nullptr};
  EXPECT_EQ(project_setup_tcl(disk),
            "file mkdir {" + persist + "/proj}\ncreate_project -name {proj} -part {xcvu9p} -dir {" +
                persist + "/proj}\nset_property TARGET_LANGUAGE VHDL [current_project]");
  run_on_loop([&]() -> asio::awaitable<void> {
    auto c = config();
    c.auto_project = disk;
    auto backend = co_await must_spawn(std::move(c));
    co_await backend->shutdown();
  });
  EXPECT_TRUE(std::filesystem::exists(persist + "/proj/proj.xpr"));
  EXPECT_EQ(recorded("cwd"), persist + "/proj");
  EXPECT_EQ(project_setup_tcl(disk), "if {[catch {open_project {" + persist +
                                         "/proj/proj.xpr}} err]} {\n"
                                         "  puts \"WARNING: open_project failed (" +
                                         persist +
                                         "/proj/proj.xpr): $err \u2014 recreating\"\n"
                                         "  file delete -force {" +
                                         persist +
                                         "/proj}\n"
                                         "  file mkdir {" +
                                         persist +
                                         "/proj}\n"
                                         "  create_project -name {proj} -part {xcvu9p} -dir {" +
                                         persist +
                                         "/proj}\n"
                                         "  }\n"
                                         "set_property TARGET_LANGUAGE VHDL [current_project]");
  run_on_loop([&]() -> asio::awaitable<void> {
    auto c = config();
    c.auto_project = disk;
    auto backend = co_await must_spawn(std::move(c));
    EXPECT_EQ(co_await must_eval(*backend, "current_project"), "proj");
  });
  EXPECT_NE(record().find("call open_project " + persist + "/proj/proj.xpr"), std::string::npos);

  // A failed setup reports the Tcl error and leaves no process.
  auto failed = run_on_loop([&]() -> asio::awaitable<std::string> {
    auto c = config();
    c.auto_project = AutoProject{"p", "BAD", std::nullopt, nullptr};
    auto backend = co_await VivadoBackend::spawn(std::move(c));
    co_return backend ? std::string("<spawned>") : backend.error().display();
  });
  EXPECT_EQ(
      failed,
      "worker process error: auto-creating Vivado project (name=p, part=BAD, "
      "persist_dir=None): TCL error: ERROR: [Coretcl 2-106] Specified part could not be found.");
}

TEST_F(WorkerTest, HostileNamesAndPlainLocalesAreHarmless) {
  ScopedEnv lang("LANG", "C");
  ScopedEnv all("LC_ALL", nullptr);
  run_on_loop([&]() -> asio::awaitable<void> {
    auto c = config();
    c.cwd = dir_.path();
    c.auto_project = AutoProject{"x}[exec touch p]{", "part", std::nullopt, nullptr};
    auto backend = co_await must_spawn(std::move(c));
    EXPECT_EQ(co_await must_eval(*backend, "current_project"), "x}[exec touch p]{");
    EXPECT_EQ(co_await must_eval(*backend, "set s \"\u00e9\u2713\""), "\u00e9\u2713");
    co_await backend->shutdown();
  });
  EXPECT_FALSE(std::filesystem::exists(dir_ / "p"));
}

TEST_F(WorkerTest, APlantedLogLinkIsNeverWrittenThrough) {
  platform::fs::testing::write_file(dir_ / "victim", "keep");
  std::filesystem::create_symlink(dir_ / "victim", dir_ / "raw.log");
  auto result = run_on_loop([&]() -> asio::awaitable<std::string> {
    auto c = config();
    c.raw_log = dir_ / "raw.log";
    auto backend = co_await VivadoBackend::spawn(std::move(c));
    co_return backend ? std::string("<spawned>") : backend.error().display();
  });
  EXPECT_TRUE(result.starts_with("wire I/O error: creating " + (dir_ / "raw.log").string()))
      << result;
  EXPECT_EQ(read_file(dir_ / "victim"), "keep");
}

// One line on the shim's socket holds at most 16 MiB: a longer one fails the request it came in
// (whether it was the answer or a line written without a break), and the session goes on.
TEST_F(WorkerTest, AnOverlongSocketLineFailsItsRequestOnly) {
  run_on_loop([&]() -> asio::awaitable<void> {
    auto backend = co_await must_spawn(config());
    const std::string limit =
        "TCL error: a line from the shim was longer than the limit of 16 MiB (16777216 bytes) "
        "and was discarded";
    auto answer = co_await backend->eval("string repeat x 17000000");
    EXPECT_EQ(message_of(answer), limit);
    EXPECT_EQ(code_of(answer), "TROV_LINE_TOO_LONG");
    EXPECT_EQ(co_await must_eval(*backend, "set x 1"), "1");
    auto unbroken = co_await backend->eval(
        "::trov::real_puts -nonewline $::trov::protocol_sock [string repeat y 20000000];"
        " flush $::trov::protocol_sock; puts after; set y 2");
    EXPECT_EQ(message_of(unbroken), limit);
    EXPECT_EQ(co_await must_eval(*backend, "set x 2"), "2");
    // Just under the limit passes.
    EXPECT_EQ((co_await must_eval(*backend, "string repeat z 16000000")).size(), 16000000u);
    co_await backend->shutdown();
  });
}

// A request answers whatever user code does to Vivado's standard output, standard error or
// terminal: the shim's markers go to the terminal on a channel of its own, and none lands in a
// file of the user's. The marker grace is long here, so that a marker that went astray shows as
// a warning, not as an answer that came anyway.
TEST_F(WorkerTest, ARequestAnswersWhateverTclDoesToItsStandardChannels) {
  struct Case {
    const char* name;
    const char* fault;
    const char* setup;
  };
  const Case cases[] = {
      {"redirected standard output", nullptr, "close stdout; set ::f [open %OUT% w]; list"},
      {"closed standard output", nullptr, "close stdout"},
      {"closed standard error", nullptr, "close stderr"},
      {"redirected standard error", nullptr, "close stderr; set ::f [open %OUT% w]; list"},
      {"both closed, then a file", nullptr,
       "close stdout; close stderr; set ::f [open %OUT% w]; list"},
      {"terminal opened and closed", nullptr, "close [open /dev/tty w]"},
      // Started without a standard output, the shim falls back to the controlling terminal; the
      // first file the user opens becomes the standard output.
      {"started without standard output", "no_stdout", "set ::f [open %OUT% w]; list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv fault("TROV_STANDIN_FAULT", c.fault);
    const std::string out = dir_ / "out.log";
    std::filesystem::remove(out);
    std::vector<std::string> warnings;
    std::string nonce;
    run_on_loop([&]() -> asio::awaitable<void> {
      auto config_ = config();
      config_.marker_grace = std::chrono::seconds(20);
      config_.warn = [&](std::string_view text) { warnings.emplace_back(text); };
      auto backend = co_await must_spawn(std::move(config_));
      nonce = recorded("env TROV_END_MARKER_NONCE");
      std::string setup = c.setup;
      if (auto at = setup.find("%OUT%"); at != std::string::npos) setup.replace(at, 5, out);
      EXPECT_EQ(co_await must_eval(*backend, setup), "");
      for (const char* value : {"2", "3"}) {
        auto answer = co_await backend->eval(std::string("puts line") + value +
                                             "; catch {flood 2}; set y " + value);
        EXPECT_TRUE(answer && answer->result == value) << message_of(answer);
        // The line went over the shim's socket, the flood (when it was not sent to the user's
        // file) on the terminal: both come with their request, in no set order.
        if (answer) {
          EXPECT_NE(answer->stdout.find(std::string("line") + value + "\n"), std::string::npos)
              << answer->stdout;
        }
      }
      co_await backend->shutdown();
    });
    EXPECT_EQ(warnings, std::vector<std::string>{});
    if (std::filesystem::exists(out)) {
      EXPECT_EQ(read_file(out).find("__TROV_"), std::string::npos) << read_file(out);
      EXPECT_EQ(read_file(out).find(nonce), std::string::npos);
    }
  }
}

// A slow client: takes everything queued on `backlog` every 400 ms, until `done`. It outlives the
// test's own coroutine by up to one pause, so it holds what it uses by shared ownership.
asio::awaitable<void> read_in_bursts(std::shared_ptr<platform::async::Backlog> backlog,
                                     std::shared_ptr<bool> done) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    if (*done) break;
    pause.expires_after(std::chrono::milliseconds(400));
    co_await pause.async_wait(asio::use_awaitable);
    backlog->dequeue(backlog->queued());
  }
}

// An answer whose end marker never comes waits only while the terminal gives more, then goes out
// with a warning; the time the client takes to read Vivado's output does not count, so no line of
// a busy request is cut off.
TEST_F(WorkerTest, AMissingEndMarkerHoldsTheAnswerOnlyForTheGrace) {
  std::vector<std::string> warnings;
  run_on_loop([&]() -> asio::awaitable<void> {
    auto c = config();
    c.marker_grace = std::chrono::milliseconds(200);
    c.warn = [&](std::string_view text) { warnings.emplace_back(text); };
    auto backend = co_await must_spawn(std::move(c));
    auto answer =
        co_await backend->eval("proc ::trov::emit_end_marker {id} {}; puts seen; set a 1");
    EXPECT_TRUE(answer && answer->result == "1" && answer->stdout == "seen\n")
        << message_of(answer);
    EXPECT_EQ(co_await must_eval(*backend, "set b 2"), "2");
    EXPECT_EQ(warnings.size(), 2u);
    if (!warnings.empty()) {
      EXPECT_EQ(warnings[0],
                "request 1 was answered without its end marker on the terminal; its output may be "
                "incomplete");
    }

    // A client that takes the output slowly, in bursts with pauses longer than the grace.
    auto backlog = std::make_shared<platform::async::Backlog>(4096);
    backend->set_sink_backlog(backlog);
    std::size_t flood_lines = 0;
    backend->set_stdout_sink([&](StreamKind, std::string_view text) {
      backlog->queue(text.size());
      for (std::size_t at = text.find("flood line "); at != std::string_view::npos;
           at = text.find("flood line ", at + 1)) {
        ++flood_lines;
      }
    });
    auto executor = co_await asio::this_coro::executor;
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(executor, read_in_bursts(backlog, done), asio::detached);
    EXPECT_EQ(co_await must_eval(*backend, "flood 3000; set c 3"), "3");
    *done = true;
    EXPECT_EQ(flood_lines, 3000u);
    backend->set_sink_backlog(nullptr);
    backend->set_stdout_sink(std::nullopt);
    co_await backend->shutdown();
  });
}

// A call whose line is past the socket's limit is answered with an error that names the limit,
// which the caller's code may catch; the session goes on.
TEST_F(WorkerTest, AnOverlongCallIsAnsweredAndTheSessionGoesOn) {
  run_on_loop([&]() -> asio::awaitable<void> {
    auto backend = co_await must_spawn(config());
    auto failed = co_await backend->eval(
        "::trov::rpc_call no_such_method \"\\\"[string repeat x 17000000]\\\"\"");
    EXPECT_EQ(message_of(failed),
              "TCL error: trov::rpc_call: the call's line was longer than the limit of 16 MiB "
              "(16777216 bytes) and was discarded");
    EXPECT_EQ(code_of(failed), "TROV_LINE_TOO_LONG");
    EXPECT_EQ(co_await must_eval(*backend, "expr {6 * 7}"), "42");
    EXPECT_EQ(
        co_await must_eval(*backend,
                           "catch {::trov::rpc_call m \"\\\"[string repeat y 17000000]\\\"\"} m o;"
                           " list [dict get $o -errorcode] [string length $m]"),
        "TROV_LINE_TOO_LONG 102");
    co_await backend->shutdown();
  });
}

// What Vivado writes on its terminal without a line break is bounded as the socket's lines are, but
// it is Vivado's own output, not an answer that can fail: it comes with its request, whole, in
// pieces of at most the line limit, and the next request sees none of it.
TEST_F(WorkerTest, TerminalOutputWithoutLineBreaksComesWholeInBoundedPieces) {
  run_on_loop([&]() -> asio::awaitable<void> {
    auto backend = co_await must_spawn(config());
    std::vector<std::string> chunks;
    backend->set_stdout_sink([&](StreamKind, std::string_view text) { chunks.emplace_back(text); });
    constexpr std::size_t kWritten = 40'000'000;
    EXPECT_EQ(co_await must_eval(*backend,
                                 "for {set i 0} {$i < 40} {incr i} {"
                                 " ::trov::real_puts -nonewline stdout [string repeat x 1000000];"
                                 " flush stdout }; ::trov::real_puts stdout end; flush stdout;"
                                 " set done 1"),
              "1");
    std::size_t xs = 0, longest = 0;
    for (const auto& chunk : chunks) {
      longest = std::max(longest, chunk.size());
      xs += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), 'x'));
    }
    EXPECT_EQ(xs, kWritten);
    EXPECT_LE(longest, TerminalLines::kMaxLine);
    EXPECT_EQ(chunks.size(), 3u);
    EXPECT_TRUE(!chunks.empty() && chunks.back().ends_with("xend"));
    chunks.clear();
    EXPECT_EQ(co_await must_eval(*backend, "set x 1"), "1");
    EXPECT_TRUE(chunks.empty());
    co_await backend->shutdown();
  });
}

// Variants are procedures in their enum's namespace, where Tcl finds them before the built-ins of
// the same name. Every name a fresh interpreter knows (its commands and the subcommands of its
// ensembles) as a variant, with a payload and without, must leave the enum's runtime working when
// it is defined and used through the shim, whose `proc` wraps the procedures defined while a
// request runs.
TEST_F(WorkerTest, EnumsWithVariantsNamedLikeAnyTclCommandWorkThroughTheShim) {
  run_on_loop([&]() -> asio::awaitable<void> {
    auto backend = co_await must_spawn(config());
    const std::string listed = co_await must_eval(*backend, R"TCL(
      set fresh [interp create]
      set names [$fresh eval {info commands}]
      foreach command [$fresh eval {info commands}] {
        if {![$fresh eval [list namespace ensemble exists $command]]} continue
        lappend names {*}[$fresh eval [list namespace ensemble configure $command -subcommands]]
        lappend names {*}[dict keys [$fresh eval [list namespace ensemble configure $command -map]]]
      }
      interp delete $fresh
      lsort -unique $names
    )TCL");
    std::vector<std::string> names;
    std::istringstream words(listed);
    for (std::string name; words >> name;) {
      // The runtime's own procedures are refused as variant names (the compiler says so), and
      // a variant name is an identifier.
      static const std::set<std::string> own = {"tag", "payload", "repr",    "from",
                                                "to",  "to_raw",  "from_raw"};
      if (own.contains(name) || !std::regex_match(name, std::regex("[A-Za-z_][A-Za-z0-9_]*")))
        continue;
      names.push_back(name);
    }
    EXPECT_GT(names.size(), 150u) << listed;
    std::string program;
    std::string pairs;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& n = names[i];
      program += "enum With" + std::to_string(i) + " {\n  " + n + ": int\n  Plain\n}\n";
      program += "enum Bare" + std::to_string(i) + " {\n  " + n + "\n  Other: string\n}\n";
      pairs += std::to_string(i) + " " + n + " ";
    }
    const trov_corla::compile::CompiledProgram compiled =
        trov_corla::compile::compile_program(program);
    EXPECT_TRUE(compiled.parse_errors.empty());
    EXPECT_TRUE(compiled.diagnostics.empty());
    co_await must_eval(*backend, compiled.tcl + "\nset defined 1");
    const std::string failures = co_await must_eval(*backend, std::string(R"TCL(
      set bad {}
      proc check {label script expected} {
        if {[catch {uplevel 1 $script} got]} { set got "error: $got" }
        if {$got ne $expected} { lappend ::bad "$label: $got" }
      }
      foreach {i n} {)TCL" + pairs + R"TCL(} {
        check "$n with" {With${i}::$n 5} [list $n 5]
        check "$n with repr" {With${i}::repr -v [With${i}::$n 5]} "$n\(5)"
        check "$n with to_raw" {With${i}::to_raw -v [With${i}::$n 5]} 5
        check "$n with from_raw" {With${i}::from_raw -v 7} [list $n 7]
        check "$n with tag" {With${i}::tag [With${i}::$n 5]} $n
        check "$n with payload" {With${i}::payload [With${i}::$n 5]} 5
        check "$n bare" {Bare${i}::$n} [list $n]
        check "$n bare repr" {Bare${i}::repr -v [Bare${i}::$n]} $n
        check "$n bare to_raw" {Bare${i}::to_raw -v [Bare${i}::$n]} $n
        check "$n bare from_raw" {Bare${i}::from_raw -v x} [list $n]
        check "$n bare other" {Bare${i}::repr -v [Bare${i}::Other y]} "Other(y)"
      }
      join $bad \n
    )TCL"));
    EXPECT_EQ(failures, "");
    co_await backend->shutdown();
  });
}

TEST(TclWord, QuotesExactlyOrEscapes) {
  EXPECT_EQ(tcl_word("plain name"), "{plain name}");
  EXPECT_EQ(tcl_word("a{b}c"), "{a{b}c}");
  EXPECT_EQ(tcl_word("x}[exec touch p]{"), "x\\}\\[exec\\ touch\\ p\\]\\{");
  EXPECT_EQ(tcl_word("back\\slash"), "back\\\\slash");
}

TEST(ResolveVivado, ConfigThenEnvironmentThenPath) {
  TempDir dir;
  platform::fs::testing::write_file(dir / "bin/vivado", "#!/bin/sh\n", 0755);
  std::filesystem::create_directories(dir / "first/vivado");
  const std::string path = (dir / "first").string() + ":" + (dir / "bin").string();
  ScopedEnv path_env("PATH", path.c_str());
  {
    ScopedEnv empty("TROV_VIVADO", "");
    EXPECT_EQ(resolve_vivado(VivadoConfig{})->string(), dir / "bin/vivado");
  }
  {
    ScopedEnv set("TROV_VIVADO", "/opt/v/vivado");
    EXPECT_EQ(resolve_vivado(VivadoConfig{})->string(), "/opt/v/vivado");
    VivadoConfig c;
    c.vivado = "/given";
    EXPECT_EQ(resolve_vivado(c)->string(), "/given");
  }
  ScopedEnv none("PATH", (dir / "first").string().c_str());
  ScopedEnv unset("TROV_VIVADO", nullptr);
  EXPECT_EQ(resolve_vivado(VivadoConfig{}).error().display(),
            "worker process error: could not find `vivado` on PATH; set $TROV_VIVADO or pass "
            "VivadoConfig::vivado");
}

TEST(TraceFlag, ReadsTheUsualSpellings) {
  EXPECT_FALSE(trace_flag_value(std::nullopt));
  for (const char* off : {"FALSE", " 0 ", ""}) EXPECT_FALSE(trace_flag_value(off)) << off;
  for (const char* on : {"yes", "1"}) EXPECT_TRUE(trace_flag_value(on)) << on;
}

TEST(InterruptProcessGroup, IgnoresPidsItMustNotSignal) {
  // Neither the whole session's group (0) nor init (1) may be signalled; this must not kill us.
  interrupt_process_group(0);
  interrupt_process_group(1);
  interrupt_process_group(static_cast<std::uint32_t>(::getpid()));
  SUCCEED();
}

}  // namespace
}  // namespace trov_vivado::worker
