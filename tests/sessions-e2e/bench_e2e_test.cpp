// The testbench batch session against the real `trov-agent serve`: its children are the agent's
// own `bench-one`, and nvc is the stand-in in tests/standins that really simulates with GHDL.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <set>

#include "platform/process/processors.hpp"
#include "tests/sessions-e2e/session_client.hpp"
#include "tools/sync-client/client.hpp"

namespace sessions_e2e {
namespace {

using Bench = BenchSource;

class BenchSession : public GhdlSessionTest {
 protected:
  void benches() {
    write("bench/pass_tb.vhd", Bench::of("pass_tb", "pass runs", "note"));
    write("bench/sub/ALU_TB.vhd", Bench::of("ALU_TB", "alu runs", "note"));
    write("bench/fail_tb.vhd", Bench::of("fail_tb", "fail runs", "error"));
    write("bench/alu_test.vhd", Bench::of("alu_test", "not a bench", "note"));
    write("bench/skipped/skip_tb.vhd", Bench::of("skip_tb", "ignored", "note"));
  }
  Seen run(const std::string& query) { return run_at("bench/session", query); }
};

TEST_F(BenchSession, RunsEveryBenchAndCountsTheResults) {
  benches();
  start();
  auto seen = run("standard=2008%20&concurrency=1&ignore=skipped,%20other");
  ASSERT_GE(seen.events.size(), 2u);
  EXPECT_EQ(seen.events[0],
            nlohmann::json::parse(R"({"kind":"progress","event":{"event":"discovered",)"
                                  R"("names":["ALU_TB","fail_tb","pass_tb"]}})"));
  EXPECT_EQ(seen.events.back(), nlohmann::json::parse(R"({"kind":"done","passed":2,"failed":1})"));
  std::map<std::string, nlohmann::json> finished;
  int running = 0;
  for (const auto& e : seen.events) {
    if (e["kind"] != "progress") continue;
    if (e["event"]["event"] == "started") {
      EXPECT_LE(++running, 1);  // concurrency 1
    }
    if (e["event"]["event"] == "finished") {
      --running;
      finished[e["event"]["name"]] = e["event"];
    }
  }
  ASSERT_EQ(finished.size(), 3u);
  EXPECT_EQ(finished["pass_tb"]["passed"], true);
  EXPECT_NE(finished["pass_tb"]["output"].get<std::string>().find("pass runs"), std::string::npos);
  EXPECT_EQ(finished["fail_tb"]["passed"], false);
  EXPECT_NE(finished["fail_tb"]["output"].get<std::string>().find("fail runs"), std::string::npos);
  auto started = agent_->wait_for("running testbenches");
  EXPECT_EQ(started[0]["concurrency"], 1);
  EXPECT_EQ(started[0]["filter"], "-");
  EXPECT_EQ(agent_->wait_for("testbenches finished").size(), 1u);
  ASSERT_TRUE(seen.close);
  EXPECT_EQ(seen.close->payload, "");
}

// With `--root` relative to where the agent started, a design package that asks for Rust structs
// still has them generated before the benches run (paths found in the workspace are compared with
// the root in one form).
TEST_F(BenchSession, StructsAreGeneratedWithARelativeRoot) {
  write("hdl/regs.vhd",
        "library ieee;\nuse ieee.std_logic_1164.all;\npackage regs is\n"
        "  type pair_t is record\n    flag : std_logic;\n    code : std_logic_vector(0 to 7);\n"
        "  end record;\n  attribute serialize_rust : boolean;\n"
        "  attribute serialize_rust of pair_t : type is true;\nend package;\n");
  write("bench/pass_tb.vhd", Bench::of("pass_tb", "pass runs", "note"));
  cwd_ = tmp_.path();
  root_as_ = "./root";
  start();
  auto seen = run("standard=2008");
  ASSERT_FALSE(seen.events.empty());
  EXPECT_EQ(seen.events.back(), nlohmann::json::parse(R"({"kind":"done","passed":1,"failed":0})"));
  const std::string generated = read_file(tmp_ / "root/target/plaxer/gen/generated_structs.rs");
  EXPECT_NE(generated.find("flag"), std::string::npos) << generated;
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp_ / "root/target/plaxer/.fingerprint"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "target"));
}

