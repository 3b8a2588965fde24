// File: trov-agent/cli_test.cpp
#include "trov-agent/cli.hpp"

#include <gtest/gtest.h>

namespace trov_agent {
namespace {

// Checks parse_command_line on argument vectors that leave out the program name. A parsed command
// arrives as a Cli whose own variant holds the subcommand's arguments, so the tests unwrap two
// layers; help and refusals arrive as a CliExit. The fatal assertion on the outer alternative
// comes before std::get, which would otherwise throw on the wrong one. This first case pins the
// defaults that a command line giving only `--root` must leave in place.
TEST(Cli, ServeWithRootAloneTakesEveryDefault) {
  const auto parsed = parse_command_line({"serve", "--root", "/srv/tree"});
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
  const auto& args = std::get<ServerArgs>(std::get<Cli>(parsed).command);
  EXPECT_EQ(args.address, "::");
  EXPECT_EQ(args.port, 2729);
  EXPECT_EQ(args.environment, std::nullopt);
  EXPECT_EQ(args.kind, std::nullopt);
  EXPECT_EQ(args.root, "/srv/tree");
  EXPECT_EQ(args.store, "/var/lib/trov-agent/store");
  EXPECT_EQ(args.artifact_target, "/var/lib/trov-agent/artifact-target.json");
  EXPECT_EQ(args.garage_dir, "/var/lib/trov-agent/garage");
  EXPECT_EQ(args.s3_port, 3900);
  EXPECT_EQ(args.garage_admin_port, 3903);
  EXPECT_EQ(args.garage_rpc_port, 3901);
  EXPECT_EQ(args.garage_capacity, "100G");
  EXPECT_EQ(args.netrc, std::nullopt);
}

// Gives each option a value that differs from its default, so an option stored in the wrong field
// shows up. Both spellings, `--port=0` and `--port 0`, have to work, and the ports cover the
// edges: 0 and 65535 are the ends of a 16-bit port, and "+1" is read as 1.
TEST(Cli, ServeTakesEveryOption) {
  const auto parsed = parse_command_line(
      {"serve", "--address", "127.0.0.1", "--port=0", "--environment", "dev", "--kind", "Artifact", "--root", "t",
       "--store", "s", "--artifact-target", "a.json", "--garage-dir", "g", "--s3-port", "+1", "--garage-admin-port",
       "65535", "--garage-rpc-port", "7", "--garage-capacity", "1T", "--netrc", "n"});
  // The streamed std::get runs only when the assertion fails, that is, when the variant does hold
  // a CliExit; on success it is never evaluated and cannot throw.
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << std::get<CliExit>(parsed).err;
  const auto& args = std::get<ServerArgs>(std::get<Cli>(parsed).command);
  EXPECT_EQ(args.address, "127.0.0.1");
  EXPECT_EQ(args.port, 0);
  EXPECT_EQ(args.environment, "dev");
  EXPECT_EQ(args.kind, "Artifact");
  EXPECT_EQ(args.root, "t");
  EXPECT_EQ(args.store, "s");
  EXPECT_EQ(args.artifact_target, "a.json");
  EXPECT_EQ(args.garage_dir, "g");
  EXPECT_EQ(args.s3_port, 1);
  EXPECT_EQ(args.garage_admin_port, 65535);
  EXPECT_EQ(args.garage_rpc_port, 7);
  EXPECT_EQ(args.garage_capacity, "1T");
  EXPECT_EQ(args.netrc, std::filesystem::path("n"));
}

// The parser hands `--std` on as text: " 93 " keeps both of its blanks, because the value is
// interpreted only when the bench runs.
TEST(Cli, BenchOneKeepsItsValuesAsGiven) {
  const auto parsed =
      parse_command_line({"bench-one", "--root", "ws", "--name", "tb_top", "--build-dir", "out/b", "--std", " 93 "});
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
  const auto& args = std::get<BenchOneArgs>(std::get<Cli>(parsed).command);
  EXPECT_EQ(args.root, "ws");
  EXPECT_EQ(args.name, "tb_top");
  EXPECT_EQ(args.build_dir, "out/b");
  EXPECT_EQ(args.std, " 93 ");
}

// Each row breaks one rule: a required option or a value missing, a port outside 0 to 65535 or not
// plain decimal, an address that is a name, bracketed or zoned, text that is not UTF-8, or an
// unknown option, operand or subcommand. For example, 65536 is one past the largest port and would
// wrap to 0 if merely narrowed to 16 bits, and "\xC3" is the first byte of a two-byte sequence
// whose second byte is absent.
TEST(Cli, RefusalsAreStatusTwoOnStandardError) {
  const std::vector<std::vector<std::string>> refused = {
      {"serve"},
      {"serve", "--root"},
      {"serve", "--root", "r", "--port", "65536"},
      {"serve", "--root", "r", "--port", "-1"},
      {"serve", "--root", "r", "--port", "abc"},
      {"serve", "--root", "r", "--port", "0x10"},
      {"serve", "--root", "r", "--port", " 80"},
      {"serve", "--root", "r", "--s3-port", "70000"},
      {"serve", "--root", "r", "--garage-admin-port", "x"},
      {"serve", "--root", "r", "--garage-rpc-port", "-5"},
      {"serve", "--root", "r", "--address", "localhost"},
      {"serve", "--root", "r", "--address", "[::1]"},
      {"serve", "--root", "r", "--address", "::1%lo"},
      {"serve", "--root", "r\xFF"},
      {"serve", "--root", "r", "--environment", "\xC3"},
      {"serve", "--root", "r", "--verbose"},
      {"serve", "--root", "r", "extra"},
      {"serve", "-r", "x"},
      {"bench-one", "--root", "w", "--name", "n", "--build-dir", "b"},
      {"bench-one", "--name", "n", "--build-dir", "b", "--std", "2008"},
      {"emit-spec", "--pretty", "x"},
      {"emit-spec", "extra"},
      {"bogus"},
      {"--bogus"},
      {"help", "bogus"},
  };
  for (const auto& args : refused) {
    const auto parsed = parse_command_line(args);
    // Fatal, so the first row that parses ends the whole test; the printed arguments tell which
    // row it was.
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << ::testing::PrintToString(args);
    const auto& exit = std::get<CliExit>(parsed);
    EXPECT_EQ(exit.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(exit.out, "") << ::testing::PrintToString(args);
    EXPECT_TRUE(exit.err.starts_with("error: ")) << exit.err;
    EXPECT_NE(exit.err.find("Usage: trov-agent"), std::string::npos) << exit.err;
  }
}

// Repeating an option is not an error: root goes from "a" to "b" and port from 1 to 2, each option
// being settled independently of the other.
TEST(Cli, ARepeatedOptionTakesTheLastValue) {
  const auto parsed = parse_command_line({"serve", "--root", "a", "--port", "1", "--root", "b", "--port", "2"});
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
  const auto& args = std::get<ServerArgs>(std::get<Cli>(parsed).command);
  EXPECT_EQ(args.root, "b");
  EXPECT_EQ(args.port, 2);
}

TEST(Cli, AcceptedAddresses) {
  for (const char* address : {"0.0.0.0", "::1", "::", "127.0.0.1", "fe80::1", "::ffff:10.0.0.1"}) {
    const auto parsed = parse_command_line({"serve", "--root", "r", "--address", address});
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << address;
    EXPECT_EQ(std::get<ServerArgs>(std::get<Cli>(parsed).command).address, address);
  }
}

TEST(Cli, MissingRequiredOptionIsNamed) {
  const auto parsed = parse_command_line({"serve", "--port", "1"});
  ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
  EXPECT_NE(std::get<CliExit>(parsed).err.find("--root"), std::string::npos);
}

// An empty command line prints the same text as `-h`, but as a failure: it goes to err with status
// 2 rather than to out.
TEST(Cli, NoArgumentsIsTheHelpOnStandardErrorWithStatusTwo) {
  const auto parsed = parse_command_line({});
  ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
  const auto& exit = std::get<CliExit>(parsed);
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.out, "");
  const auto help = std::get<CliExit>(parse_command_line({"-h"}));
  EXPECT_EQ(exit.err, help.out);
}

}  // namespace
}  // namespace trov_agent
