// The interactive Vivado session against the real `trov-agent serve`, through a raw WebSocket
// client. Vivado is the stand-in in tests/standins/vivado (tclsh with Expect and stub Vivado
// commands on a real pseudo-terminal, sourcing the real shim); it records its pid, process group,
// the signals it gets and every `exit` in a file the tests read.
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <iostream>
#include <regex>
#include <sstream>

#include "tests/sessions-e2e/session_client.hpp"

namespace sessions_e2e {
namespace {

// Members keep their order, so a dump shows an event as it was sent.
using json = nlohmann::ordered_json;

/// A `run` message for `tcl` with request id `id`.
std::string run_message(std::uint64_t id, const std::string& tcl) {
  return json({{"op", "run"}, {"request", {{"id", id}, {"op", "eval"}, {"tcl", tcl}}}}).dump();
}

std::string shutdown_message(std::uint64_t id) {
  return json({{"op", "run"}, {"request", {{"id", id}, {"op", "shutdown"}}}}).dump();
}

const std::string interrupt_message = R"({"op":"interrupt"})";

/// The lines of the chunks among `events`, in order.
std::vector<std::string> chunk_lines(const std::vector<json>& events) {
  std::vector<std::string> lines;
  for (const auto& e : events) {
    if (e["event"] != "chunk") continue;
    std::istringstream in(e["data"].get<std::string>());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

class VivadoSession : public SessionTest {
 protected:
  /// The agent with the stand-in's record file and `env`.
  AgentProcess& start_agent(std::vector<std::pair<std::string, std::string>> env = {},
                            std::optional<std::string> path = std::nullopt) {
    env.emplace_back("TROV_STANDIN_RECORD", record_path());
    env.emplace_back("TROV_DEPS_DIR", tmp_ / "deps");
    return start(std::move(env), std::move(path));
  }

  std::string record_path() const { return tmp_ / "record"; }
  std::string record() const { return read_file(record_path()); }

  /// The stand-in, pinned while its session is known to run it.
  Pinned vivado() const { return Pinned(vivado_pid()); }

  /// The stand-in's pid, which also leads its process group.
  pid_t vivado_pid() const {
    std::smatch m;
    const std::string text = record();
    if (!std::regex_search(text, m, std::regex("\\npid (\\d+) pgrp (\\d+) "))) return -1;
    EXPECT_EQ(m[1], m[2]);
    return std::stoi(m[1]);
  }

  std::unique_ptr<Connection> open(const std::string& query = {}) {
    return open_at("vivado/session", query);
  }

  /// The next event; a failure of the test when a Close or nothing comes instead.
  static json next_event(Connection& connection) {
    auto frame = connection.read_frame_answering_pings();
    if (!frame) {
      ADD_FAILURE() << "the connection ended";
      return json();
    }
    if (frame->opcode != 0x1) {
      ADD_FAILURE() << "frame " << int(frame->opcode) << " " << frame->payload;
      return json();
    }
    EXPECT_TRUE(frame->fin);
    return json::parse(frame->payload);
  }

  /// Events up to and including the first for which `last` holds.
  static std::vector<json> events_until(Connection& connection,
                                        const std::function<bool(const json&)>& last) {
    std::vector<json> out;
    for (;;) {
      json event = next_event(connection);
      if (event.is_null()) return out;
      out.push_back(event);
      if (last(event)) return out;
    }
  }

  /// The notes up to "vivado is ready" (the start must succeed).
  static std::vector<std::string> wait_ready(Connection& connection) {
    std::vector<std::string> notes;
    for (const auto& e : events_until(connection, [](const json& e) {
           return e["event"] != "note" || e["message"] == "vivado is ready";
         })) {
      EXPECT_EQ(e["event"], "note") << e.dump();
      if (e["event"] == "note") notes.push_back(e["message"]);
    }
    return notes;
  }

  static std::vector<json> until_response(Connection& connection) {
    return events_until(connection, [](const json& e) { return e["event"] != "chunk"; });
  }

  /// Sends `message` as a Text frame and reads the events up to the next non-chunk event.
  static std::vector<json> ask(Connection& connection, const std::string& message) {
    connection.send(websocket_frame(0x1, message));
    return until_response(connection);
  }

  /// A session that has started, with the stand-in's pid.
  std::unique_ptr<Connection> ready(const std::string& query = {}) {
    auto connection = open(query);
    wait_ready(*connection);
    return connection;
  }

  /// Runs `tcl`, which prints numbered lines without end (`numbered` captures a line's number),
  /// in a started session whose client reads the first line and then nothing for 30 s: the agent
  /// holds no more than its bound for the client meanwhile. Then the client reads up to line
  /// `last`, every line once and in order (Vivado went on once the client caught up), and leaves;
  /// Vivado then ends (the agent first has to see its client gone: the bound only has to outlast
  /// a busy machine, as a Vivado never ended floods on).
  void flood_a_client_that_reads_nothing(const std::string& tcl, const std::string& numbered,
                                         std::uint64_t last) {
    start_agent();
    auto connection = ready();
    const long idle = memory_kib(agent_->pid(), "VmRSS");
    const Pinned pinned = vivado();
    connection->send(websocket_frame(0x1, run_message(1, tcl)));
    std::uint64_t next_line = 1;
    // Reads chunks up to line `up_to`, failing when a line is missing or out of order.
    auto expect_lines_up_to = [&](std::uint64_t up_to) {
      const std::regex line(numbered);
      while (next_line <= up_to) {
        json event = next_event(*connection);
        ASSERT_EQ(event["event"], "chunk") << event.dump();
        const std::string data = event["data"];
        for (std::sregex_iterator it(data.begin(), data.end(), line), end; it != end; ++it) {
          ASSERT_EQ(std::stoull((*it)[1]), next_line) << data;
          ++next_line;
        }
      }
    };
    ASSERT_NO_FATAL_FAILURE(expect_lines_up_to(1));
    read_nothing_for(std::chrono::seconds(30));
    expect_peak_within_client_bound(agent_->pid(), idle);
    ASSERT_NO_FATAL_FAILURE(expect_lines_up_to(last));
    connection.reset();
    EXPECT_TRUE(pinned.ended_within(std::chrono::minutes(3)));
  }
};

TEST_F(VivadoSession, RelaysRequestsAndEndsOnAShutdownRequest) {
  start_agent();
  auto connection = open();
  // No trov.toml: nothing to fetch or select, so the only notes are about Vivado itself.
  EXPECT_EQ(wait_ready(*connection),
            (std::vector<std::string>{"starting vivado", "vivado is ready"}));
  const Pinned pinned = vivado();
  ASSERT_TRUE(pinned.valid());

  // Id 0 is numbered by the backend; the chunk comes before its response.
  auto first = ask(*connection, run_message(0, "puts hi; expr {6 * 7}"));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], json::parse(R"({"event":"chunk","kind":"stdout","data":"hi\n"})"));
  EXPECT_EQ(first[1]["event"], "response");
  EXPECT_GT(first[1]["id"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(first[1]["ok"], true);
  EXPECT_EQ(first[1]["result"], "42");

  // A Tcl error is an answer, not the end of the session; members keep their order.
  auto failed = ask(*connection, run_message(42, "error boom {} {MY CODE}"));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].dump().starts_with(
      R"({"event":"response","id":42,"ok":false,"error":{"message":"boom","code":)"))
      << failed[0].dump();
  EXPECT_EQ(failed[0]["error"]["code"], "MY CODE");

  auto answered = ask(*connection, shutdown_message(9));
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0], json::parse(R"({"event":"response","id":9,"ok":true,"result":""})"));
  auto rest = read_session(*connection);
  EXPECT_TRUE(rest.events.empty());
  ASSERT_TRUE(rest.close);
  EXPECT_EQ(rest.close->payload, "");  // a Close without a status code
  connection.reset();
  EXPECT_TRUE(pinned.ends_within_10s());
  EXPECT_NE(record().find("\ncall exit 0\n"), std::string::npos);