TEST_F(BenchSession, NoMoreBenchesRunAtOnceThanTheConcurrency) {
  // Six benches, two at a time: the nvc stand-in logs the start and end of every call with the
  // bench it belongs to, so the log shows which benches were between their first and last call.
  for (int i = 0; i < 6; ++i) {
    const std::string name = "c" + std::to_string(i) + "_tb";
    write("bench/" + name + ".vhd", Bench::of(name, name + " runs", "note"));
  }
  start({{"NVC_STANDIN_LOG", tmp_ / "nvc"}});
  auto seen = run("concurrency=2&standard=2008");
  ASSERT_FALSE(seen.events.empty());
  EXPECT_EQ(seen.events.back(), nlohmann::json::parse(R"({"kind":"done","passed":6,"failed":0})"));
  // Each bench's calls, in log order: the bench is running from its first start to its last end.
  std::vector<std::string> lines;
  std::istringstream log(read_file(tmp_ / "nvc.runs"));
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  std::map<std::string, std::pair<std::size_t, std::size_t>> span;  // bench -> first, last line
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::istringstream words(lines[i]);
    std::string what, pid, command, name;
    words >> what >> pid >> command >> name;
    // Elaboration and run name the bench itself (analysis names only its library).
    if (command != "-e" && command != "-r") continue;
    auto [it, fresh] = span.try_emplace(name, i, i);
    if (!fresh) it->second.second = i;
  }
  ASSERT_EQ(span.size(), 6u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    int running = 0;
    for (const auto& [name, first_last] : span)
      if (first_last.first <= i && i <= first_last.second) ++running;
    EXPECT_LE(running, 2) << lines[i];
  }
}

TEST_F(BenchSession, TheStandardReachesTheChildrenAsTheClientWroteIt) {
  // The one simulation waits on its FIFO, so its parent, the agent's `bench-one` child, is alive
  // to be read while the test holds it there.
  write("bench/x_tb.vhd", Bench::of("x_tb", "x runs", "note"));
  const auto hold = tmp_ / "hold";
  std::filesystem::create_directories(hold);
  make_fifo(hold / "x_tb");
  start({{"NVC_STANDIN_HOLD", hold}, {"NVC_STANDIN_LOG", tmp_ / "nvc"}});
  auto connection = open_at("bench/session", "standard=2008%20");
  std::vector<std::string> argv;
  {
    // The FIFO opens once the simulation has opened it; it has logged its start by then.
    auto go = platform::testing::open_fifo_for_writing(hold / "x_tb");
    ASSERT_TRUE(go) << go.error();
    std::istringstream runs(read_file(tmp_ / "nvc.runs"));
    pid_t simulation = 0;
    for (std::string line; std::getline(runs, line);) {
      std::istringstream words(line);
      std::string what, pid, command, name;
      words >> what >> pid >> command >> name;
      if (what == "start" && command == "-r" && name == "x_tb") simulation = std::stoi(pid);
    }
    ASSERT_NE(simulation, 0);
    const std::string stat = read_file("/proc/" + std::to_string(simulation) + "/stat");
    std::istringstream after(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    after >> state >> parent;
    std::istringstream cmdline(read_file("/proc/" + std::to_string(parent) + "/cmdline"));
    for (std::string word; std::getline(cmdline, word, '\0');) argv.push_back(word);
    const auto written = go->write("go\n");
    EXPECT_TRUE(written) << written.error();
  }
  auto seen = read_session(*connection);
  EXPECT_EQ(seen.events.back(), nlohmann::json::parse(R"({"kind":"done","passed":1,"failed":0})"));
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[1], "bench-one");
  const auto at = std::find(argv.begin(), argv.end(), "--std");
  ASSERT_NE(at, argv.end());
  ASSERT_NE(at + 1, argv.end());
  EXPECT_EQ(*(at + 1), "2008 ");
}

