// The testbench batch session against the real `trov-agent serve`: its children are the agent's
// own `bench-one`, and nvc is the stand-in in tests/standins that really simulates with GHDL.
#include <sys/stat.h>

#include "tests/sessions-e2e/session_client.hpp"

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
    // Opening the FIFO waits for the simulation to open it; it has logged its start by then.
    std::ofstream go(hold / "x_tb");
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
    go << "go\n";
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

TEST_F(BenchSession, BenchesRunToTheirEndAfterTheClientLeft) {
  write("bench/a_tb.vhd", Bench::of("a_tb", "a runs", "note"));
  write("bench/b_tb.vhd", Bench::of("b_tb", "b runs", "note"));
  // Each simulation waits until the test writes to the FIFO named after it.
  const auto hold = tmp_ / "hold";
  std::filesystem::create_directories(hold);
  for (const char* name : {"a_tb", "b_tb"}) ASSERT_EQ(::mkfifo((hold / name).c_str(), 0600), 0);
  start({{"NVC_STANDIN_HOLD", hold}});
  auto connection = open_at("bench/session", "concurrency=1&standard=2008");
  auto discovered = connection->read_frame();
  ASSERT_TRUE(discovered);
  EXPECT_NE(discovered->payload.find("\"discovered\""), std::string::npos);
  auto started = connection->read_frame();
  ASSERT_TRUE(started);
  EXPECT_NE(started->payload.find("\"started\""), std::string::npos);
  connection->send(websocket_frame(0x8, ""));
  read_session(*connection);
  connection.reset();
  EXPECT_EQ(agent_->wait_for("testbenches finished").size(), 1u);
  // The running bench and the one still waiting for its place both reach their simulation: each
  // write waits for a simulation to open its FIFO.
  for (const char* name : {"a_tb", "b_tb"}) std::ofstream(hold / name) << "go\n";
  // A second batch at once: a bench starts only once the first batch's run of it has ended, so
  // when it says "started" its FIFO has no other reader.
  auto again = open_at("bench/session", "concurrency=2&standard=2008");
  for (;;) {
    auto frame = again->read_frame();
    ASSERT_TRUE(frame);
    if (frame->opcode == 0x8) break;
    auto event = nlohmann::json::parse(frame->payload);
    if (event["kind"] == "progress" && event["event"]["event"] == "started")
      std::ofstream(hold / event["event"]["name"].get<std::string>()) << "go\n";
    if (event["kind"] == "done") {
      EXPECT_EQ(event["passed"], 2);
    }
  }
}

}  // namespace
}  // namespace sessions_e2e
