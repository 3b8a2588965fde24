// File: tests/agent-cli/agent_cli_test.cpp
// End-to-end tests of the built trov-agent: help pages byte for byte, command-line refusals and
// exit statuses, emit-spec, start-up records and fatal start-up errors, identity from the host name
// (in a private UTS namespace), the environment check over a real socket, and logging while the
// standard output is blocked.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/http/testing.hpp"
#include "platform/testing/ci.hpp"
#include "platform/testing/temp_dir.hpp"
#include "process.hpp"
#include "tests/support/raw_client.hpp"

namespace {

using Json = nlohmann::ordered_json;
using trov_test::EnvChanges;
using trov_test::run;
using trov_test::Started;
namespace fs = std::filesystem;

// The build must define both macros as string literals. There is no fallback, so the file does not
// compile without them.
const std::string agent = TROV_AGENT_PATH;
// The helper that `serve_as` puts in front of the agent's command line so that the agent runs
// under a chosen host name.
const std::string with_hostname = TROV_WITH_HOSTNAME_PATH;

namespace golden {
// Compared byte for byte. The text starts right after the opening parenthesis, and the closing
// delimiter stands on its own line, so the page begins without a blank line and ends with exactly
// one newline. An editor that trims or re-indents this block changes what is expected.
constexpr std::string_view top_short = R"golden(receives source on a trov build instance

Usage: trov-agent <COMMAND>

Commands:
  serve      Run the agent
  emit-spec  Emit the OpenAPI spec
  help       Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)golden";

// Differs from the short page just in how the options are laid out: the description moves to a
// line of its own. The bare `help` command is expected to print this form, not the short one.
constexpr std::string_view top_long = R"golden(receives source on a trov build instance

Usage: trov-agent <COMMAND>

Commands:
  serve      Run the agent
  emit-spec  Emit the OpenAPI spec
  help       Print this message or the help of the given subcommand(s)

Options:
  -h, --help
          Print help
)golden";

// Descriptions line up two spaces after the longest option, `--garage-admin-port
// <GARAGE_ADMIN_PORT>`. A change to an option's summary or default has to be made here and in
// `serve_long` as well.
constexpr std::string_view serve_short = R"golden(Run the agent

Usage: trov-agent serve [OPTIONS] --root <ROOT>

Options:
      --address <ADDRESS>                      Address to listen on [default: ::]
      --port <PORT>                            [default: 2729]
      --environment <ENVIRONMENT>              The environment this agent belongs to
      --kind <KIND>                            Which of the environment's instances this is
      --root <ROOT>                            Directory the source tree is kept in
      --store <STORE>                          Directory delivered content waits in before being put in place [default: /var/lib/trov-agent/store]
      --artifact-target <ARTIFACT_TARGET>      Where to remember the object store artifacts are uploaded to [default: /var/lib/trov-agent/artifact-target.json]
      --garage-dir <GARAGE_DIR>                Directory the object store keeps its config, metadata and data in [default: /var/lib/trov-agent/garage]
      --s3-port <S3_PORT>                      Port the object store serves S3 on [default: 3900]
      --garage-admin-port <GARAGE_ADMIN_PORT>  Port the object store's admin API listens on, bound to localhost [default: 3903]
      --garage-rpc-port <GARAGE_RPC_PORT>      Port the object store uses to talk to itself [default: 3901]
      --garage-capacity <GARAGE_CAPACITY>      How much of this instance's disk the object store may use [default: 100G]
      --netrc <NETRC>                          Where to write the credentials a build fetches its dependencies with
  -h, --help                                   Print help (see more with '--help')
)golden";

// An option whose text runs to further paragraphs keeps the full stop of its first sentence, as
// `--root` does; a one-paragraph option such as `--store` has none. The dashes in the prose are
// multi-byte characters, so this source has to stay in the encoding the agent prints.
constexpr std::string_view serve_long = R"golden(Run the agent

Usage: trov-agent serve [OPTIONS] --root <ROOT>