TEST_F(BenchSession, ABenchsOutputIsItsStandardOutputThenItsStandardError) {
  // For 2019 the nvc stand-in writes one line to stderr per call (analysis, elaboration, run),
  // while the simulation's report goes to stdout during the run, between the second and third.
  write("bench/x_tb.vhd", Bench::of("x_tb", "x runs", "note"));
  start();
  auto seen = run("standard=2019");
  std::string output;
  for (const auto& e : seen.events)
    if (e["kind"] == "progress" && e["event"]["event"] == "finished") output = e["event"]["output"];
  const std::string note = "nvc stand-in: GHDL 2.0 has no VHDL-2019; running as VHDL-2008\n";
  const auto report = output.find(":(report note): x runs\n");
  ASSERT_NE(report, std::string::npos) << output;
  EXPECT_EQ(output.substr(output.find('\n', report) + 1), note + note + note) << output;
  EXPECT_EQ(output.find("nvc stand-in"), output.find('\n', report) + 1) << output;
}

TEST_F(BenchSession, AFilterKeepsNamesThatContainItInTheirCase) {
  benches();
  start();
  auto seen = run("filter=ALU");
  ASSERT_GE(seen.events.size(), 1u);
  EXPECT_EQ(seen.events[0]["event"]["names"], nlohmann::json::parse(R"(["ALU_TB"])"));
  ASSERT_TRUE(seen.close);
  EXPECT_EQ(seen.events.back(), nlohmann::json::parse(R"({"kind":"done","passed":1,"failed":0})"));
}

// A root moved away and made again while the agent runs is the one a sync fills and a session's
// children work in; a root whose place a link took is refused with a Close frame naming it, and no
// bench runs.
TEST_F(BenchSession, TheSyncedRootIsTheOneTheBenchesSee) {
  const std::string local = tmp_ / "local";
  platform::fs::testing::write_file(local + "/trov.toml",
                                    "[workspace]\nname = \"w\"\nversion = \"0\"\n");
  platform::fs::testing::write_file(local + "/bench/pass_tb.vhd",
                                    Bench::of("pass_tb", "pass runs", "note"));
  start();
  const std::string root = tmp_ / "root";
  std::filesystem::rename(root, tmp_ / "root.away");
  std::filesystem::create_directory(root);
  const sync_client::Client client(agent_->url(), "e2e");
  auto synced = sync_client::synchronize(client, local, 2);
  ASSERT_TRUE(synced.has_value()) << synced.error().message();
  EXPECT_TRUE(std::filesystem::exists(root + "/bench/pass_tb.vhd"));
  auto seen = run("");
  ASSERT_FALSE(seen.events.empty());
  EXPECT_EQ(seen.events.back(), nlohmann::json::parse(R"({"kind":"done","passed":1,"failed":0})"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "root.away/bench"));

  std::filesystem::rename(root, tmp_ / "root.real");
  std::filesystem::create_directory_symlink("root.real", root);
  seen = run("");
  const std::string refusal =
      "the tree's root " + root + " is reached through a symbolic link, which it may not be";
  ASSERT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(seen.events[0], nlohmann::json({{"kind", "fatal"}, {"message", refusal}}));
  ASSERT_TRUE(seen.close);
  EXPECT_EQ(seen.close->payload, std::string("\x03\xf3", 2) + refusal);
  EXPECT_EQ(agent_->wait_for("running testbenches").size(), 1u);
}