  auto started = agent_->wait_for("starting a vivado session");
  EXPECT_EQ(started[0]["variant"], "-");
  EXPECT_EQ(started[0]["part"], "-");
  EXPECT_EQ(started[0]["root"], (tmp_ / "root").string());
  EXPECT_EQ(agent_->wait_for("vivado session finished").size(), 1u);
  for (const auto& r : agent_->records()) EXPECT_NE(r["msg"], "vivado session failed");
}

TEST_F(VivadoSession, NotesComeInOrderAndAFailedFetchLetsVivadoStart) {
  // A git dependency nobody can fetch (nothing listens on port 1), in a workspace with parts.
  write("trov.toml",
        "[workspace]\nname = \"radio\"\nversion = \"1\"\n"
        "[[workspace.target-parts]]\npart = \"xc7a35tcpg236-1\"\ndefault = true\n"
        "[dependencies]\ng = { repo = \"https://127.0.0.1:1/g.git\", branch = \"main\" }\n");
  start_agent();
  auto connection = open("part=xc7a35tcpg236-1");
  auto notes = wait_ready(*connection);
  ASSERT_GE(notes.size(), 5u);
  EXPECT_EQ(notes[0], "fetching missing dependencies");
  EXPECT_EQ(notes[1],
            "no github credentials on this instance; a private dependency will not be fetchable");
  EXPECT_TRUE(notes[2].starts_with("could not fetch dependencies: ")) << notes[2];
  EXPECT_EQ(notes[notes.size() - 2], "starting vivado");
  EXPECT_EQ(notes.back(), "vivado is ready");
  // The project of the selection was set up before Vivado was ready.
  EXPECT_NE(record().find("call create_project -name radio -part xc7a35tcpg236-1"),
            std::string::npos)
      << record();
  EXPECT_TRUE(agent_->wait_for_pair("starting a vivado session", "part", "xc7a35tcpg236-1"));
  connection->send(websocket_frame(0x8, ""));
  read_session(*connection);
  EXPECT_EQ(agent_->wait_for("vivado session finished").size(), 1u);
}

TEST_F(VivadoSession, WithoutARawLogTheSessionGoesOn) {
  write("target", "a file where the logs' directory would go\n");
  start_agent();
  auto connection = open();
  EXPECT_EQ(wait_ready(*connection),
            (std::vector<std::string>{"raw vivado log unavailable: creating " +
                                          (tmp_ / "root/target/logs").string() +
                                          ": Not a directory (os error 20)",
                                      "starting vivado", "vivado is ready"}));
  auto answered = ask(*connection, run_message(1, "expr {2 * 3}"));
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]["result"], "6");
  connection->send(websocket_frame(0x8, ""));
  read_session(*connection);
}