Options:
      --address <ADDRESS>
          Address to listen on

          [default: ::]

      --port <PORT>
          [default: 2729]

      --environment <ENVIRONMENT>
          The environment this agent belongs to.

          Not normally given. An instance belongs to exactly one environment for its whole life, and `trov-svc` already wrote that fact into the instance's hostname when it created it — so the answer is on the machine, and asking for it again only creates a way for the two to disagree.

          Supply it to run an agent somewhere that is not one of those instances, which in practice means a developer's own machine.

          Requests naming any other environment are refused however this was arrived at: a request for a different environment is a routing mistake, not something to serve.

      --kind <KIND>
          Which of the environment's instances this is.

          Derived from the hostname alongside the environment, and overridable for the same reason.

      --root <ROOT>
          Directory the source tree is kept in.

          Fixed at startup and never derived from a request, so nothing a caller sends can place a file outside it.

      --store <STORE>
          Directory delivered content waits in before being put in place

          [default: /var/lib/trov-agent/store]

      --artifact-target <ARTIFACT_TARGET>
          Where to remember the object store artifacts are uploaded to.

          Kept so an instance that reboots between builds still knows where its output goes without being told again.

          [default: /var/lib/trov-agent/artifact-target.json]

      --garage-dir <GARAGE_DIR>
          Directory the object store keeps its config, metadata and data in.

          Only consulted on an artifact instance, which is the only kind that runs a store.

          [default: /var/lib/trov-agent/garage]

      --s3-port <S3_PORT>
          Port the object store serves S3 on.

          Garage's own default, and what every uploader is told to expect.

          [default: 3900]

      --garage-admin-port <GARAGE_ADMIN_PORT>
          Port the object store's admin API listens on, bound to localhost

          [default: 3903]

      --garage-rpc-port <GARAGE_RPC_PORT>
          Port the object store uses to talk to itself

          [default: 3901]

      --garage-capacity <GARAGE_CAPACITY>
          How much of this instance's disk the object store may use

          [default: 100G]

      --netrc <NETRC>
          Where to write the credentials a build fetches its dependencies with.

          Defaults to the `.netrc` of whoever the agent runs as. Provisioning should point this at the home directory of the user builds run as when that is somebody else — `/home/ubuntu/.netrc` on the vivado and artifact instances, where the agent is root and the build is not.

  -h, --help
          Print help (see a summary with '-h')
)golden";

// The page exists although the command is left out of the listings: hiding it does not stop
// `bench-one -h` from working.
constexpr std::string_view bench_one_short =
    R"golden(Run exactly one testbench into an isolated build directory

Usage: trov-agent bench-one --root <ROOT> --name <NAME> --build-dir <BUILD_DIR> --std <STD>

Options:
      --root <ROOT>            Workspace to run in
      --name <NAME>            The testbench entity to run
      --build-dir <BUILD_DIR>  Where nvc should build, relative to the workspace
      --std <STD>              The VHDL standard, as `nvc` spells it
  -h, --help                   Print help (see more with '--help')
)golden";

// The long page opens with the summary plus a full stop and then the extra paragraph, while the
// short page has the summary alone.
constexpr std::string_view bench_one_long =
    R"golden(Run exactly one testbench into an isolated build directory.

Hidden because it is not for people: the batch runner fans one of these out per bench, the same way `trov bench` does on a developer's machine. A child per bench is what makes each one's output separable and each one's build directory its own — `nvc` inherits stdio, so several in one process would interleave beyond recovery.

Usage: trov-agent bench-one --root <ROOT> --name <NAME> --build-dir <BUILD_DIR> --std <STD>

Options:
      --root <ROOT>
          Workspace to run in

      --name <NAME>
          The testbench entity to run

      --build-dir <BUILD_DIR>
          Where nvc should build, relative to the workspace

      --std <STD>
          The VHDL standard, as `nvc` spells it

  -h, --help
          Print help (see a summary with '-h')
)golden";

// This command has no longer text, so its help line lacks the "see more with '--help'" hint that
// the `serve` and `bench-one` pages carry.
constexpr std::string_view emit_spec_short = R"golden(Emit the OpenAPI spec

Usage: trov-agent emit-spec

Options:
  -h, --help  Print help
)golden";

// Expected for `help -h`, which describes the help command itself; `help` without arguments prints
// the top page instead.
constexpr std::string_view help_short =
    R"golden(Print this message or the help of the given subcommand(s)

Usage: trov-agent help [COMMAND]

Arguments:
  [COMMAND]  The subcommand whose help to print

Options:
  -h, --help  Print help
)golden";

}  // namespace golden

using platform::testing::TempDir;

// The stream is a temporary, destroyed at the end of the statement, so the content is flushed and
// the file closed before a child process is started to look at it. An existing file is replaced.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Whether `record` says how this run keeps its children apart: which of its two forms comes
// depends on the machine (control groups or not), and the record tests check both.
bool tells_how_children_are_kept(const Json& record) {
  // A record without `msg` yields the empty string and so counts as an ordinary record. Both texts
  // must match the agent's wording exactly; if one changes, that record stays in the list and the
  // record counts in the tests below go up by one.
  const std::string msg = record.value("msg", "");
  return msg == "the agent's children are kept in a control group of this run's own" ||
         msg == "no control group of this run's own; the agent's children are told by its token";
}

// Parses one JSON object per line and leaves out the record about the children, so that a test can
// expect an exact number of records on any machine. A line that is not JSON throws, which fails
// the test that called this.
std::vector<Json> records_of(const std::vector<std::string>& lines) {
  std::vector<Json> out;
  for (const auto& line : lines) {
    Json record = Json::parse(line);
    if (!tells_how_children_are_kept(record)) out.push_back(std::move(record));
  }
  return out;
}