TEST_F(BenchSession, RefusalsAndEmptyBatches) {
  struct Case {
    const char* name;
    bool with_benches;
    std::string query;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"an unknown standard",
       true,
       "standard=93",
       {R"({"kind":"fatal","message":"'93' is not a vhdl standard: '93' is not a vhdl standard )"
        R"(trov knows; expected 2008 or 2019"})"}},
      {"no bench directory",
       false,
       "",
       {R"({"kind":"progress","event":{"event":"discovered","names":[]}})",
        R"({"kind":"done","passed":0,"failed":0})"}},
      {"a filter nothing matches",
       true,
       "filter=nothing",
       {R"({"kind":"progress","event":{"event":"discovered","names":[]}})",
        R"({"kind":"done","passed":0,"failed":0})"}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(tmp_ / "root/bench");
    if (c.with_benches) benches();
    start();
    auto seen = run(c.query);
    EXPECT_EQ(seen.texts, c.events) << c.name;
    // Nothing was prepared.
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "root/target")) << c.name;
  }
}

TEST_F(BenchSession, AFailedFetchIsANoteAndTheBatchGoesOn) {
  // A git dependency nobody can fetch: nothing listens on port 1.
  write("trov.toml",
        "[workspace]\nname = \"w\"\nversion = \"0\"\n[dependencies]\n"
        "g = { repo = \"https://127.0.0.1:1/g.git\", branch = \"main\" }\n");
  write("bench/pass_tb.vhd", Bench::of("pass_tb", "pass runs", "note"));
  start({{"TROV_DEPS_DIR", tmp_ / "deps"}});
  auto seen = run("standard=2008");
  std::vector<std::string> notes;
  std::size_t discovered_at = 0;
  for (std::size_t i = 0; i < seen.events.size(); ++i) {
    const auto& e = seen.events[i];
    if (e["kind"] != "progress") continue;
    if (e["event"]["event"] == "note") notes.push_back(e["event"]["message"]);
    if (e["event"]["event"] == "discovered") discovered_at = i;
  }
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], "fetching missing dependencies");
  EXPECT_EQ(notes[1],
            "no github credentials on this instance; a private dependency will not be fetchable");
  EXPECT_TRUE(notes[2].starts_with("could not fetch dependencies: ")) << notes[2];
  EXPECT_EQ(discovered_at, 3u);  // the notes come first
  EXPECT_EQ(seen.events.back()["kind"], "done");
}

// Special files named like sources, as tools leave them (a FIFO; a link to /dev/zero): the agent
// reads neither and waits on neither, its resident size stays where it was, a bench that consults
// them ends at once with the clear error, and the next batch, the FIFO gone, runs as ever.
TEST_F(BenchSession, SpecialFilesNamedLikeSourcesAreNeverReadNorWaitedOn) {
  write("bench/pass_tb.vhd", Bench::of("pass_tb", "pass runs", "note"));
  // A unit that no file declares: the look-up consults every candidate it could not read.
  write("bench/absent_tb.vhd", "use work.absent.all;\n" + Bench::of("absent_tb", "never", "note"));
  const std::filesystem::path fifo = tmp_ / "root/hdl/zz_pipe.vhd";
  make_fifo(fifo);
  std::filesystem::create_symlink("/dev/zero", tmp_ / "root/hdl/zero.vhd");
  start();
  [[maybe_unused]] const long idle = memory_kib(agent_->pid(), "VmRSS");
  auto seen = run("standard=2008&concurrency=1");
  ASSERT_FALSE(seen.events.empty());
  EXPECT_EQ(seen.events.back(), nlohmann::json::parse(R"({"kind":"done","passed":1,"failed":1})"));
  std::map<std::string, nlohmann::json> finished;
  for (const auto& e : seen.events) {
    if (e["kind"] == "progress" && e["event"]["event"] == "finished") {
      finished[e["event"]["name"]] = e["event"];
    }
  }
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished["pass_tb"]["passed"], true);
  EXPECT_NE(
      finished["absent_tb"]["output"].get<std::string>().find("hdl/zero.vhd\": not a regular file"),
      std::string::npos)
      << finished["absent_tb"]["output"];