TEST_F(VivadoSession, ChunksPrecedeTheirResponseAndCriticalWarningsAreCounted) {
  start_agent();
  auto connection = ready();
  auto synth = ask(*connection, run_message(1, "synth_design -pace 1 -steps 3"));
  ASSERT_FALSE(synth.empty());
  EXPECT_EQ(synth.back()["event"], "response");
  EXPECT_EQ(synth.back()["result"], "synth_design completed");
  std::map<std::string, int> kinds;
  for (std::size_t i = 0; i + 1 < synth.size(); ++i) kinds[synth[i]["kind"]]++;
  EXPECT_EQ(kinds["critical_warning"], 3);
  EXPECT_GE(kinds["warning"], 3);
  EXPECT_GE(kinds["error"], 3);
  EXPECT_GE(kinds["info"], 1);
  // The count the shim can ask for follows the chunks the client saw, the ones that came in
  // between two requests included.
  connection->send(
      websocket_frame(0x1, run_message(2, "puts {CRITICAL WARNING: [Test 1-1] one more}")));
  auto more = until_response(*connection);
  auto count = ask(*connection, run_message(3, "::trov::rpc_call critical_warning_count"));
  int seen_critical = 0;
  for (const auto* batch : {&synth, &more, &count})
    for (const auto& e : *batch) seen_critical += e.value("kind", "") == "critical_warning";
  EXPECT_EQ(seen_critical, 4);
  ASSERT_FALSE(count.empty());
  EXPECT_EQ(count.back()["result"], std::to_string(seen_critical));
  connection->send(websocket_frame(0x8, ""));
  read_session(*connection);
}

// RPC arguments the agent could not read fail the request that passed them, as a Tcl error;
// the session goes on and the next request is answered at once.
TEST_F(VivadoSession, UnreadableRpcArgumentsFailTheirRequestAndTheSessionGoesOn) {
  start_agent();
  auto connection = ready();
  struct Case {
    std::string tcl;
    std::string message;
  };
  const Case cases[] = {
      {"::trov::rpc_call top {{path: main.corla}}",
       "trov::rpc_call: the arguments of 'top' are not one JSON value: unexpected text at "
       "character 1"},
      {"::trov::rpc_call top {not json}",
       "trov::rpc_call: the arguments of 'top' are not one JSON value: unexpected text at "
       "character 0"},
      {"::trov::rpc_call top \"{\\\"a\\\":\\n1}\"",
       "trov::rpc_call: the arguments of 'top' hold a line break; pass them as JSON on one line"},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    auto refused = ask(*connection, run_message(++id, c.tcl));
    ASSERT_EQ(refused.size(), 1u) << c.tcl;
    EXPECT_EQ(refused[0]["event"], "response") << refused[0].dump();
    EXPECT_EQ(refused[0]["id"], id);
    EXPECT_EQ(refused[0]["ok"], false);
    EXPECT_EQ(refused[0]["error"]["message"], c.message);
    EXPECT_EQ(refused[0]["error"]["code"], "TROV RPC ARGS");
    auto next = ask(*connection, run_message(++id, "expr {1 + 1}"));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0], json::parse(R"({"event":"response","id":)" + std::to_string(id) +
                                   R"(,"ok":true,"result":"2"})"));
  }
  // Well-formed calls are still answered by the session's handler.
  auto root = ask(*connection, run_message(++id, "::trov::rpc_call workspace_root null"));
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0]["result"], (tmp_ / "root").string());
  auto answered = ask(*connection, shutdown_message(++id));
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]["ok"], true);
  auto rest = read_session(*connection);
  EXPECT_TRUE(rest.events.empty());
  EXPECT_TRUE(rest.close);
}

TEST_F(VivadoSession, AClientReadingNothingHoldsTheAgentWithinItsBoundThenGetsEveryLineInOrder) {
  // Far more than the test reads: Vivado floods its terminal for as long as the test runs.
  flood_a_client_that_reads_nothing("flood 2000000000", "flood line (\\d+) of", 1000000);
}

TEST_F(VivadoSession, AClientLeavingWhileTheAgentWaitsForItKillsVivadoAtOnce) {
  start_agent();
  auto connection = ready();
  const Pinned pinned = vivado();
  connection->send(websocket_frame(0x1, run_message(1, "flood 2000000000")));
  EXPECT_EQ(next_event(*connection)["event"], "chunk");
  // The client stops reading until the agent's writes to it wait on the full connection, then
  // says goodbye and reads nothing more: its leaving must not wait behind those writes.
  read_nothing_until_the_agent_waits(*connection);
  connection->send(websocket_frame(0x8, ""));
  // An agent whose leaving waited behind its writes would never end Vivado; the bound only has to
  // outlast a busy machine.
  EXPECT_TRUE(pinned.ended_within(std::chrono::minutes(3)));
}