// Splits captured output into lines for the overload above. For "a\nb\n" the first newline is at
// 1, giving "a" and a new start of 2; the next is at 3, giving "b" and a start of 4, which is the
// size, so no empty last line is produced. Empty text gives no records.
std::vector<Json> records_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // When no newline is left, `end` is `npos` and `end - start` is a huge count, which `substr`
    // cuts to the rest of the text. A last line without its newline is therefore kept.
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return records_of(lines);
}

// `Json` is the ordered variant, so the keys come back in the order they were written. Comparing
// the result with a list checks the order of a record's members as well as their names.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

// Takes `args` by value, so the caller's list stays unchanged and one base command line can serve
// many cases. The additions go at the end, which matters where an option is given twice.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// --- help ---------------------------------------------------------------------------------------

TEST(AgentHelp, PagesAreExactAndGoToStandardOutput) {
  // `expected` is a view of one of the constants above, which live for the whole program, so the
  // table copies no page.
  struct Case {
    std::vector<std::string> args;
    std::string_view expected;
  };
  const Case cases[] = {
      {{"-h"}, golden::top_short},
      {{"--help"}, golden::top_long},
      {{"help"}, golden::top_long},
      {{"serve", "-h"}, golden::serve_short},
      {{"serve", "--help"}, golden::serve_long},
      {{"help", "serve"}, golden::serve_long},
      // Help wins over a missing --root and over other options.
      {{"serve", "--port", "1", "-h"}, golden::serve_short},
      {{"bench-one", "-h"}, golden::bench_one_short},
      {{"bench-one", "--help"}, golden::bench_one_long},
      {{"help", "bench-one"}, golden::bench_one_long},
      {{"emit-spec", "-h"}, golden::emit_spec_short},
      {{"help", "-h"}, golden::help_short},
  };
  for (const auto& c : cases) {
    const auto result = run(with({agent}, c.args));
    EXPECT_EQ(result.status, 0) << ::testing::PrintToString(c.args);
    EXPECT_EQ(result.out, c.expected) << ::testing::PrintToString(c.args);
    EXPECT_EQ(result.err, "") << ::testing::PrintToString(c.args);
  }
}

TEST(AgentHelp, BenchOneIsHiddenFromEveryListing) {
  // The three spellings that print the top page. The hidden name is searched for in the whole
  // output, not just in the list of commands.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"help"}}) {
    EXPECT_EQ(run(with({agent}, args)).out.find("bench-one"), std::string::npos);
  }
}

// The same text as `-h`, but treated as a usage error: it goes to standard error, standard output
// stays empty, and the status is 2 instead of 0.
TEST(AgentHelp, NoArgumentsGivesTheHelpOnStandardErrorWithStatusTwo) {
  const auto result = run({agent});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, golden::top_short);
}

// --- command-line edge cases --------------------------------------------------------------------

