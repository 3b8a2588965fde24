// File: trov-agent/cli.hpp
// The agent's command line: `serve`, the hidden `bench-one` and `emit-spec`, their options, help
// pages and the exit statuses of help and command-line errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace trov_agent {

/// The options of `serve`, in the order help lists them.
struct ServerArgs {
  /// An IPv4 or IPv6 address literal.
  std::string address = "::";
  std::uint16_t port = 2729;
  std::optional<std::string> environment;
  std::optional<std::string> kind;
  std::filesystem::path root;
  std::filesystem::path store = "/var/lib/trov-agent/store";
  std::filesystem::path artifact_target = "/var/lib/trov-agent/artifact-target.json";
  std::filesystem::path garage_dir = "/var/lib/trov-agent/garage";
  std::uint16_t s3_port = 3900;
  std::uint16_t garage_admin_port = 3903;
  std::uint16_t garage_rpc_port = 3901;
  std::string garage_capacity = "100G";
  std::optional<std::filesystem::path> netrc;
};

/// The options of `bench-one`; all required. `std` is parsed only when the bench runs.
struct BenchOneArgs {
  std::filesystem::path root;
  std::string name;
  std::string build_dir;
  std::string std;
};

/// `emit-spec` takes nothing.
struct EmitSpecArgs {};

/// The parsed command line: exactly one subcommand.
struct Cli {
  std::variant<ServerArgs, BenchOneArgs, EmitSpecArgs> command;
};

/// The end of a command line that runs no subcommand: help asked for (status 0, text for standard
/// output) or a command-line error (status 2, text for standard error).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

/// Parses the arguments that follow the program name.
std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& args);

}  // namespace trov_agent