// Each request's output comes in its own chunks, before its answer, all of it: Vivado's terminal
// lines that reach the agent after the shim's answer are not lost to the next request's drain,
// nor taken for it; what Vivado printed while starting counts for no request.
TEST_F(VivadoSession, EachRequestGetsEveryLineItPrintedAndNoOther) {
  start_agent();
  auto connection = ready();
  auto first = ask(*connection, run_message(1, "set first 1"));
  EXPECT_EQ(first.size(), 1u) << first.front().dump();
  std::vector<std::string> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back("flood line " + std::to_string(i) + " of 20");
  std::uint64_t id = 1;
  for (int round = 0; round < 50; ++round) {
    auto events = ask(*connection, run_message(++id, "flood 20; set x 1"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["result"], "1");
    EXPECT_EQ(chunk_lines(events), twenty) << "request " << id;
  }
  for (int round = 0; round < 20; ++round) {
    auto events = ask(*connection, run_message(++id, "synth_design -pace 1"));
    const auto lines = chunk_lines(events);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "synth_design completed successfully") << "request " << id;
  }
  connection->send(websocket_frame(0x8, ""));
  read_session(*connection);
}

// A line on the shim's socket longer than 16 MiB, and an answer too large for one message to the
// client, fail their own request with the limit in the error; the next request is answered.
TEST_F(VivadoSession, OverlongLinesAndOversizedAnswersFailTheirRequestOnly) {
  start_agent();
  auto connection = ready();
  const auto error_of = [](const std::vector<json>& events) {
    return events.empty() ? json() : events.back().value("error", json());
  };
  auto overlong = ask(*connection, run_message(1, "string repeat x 17000000"));
  EXPECT_EQ(error_of(overlong)["message"],
            "a line from the shim was longer than the limit of 16 MiB (16777216 bytes) and was "
            "discarded");
  EXPECT_EQ(ask(*connection, run_message(2, "set x 2")).back()["result"], "2");
  auto unbroken = ask(*connection, run_message(3,
                                               "::trov::real_puts -nonewline "
                                               "$::trov::protocol_sock [string repeat y 20000000]; "
                                               "flush $::trov::protocol_sock; set y 3"));
  EXPECT_EQ(error_of(unbroken)["code"], "TROV_LINE_TOO_LONG");
  EXPECT_EQ(ask(*connection, run_message(4, "set x 4")).back()["result"], "4");
  // Within the socket's limit, but not within one message once wrapped as an event.
  auto oversized = ask(*connection, run_message(5, "string repeat z 16777180"));
  EXPECT_EQ(error_of(oversized)["message"],
            "the response is 16777229 bytes, more than the limit of 16 MiB (16777216 bytes) for "
            "one message to the client");
  EXPECT_EQ(ask(*connection, run_message(6, "set x 6")).back()["result"], "6");
  connection->send(websocket_frame(0x8, ""));
  read_session(*connection);
}

// Vivado's Tcl sends output to a file by closing `stdout` and opening the file, which becomes the
// new `stdout`. Every request still answers at once, with its own output, and the file never
// holds one of the shim's markers. A request whose marker does go missing still answers, after a
// short grace, with a warning in the agent's log.
TEST_F(VivadoSession, ARedirectedStandardOutputLeavesEveryRequestAnswered) {
  start_agent();
  auto connection = ready();
  const std::string out = tmp_ / "out.log";
  auto redirected =
      ask(*connection, run_message(1, "close stdout; set f [open " + out + " w]; list"));
  ASSERT_EQ(redirected.size(), 1u);
  EXPECT_EQ(redirected[0]["ok"], true) << redirected[0].dump();
  auto second = ask(*connection, run_message(2, "puts y; flood 2; set y 2"));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0]["data"], "y\n");
  EXPECT_EQ(second[1]["result"], "2");
  auto third = ask(*connection, run_message(3, "puts z; set z 3"));
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0]["data"], "z\n");
  EXPECT_EQ(third[1]["result"], "3");
  // Vivado's own output went to the user's file, which holds no marker.
  EXPECT_NE(read_file(out).find("flood line 2 of 2"), std::string::npos) << read_file(out);
  EXPECT_EQ(read_file(out).find("__TROV_"), std::string::npos) << read_file(out);
  const std::string missing =
      "request 4 was answered without its end marker on the terminal; its output may be "
      "incomplete";
  for (const auto& r : agent_->records()) EXPECT_NE(r["msg"], missing);

  auto unmarked = ask(*connection, run_message(4, "proc ::trov::emit_end_marker {id} {}; set w 4"));
  ASSERT_EQ(unmarked.size(), 1u);
  EXPECT_EQ(unmarked[0]["result"], "4");
  auto warned = agent_->wait_for(missing);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], 40);
  connection->send(websocket_frame(0x8, ""));
  read_session(*connection);
}

// A call whose line is longer than the socket's limit is answered with an error that names the
// limit, so the shim's `rpc_call` returns; the session goes on.
TEST_F(VivadoSession, AnOverlongCallIsAnsweredAndTheNextRequestToo) {
  start_agent();
  auto connection = ready();
  auto overlong = ask(*connection, run_message(1,
                                               "::trov::rpc_call no_such_method "
                                               "\"\\\"[string repeat x 17000000]\\\"\""));
  ASSERT_FALSE(overlong.empty());
  const json& answer = overlong.back();
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  EXPECT_EQ(answer["error"]["code"], "TROV_LINE_TOO_LONG") << answer.dump();
  EXPECT_EQ(answer["error"]["message"],
            "trov::rpc_call: the call's line was longer than the limit of 16 MiB (16777216 "
            "bytes) and was discarded");
  EXPECT_EQ(ask(*connection, run_message(2, "expr {6 * 7}")).back()["result"], "42");
  connection->send(websocket_frame(0x8, ""));
  read_session(*connection);
}