TEST(AgentCommandLine, ValueRulesAndRefusals) {
  TempDir dir;
  const std::string file = (dir / "a-file").string();
  write_file(file, "");
  // A serve that gets past the command line stops at once on the root being a file (status 1),
  // so "accepted" and "refused" (status 2) can be told apart without starting a server.
  const std::vector<std::string> serve = {agent, "serve", "--environment", "e", "--root", file};
  // `err_contains` is looked at for status 2, where it names the option or word the refusal has to
  // mention. Cases with status 1 leave it empty.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_contains;
  };
  // The port cases mark the edges of a 16-bit number: 0 and 65535 pass, 65536 and -1 do not, and
  // "0x10" shows that hexadecimal is refused. An address must be a numeric IPv4 or IPv6 one, so
  // "localhost" fails. "caf\xC3\xA9" is valid UTF-8, while a lone \xE9 is not and is refused.
  // Several cases repeat an option already in `serve`, which is not an error in itself.
  const Case cases[] = {
      {{agent, "serve"}, 2, "--root"},
      {{agent, "serve", "--root"}, 2, "--root"},
      {with(serve, {"--port", "65535"}), 1, ""},
      {with(serve, {"--port", "0"}), 1, ""},
      {with(serve, {"--port", "65536"}), 2, "--port"},
      {with(serve, {"--port", "-1"}), 2, "--port"},
      {with(serve, {"--port", "abc"}), 2, "--port"},
      {with(serve, {"--port", "0x10"}), 2, "--port"},
      {with(serve, {"--s3-port", "65535"}), 1, ""},
      {with(serve, {"--s3-port", "65536"}), 2, "--s3-port"},
      {with(serve, {"--garage-admin-port", "-1"}), 2, "--garage-admin-port"},
      {with(serve, {"--garage-rpc-port", "abc"}), 2, "--garage-rpc-port"},
      {with(serve, {"--address", "0.0.0.0"}), 1, ""},
      {with(serve, {"--address", "::1"}), 1, ""},
      {with(serve, {"--address", "localhost"}), 2, "--address"},
      {with(serve, {"--kind", "anything at all"}), 1, ""},
      {with(serve, {"--environment", "caf\xC3\xA9"}), 1, ""},
      {with(serve, {"--environment", "caf\xE9"}), 2, "--environment"},
      {with(serve, {"--no-such-option", "x"}), 2, "--no-such-option"},
      {with(serve, {"stray"}), 2, "stray"},
      {{agent, "emit-spec", "extra"}, 2, "extra"},
      {{agent, "emit-spec", "--root", "x"}, 2, "--root"},
      {{agent, "deploy"}, 2, "deploy"},
      {{agent, "help", "deploy"}, 2, "deploy"},
      // Any missing option of bench-one is refused before the standard is looked at.
      {{agent, "bench-one", "--name", "n", "--build-dir", "b", "--std", "93"}, 2, "--root"},
      {{agent, "bench-one", "--root", "r", "--build-dir", "b", "--std", "93"}, 2, "--name"},
      {{agent, "bench-one", "--root", "r", "--name", "n", "--std", "93"}, 2, "--build-dir"},
      {{agent, "bench-one", "--root", "r", "--name", "n", "--build-dir", "b"}, 2, "--std"},
  };
  for (const auto& c : cases) {
    const auto result = run(c.args);
    EXPECT_EQ(result.status, c.status) << ::testing::PrintToString(c.args) << result.err;
    // A refusal leaves standard output empty and puts three things on standard error: the "error:
    // " prefix, the offending option or word, and a usage line.
    if (c.status == 2) {
      EXPECT_EQ(result.out, "") << ::testing::PrintToString(c.args);
      EXPECT_TRUE(result.err.starts_with("error: ")) << result.err;
      EXPECT_NE(result.err.find(c.err_contains), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("Usage: trov-agent"), std::string::npos) << result.err;
    } else {
      // An accepted command line shows itself by the next failure, the root being a file. That
      // message is a log record, so it is looked for on standard output.
      EXPECT_NE(result.out.find("cannot create a directory the agent needs"), std::string::npos)
          << result.out;
    }
  }
}

TEST(AgentCommandLine, BenchOneChecksTheStandardBeforeTouchingTheWorkspace) {
  TempDir dir;
  // The test creates neither this directory nor `ws`, so whether `build` exists afterwards tells
  // whether the command got as far as making it.
  const fs::path build = dir / "build";
  const auto refused = run({agent, "bench-one", "--root", (dir / "ws").string(), "--name", "tb",
                            "--build-dir", build.string(), "--std", " 93 "});
  // Status 1 and not 2: the option's value passes the command-line parser and is refused
  // afterwards. The message quotes '93' without the spaces that were passed, so the value is
  // trimmed before it is checked.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "'93' is not a vhdl standard trov knows; expected 2008 or 2019\n");
  EXPECT_FALSE(fs::exists(build));

  // A standard with white space around it is accepted; the empty workspace then has no benches.
  const auto accepted = run({agent, "bench-one", "--root", (dir / "ws").string(), "--name", "tb",
                             "--build-dir", build.string(), "--std", " 2019\t"});
  // Status 1 again, but the different message shows that " 2019\t" got past the check of the
  // standard and that the command went on to look for benches.
  EXPECT_EQ(accepted.status, 1);
  EXPECT_EQ(accepted.out, "");
  EXPECT_EQ(accepted.err,
            "Testbench error: No 'bench' directory found in " + (dir / "ws").string() + "\n");
}

// --- emit-spec ----------------------------------------------------------------------------------