#ifndef TROV_SANITIZER_ALLOCATOR
  EXPECT_LE(memory_kib(agent_->pid(), "VmHWM") - idle, 64 * 1024) << "idle " << idle << " KiB";
#endif

  std::filesystem::remove(fifo);
  auto next = run("standard=2008&concurrency=1");
  ASSERT_FALSE(next.events.empty());
  EXPECT_EQ(next.events.back()["kind"], "done");
  EXPECT_EQ(next.events.back()["passed"], 1);
}

/// A bench whose clock runs for ever (no stop, a common mistake), reporting every rising edge when
/// `ticking`, else silent (so that nothing it writes fails once its reader is gone).
std::string endless_bench(const std::string& entity, bool ticking) {
  return "entity " + entity + " is\nend entity;\narchitecture sim of " + entity +
         " is\n  signal clk : bit := '0';\nbegin\n  clk <= not clk after 5 ns;\n" +
         (ticking ? "  process (clk)\n  begin\n    if clk = '1' then\n      report \"tick\";\n"
                    "    end if;\n  end process;\n"
                  : "") +
         "end architecture;\n";
}

/// Process `pid` and every running process below it.
std::vector<pid_t> with_descendants(pid_t pid) {
  std::vector<pid_t> out{pid};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& [child, state] : children_of(out[i]))
      if (state != 'Z') out.push_back(child);
  return out;
}

/// The agent's `bench-one` child running bench `name`, or 0.
pid_t bench_child(pid_t agent, const std::string& name) {
  for (const auto& [pid, state] : children_of(agent)) {
    std::istringstream cmdline(read_file("/proc/" + std::to_string(pid) + "/cmdline"));
    std::vector<std::string> argv;
    for (std::string word; std::getline(cmdline, word, '\0');) argv.push_back(word);
    if (argv.size() > 1 && argv[1] == "bench-one" &&
        std::find(argv.begin(), argv.end(), name) != argv.end())
      return pid;
  }
  return 0;
}

class EndlessBench : public BenchSession {
 protected:
  void SetUp() override {
    BenchSession::SetUp();
    write("bench/endless_tb.vhd", endless_bench("endless_tb", true));
    write("bench/later_tb.vhd", Bench::of("later_tb", "later runs", "note"));
    write("bench/quiet_tb.vhd", endless_bench("quiet_tb", false));
    std::filesystem::create_directories(hold_);
    make_fifo(hold_ / "endless_tb");
    make_fifo(hold_ / "quiet_tb");
  }

  AgentProcess& start_agent() {
    return start({{"NVC_STANDIN_HOLD", hold_}, {"NVC_STANDIN_LOG", tmp_ / "nvc"}});
  }

  /// Opens a batch of one bench at a time, whose first is the endless bench `name`, and lets its
  /// simulation run: answers every running process of that bench (its `bench-one` child and
  /// everything under it), pinned.
  std::vector<Pinned> run_endless(std::unique_ptr<Connection>& connection,
                                  const std::string& name = "endless_tb",
                                  const std::string& query = {}) {
    connection = open_at("bench/session", "concurrency=1&standard=2008" + query);
    for (;;) {
      auto frame = connection->read_frame();
      if (!frame) return {};
      auto event = nlohmann::json::parse(frame->payload);
      if (event["kind"] == "progress" && event["event"]["event"] == "started") {
        EXPECT_EQ(event["event"]["name"], name);
        break;
      }
    }
    // The FIFO opens once the simulation has opened it; from then on it runs for ever.
    const auto written = platform::testing::write_fifo_line(hold_ / name);
    EXPECT_TRUE(written) << written.error();
    const pid_t child = bench_child(agent_->pid(), name);
    EXPECT_NE(child, 0);
    return child == 0 ? std::vector<Pinned>{} : pin_all(with_descendants(child));
  }

  const std::filesystem::path hold_ = tmp_ / "hold";
};

