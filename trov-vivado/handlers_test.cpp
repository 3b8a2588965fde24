// Tests of the RPC handlers: argument and root checks, workspace answers, diffs, and the corla
// compile service with its cache.
#include "trov-vivado/handlers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <functional>

#include "platform/fs/test_tree.hpp"
#include "trov-lib/checkpoint.hpp"
#include "trov-lib/project_dir.hpp"
#include "trov-lib/testing/env.hpp"

namespace trov_vivado::handlers {
namespace {

namespace asio = boost::asio;
using platform::fs::testing::read_file;
using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;
using trov_eda::protocol::Value;

// Drives one RPC call to its end on a private event loop and flattens the outcome into one string,
// so the tables below can compare answers and refusals alike. A success is "ok " plus the dumped
// JSON, so a string keeps its quotes (ok "radio") and an empty answer reads ok null; a failure is
// "err " plus the bare message.
std::string call(const std::shared_ptr<rpc::RpcHandler>& handler, std::string method,
                 std::string args_json) {
  asio::io_context loop;
  // Spawning only queues the coroutine: nothing runs until the loop does. An exception that
  // escapes the handler is carried by the future and thrown again from get(), failing the test
  // rather than being lost.
  auto future = asio::co_spawn(loop, handler->call(std::move(method), Value::parse(args_json)),
                               asio::use_future);
  // run() returns once the spawned coroutine has finished and no work is left, so get() finds the
  // future ready. Calling get() first would block forever, since this thread is the one that runs
  // the loop.
  loop.run();
  auto result = future.get();
  return result ? "ok " + result->dump() : "err " + result.error();
}

/// `text` without its colour and style escape sequences.
std::string strip(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      // Leaves i on the closing 'm', and the loop's own ++i then steps past it. For example
      // "\x1b[31m-a" comes out as "-a".
      i = text.find('m', i);
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Goes through the short answers and the refusals by their exact text, so rewording a message in
// the handlers means changing it here too. Three handlers share the table: one on the default
// variant, one on a named variant and one without a workspace root.
TEST(Handlers, AnswersAndRefusals) {
  TempDir dir;
  // The variant small has a top of its own and big has none, so the default session answers
  // small_top while a session on big falls back to the workspace's radio_top.
  write_file(dir / "trov.toml",
             "[workspace]\nname = \"radio\"\nversion = \"1\"\ntop = \"radio_top\"\n"
             "[[workspace.variants]]\nname = \"small\"\npart = \"p\"\ndefault = true\ntop = "
             "\"small_top\"\n[[workspace.variants]]\nname = \"big\"\npart = \"q\"\n");
  // The test keeps its own reference to the counter, so that it can raise the count later, while
  // the handler is already in use.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto handler =
      make_handler_reporting(dir.path().string(), std::nullopt, nullptr, counter, nullptr);
  // Without a root, `top` and `workspace_root` answer an empty string, whereas methods that cannot
  // do without a workspace, such as `project_name`, fail.
  auto rootless = make_handler_reporting(std::nullopt, std::nullopt, nullptr, nullptr, nullptr);
  auto with_variant = make_handler_reporting(dir.path().string(), "big", nullptr, nullptr, nullptr);
  struct Case {
    std::shared_ptr<rpc::RpcHandler> handler;
    std::string method, args, expected;
  };
  // The refusals also fix the order of the checks. With null arguments the rootless handler
  // complains about the missing root, and the one with a root complains about the arguments, so
  // the root is checked first. A member of the wrong type, such as {"checkpoint":5}, is reported
  // as missing, while arguments that are not an object get a message of their own. Top and
  // top_extra show that neither letter case nor a longer name matches `top`.
  const std::vector<Case> cases = {
      {handler, "top", "null", "ok \"small_top\""},
      {with_variant, "top", "null", "ok \"radio_top\""},
      {handler, "project_name", "null", "ok \"radio\""},
      {handler, "active_variant", "null", "ok \"small\""},
      {with_variant, "active_variant", "null", "ok \"big\""},
      {handler, "workspace_root", "null", "ok \"" + dir.path().string() + "\""},
      {handler, "critical_warning_count", "null", "ok 0"},
      {handler, "Top", "null", "err unknown RPC method: Top"},
      {handler, "top_extra", "null", "err unknown RPC method: top_extra"},
      {rootless, "project_name", "null",
       "err no workspace root: entry file has no `trov.toml` in its parent chain"},
      {rootless, "top", "null", "ok \"\""},
      {rootless, "workspace_root", "null", "ok \"\""},
      {handler, "place_needs_update", "null",
       "err place_needs_update: args must be an object with a `checkpoint` string field"},
      {handler, "place_needs_update", R"({"checkpoint":"a.dcp"})",
       "err place_needs_update: missing string `synth_checkpoint`"},
      {handler, "synth_needs_update", R"({"checkpoint":5})",
       "err synth_needs_update: missing string `checkpoint`"},
      {handler, "route_mark_checkpoint", R"({"checkpoint":"r.dcp"})",
       "err route_mark_checkpoint: missing string `place_checkpoint`"},
      {handler, "mark_project_configured", "[]",
       "err mark_project_configured: args must be an object with a `name` string field"},
      {handler, "mark_project_configured", "{}",
       "err mark_project_configured: missing string `name` field"},
      {handler, "compile_corla_module", "null",
       "err compile_corla_module: args must be an object with a `path` string field"},
      {rootless, "compile_corla_module", "null",
       "err no workspace root: entry file has no `trov.toml` in its parent chain"},
      {handler, "compile_corla_module", R"({"path":1})",
       "err compile_corla_module: missing string `path`"},
      {handler, "diff_files", R"({"expected":"x"})", "err diff_files: missing string `actual`"},
      {handler, "diff_files", "7",
       "err diff_files: args must be an object with `actual` and `expected` string fields"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.handler, c.method, c.args), c.expected) << c.method;
  // The handler was made while the count was 0, so answering 3 now shows that it reads the shared
  // counter at each call instead of keeping a copy.
  counter->store(3);
  EXPECT_EQ(call(handler, "critical_warning_count", "null"), "ok 3");

  // A broken trov.toml: `top` answers empty, `project_name` fails.
  write_file(dir / "trov.toml", "[workspace\n");
  // This is the handler that answered small_top above, so it must notice the rewritten file and
  // not go on using the configuration it loaded earlier. The next check compares only the start of
  // the message, because the rest comes from the parser.
  EXPECT_EQ(call(handler, "top", "null"), "ok \"\"");
  EXPECT_TRUE(
      call(handler, "project_name", "null")
          .starts_with("err failed to load workspace config at " + dir.path().string() + ": "));
}

// A workspace with path dependencies only: nothing is fetched, and each dependency's `src`
// entries come back grouped by library, sim-only and test dependencies as the request asks.
TEST(Handlers, DependencySourcesOfPathDependencies) {
  TempDir base;
  // Dependency paths are relative to the directory of this trov.toml, so "../deps/util" leads from
  // ws to its sibling deps. With src = ["rtl"], util/doc.vhd lies outside the listed sources and
  // must not appear in any answer.
  write_file(base / "ws/trov.toml", R"([workspace]
name = "ws"
version = "1"
[dependencies]
util = { path = "../deps/util", src = ["rtl"] }
simmy = { path = "../deps/simmy", src = ["."], sim_only = true }
[test-dependencies]
tester = { path = "../deps/tester", src = ["."] }
)");
  for (const char* file :
       {"util/rtl/a.vhd", "util/rtl/b.vhd", "util/doc.vhd", "simmy/s.vhd", "tester/t.vhd"}) {
    write_file(base / "deps" / file, "");
  }
  // Points the dependency directory into the temporary tree, at a place that does not exist yet.
  // The last check of the test can then tell from its continued absence that nothing was put
  // there.
  trov_lib::testing::ScopedEnv deps_dir("TROV_DEPS_DIR", (base / "cache").string());
  auto handler =
      make_handler_reporting((base / "ws").string(), std::nullopt, nullptr, nullptr, nullptr);
  // The answers keep paths as they were joined, without normalising them: the ".." of the
  // dependency path stays, and a src entry of "." shows up as "/simmy/./s.vhd". The expected
  // strings are built the same way, since a tidied path would not match.
  const std::string deps = (base / "ws/../deps").string();
  const std::string util =
      "\"util\":[\"" + deps + "/util/rtl/a.vhd\",\"" + deps + "/util/rtl/b.vhd\"]";
  const std::string simmy = "\"simmy\":[\"" + deps + "/simmy/./s.vhd\"]";
  const std::string tester = "\"tester\":[\"" + deps + "/tester/./t.vhd\"]";
  struct Case {
    std::string method, args, expected;
  };
  // The default request includes sim-only dependencies and leaves out test dependencies;
  // exclude_sim_only removes simmy, and the _with_test method adds tester. Libraries are expected
  // in alphabetical order, as are the files within util.
  const std::vector<Case> cases = {
      {"vhdl_dependency_sources", "null", "ok {" + simmy + "," + util + "}"},
      {"vhdl_dependency_sources", R"({"exclude_sim_only":true})", "ok {" + util + "}"},
      {"vhdl_dependency_sources_with_test", R"({"exclude_sim_only":true})",
       "ok {" + tester + "," + util + "}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(handler, c.method, c.args), c.expected) << c.method << " " << c.args;
  }
  EXPECT_FALSE(std::filesystem::exists(base / "cache"));
}

// Covers the RPC method on real files first, then calls render_diff directly, where the header
// paths can be chosen freely and the colours looked at.
TEST(Handlers, DiffFiles) {
  TempDir dir;
  auto handler =
      make_handler_reporting(dir.path().string(), std::nullopt, nullptr, nullptr, nullptr);
  std::string long_text;
  for (int i = 1; i <= 20; ++i) long_text += "line " + std::to_string(i) + "\n";
  std::string changed = long_text;
  changed.replace(changed.find("line 10\n"), 8, "line ten\n");
  write_file(dir / "a", long_text);
  write_file(dir / "b", long_text);
  write_file(dir / "c", changed);
  // The bytes 0xFF and 0xFE never occur in UTF-8 text, so this file takes the binary answer, which
  // gives sizes instead of lines.
  write_file(dir / "bin", std::string("\xff\xfe", 2));
  auto args = [&](const std::string& actual, const std::string& expected) {
    return "{\"actual\":\"" + (dir / actual).string() + "\",\"expected\":\"" +
           (dir / expected).string() + "\"}";
  };
  // Equal content gives an empty string, without even the two header lines, so a caller can test
  // for emptiness to learn that the files match.
  EXPECT_EQ(call(handler, "diff_files", args("a", "b")), "ok \"\"");
  // The message names the actual side first, while render_diff takes the expected side first. Here
  // that is 2 bytes against 151: nine lines of 7 bytes and eleven of 8.
  EXPECT_EQ(call(handler, "diff_files", args("bin", "a")),
            "ok \"binary files differ (2 bytes actual, " + std::to_string(long_text.size()) +
                " bytes expected)\"");
  EXPECT_TRUE(
      call(handler, "diff_files", args("missing", "a"))
          .starts_with("err reading actual `" + (dir / "missing").string() + "`: No such file"));

  // The old text is passed as expected, so its lines carry the minus sign and its path the ---
  // header. Swapping the two texts would turn every sign round.
  const std::string diff = render_diff("exp", "act", long_text, changed);
  EXPECT_EQ(strip(diff),
            "--- exp\n+++ act\n line 7\n line 8\n line 9\n-line 10\n+line ten\n line 11\n line 12\n"
            " line 13\n");
  // The emphasis code (bold white on red for the old side, on green for the new) stands directly
  // before "10", so the unchanged word "line" is outside it. A diff that emphasised the whole line
  // would fail here.
  EXPECT_NE(diff.find("\x1b[1;37;41m10"), std::string::npos);
  EXPECT_NE(diff.find("\x1b[1;37;42mten"), std::string::npos);
  // A last line without its line feed is still written with one.
  EXPECT_EQ(strip(render_diff("e", "a", "x\ny", "x\nz")), "--- e\n+++ a\n x\n-y\n+z\n");
}

// A workspace with two variants, stage constraints and IP sources, for the success paths of the
// freshness, mark and listing methods.
class HandlerWorkspace : public ::testing::Test {
 protected:
  HandlerWorkspace() {
    // Each variant claims one source as exclusive, so a list for big must leave out hdl/small.vhd
    // and the other way round, while hdl/common.vhd belongs to both. small is the default, which
    // is what a session without a variant gets.
    write_file(dir_ / "trov.toml",
               "[workspace]\nname = \"radio\"\nversion = \"1\"\n"
               "[[workspace.variants]]\nname = \"small\"\npart = \"p\"\ndefault = true\n"
               "exclusive = [\"hdl/small.vhd\"]\n"
               "[[workspace.variants]]\nname = \"big\"\npart = \"q\"\n"
               "exclusive = [\"hdl/big.vhd\"]\n");
    // Each file holds its own name, so no two have the same content. One constraint file lies
    // directly in constraints and one in each stage's subdirectory, to tell the full list from the
    // stage lists.
    for (const char* file : {"hdl/common.vhd", "hdl/small.vhd", "hdl/big.vhd", "target/ip/ip.vhd",
                             "constraints/all.xdc", "constraints/synth/s.xdc",
                             "constraints/place/p.xdc", "constraints/route/r.xdc"}) {
      write_file(dir_ / file, std::string("-- ") + file + "\n");
    }
    // The checkpoints exist from the start but have no manifest, which is the state the first
    // freshness check must report as never marked.
    for (const char* checkpoint : {"synth.dcp", "place.dcp", "route.dcp"}) {
      write_file(dir_ / "target" / checkpoint, checkpoint);
    }
  }

  /// The handler of a session on `variant`, whose notes go to `notes_`.
  std::shared_ptr<rpc::RpcHandler> session(std::optional<std::string> variant) {
    // The sink captures this fixture, so a handler from session() must not be called after the
    // fixture is gone. Sessions made by the same test append to the same notes_, so a test that
    // looks at the notes of one session clears them first.
    auto report =
        std::make_shared<ReportSink>([this](std::string note) { notes_.push_back(note); });
    return make_handler_reporting(dir_.path().string(), std::move(variant), nullptr, nullptr,
                                  report);
  }

  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
  /// A JSON list of the paths `rels` under the root.
  std::string list(std::initializer_list<const char*> rels) const {
    std::string out = "[";
    // While out is still just "[" its size is 1, so the first path gets no comma before it and
    // later ones do. The result is compact JSON without spaces, since it is compared as text with
    // the dumped answer.
    for (const char* rel : rels) out += (out.size() > 1 ? ",\"" : "\"") + path(rel) + "\"";
    return out + "]";
  }
  // Builds the arguments of a stage method. Synthesis passes the checkpoint alone; placement and
  // routing also name the checkpoint of the stage before, under synth_checkpoint or
  // place_checkpoint. File names are taken relative to target.
  std::string args(const std::string& checkpoint, const std::string& previous_member = {},
                   const std::string& previous = {}) const {
    std::string out = "{\"checkpoint\":\"" + path("target/" + checkpoint) + "\"";
    if (!previous_member.empty()) {
      out += ",\"" + previous_member + "\":\"" + path("target/" + previous) + "\"";
    }
    return out + "}";
  }
  // A mark lives beside its checkpoint, under the same file name with .manifest added, so
  // target/synth.dcp is marked by target/synth.dcp.manifest.
  std::string manifest_of(const std::string& checkpoint) const {
    return read_file(dir_ / "target" / (checkpoint + ".manifest"));
  }

  TempDir dir_;
  std::vector<std::string> notes_;
};

TEST_F(HandlerWorkspace, ListsFollowTheSessionVariantThenTheDefault) {
  auto big = session("big");
  auto plain = session(std::nullopt);
  struct Case {
    std::shared_ptr<rpc::RpcHandler> handler;
    std::string method, args, expected;
  };
  // The variant in a request wins over the session's, and the session's wins over the default. A
  // variant that is not a string, such as 7, is not refused: the list falls back to the session's
  // variant. The design_constraints list covers the whole constraints tree, including all.xdc,
  // while each stage list holds just the file of its own subdirectory. Paths come back sorted, and
  // the comparison depends on that order.
  const std::vector<Case> cases = {
      {big, "vhdl_design_sources", "null", list({"hdl/big.vhd", "hdl/common.vhd"})},
      {big, "vhdl_design_sources", R"({"variant":"small"})",
       list({"hdl/common.vhd", "hdl/small.vhd"})},
      {big, "vhdl_design_sources", R"({"variant":7})", list({"hdl/big.vhd", "hdl/common.vhd"})},
      {plain, "vhdl_design_sources", "null", list({"hdl/common.vhd", "hdl/small.vhd"})},
      {big, "active_variant", "null", "\"big\""},
      {plain, "active_variant", "null", "\"small\""},
      {big, "vhdl_ip_sources", "null", list({"target/ip/ip.vhd"})},
      {big, "design_constraints", "null",
       list({"constraints/all.xdc", "constraints/place/p.xdc", "constraints/route/r.xdc",
             "constraints/synth/s.xdc"})},
      {big, "design_synth_constraints", "null", list({"constraints/synth/s.xdc"})},
      {big, "design_place_constraints", "null", list({"constraints/place/p.xdc"})},
      {big, "design_route_constraints", "null", list({"constraints/route/r.xdc"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.handler, c.method, c.args), "ok " + c.expected) << c.method << " " << c.args;
  }
}

// Each stage is marked with its own fingerprint, of the session's variant, and is found fresh
// until one of its own inputs changes.
TEST_F(HandlerWorkspace, StagesAreMarkedAndCheckedThroughTheHandler) {
  auto big = session("big");
  const std::string root = dir_.path().string();
  const std::string synth = path("target/synth.dcp"), place = path("target/place.dcp");
  // Taken before any source is changed, because the manifest written below must hold the
  // fingerprint of exactly this state.
  const auto big_synth = *trov_lib::synth_source_fingerprint(root, "big");

  // Synthesis: stale before the mark, with the reason as a note; fresh after it.
  EXPECT_EQ(call(big, "synth_needs_update", args("synth.dcp")), "ok true");
  // A checkpoint without a manifest is not reused even though the file is there, since nothing
  // tells which sources it was built from.
  EXPECT_EQ(notes_, std::vector<std::string>{
                        "synth checkpoint not reused: checkpoint present but never marked (no "
                        "manifest)"});
  EXPECT_EQ(call(big, "synth_mark_checkpoint", args("synth.dcp")), "ok null");
  // The manifest is the fingerprint in decimal with a line feed. Comparing it with the library's
  // own result for "big" shows that the handler passed on the session's variant and not the
  // default.
  EXPECT_EQ(manifest_of("synth.dcp"), std::to_string(big_synth) + "\n");
  EXPECT_EQ(call(big, "synth_needs_update", args("synth.dcp")), "ok false");
  // A fresh checkpoint needs no explanation, so the count stays at the one note of the first
  // check.
  EXPECT_EQ(notes_.size(), 1u);
  // The mark is the session variant's: a session on another variant does not reuse it.
  notes_.clear();
  // The manifest on disk still holds big's fingerprint. This session computes the one for small,
  // whose exclusive source differs, so the two do not match and the reason given is changed
  // sources, not a missing mark.
  EXPECT_EQ(call(session(std::nullopt), "synth_needs_update", args("synth.dcp")), "ok true");
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_TRUE(notes_[0].starts_with("synth checkpoint not reused: sources changed (checkpoint "))
      << notes_[0];
  // The file is exclusive to big, so the change reaches the fingerprint of this session's variant.
  // Synthesis is left stale from here on; placement below looks at the synthesis checkpoint file
  // and not at whether synthesis itself is fresh.
  write_file(dir_ / "hdl/big.vhd", "-- changed\n");
  EXPECT_EQ(call(big, "synth_needs_update", args("synth.dcp")), "ok true");

  // Placement covers the synthesis checkpoint and the placement constraints.
  const std::string place_args = args("place.dcp", "synth_checkpoint", "synth.dcp");
  // place.dcp has no manifest yet, so it is stale for the same reason that synth.dcp was at first.
  EXPECT_EQ(call(big, "place_needs_update", place_args), "ok true");
  EXPECT_EQ(call(big, "place_mark_checkpoint", place_args), "ok null");
  EXPECT_EQ(manifest_of("place.dcp"),
            std::to_string(*trov_lib::place_source_fingerprint(root, synth)) + "\n");
  EXPECT_EQ(call(big, "place_needs_update", place_args), "ok false");

  // Routing covers the placement checkpoint and the routing constraints.
  const std::string route_args = args("route.dcp", "place_checkpoint", "place.dcp");
  EXPECT_EQ(call(big, "route_needs_update", route_args), "ok true");
  EXPECT_EQ(call(big, "route_mark_checkpoint", route_args), "ok null");
  EXPECT_EQ(manifest_of("route.dcp"),
            std::to_string(*trov_lib::route_source_fingerprint(root, place)) + "\n");
  EXPECT_EQ(call(big, "route_needs_update", route_args), "ok false");

  // A change to one stage's constraints makes that stage stale and no other.
  write_file(dir_ / "constraints/place/p.xdc", "-- changed\n");
  EXPECT_EQ(call(big, "place_needs_update", place_args), "ok true");
  // Routing depends on the bytes of place.dcp, and those have not changed: editing a placement
  // constraint does not touch the checkpoint until placement is run again.
  EXPECT_EQ(call(big, "route_needs_update", route_args), "ok false");
  // Marks placement again so that the next step starts with both stages fresh. The mark rewrites
  // the manifest beside place.dcp and not place.dcp itself, so it does not make routing stale.
  EXPECT_EQ(call(big, "place_mark_checkpoint", place_args), "ok null");
  write_file(dir_ / "constraints/route/r.xdc", "-- changed\n");
  EXPECT_EQ(call(big, "place_needs_update", place_args), "ok false");
  EXPECT_EQ(call(big, "route_needs_update", route_args), "ok true");
  // And a new synthesis checkpoint makes placement stale.
  write_file(dir_ / "target/synth.dcp", "resynthesised");
  // Placement was fresh a moment ago and its constraints are unchanged, so the new content of
  // synth.dcp is what makes it stale.
  EXPECT_EQ(call(big, "place_needs_update", place_args), "ok true");
}

// Checks the RPC mark against the library's own question whether the project must be wiped, so
// both sides have to agree on the root, the project directory and the name.
TEST_F(HandlerWorkspace, TheProjectIsMarkedConfigured) {
  const auto dir = trov_lib::trov_project_dir(dir_.path());
  // A project that was never marked needs a wipe, even when nothing has been created for it yet.
  EXPECT_TRUE(*trov_lib::project_needs_wipe(dir_.path(), dir, "radio"));
  write_file(dir / "radio/radio.xpr", "<Project/>");
  // The project file is in place before the mark is made. The check that follows uses the same
  // root, directory and name as before, so the mark is what turns its answer round.
  EXPECT_EQ(call(session("big"), "mark_project_configured", R"({"name":"radio"})"), "ok null");
  EXPECT_FALSE(*trov_lib::project_needs_wipe(dir_.path(), dir, "radio"));
}

// Each changed line's word emphasis has a deadline of its own; past it that line is shown plain.
// The clocks are the test's own: one stands still, the other jumps a second at every reading.
TEST(Handlers, ALineWhoseWordDiffPassesItsDeadlineIsShownPlain) {
  // Builds two lines of 2000 words in which every second word differs: "w0 w1 w2 w3" against "w0
  // x1 w2 x3". With changes spread over the whole line, the word diff has enough work to reach its
  // clock checks.
  std::string old_line, new_line;
  for (int i = 0; i < 2000; ++i) {
    old_line += "w" + std::to_string(i) + " ";
    new_line += (i % 2 ? "x" : "w") + std::to_string(i) + " ";
  }
  const std::string expected = "same\n" + old_line + "\nshort a\n";
  const std::string actual = "same\n" + new_line + "\nshort b\n";
  const std::chrono::steady_clock::time_point start{};
  // With a clock that stands still no time ever passes, so the budget cannot run out, however slow
  // the machine is. Both clocks capture locals by reference, so they are usable only within this
  // test.
  const InlineDiffDeadline still{std::chrono::milliseconds(500), [&] { return start; }};
  int readings = 0;
  // The first reading is one second after start and the next two seconds. Any reading taken after
  // a deadline was set is therefore at least 1000 ms on, well past the 500 ms budget, and the
  // outcome does not depend on real speed.
  const InlineDiffDeadline jumping{std::chrono::milliseconds(500),
                                   [&] { return start + std::chrono::seconds(++readings); }};

  const std::string in_time = render_diff("e", "a", expected, actual, still);
  EXPECT_NE(in_time.find("\x1b[1;37;42mx1"), std::string::npos);
  // A line without emphasis is written in one piece: colour, sign, text, line feed, reset. Its
  // absence here shows that the long line was split up by emphasis codes.
  EXPECT_EQ(in_time.find("\x1b[32m+" + new_line + "\n\x1b[0m"), std::string::npos);

  const std::string late = render_diff("e", "a", expected, actual, jumping);
  // Past the deadline both sides of the pair are shown plain, the removed line as well as the
  // added one; emphasis on one side alone would be misleading.
  EXPECT_NE(late.find("\x1b[31m-" + old_line + "\n\x1b[0m"), std::string::npos);
  EXPECT_NE(late.find("\x1b[32m+" + new_line + "\n\x1b[0m"), std::string::npos);
  EXPECT_EQ(late.find("\x1b[1;37;42mx1"), std::string::npos);
  // The short pair that follows gets a deadline of its own and is done long before it.
  EXPECT_NE(late.find("\x1b[1;37;41ma"), std::string::npos);
  EXPECT_NE(late.find("\x1b[1;37;42mb"), std::string::npos);
  // Apart from the colours both renderings show the same lines.
  EXPECT_EQ(strip(late), strip(in_time));
}

// Tells whether a cached file was replaced between two calls. This relies on the service putting a
// new file in the place of the old one, which gives a new inode number; writing into the existing
// file would keep the number, and the checks for a miss would fail.
struct Inode {
  ino_t ino = 0;
  bool operator==(const Inode&) const = default;
};
// Uses lstat, so for a symbolic link the number is that of the link itself and not of the file it
// points to.
Inode inode_of(const std::string& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return {st.st_ino};
}

// Takes one entry through a first compile, a hit, a source change that size and modification time
// do not show, and a damaged output. The steps build on one another, as each starts from the cache
// that the previous one left.
TEST(CompileService, CachesAndRevalidates) {
  TempDir dir;
  write_file(dir / "trov.toml", "[workspace]\nname = \"ws\"\nversion = \"1\"\n");
  write_file(dir / "main.corla", "src lib/a\nputs main\n");
  write_file(dir / "lib/a.corla", "puts aaa\n");
  // The entry's extension stays in the cache name, so main.corla is stored as
  // .trov-compile-main.corla.tcl, with the manifest's suffix added after that.
  const std::string output = dir / "target/.trov-compile-main.corla.tcl";
  const std::string manifest = output + ".manifest";

  auto first = compile_corla_module_blocking(dir.path().string(), "main.corla", {});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_NE(first->get<std::string>().find("aaa"), std::string::npos);
  // The cached file holds exactly the answered Tcl, with nothing added, because a later hit
  // answers it as it stands.
  EXPECT_EQ(read_file(output), first->get<std::string>());
  // The number is the FNV-1a 64 starting value: no preloaded files were passed, so nothing was
  // mixed into it.
  EXPECT_TRUE(read_file(manifest).starts_with("preload-hash 14695981039346656037\nkey "));

  // A hit reads the cache and writes nothing.
  const Inode cached = inode_of(output);
  // Equal text alone would not prove a hit, since a fresh compile gives the same Tcl. The
  // unchanged inode on the next line does.
  EXPECT_EQ(compile_corla_module_blocking(dir.path().string(), "main.corla", {}), first);
  EXPECT_EQ(inode_of(output), cached);

  // The same length, the same time, new content: still noticed.
  struct stat before{};
  ::stat((dir / "lib/a.corla").string().c_str(), &before);
  // Both versions are 9 bytes long, and the times are put back below. A check of size and
  // modification time alone would thus take the file for unchanged and answer the old "aaa".
  write_file(dir / "lib/a.corla", "puts bbb\n");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, (dir / "lib/a.corla").string().c_str(), times, 0);
  auto rewritten = compile_corla_module_blocking(dir.path().string(), "main.corla", {});
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_NE(rewritten->get<std::string>().find("bbb"), std::string::npos);

  // A damaged output is not answered.
  write_file(output, "tampered");
  // The sources are unchanged here, so the check has to cover the output file too. The answer must
  // equal the last good compile and not the text just written into the cache.
  EXPECT_EQ(compile_corla_module_blocking(dir.path().string(), "main.corla", {}), rewritten);
}

// Both a/b.corla and a_b.corla become a_b.corla as a cache name, because '/' turns into '_'. They
// share one output and one manifest, so a hit must also depend on which entry the files were built
// for.
TEST(CompileService, EntriesSharingACacheNameNeverAnswerEachOther) {
  TempDir dir;
  write_file(dir / "trov.toml", "[workspace]\nname = \"ws\"\nversion = \"1\"\n");
  write_file(dir / "a/b.corla", "puts from_dir\n");
  write_file(dir / "a_b.corla", "puts from_flat\n");
  auto nested = compile_corla_module_blocking(dir.path().string(), "a/b.corla", {});
  // Runs while the files left by the nested entry are in place under the shared name, so answering
  // from the cache here would give from_dir.
  auto flat = compile_corla_module_blocking(dir.path().string(), "a_b.corla", {});
  ASSERT_TRUE(nested && flat);
  EXPECT_NE(nested->get<std::string>().find("from_dir"), std::string::npos);
  EXPECT_NE(flat->get<std::string>().find("from_flat"), std::string::npos);
}

// Besides the files it reads, an output depends on the compiler that built it and on where each
// dependency lives; a change to either is compiled afresh, never answered from the cache.
TEST(CompileService, ANewCompilerOrAMovedDependencyIsAMiss) {
  struct Case {
    std::string what, second_build, second_path;
    // Whether the second call must compile again. It is checked by the inode, because the text
    // cannot always tell: another compiler build still gives from_one.
    bool miss;
    std::string expected;
  };
  // The first row is the control, without which a service that never used its cache would pass the
  // other two. Both dependency directories exist in every row, so the move changes one path in
  // trov.toml and no corla file.
  const std::vector<Case> cases = {
      {"nothing changed", "build-1", "../deps/one", false, "from_one"},
      {"another compiler build", "build-2", "../deps/one", true, "from_one"},
      {"the dependency moved", "build-1", "../deps/two", true, "from_two"},
  };
  for (const auto& c : cases) {
    TempDir base;
    auto toml_naming = [&](const std::string& path) {
      write_file(base / "ws/trov.toml",
                 "[workspace]\nname = \"ws\"\nversion = \"1\"\n"
                 "[dependencies]\nutil = { path = \"" +
                     path + "\" }\n");
    };
    toml_naming("../deps/one");
    write_file(base / "ws/main.corla", "src @util/helper\nputs main\n");
    write_file(base / "deps/one/helper.corla", "puts from_one\n");
    write_file(base / "deps/two/helper.corla", "puts from_two\n");
    const std::string root = (base / "ws").string();
    const std::string output = base / "ws/target/.trov-compile-main.corla.tcl";

    auto first = compile_corla_module_blocking(root, "main.corla", {}, "build-1");
    ASSERT_TRUE(first.has_value()) << c.what << ": " << first.error();
    ASSERT_NE(first->get<std::string>().find("from_one"), std::string::npos) << c.what;
    const Inode cached = inode_of(output);

    // In the first two rows this writes the same text again. The first row must still be a hit, so
    // a trov.toml that was merely rewritten does not count as a change.
    toml_naming(c.second_path);
    auto second = compile_corla_module_blocking(root, "main.corla", {}, c.second_build);
    ASSERT_TRUE(second.has_value()) << c.what << ": " << second.error();
    EXPECT_NE(second->get<std::string>().find(c.expected), std::string::npos) << c.what;
    // Holds for a hit and a miss alike: after each call the cache contains what was answered.
    EXPECT_EQ(read_file(output), second->get<std::string>()) << c.what;
    EXPECT_EQ(inode_of(output) != cached, c.miss) << c.what;
  }
}

// A hit needs more than unchanged files: every import must still resolve to the file it did. A
// new file where an import looks first, or a link pointed elsewhere, is compiled afresh, as
// corla-compile would compile it, although no file the program was read from changed.
TEST(CompileService, AnImportResolvingToAnotherFileIsAMiss) {
  namespace fs = std::filesystem;
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> change;
    std::string expected;
    bool miss;
  };
  // In the changed rows the files read by the first compile stay as they were, so checking their
  // contents would wrongly give a hit. An import of util prefers util.corla to util/module.corla,
  // and a dependency's own module.corla comes before module/module.corla. The last row leaves both
  // x.corla and y.corla alone and changes just the link between them.
  const std::vector<Case> cases = {
      {"nothing changed", [](const fs::path&) {}, "from_util_dir", false},
      {"a file beside the directory whose module.corla was found",
       [](const fs::path& base) {
         write_file(base / "ws/lib/util.corla", "puts from_util_file\n");
       },
       "from_util_file", true},
      {"a dependency's module.corla beside its module/module.corla",
       [](const fs::path& base) {
         write_file(base / "deps/one/module.corla", "puts from_dep_file\n");
       },
       "from_dep_file", true},
      {"a link pointed at another file",
       [](const fs::path& base) {
         // The old link has to go first, as create_symlink fails on a path that exists. The target
         // "y.corla" is relative to the link's own directory, ws/lib.
         fs::remove(base / "ws/lib/link.corla");
         fs::create_symlink("y.corla", base / "ws/lib/link.corla");
       },
       "from_y", true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path base = tmp.path();
    write_file(base / "ws/trov.toml",
               "[workspace]\nname = \"ws\"\nversion = \"1\"\n"
               "[dependencies]\ndep = { path = \"../deps/one\" }\n");
    write_file(base / "ws/main.corla", "src lib/a\nsrc @dep\nputs main\n");
    // Imports are resolved from the directory of the importing file: util and link are looked up
    // in lib, not beside main.corla.
    write_file(base / "ws/lib/a.corla", "src util\nsrc link\n");
    write_file(base / "ws/lib/util/module.corla", "puts from_util_dir\n");
    write_file(base / "ws/lib/x.corla", "puts from_x\n");
    write_file(base / "ws/lib/y.corla", "puts from_y\n");
    fs::create_symlink("x.corla", base / "ws/lib/link.corla");
    write_file(base / "deps/one/module/module.corla", "puts from_dep_dir\n");
    const std::string root = (base / "ws").string();
    const std::string output = base / "ws/target/.trov-compile-main.corla.tcl";

    auto first = compile_corla_module_blocking(root, "main.corla", {});
    ASSERT_TRUE(first.has_value()) << c.what << ": " << first.error();
    // Makes sure that each import first resolved to the file which the row's change then
    // displaces. Otherwise the second compile would prove nothing.
    for (const char* text : {"from_util_dir", "from_dep_dir", "from_x"}) {
      ASSERT_NE(first->get<std::string>().find(text), std::string::npos) << c.what << " " << text;
    }
    const Inode cached = inode_of(output);

    c.change(base);
    auto second = compile_corla_module_blocking(root, "main.corla", {});
    ASSERT_TRUE(second.has_value()) << c.what << ": " << second.error();
    EXPECT_NE(second->get<std::string>().find(c.expected), std::string::npos) << c.what;
    EXPECT_EQ(read_file(output), second->get<std::string>()) << c.what;
    EXPECT_EQ(inode_of(output) != cached, c.miss) << c.what;
    // And the new state is cached in turn.
    const Inode recached = inode_of(output);
    // A miss must also renew the manifest with the new resolutions. If the old ones stayed, each
    // later call would compile again, which the inode check below would show.
    EXPECT_EQ(compile_corla_module_blocking(root, "main.corla", {}), second) << c.what;
    EXPECT_EQ(inode_of(output), recached) << c.what;
  }
}

// The output path is already a link to a file outside the workspace when the service first writes
// there. There is no manifest beside it, so the call compiles and has to store its result.
TEST(CompileService, APlantedLinkIsReplacedNotWrittenThrough) {
  TempDir dir, outside;
  write_file(dir / "trov.toml", "[workspace]\nname = \"ws\"\nversion = \"1\"\n");
  write_file(dir / "m.corla", "puts m\n");
  write_file(outside / "victim", "keep me");
  std::filesystem::create_directories(dir / "target");
  std::filesystem::create_symlink(outside / "victim", dir / "target/.trov-compile-m.corla.tcl");
  ASSERT_TRUE(compile_corla_module_blocking(dir.path().string(), "m.corla", {}));
  // Opening the path for writing would follow the link and overwrite this file. Replacing the
  // directory entry removes the link and leaves its target alone.
  EXPECT_EQ(read_file(outside / "victim"), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "target/.trov-compile-m.corla.tcl"));
}

// A refused compilation says why, as corla-compile does: the service's own text first, then the
// first errors with their places. A program that corla-compile refuses is refused here too.
TEST(CompileService, Failures) {
  TempDir dir;
  const std::string d = dir.path().string();
  write_file(dir / "trov.toml", "[workspace]\nname = \"ws\"\nversion = \"1\"\n");
  write_file(dir / "main.corla", "src bad\n");
  write_file(dir / "bad.corla", "puts ok\nproc {\n");
  write_file(dir / "ok.corla", "puts fine\n");
  // The duplicate enum draws a warning, while the mismatched arms in lib/show.corla are an error.
  // The expected text counts 1 error and does not mention the enum, so warnings are kept out of
  // both the count and the list.
  write_file(dir / "overload.corla", "src lib/show\nenum E {A}\nenum E {B}\nputs after\n");
  write_file(dir / "lib/show.corla",
             "proc show {v: Color::Red} { return 1 }\nproc show {c: Color::Green} { return 2 }\n");
  std::string many;
  // Named so that their order by name (the order of the checks) is their order in the file.
  auto reserved = [](int i) { return std::string("__p") + char('a' + i); };
  // Twelve reserved names, __pa to __pl, one per line. The error for number i is thus on line i +
  // 1, at column 6, just after "proc ".
  for (int i = 0; i < 12; ++i) many += "proc " + reserved(i) + " {} {}\n";
  write_file(dir / "many.corla", many);
  write_file(dir / "variant.corla", "enum Mode {\n  Off\n  repr: int\n}\n");
  std::string many_expected = "compile_corla_module: compiling many.corla: 12 errors";
  // The heading counts all 12 errors but just the first ten are written out, and the closing line
  // accounts for the remaining 2.
  for (int i = 0; i < 10; ++i) {
    many_expected += "\n" + d + "/many.corla:" + std::to_string(i + 1) + ":6: error: proc name `" +
                     reserved(i) +
                     "` is reserved: names starting with `__` are used by the compiler for "
                     "overload-specialization mangling (e.g. `__handle_prop__Scalar`). Rename to "
                     "avoid collisions.";
  }
  many_expected += "\n(and 2 more errors)";
  struct Case {
    std::string entry, expected;
  };
  // The wording tells how far the entry got: a missing file is reported directly, a parse error
  // under "loading", and a failed check under "compiling". Places name the file at fault, so the
  // error for main.corla points into bad.corla.
  const std::vector<Case> cases = {
      {"nope.corla", "compile_corla_module: imported file does not exist: " + d + "/nope.corla"},
      {"main.corla", "compile_corla_module: loading main.corla: parse errors in " + d +
                         "/bad.corla\n" + d + "/bad.corla:2:1: error: unterminated brace group"},
      {"overload.corla",
       "compile_corla_module: compiling overload.corla: 1 error\n" + d +
           "/lib/show.corla:2:1: error: overload arm `show` for `Color::Green` names its dispatch "
           "arg `c`; other arms name it `v`. All arms must use the same arg name (convention: "
           "`v`)."},
      {"many.corla", many_expected},
      {"variant.corla",
       "compile_corla_module: compiling variant.corla: 1 error\n" + d +
           "/variant.corla:3:3: error: enum `Mode` cannot have a variant named `repr`: the enum's "
           "runtime defines `::Mode::repr` itself; rename the variant"},
  };
  for (const auto& c : cases) {
    auto result = compile_corla_module_blocking(d, c.entry, {});
    ASSERT_FALSE(result.has_value()) << c.entry;
    EXPECT_EQ(result.error(), c.expected) << c.entry;
    // A refusal is never cached.
    EXPECT_FALSE(std::filesystem::exists(dir / ("target/.trov-compile-" + c.entry + ".tcl")));
  }
  // The RPC method answers the same text.
  auto handler = make_handler_reporting(d, std::nullopt, nullptr, nullptr, nullptr);
  // Expects the text of the last case, so variant.corla must stay at the end of the table or this
  // request has to change with it.
  EXPECT_EQ(call(handler, "compile_corla_module", R"({"path":"variant.corla"})"),
            "err " + cases.back().expected);
  // Warnings alone do not stop a program.
  write_file(dir / "warned.corla", "enum E {A}\nenum E {B}\nputs warned\n");
  auto warned = compile_corla_module_blocking(d, "warned.corla", {});
  EXPECT_TRUE(warned && warned->get<std::string>().find("warned") != std::string::npos);
  // Without a writable target directory the answer still comes.
  std::filesystem::remove_all(dir / "target");
  // A plain file named target keeps anything from being created beneath it, whatever rights the
  // test runs with. Storing the result is therefore bound to fail, and that must not turn a good
  // compile into an error.
  write_file(dir / "target", "not a directory");
  auto answered = compile_corla_module_blocking(d, "ok.corla", {});
  EXPECT_TRUE(answered && answered->get<std::string>().find("fine") != std::string::npos);
}

// Pins the two pure helpers to exact values. Changing either one changes where cached outputs are
// looked for or whether an existing manifest still matches.
TEST(CompileService, NamesAndFingerprints) {
  // With no paths nothing is hashed, so the result is the FNV-1a 64 starting value, the number
  // seen in the manifest of a compile without preloaded files.
  EXPECT_EQ(preload_fingerprint({}), 14695981039346656037ull);
  // The C++ literal holds a single backslash. The separators give "@ip_a_b.corla" first, and then
  // the '@' becomes "at_", which yields "at_ip_a_b.corla".
  EXPECT_EQ(compile_cache_name("@ip/a\\b.corla"), "at_ip_a_b.corla");
  EXPECT_EQ(compile_cache_name("@lib/util/wrap.corla"), "at_lib_util_wrap.corla");
  trov_corla::loader::PreloadedMap two{{"/b", {}}, {"/a", {}}};
  EXPECT_NE(preload_fingerprint(two), preload_fingerprint({}));
}

}  // namespace
}  // namespace trov_vivado::handlers