TEST(EmitSpec, PrintsThePrettyDocumentWithOneTrailingNewline) {
  const auto result = run({agent, "emit-spec"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  ASSERT_TRUE(result.out.ends_with("}\n"));
  EXPECT_FALSE(result.out.ends_with("\n\n"));
  // Pins the two-space indentation and the order of the first members, which a comparison of
  // parsed values would miss.
  EXPECT_TRUE(result.out.starts_with(
      "{\n  \"openapi\": \"3.0.3\",\n  \"info\": {\n    \"title\": \"TROV agent API\",\n"));
  // Parsing into the ordered type keeps the members in document order. The later comparison of
  // `dump(2)` with the output depends on that, since a type that sorts its keys would print a
  // different text.
  const Json document = Json::parse(result.out);
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(document["info"]["title"], "TROV agent API");
  EXPECT_EQ(document["info"]["version"], "1.0.0");
  // The same document the library renders, re-indented, is what was printed.
  EXPECT_EQ(document.dump(2) + "\n", result.out);
  // Collects the `operationId` of every method under every path. The loop takes each member of a
  // path item for a method, so a member shared by several methods, such as `parameters`, would
  // break it.
  std::vector<std::string> operations;
  for (const auto& [path, item] : document["paths"].items()) {
    for (const auto& [method, operation] : item.items())
      operations.push_back(operation["operationId"]);
  }
  // Sorted so that the check does not depend on the order of paths in the document. A new
  // operation has to be added to the expected list at its alphabetical place.
  std::sort(operations.begin(), operations.end());
  EXPECT_EQ(operations, (std::vector<std::string>{
                            "bench_session", "clean_build_output", "driver_build", "generated_file",
                            "generated_manifest", "get_artifact_target", "get_object_store",
                            "put_artifact_target", "put_credentials", "sync_blob", "sync_clear",
                            "sync_commit", "sync_plan", "vivado_session"}));
}

TEST(EmitSpec, AFailedWriteIsAnExpectationFailure) {
  // On Linux `/dev/full` can be opened, but writing to it fails as if the disk were full, which
  // forces the write error. The failure has a status of its own, neither the 1 of a failed start
  // nor the 2 of a refused command line.
  const auto result = run({agent, "emit-spec"}, {}, "/dev/full");
  EXPECT_EQ(result.status, 101);
  EXPECT_NE(result.err.find("write spec to stdout: "), std::string::npos) << result.err;
}

// --- serve: start-up ----------------------------------------------------------------------------

/// The options of a serve whose every path is inside `dir`.
std::vector<std::string> serve_in(const TempDir& dir, std::vector<std::string> more = {}) {
  // Port 0 lets the kernel pick a free port, so tests can run side by side; a test that needs the
  // number reads it back from the "listening on" record. `--netrc` is not set here, so a caller
  // passes it or controls `HOME`.
  std::vector<std::string> args = {agent,
                                   "serve",
                                   "--address",
                                   "127.0.0.1",
                                   "--port",
                                   "0",
                                   "--root",
                                   (dir / "tree").string(),
                                   "--store",
                                   (dir / "store").string(),
                                   "--artifact-target",
                                   (dir / "artifact-target.json").string()};
  // `more` comes last because the later of two equal options wins. A caller can thus replace the
  // root or the port set above, as the start-up error tests do.
  return with(args, more);
}

// The members that open the records checked here, in the order they are written. Members of the
// agent's own follow after `pid`, so expected lists are built as `with(bunyan_members, ...)`.
const std::vector<std::string> bunyan_members = {"msg",  "v",        "name", "level",
                                                 "time", "hostname", "pid"};

TEST(Serve, ListensOnTheChosenPortAndAnswersAnotherEnvironmentWithNotFound) {
  TempDir dir;
  Started server(serve_in(
      dir, {"--environment", "prod", "--kind", "talvex", "--netrc", (dir / "netrc").string()}));
  const auto listening = server.wait_for_line("listening on");
  ASSERT_TRUE(listening) << server.err();
  const Json record = Json::parse(*listening);
  const std::string msg = record["msg"];
  ASSERT_TRUE(msg.starts_with("listening on http://127.0.0.1:")) << msg;
  const int port = std::stoi(msg.substr(msg.rfind(':') + 1));
  EXPECT_GT(port, 0);
  EXPECT_EQ(keys_of(record), with(bunyan_members, {"kind", "environment"}));
  EXPECT_EQ(record["kind"], "talvex");
  EXPECT_EQ(record["environment"], "prod");
  EXPECT_EQ(record["level"], 30);
  EXPECT_EQ(record["v"], 0);
  // Neither directory existed before, so this shows that the agent creates both by the time it
  // reports that it is listening.
  EXPECT_TRUE(fs::is_directory(dir / "tree"));
  EXPECT_TRUE(fs::is_directory(dir / "store"));

  // Taken before the first request, because requests add records of their own. With the record
  // about the children left out, start-up gives two: what is being served, then the listening
  // address.
  const auto records = records_of(server.lines());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["msg"], "serving source synchronization");
  EXPECT_EQ(keys_of(records[0]),
            with(bunyan_members, {"kind", "environment", "netrc", "store", "root"}));
  EXPECT_EQ(records[0]["netrc"], (dir / "netrc").string());
  EXPECT_EQ(records[0]["store"], (dir / "store").string());
  EXPECT_EQ(records[0]["root"], (dir / "tree").string());

  // "Prod" differs from the served "prod" in case alone, so the 404 also shows that environment
  // names are compared exactly.
  const auto answer =
      test_support::request(static_cast<std::uint16_t>(port), "DELETE", "/environment/Prod/sync");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404u);
  const auto body = answer->json();
  // The caller gets just the general text. The reason, which names the served environment, is
  // expected in the log record's `error_message_internal` instead.
  EXPECT_EQ(body["message"], "Not Found");
  EXPECT_FALSE(body.contains("error_code"));
  // The same id has to appear in the body, in the response header and in the log record checked
  // below, so that an answer can be matched with its log lines.
  EXPECT_EQ(body["request_id"], answer->header("x-request-id"));

  // The log is written independently of the response, so the test waits for the line instead of
  // expecting it to be there once the answer has arrived.
  const auto warning = server.wait_for_line("request for an environment this agent does not serve");
  ASSERT_TRUE(warning);
  const Json warned = Json::parse(*warning);
  EXPECT_EQ(warned["level"], 40);
  EXPECT_EQ(warned["serving"], "prod");
  EXPECT_EQ(warned["wanted"], "Prod");
  EXPECT_EQ(warned["req_id"], answer->header("x-request-id"));
  EXPECT_EQ(warned["kind"], "talvex");
  const auto completed = server.wait_for_line("request completed");
  ASSERT_TRUE(completed);
  const Json done = Json::parse(*completed);
  EXPECT_EQ(done["response_code"], 404);
  EXPECT_EQ(done["error_message_external"], "Not Found");
  EXPECT_EQ(done["error_message_internal"], "this agent serves 'prod', not 'Prod'");
}