TEST_F(EndlessBench, AClientLeavingStopsItsBenchesAndTheNextBatchRunsAtOnce) {
  start_agent();
  for (int batch = 0; batch < 2; ++batch) {
    std::unique_ptr<Connection> connection;
    const auto members = run_endless(connection);
    // bench-one, the nvc stand-in and GHDL at least: a simulation under the bench's own child.
    ASSERT_GE(members.size(), 3u) << "batch " << batch;
    connection->send(websocket_frame(0x8, ""));
    read_session(*connection);
    connection.reset();
    for (const Pinned& pin : members)
      EXPECT_TRUE(pin.ends_within_10s()) << "batch " << batch << ": " << pin.pid();
    EXPECT_EQ(agent_->wait_for("testbenches finished", batch + 1).size(), batch + 1u);
  }
  // The bench waiting for its place never started, in either batch.
  EXPECT_EQ(read_file(tmp_ / "nvc.runs").find("later_tb"), std::string::npos)
      << read_file(tmp_ / "nvc.runs");
}

TEST_F(EndlessBench, NothingOfABenchOutlivesAKilledAgentOnceItStartsAgain) {
  // The silent bench: one that prints dies of the closed pipe once nobody reads its output.
  start_agent();
  std::unique_ptr<Connection> connection;
  const auto members = run_endless(connection, "quiet_tb", "&filter=quiet");
  ASSERT_GE(members.size(), 3u);
  agent_->kill_hard();
  connection.reset();
  // The bench's own child died with the agent; the simulation under it did not.
  std::size_t running = 0;
  for (const Pinned& pin : members) running += pin.running();
  EXPECT_GE(running, 1u);
  start_agent();
  for (const Pinned& pin : members) EXPECT_TRUE(pin.ends_within_10s()) << pin.pid();
  const auto ended = agent_->wait_for("ended processes an earlier run of the agent left running");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_GE(ended[0]["count"], 1);
}

TEST_F(EndlessBench, AnAgentStoppedBySignalEndsItsBenchesClosesTheSessionAndSaysWhy) {
  for (const int sig : {SIGTERM, SIGINT}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    start_agent();
    std::unique_ptr<Connection> connection;
    const auto members = run_endless(connection);
    // bench-one, the nvc stand-in and GHDL at least: a simulation under the bench's own child.
    ASSERT_GE(members.size(), 3u) << name;
    ASSERT_EQ(::kill(agent_->pid(), sig), 0);
    // The client is told that the agent stops, as the session's last event, then closed with
    // 1001 (going away).
    const Seen seen = read_session(*connection);
    ASSERT_FALSE(seen.events.empty()) << name;
    EXPECT_EQ(seen.texts.back(), R"({"kind":"fatal","message":"the agent is stopping"})") << name;
    ASSERT_TRUE(seen.close.has_value()) << name;
    EXPECT_EQ(seen.close->close_code(), 1001) << name;
    for (const Pinned& pin : members)
      EXPECT_TRUE(pin.ends_within_10s()) << name << ": " << pin.pid();
    EXPECT_TRUE(agent_->wait_for_pair("stopping the agent", "signal", name)) << name;
    EXPECT_EQ(agent_->wait_exit(std::chrono::seconds(60)), 128 + sig) << name;
    EXPECT_TRUE(agent_->wait_for_pair("agent stopped", "signal", name)) << name;
    connection.reset();
  }
}