// What the evaluated Tcl prints goes over the shim's socket, not the terminal: the agent stops
// reading that socket while its client's queue is full, as it stops reading the terminal.
TEST_F(VivadoSession, AClientReadingNothingWhileTclPrintsHoldsTheAgentWithinItsBound) {
  flood_a_client_that_reads_nothing(
      "for {set i 1} {1} {incr i} {puts \"socket line $i [string repeat . 100]\"}",
      "socket line (\\d+) ", 300000);
}

TEST_F(VivadoSession, InterruptsReachVivadoOnlyWhileARequestRuns) {
  start_agent({{"TROV_STANDIN_CTRLC", "error"}});
  auto connection = ready();
  // Idle: ignored, and the session goes on.
  connection->send(websocket_frame(0x1, interrupt_message));
  auto idle = ask(*connection, run_message(1, "set x 1"));
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0]["result"], "1");
  EXPECT_EQ(record().find("sigint"), std::string::npos);

  // Running: a second run is dropped, the interrupt goes to Vivado's process group, and the
  // interrupted request's own answer comes back.
  connection->send(websocket_frame(0x1, run_message(2, "synth_design -pace 200 -steps 100")));
  auto first_chunk = next_event(*connection);
  EXPECT_EQ(first_chunk["event"], "chunk");
  connection->send(websocket_frame(0x1, run_message(3, "set dropped 1")));
  // Binary frames are not even read while a request runs.
  connection->send(websocket_frame(0x2, interrupt_message));
  connection->send(websocket_frame(0x2, run_message(4, "set dropped 1")));
  connection->send(websocket_frame(0x1, interrupt_message));
  auto interrupted = until_response(*connection);
  ASSERT_FALSE(interrupted.empty());
  EXPECT_EQ(interrupted.back()["event"], "response");
  EXPECT_EQ(interrupted.back()["id"], 2);
  EXPECT_EQ(interrupted.back()["ok"], false);
  EXPECT_NE(
      interrupted.back()["error"]["message"].get<std::string>().find("interrupted by the user"),
      std::string::npos)
      << interrupted.back().dump();
  const std::string recorded = record();
  EXPECT_NE(recorded.find("\nsigint error\n"), std::string::npos);
  EXPECT_EQ(recorded.find("sigint"), recorded.rfind("sigint"));  // one interrupt, not two

  auto after = ask(*connection, run_message(5, "info exists dropped"));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["id"], 5);
  EXPECT_EQ(after[0]["result"], "0");  // the run sent over a running one never ran
  connection->send(websocket_frame(0x8, ""));
  auto rest = read_session(*connection);
  EXPECT_TRUE(rest.events.empty());  // and was never answered
}

TEST_F(VivadoSession, AnInterruptThatUnwindsTheShimEndsTheSession) {
  start_agent();  // the stand-in's Ctrl-C unwinds the shim, as Vivado's does
  auto connection = ready();
  const Pinned pinned = vivado();
  connection->send(websocket_frame(0x1, run_message(1, "synth_design -pace 200 -steps 100")));
  EXPECT_EQ(next_event(*connection)["event"], "chunk");
  connection->send(websocket_frame(0x1, interrupt_message));
  auto seen = read_session(*connection);
  ASSERT_FALSE(seen.events.empty());
  const auto& fatal = seen.events.back();
  EXPECT_EQ(fatal["event"], "fatal");
  EXPECT_TRUE(fatal["message"].get<std::string>().starts_with(
      "the vivado worker failed: TCL error: vivado shim was torn down by Ctrl-C cancellation"))
      << fatal.dump();
  for (std::size_t i = 0; i + 1 < seen.events.size(); ++i)
    EXPECT_EQ(seen.events[i]["event"], "chunk");
  ASSERT_TRUE(seen.close);
  EXPECT_EQ(seen.close->payload, "");
  connection.reset();
  EXPECT_TRUE(pinned.ends_within_10s());
  EXPECT_EQ(agent_->wait_for("vivado session finished").size(), 1u);
}