// The limit is 128 * 1024 * 1024 bytes and is inclusive: a body of exactly that size is let
// through, and one byte more is refused.
TEST(Serve, TheAgentsRequestBodyLimitIs134217728Bytes) {
  TempDir dir;
  Started server(serve_in(dir, {"--environment", "prod", "--netrc", (dir / "netrc").string()}));
  const auto listening = server.wait_for_line("listening on");
  ASSERT_TRUE(listening) << server.err();
  const std::string msg = Json::parse(*listening)["msg"];
  const auto port = static_cast<std::uint16_t>(std::stoi(msg.substr(msg.rfind(':') + 1)));
  const std::string limit_text = "request body exceeded maximum size of 134217728 bytes";
  struct Case {
    std::size_t size;
    bool refused_by_limit;
  };
  // A body within the limit reaches the blob handler, which refuses it for not matching the
  // digest; one byte more never gets that far.
  for (const Case c : {Case{134217728, false}, Case{134217729, true}}) {
    const auto answer = test_support::request(port, "PUT", "/environment/prod/sync/blob/x",
                                              std::string(c.size, 'x'));
    ASSERT_TRUE(answer) << c.size;
    EXPECT_EQ(answer->status, 400u) << c.size;
    // Both sizes are answered with 400, so the status cannot tell them apart. Comparing the
    // outcome of the text match with the flag demands the limit message for the larger body and a
    // different message for the smaller one.
    EXPECT_EQ(answer->json()["message"] == limit_text, c.refused_by_limit) << answer->body;
  }
}

/// Runs a serve that must stop during start-up; returns its records.
std::vector<Json> failed_start(const std::vector<std::string>& args, const EnvChanges& env = {}) {
  // Start-up errors are reported as log records on standard output, so standard error has to stay
  // empty. Use this just with options that make the agent stop by itself.
  const auto result = run(args, env);
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  return records_of(result.out);
}