TEST_F(BenchSession, ABenchThatPrintsWithoutBoundEndsInAnEventUnderTheFrameLimit) {
  // 1.5 million lines, "line 1" to "line 1500000", some 20 MB.
  write("bench/many_tb.vhd",
        "use std.textio.all;\nentity many_tb is\nend entity;\narchitecture sim of many_tb is\n"
        "begin\n  process\n    variable l : line;\n  begin\n    for i in 1 to 1500000 loop\n"
        "      write(l, string'(\"line \") & integer'image(i));\n      writeline(output, l);\n"
        "    end loop;\n    wait;\n  end process;\nend architecture;\n");
  start();
  Connection connection(agent_->port(), 600);
  connection.send(websocket_request("/environment/e2e/bench/session?standard=2008"));
  auto answer = connection.read_response();
  ASSERT_TRUE(answer && answer->status == 101u);
  std::optional<std::string> finished;
  for (;;) {
    auto frame = connection.read_frame();
    ASSERT_TRUE(frame);
    if (frame->opcode == 0x8) break;
    if (frame->payload.find("\"finished\"") != std::string::npos) finished = frame->payload;
  }
  ASSERT_TRUE(finished);
  EXPECT_LT(finished->size(), std::size_t{16} << 20);
  const auto event = nlohmann::json::parse(*finished)["event"];
  EXPECT_EQ(event["passed"], true);
  const std::string output = event["output"];
  // The first lines, one note, the last lines; the note counts exactly the lines between.
  ASSERT_TRUE(output.starts_with("line 1\nline 2\n")) << output.substr(0, 100);
  ASSERT_TRUE(output.ends_with("\nline 1499999\nline 1500000\n"));
  const auto note = output.find("\n[");
  ASSERT_NE(note, std::string::npos);
  const auto note_end = output.find('\n', note + 1);
  EXPECT_EQ(output.find("\n[", note_end), std::string::npos) << "one note";
  const auto last_kept = std::stoul(output.substr(output.rfind("line ", note) + 5));
  const auto first_after = std::stoul(output.substr(note_end + 6));
  std::uint64_t left_out = 0;
  for (auto i = last_kept + 1; i < first_after; ++i) left_out += 6 + std::to_string(i).size();
  EXPECT_EQ(output.substr(note + 1, note_end - note - 1),
            "[" + std::to_string(left_out) + " bytes of output left out]");
  EXPECT_LT(output.size(), std::size_t{2} << 20);
}

TEST_F(BenchSession, ConcurrencyStaysWithinTheProcessorsTheAgentMayUse) {
  for (int i = 0; i < 3; ++i) {
    const std::string name = "c" + std::to_string(i) + "_tb";
    write("bench/" + name + ".vhd", Bench::of(name, name + " runs", "note"));
  }
  // Pinned to one processor, as under `taskset -c 0`: the agent inherits this thread's mask.
  cpu_set_t everything;
  ASSERT_EQ(::sched_getaffinity(0, sizeof everything, &everything), 0);
  cpu_set_t first;
  CPU_ZERO(&first);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &everything)) {
      CPU_SET(cpu, &first);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof first, &first), 0);
  start();
  ASSERT_EQ(::sched_setaffinity(0, sizeof everything, &everything), 0);
  for (const std::string query : {"standard=2008", "standard=2008&concurrency=4294967295"}) {
    auto seen = run(query);
    int running = 0;
    for (const auto& e : seen.events) {
      if (e["kind"] != "progress") continue;
      if (e["event"]["event"] == "started") {
        EXPECT_LE(++running, 1) << query;
      }
      if (e["event"]["event"] == "finished") --running;
    }
    EXPECT_EQ(seen.events.back(),
              nlohmann::json::parse(R"({"kind":"done","passed":3,"failed":0})"));
  }
  const auto logged = agent_->wait_for("running testbenches", 2);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0]["concurrency"], 1);
  EXPECT_EQ(logged[1]["concurrency"], 1);

  // Unpinned, a huge request is capped at the processors there are.
  start();
  run("standard=2008&concurrency=4294967295&filter=nothing");
  const auto capped = agent_->wait_for("running testbenches");
  ASSERT_EQ(capped.size(), 1u);
  // The mask's processors, fewer under a cgroup CPU quota.
  EXPECT_EQ(capped[0]["concurrency"], platform::process::usable_processors());
  EXPECT_LE(capped[0]["concurrency"], CPU_COUNT(&everything));
}