// Vivado reports a Ctrl-C that unwound the shim on its standard error, which user code may have
// closed or sent to a file. Where the report reaches the terminal, the session ends with its
// `fatal` and Vivado with it. Where it does not, nothing tells a torn-down shim from a command
// that takes long to stop: the request waits on, nothing is typed at Vivado's prompt, and the
// client's way out is to leave, which kills Vivado.
TEST_F(VivadoSession, AnInterruptEndsItsRequestWhenVivadoReportsTheTeardown) {
  start_agent();
  const std::string file = tmp_ / "err.out";
  struct Case {
    std::string redirect;
    bool reported;
  };
  const Case cases[] = {
      {"close stdout", true},
      {"close stdout; set g [open " + file + " w]", true},
      {"close stdout; set g [open " + file + " w]; fconfigure $g -buffering none", true},
      {"close stderr", false},
      {"close stderr; set g [open " + file + " w]", false},
      {"close stderr; set g [open " + file + " w]; fconfigure $g -buffering none", false},
  };
  for (const auto& [redirect, reported] : cases) {
    std::filesystem::remove(record_path());
    auto connection = ready();
    const Pinned pinned = vivado();
    auto redirected = ask(*connection, run_message(1, redirect + "; list"));
    ASSERT_EQ(redirected.size(), 1u) << redirect;
    EXPECT_EQ(redirected[0]["ok"], true) << redirect << ": " << redirected[0].dump();
    connection->send(websocket_frame(0x1, run_message(2, "after 10000")));
    // Wherever the interrupt lands, before the request runs or during it, it tears the shim down.
    connection->send(websocket_frame(0x1, interrupt_message));
    if (!reported) {
      // Well past the time an interrupted command could be given to stop: still no word.
      read_nothing_for(std::chrono::seconds(15));
      int unread = -1;
      ASSERT_EQ(::ioctl(connection->native_handle(), FIONREAD, &unread), 0);
      EXPECT_EQ(unread, 0) << redirect;
      connection.reset();
      EXPECT_TRUE(pinned.ends_within_10s()) << redirect;
      const std::string recorded = record();
      EXPECT_NE(recorded.find("\nsigint unwind\n"), std::string::npos) << redirect;
      // The shim was sourced once: nothing was typed at the prompt Tcl went back to.
      EXPECT_EQ(recorded.find("call set_msg_config -id"), recorded.rfind("call set_msg_config -id"))
          << redirect;
      continue;
    }
    auto seen = read_session(*connection);
    ASSERT_FALSE(seen.events.empty()) << redirect;
    const auto& fatal = seen.events.back();
    EXPECT_EQ(fatal["event"], "fatal") << redirect;
    EXPECT_TRUE(fatal["message"].get<std::string>().starts_with(
        "the vivado worker failed: TCL error: vivado shim was torn down by Ctrl-C cancellation"))
        << redirect << ": " << fatal.dump();
    EXPECT_TRUE(seen.close) << redirect;
    connection.reset();
    EXPECT_TRUE(pinned.ends_within_10s()) << redirect;
  }
}

// A Vivado command may take a minute or more to honour Ctrl-C. Its answer, however late, is
// relayed, and the session goes on with the same Vivado.
TEST_F(VivadoSession, AnInterruptedRequestsLateAnswerIsRelayedAndTheSessionGoesOn) {
  start_agent({{"TROV_STANDIN_CTRLC", "ignore"}});
  auto connection = ready();
  const pid_t pid = vivado_pid();
  // A minute in steps, so that Vivado takes each signal as it comes, not two as one.
  connection->send(websocket_frame(
      0x1,
      run_message(1, "puts started; for {set i 0} {$i < 600} {incr i} {after 100}; set x done")));
  EXPECT_EQ(next_event(*connection)["event"], "chunk");
  connection->send(websocket_frame(0x1, interrupt_message));
  // A client that sees nothing happen may ask again.
  read_nothing_for(std::chrono::seconds(2));
  connection->send(websocket_frame(0x1, interrupt_message));
  auto answered = until_response(*connection);
  ASSERT_FALSE(answered.empty());
  EXPECT_EQ(answered.back()["event"], "response") << answered.back().dump();
  EXPECT_EQ(answered.back()["id"], 1);
  EXPECT_EQ(answered.back()["result"], "done") << answered.back().dump();
  auto next = ask(*connection, run_message(2, "pid"));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0]["result"], std::to_string(pid));
  const std::string recorded = record();
  const auto first = recorded.find("\nsigint ignore\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(recorded.find("\nsigint ignore\n", first + 1), std::string::npos) << recorded;
  connection->send(websocket_frame(0x8, ""));
  read_session(*connection);
}

// A Vivado that dies between requests is reported at once, not at the client's next request.
TEST_F(VivadoSession, AVivadoThatDiesWhileIdleIsReportedAtOnce) {
  start_agent();
  auto connection = ready();
  const Pinned pinned = vivado();
  ASSERT_TRUE(pinned.valid());
  ASSERT_TRUE(pinned.kill());
  const auto killed = std::chrono::steady_clock::now();
  auto seen = read_session(*connection);
  std::cout << "[ figure ] the session ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - killed)
                   .count()
            << " ms after Vivado was killed\n";
  ASSERT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(seen.events[0]["event"], "fatal");
  EXPECT_EQ(seen.events[0]["message"],
            "vivado exited while the session was idle: signal 9 (SIGKILL)")
      << seen.events[0].dump();
  EXPECT_TRUE(seen.close);
  connection.reset();
  EXPECT_EQ(agent_->wait_for("vivado session finished").size(), 1u);
}

TEST_F(VivadoSession, LeavingWhileIdleShutsVivadoDownAndWhileRunningKillsIt) {
  start_agent();
  {
    auto connection = ready();
    const Pinned pinned = vivado();
    connection->send(websocket_frame(0x8, ""));
    auto seen = read_session(*connection);
    EXPECT_TRUE(seen.events.empty());
    EXPECT_TRUE(pinned.ends_within_10s());
    // Vivado ended through the shim's shutdown.
    EXPECT_NE(record().find("\ncall exit 0\n"), std::string::npos);
    EXPECT_EQ(agent_->wait_for("vivado session finished").size(), 1u);
  }
  std::filesystem::remove(record_path());
  {
    auto connection = ready();
    const Pinned pinned = vivado();
    connection->send(websocket_frame(0x1, run_message(1, "synth_design -pace 200 -steps 1000")));
    EXPECT_EQ(next_event(*connection)["event"], "chunk");
    connection->send(websocket_frame(0x8, ""));
    read_session(*connection);
    connection.reset();
    EXPECT_TRUE(pinned.ends_within_10s());
    // Killed: no shutdown reached the shim.
    EXPECT_EQ(record().find("call exit"), std::string::npos) << record();
    EXPECT_EQ(agent_->wait_for("vivado session finished", 2).size(), 2u);
  }
}