TEST(Serve, FatalStartupErrorsWriteOneErrorRecordAndExitOne) {
  TempDir dir;
  // A regular file where a directory is needed makes creation fail even for root, which a
  // directory with restricted permissions would not.
  write_file(dir / "file", "x");
  const std::string file = (dir / "file").string();
  {
    // This second `--root` overrides the one from `serve_in`, as the `path` member checked below
    // confirms. No `--kind` is given, and the record shows "vivado" as the kind used in that case.
    const auto records = failed_start(serve_in(dir, {"--environment", "e", "--root", file}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["msg"], "cannot create a directory the agent needs");
    EXPECT_EQ(records[0]["level"], 50);
    EXPECT_EQ(keys_of(records[0]), with(bunyan_members, {"kind", "environment", "error", "path"}));
    EXPECT_EQ(records[0]["path"], file);
    EXPECT_EQ(records[0]["error"], "Not a directory (os error 20)");
    EXPECT_EQ(records[0]["kind"], "vivado");
    EXPECT_EQ(records[0]["environment"], "e");
  }
  {
    // The root is made first; a store that cannot be made is named.
    const auto records = failed_start(
        serve_in(dir, {"--environment", "e", "--store", (dir / "file" / "store").string()}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["msg"], "cannot create a directory the agent needs");
    EXPECT_EQ(records[0]["path"], (dir / "file" / "store").string());
    EXPECT_TRUE(fs::is_directory(dir / "tree"));
  }
  {
    // `nullopt` takes `HOME` out of the child's environment. With no `--netrc` either, there is
    // nothing to derive the credentials path from, and the agent stops instead of choosing a
    // place.
    const auto records = failed_start(serve_in(dir, {"--environment", "e", "--kind", "artifact"}),
                                      {{"HOME", std::nullopt}});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["msg"], "cannot work out where to write credentials");
    EXPECT_EQ(records[0]["detail"], "HOME is not set and --netrc was not given");
    EXPECT_EQ(records[0]["kind"], "artifact");
  }
}

TEST(Serve, AnAddressInUseCannotStartTheAgentAndAnEmptyHomeGivesARelativeNetrc) {
  TempDir dir;
  // Holds a port for the length of the test. The zeroed address asks for port 0, the kernel
  // assigns a free one at `bind`, and `getsockname` reads it back. The socket has to stay open
  // until the agent has tried the same port.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  // The port is stored in network byte order and has to be converted before it is written as
  // decimal text.
  const std::string port = std::to_string(ntohs(address.sin_port));

  // An empty `HOME` is not the same as a missing one: it is accepted and gives the relative path
  // ".netrc", whereas an unset `HOME` stops the agent in the test above.
  const auto records =
      failed_start(serve_in(dir, {"--environment", "e", "--port", port}), {{"HOME", ""}});
  ::close(holder);
  // The record of what is served comes before the attempt to listen, so a taken port leaves two
  // records: the ordinary one, then the error.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["msg"], "serving source synchronization");
  EXPECT_EQ(records[0]["netrc"], ".netrc");
  EXPECT_EQ(records[1]["msg"], "cannot start the agent");
  EXPECT_EQ(records[1]["level"], 50);
  EXPECT_TRUE(records[1].contains("error"));
}

// --- identity from the host name ---------------------------------------------------------------

struct IdentityRun {
  bool possible = true;
  int status = 0;
  std::vector<Json> records;
};

/// Runs a serve under another host name (and /etc/hostname) until it stops on its root being a
/// file, so that only the identity records and the directory error are written.
IdentityRun serve_as(const std::string& hostname, const std::optional<std::string>& etc_hostname,
                     const std::vector<std::string>& options) {
  TempDir dir;
  write_file(dir / "file", "");
  // Builds the helper's command line in two parts divided by "--": first the host name and, if
  // wanted, a replacement for /etc/hostname, then the agent's own command. For "talvex-prod"
  // without a file that is: helper, "talvex-prod", "--", agent, "serve" and its options.
  std::vector<std::string> args = {with_hostname, hostname};
  if (etc_hostname) {
    write_file(dir / "hostname", *etc_hostname);
    args = with(args, {"--etc-hostname", (dir / "hostname").string()});
  }
  args = with(args, {"--", agent, "serve", "--root", (dir / "file").string(), "--netrc",
                     (dir / "netrc").string()});
  const auto result = run(with(args, options));
  // Status 77 is taken as the helper's sign that it could not set up the namespace. It cannot be
  // confused with the agent's own outcome here, since a failed start exits with 1.
  if (result.status == 77) return IdentityRun{.possible = false, .status = 77, .records = {}};
  EXPECT_EQ(result.err, "");
  return IdentityRun{.possible = true, .status = result.status, .records = records_of(result.out)};
}

TEST(Identity, TakenFromTheHostNameElseFromEtcHostname) {
  // `identity` is the kind and environment expected in the last record.
  // `says_it_took_the_hostname` is true where both come from the machine's name, with neither
  // option given.
  struct Case {
    std::string hostname;
    std::optional<std::string> etc_hostname;
    std::vector<std::string> options;
    std::optional<std::pair<std::string, std::string>>
        identity;  // kind, environment; none: no identity
    bool says_it_took_the_hostname;
  };
  // The name is split at its first hyphen, so "vivado-team-a" is kind "vivado" and environment
  // "team-a". An empty environment, a missing hyphen or a capital in the kind gives no identity.
  // The file counts when the host name is empty: "localhost" with "vivado-x" in the file still
  // fails. With `--environment`, the kind still comes from a fitting name and is "vivado"
  // otherwise, while a `--kind` value is taken as written.
  const Case cases[] = {
      {"vivado-team-a", std::nullopt, {}, std::pair{"vivado", "team-a"}, true},
      {"talvex-prod", std::nullopt, {}, std::pair{"talvex", "prod"}, true},
      {"artifact-prod", "vivado-x\n", {}, std::pair{"artifact", "prod"}, true},
      {"", "artifact-prod\n", {}, std::pair{"artifact", "prod"}, true},
      {"localhost", "vivado-x\n", {}, std::nullopt, false},
      {"Vivado-x", std::nullopt, {}, std::nullopt, false},
      {"vivado-", std::nullopt, {}, std::nullopt, false},
      {"vivado", std::nullopt, {}, std::nullopt, false},
      {"artifact-prod",
       std::nullopt,
       {"--environment", "dev"},
       std::pair{"artifact", "dev"},
       false},
      {"localhost", std::nullopt, {"--environment", "dev"}, std::pair{"vivado", "dev"}, false},
      {"vivado-team-a",
       std::nullopt,
       {"--kind", "Artifact"},
       std::pair{"Artifact", "team-a"},
       false},
  };
  for (const auto& c : cases) {
    const auto ran = serve_as(c.hostname, c.etc_hostname, c.options);
    if (!ran.possible) TROV_SKIP_UNLESS_CI("no private UTS namespace here (needs root)");
    const std::string label =
        fmt::format("hostname '{}' options {}", c.hostname, ::testing::PrintToString(c.options));
    EXPECT_EQ(ran.status, 1) << label;
    // Without an identity the agent stops before it tries its directories, so the record about the
    // root being a file is absent.
    if (!c.identity) {
      ASSERT_EQ(ran.records.size(), 1u) << label;
      EXPECT_EQ(ran.records[0]["msg"], "cannot tell which environment this is") << label;
      EXPECT_EQ(ran.records[0]["detail"],
                "this machine is not named `<kind>-<environment>`, which is how trov-svc names an "
                "environment's "
                "instances. Pass --environment to run an agent somewhere else.");
      // `kind` and `environment` are missing from this record because neither is known yet.
      EXPECT_EQ(keys_of(ran.records[0]), with(bunyan_members, {"detail"})) << label;
      continue;
    }
    ASSERT_EQ(ran.records.size(), c.says_it_took_the_hostname ? 2u : 1u) << label;
    if (c.says_it_took_the_hostname) {
      EXPECT_EQ(ran.records[0]["msg"], "took this instance's identity from its hostname") << label;
      EXPECT_EQ(keys_of(ran.records[0]), with(bunyan_members, {"kind", "environment"})) << label;
    }
    // The directory error is the last record in either case, and it carries the identity the agent
    // settled on.
    const Json& last = ran.records.back();
    EXPECT_EQ(last["msg"], "cannot create a directory the agent needs") << label;
    EXPECT_EQ(last["kind"], c.identity->first) << label;
    EXPECT_EQ(last["environment"], c.identity->second) << label;
    // This member is the host name itself, not the name the identity came from: in the case read
    // from /etc/hostname it stays empty although the kind and environment are known.
    EXPECT_EQ(last["hostname"], c.hostname) << label;
  }
}

// --- logging while standard output is blocked ---------------------------------------------------

TEST(Serve, KeepsAnsweringWhileStandardOutputIsBlockedAndReportsWhatItDropped) {
  TempDir dir;
  Started server(serve_in(dir, {"--environment", "prod", "--netrc", (dir / "netrc").string()}));
  const auto listening = server.wait_for_line("listening on");
  ASSERT_TRUE(listening);
  const std::string msg = Json::parse(*listening)["msg"];
  const auto port = static_cast<std::uint16_t>(std::stoi(msg.substr(msg.rfind(':') + 1)));

  // From here the test stops reading: the pipe fills, the writer thread blocks, the queue fills.
  // Each refused request logs two records, so this is more than the queue and the pipe can hold.
  constexpr int requests = 18000;
  // All requests share one connection and go one at a time, each answer being read before the next
  // request is sent. If a blocked log held up request handling, an answer would fail to come.
  test_support::Connection connection(port);
  int answered = 0;
  for (int i = 0; i < requests; ++i) {
    connection.send("DELETE /environment/other/sync HTTP/1.1\r\nHost: agent\r\n\r\n");
    const auto answer = connection.read_response();
    // Stops at the first missing answer, so a stall shows as a count below `requests` instead of
    // being repeated for each request that is left.
    if (!answer) break;
    answered += answer->status == 404;
  }
  EXPECT_EQ(answered, requests);

  // Reading again lets the writer go on; the next record is preceded by the report.
  std::thread more([port] {
    for (int i = 0; i < 20; ++i) {
      test_support::request(port, "DELETE", "/environment/other/sync");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto report = server.wait_for_line("\"count\":", std::chrono::seconds(60));
  // Joined before the assertion, because a failed `ASSERT_TRUE` returns at once, and destroying a
  // thread that can still be joined ends the whole test program.
  more.join();
  ASSERT_TRUE(report);
  const Json reported = Json::parse(*report);
  EXPECT_EQ(reported["level"], 50);
  // How many records are lost depends on the size of the pipe and on timing, so the test asks just
  // for more than none.
  EXPECT_GT(reported["count"].get<long>(), 0);
  EXPECT_EQ(reported["kind"], "vivado");
  EXPECT_EQ(reported["environment"], "prod");
  // Records written after the report show the agent logging again.
  EXPECT_TRUE(server.wait_for_line("request completed", std::chrono::seconds(30)));
}

}  // namespace