TEST_F(BenchSession, AClientReadingNothingHoldsTheAgentWithinItsBoundThenGetsEveryEventInOrder) {
  // Benches of 2,500 long report lines each (some 0.7 MB, all of it kept in their results), and
  // enough of them that their results come to more than the agent may hold for a client that
  // reads nothing: what the test must exceed is that bound, not a number of benches. In the
  // normal build they come to three times the bound, a margin over what the check of the agent's
  // memory below allows above it. Under the sanitizers they just pass the bound and what the
  // connection holds.
  constexpr int lines = 2500;
  const std::string pad(200, 'p');
  // At least what one bench prints: its line's text, without the simulator's prefix.
  const std::size_t per_bench = lines * (pad.size() + std::string("f000_tb line 1000  ").size());
#ifdef TROV_SANITIZER_ALLOCATOR
  const std::size_t held = trov_remote::kClientBacklog + held_between_child_and_client().connection;
  const int benches = static_cast<int>(a_sanitizer_flood_past(held) / per_bench) + 1;
#else
  const int benches = static_cast<int>(3 * trov_remote::kClientBacklog / per_bench) + 1;
#endif
  ASSERT_LT(benches, 1000) << "the bench names have three digits";
  auto name = [](int i) {
    std::string digits = std::to_string(i);
    return "f" + std::string(3 - digits.size(), '0') + digits + "_tb";
  };
  for (int i = 0; i < benches; ++i)
    write("bench/" + name(i) + ".vhd",
          "entity " + name(i) + " is\nend entity;\narchitecture sim of " + name(i) +
              " is\nbegin\n  process\n  begin\n    for i in 1 to " + std::to_string(lines) +
              " loop\n      report \"" + name(i) + " line \" & integer'image(i) & \" " + pad +
              "\" severity note;\n    end loop;\n    wait;\n  end process;\nend architecture;\n");
  start();
  const long idle = memory_kib(agent_->pid(), "VmRSS");
  // Beyond what is queued for the client, each running bench holds its own captured output until
  // it finishes; a fixed concurrency keeps that part the same on every machine.
  auto connection = open_at("bench/session", "standard=2008&concurrency=2");
  auto discovered = connection->read_frame();
  ASSERT_TRUE(discovered);
  ASSERT_NE(discovered->payload.find("\"discovered\""), std::string::npos) << discovered->payload;
  read_nothing_for(std::chrono::seconds(30));
  expect_peak_within_client_bound(agent_->pid(), idle);
  // Every bench then starts and finishes with the whole of its output, in order, and the batch
  // ends with its counts.
  auto seen = read_session(*connection);
  ASSERT_TRUE(seen.close);
  ASSERT_FALSE(seen.events.empty());
  EXPECT_EQ(seen.events.back(),
            nlohmann::json({{"kind", "done"}, {"passed", benches}, {"failed", 0}}));
  std::set<std::string> started, finished;
  for (const auto& event : seen.events) {
    if (event["kind"] != "progress") continue;
    const std::string bench = event["event"].value("name", "");
    if (event["event"]["event"] == "started") {
      EXPECT_TRUE(started.insert(bench).second) << bench;
      continue;
    }
    if (event["event"]["event"] != "finished") continue;
    EXPECT_TRUE(started.contains(bench)) << bench;
    EXPECT_TRUE(finished.insert(bench).second) << bench;
    // The bench's lines, all there and in order.
    const std::string output = event["event"]["output"];
    std::size_t at = 0;
    for (int line = 1; line <= lines; ++line) {
      at = output.find(bench + " line " + std::to_string(line) + " ", at);
      if (at == std::string::npos) {
        ADD_FAILURE() << bench << " lacks line " << line << "; passed " << event["event"]["passed"]
                      << ", its output begins:\n"
                      << output.substr(0, 600);
        break;
      }
    }
  }
  EXPECT_EQ(finished.size(), static_cast<std::size_t>(benches));
}

}  // namespace
}  // namespace sessions_e2e