// An interrupt that unwound the shim leaves the request waiting for the shim to come back, for
// minutes when Vivado never sources it again. A client that leaves then still has Vivado killed
// at once.
TEST_F(VivadoSession, LeavingWhileTheShimIsBeingSourcedAgainKillsVivadoAtOnce) {
  const auto fifo = tmp_ / "typed";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  start_agent({{"TROV_STANDIN_FAULT", "deaf"}, {"TROV_STANDIN_FIFO", fifo}});
  auto connection = ready();
  const Pinned pinned = vivado();
  connection->send(websocket_frame(0x1, run_message(1, "synth_design -pace 200 -steps 1000")));
  EXPECT_EQ(next_event(*connection)["event"], "chunk");
  connection->send(websocket_frame(0x1, interrupt_message));
  // The stand-in writes to the FIFO once it has ignored the `source` the agent typed.
  const auto typed = fifo_lines(fifo);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_TRUE(typed->starts_with("source "));
  connection->send(websocket_frame(0x8, ""));
  read_session(*connection);
  connection.reset();
  EXPECT_TRUE(pinned.ends_within_10s());
  EXPECT_EQ(record().find("call exit"), std::string::npos) << record();
}

TEST_F(VivadoSession, MalformedRequestsAreDroppedAndTheNextRunIsAnswered) {
  start_agent();
  auto connection = ready();
  struct Case {
    const char* name;
    std::uint8_t opcode;
    std::string payload;
  };
  const Case cases[] = {
      {"not JSON", 0x1, "run set x 1"},
      {"an array", 0x1, "[1,2]"},
      {"no op", 0x1, R"({"request":{"id":1,"op":"eval","tcl":"set x 1"}})"},
      {"an op that is not text", 0x1, R"({"op":1})"},
      {"an unknown op", 0x1, R"({"op":"fly"})"},
      {"a run without its request", 0x1, R"({"op":"run"})"},
      {"a request without an id", 0x1, R"({"op":"run","request":{"op":"eval","tcl":"set x 1"}})"},
      {"a negative id", 0x1, R"({"op":"run","request":{"id":-1,"op":"eval","tcl":"set x 1"}})"},
      {"an unknown request op", 0x1, R"({"op":"run","request":{"id":1,"op":"exec"}})"},
      {"an eval without Tcl", 0x1, R"({"op":"run","request":{"id":1,"op":"eval"}})"},
      {"Tcl that is not text", 0x1, R"({"op":"run","request":{"id":1,"op":"eval","tcl":[1]}})"},
      {"binary that is not UTF-8", 0x2, "\xff\xfe" + run_message(1, "set x 1")},
      {"a ping", 0x9, "ping"},
  };
  for (const auto& c : cases) connection->send(websocket_frame(c.opcode, c.payload));
  // A Binary frame holding a valid run is taken like a Text frame while idle.
  connection->send(websocket_frame(0x2, run_message(7, "set x 7")));
  std::vector<json> seen;
  for (;;) {
    auto frame = connection->read_frame();
    ASSERT_TRUE(frame);
    if (frame->opcode == 0xA) continue;  // the answer to the ping
    ASSERT_EQ(frame->opcode, 0x1);
    seen.push_back(json::parse(frame->payload));
    break;
  }
  EXPECT_EQ(seen[0], json::parse(R"({"event":"response","id":7,"ok":true,"result":"7"})"));
  connection->send(websocket_frame(0x8, ""));
  auto rest = read_session(*connection);
  EXPECT_TRUE(rest.events.empty());
}

TEST_F(VivadoSession, StartFailuresAreFatalAndLogged) {
  struct Case {
    const char* name;
    std::string toml;
    std::string query;
    std::vector<std::pair<std::string, std::string>> env;
    std::string fatal_prefix;
    std::string fatal_suffix;
  };
  const std::string parts =
      "[workspace]\nname = \"radio\"\nversion = \"1\"\n"
      "[[workspace.target-parts]]\npart = \"xc7a35tcpg236-1\"\ndefault = true\n";
  const Case cases[] = {
      {"a variant in a workspace without variants",
       parts,
       "variant=big",
       {},
       "resolving what to build: workspace at ",
       " has no `[[workspace.variants]]` block; remove `--variant` or add variants to trov.toml"},
      {"vivado exits at once",
       "",
       "",
       {{"TROV_STANDIN_FAULT", "exit1"}},
       "starting vivado: worker process error: vivado exited before the shim connected (",
       ")"},
      {"a part vivado does not know",
       "[workspace]\nname = \"radio\"\nversion = \"1\"\n"
       "[[workspace.target-parts]]\npart = \"BAD-1\"\ndefault = true\n",
       "",
       {},
       "starting vivado: worker process error: auto-creating Vivado project (name=radio, "
       "part=BAD-1, ",
       "Specified part could not be found."},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(tmp_ / "root");
    std::filesystem::create_directories(tmp_ / "root");
    if (!c.toml.empty()) write("trov.toml", c.toml);
    start_agent(c.env);
    auto seen = run_at("vivado/session", c.query);
    ASSERT_FALSE(seen.events.empty()) << c.name;
    const auto& fatal = seen.events.back();
    EXPECT_EQ(fatal["event"], "fatal") << c.name;
    const std::string message = fatal.value("message", "");
    EXPECT_TRUE(message.starts_with(c.fatal_prefix)) << c.name << ": " << message;
    EXPECT_TRUE(message.ends_with(c.fatal_suffix)) << c.name << ": " << message;
    ASSERT_TRUE(seen.close) << c.name;
    EXPECT_EQ(seen.close->payload, "") << c.name;
    auto failed = agent_->wait_for("vivado session failed");
    ASSERT_EQ(failed.size(), 1u) << c.name;
    EXPECT_EQ(failed[0]["level"], 50) << c.name;
    EXPECT_EQ(failed[0]["error"], message) << c.name;
    for (const auto& r : agent_->records()) EXPECT_NE(r["msg"], "vivado session finished");
  }
}

TEST_F(VivadoSession, WithoutVivadoTheStartSaysSo) {
  std::filesystem::create_directories(tmp_ / "empty");
  start_agent({}, (tmp_ / "empty").string());
  auto seen = run_at("vivado/session", "");
  ASSERT_EQ(seen.events.size(), 2u);
  EXPECT_EQ(seen.events[0]["message"], "starting vivado");
  EXPECT_EQ(seen.events[1],
            json({{"event", "fatal"},
                  {"message",
                   "starting vivado: worker process error: could not find `vivado` on PATH; set "
                   "$TROV_VIVADO or pass VivadoConfig::vivado"}}));
}

TEST_F(VivadoSession, AnotherEnvironmentGetsNoFrameAndNoSession) {
  start_agent();
  Connection connection(agent_->port());
  connection.send(websocket_request("/environment/prod/vivado/session"));
  auto answer = connection.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 101u);
  EXPECT_TRUE(connection.at_end());
  agent_->wait_for("request for an environment this agent does not serve");
  for (const auto& r : agent_->records()) EXPECT_NE(r["msg"], "starting a vivado session");
  EXPECT_FALSE(std::filesystem::exists(record_path()));
}

TEST_F(VivadoSession, FramesThatBreakTheProtocolCountAsLeaving) {
  const auto cases = test_support::protocol_faults();
  start_agent();
  std::size_t sessions = 0;
  for (const auto& c : cases) {
    std::filesystem::remove(record_path());
    auto connection = ready();
    const Pinned pinned = vivado();
    connection->send(c.frame);
    auto close = connection->read_frame();
    ASSERT_TRUE(close) << c.name;
    EXPECT_EQ(close->opcode, 0x8) << c.name;
    EXPECT_EQ(close->close_code(), c.code) << c.name;
    connection->send(websocket_frame(0x8, ""));
    connection.reset();
    // The client has left: Vivado is shut down through the shim.
    EXPECT_TRUE(pinned.ends_within_10s()) << c.name;
    EXPECT_NE(record().find("\ncall exit 0\n"), std::string::npos) << c.name;
    EXPECT_EQ(agent_->wait_for("vivado session finished", ++sessions).size(), sessions);
  }
}

/// A session driven by Debian's python3-websockets client: one request after Vivado is ready,
/// then a shutdown; prints every message, then "close CODE".
std::string python_session(std::uint16_t port) {
  const std::string script =
      "import asyncio, json, sys, websockets\n"
      "async def main(url):\n"
      "    async with websockets.connect(url, max_size=None) as ws:\n"
      "        asks = ['{\"op\":\"run\",\"request\":{\"id\":0,\"op\":\"eval\",\"tcl\":\"expr "
      "1+1\"}}',\n"
      "                '{\"op\":\"run\",\"request\":{\"id\":5,\"op\":\"shutdown\"}}']\n"
      "        try:\n"
      "            while True:\n"
      "                text = await ws.recv()\n"
      "                print(text)\n"
      "                event = json.loads(text)\n"
      "                if asks and (event['event'] == 'response' or\n"
      "                             event.get('message') == 'vivado is ready'):\n"
      "                    await ws.send(asks.pop(0))\n"
      "        except websockets.ConnectionClosed:\n"
      "            pass\n"
      "    print('close', ws.close_code)\n"
      "asyncio.run(main(sys.argv[1]))\n";
  const auto file = std::filesystem::path(::testing::TempDir()) / "vivado_ws_client.py";
  std::ofstream(file) << script;
  std::string out;
  const std::string command = "/usr/bin/python3 " + file.string() +
                              " ws://127.0.0.1:" + std::to_string(port) +
                              "/environment/e2e/vivado/session 2>&1";
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  return out;
}

TEST_F(VivadoSession, AStandardClientHoldsASession) {
  if (::access("/usr/bin/python3", X_OK) != 0 ||
      std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
    TROV_SKIP_UNLESS_CI("python3-websockets is not installed");
  start_agent();
  const std::string out = python_session(agent_->port());
  EXPECT_EQ(std::regex_replace(out, std::regex("\"id\":[0-9]+,\"ok\":true,\"result\":\"2\""),
                               "\"id\":N,\"ok\":true,\"result\":\"2\""),
            "{\"event\":\"note\",\"message\":\"starting vivado\"}\n"
            "{\"event\":\"note\",\"message\":\"vivado is ready\"}\n"
            "{\"event\":\"response\",\"id\":N,\"ok\":true,\"result\":\"2\"}\n"
            "{\"event\":\"response\",\"id\":5,\"ok\":true,\"result\":\"\"}\n"
            "close 1005\n");
}

}  // namespace
}  // namespace sessions_e2e
