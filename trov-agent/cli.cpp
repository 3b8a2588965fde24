// File: trov-agent/cli.cpp
// The command line is described once, in the tables below; CLI11 parses it and the help pages are
// rendered here from the same tables, so that `-h` can show the short texts and `--help` the long
// ones.
#include "trov-agent/cli.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <map>
#include <span>
#include <string_view>

#include "platform/text/unicode.hpp"

namespace trov_agent {
namespace {

/// One option: every option is a long option that takes one value.
struct OptionSpec {
  // Written without the leading dashes. It is also the key under which parse_command_line stores
  // and looks up the value, and a name ending in "port" gets the port check.
  std::string_view name;
  // Placeholder shown in angle brackets, as in "--port <PORT>"; it has no effect on parsing.
  std::string_view value_name;
  /// Shown as "[default: …]" and converted like a given value.
  std::optional<std::string_view> default_value;
  /// The short help; empty when the option has none.
  std::string_view help;
  /// Paragraphs shown after the short help (turned into its own first paragraph, with a final
  /// "."), in the long help only.
  std::vector<std::string_view> long_help;
  // Makes parsing fail when the option is absent and moves it from "[OPTIONS]" into the usage
  // line. The tables fill this struct by position, so a required option has to spell out each
  // member before this one.
  bool required = false;
};

// One subcommand as both the parser and the help pages see it. Instances are compared by address,
// so code passes pointers or references to the single static object and never a copy.
struct CommandSpec {
  std::string_view name;
  std::string_view about;
  /// Paragraphs after the about text (which becomes the first, with a final "."), long help only.
  std::vector<std::string_view> long_about;
  // Leaves the subcommand out of the "Commands:" listing only. It still parses, and "help
  // bench-one" still prints its page.
  bool hidden = false;
  // The help pages and the required part of the usage line follow this order.
  std::vector<OptionSpec> options;
};

// The static is built on the first call and keeps its address afterwards. "environment", "kind"
// and "netrc" are neither required nor given a default, so they reach ServerArgs as unset
// optionals. An option added here is accepted and documented at once, but has an effect only when
// parse_command_line also copies it into ServerArgs.
const CommandSpec& serve_spec() {
  static const CommandSpec described{
      .name = "serve",
      .about = "Run the agent",
      .long_about = {},
      .hidden = false,
      .options = {
          {"address", "ADDRESS", "::", "Address to listen on", {}},
          {"port", "PORT", "2729", "", {}},
          {"environment",
           "ENVIRONMENT",
           std::nullopt,
           "The environment this agent belongs to",
           {"Not normally given. An instance belongs to exactly one environment for its whole "
            "life, and "
            "`trov-svc` already wrote that fact into the instance's hostname when it created it "
            "\xE2\x80\x94 "
            "so the answer is on the machine, and asking for it again only creates a way for the "
            "two to "
            "disagree.",
            "Supply it to run an agent somewhere that is not one of those instances, which in "
            "practice means "
            "a developer's own machine.",
            "Requests naming any other environment are refused however this was arrived at: a "
            "request for a "
            "different environment is a routing mistake, not something to serve."}},
          {"kind",
           "KIND",
           std::nullopt,
           "Which of the environment's instances this is",
           {"Derived from the hostname alongside the environment, and overridable for the same "
            "reason."}},
          {"root",
           "ROOT",
           std::nullopt,
           "Directory the source tree is kept in",
           {"Fixed at startup and never derived from a request, so nothing a caller sends can "
            "place a file "
            "outside it."},
           true},
          {"store",
           "STORE",
           "/var/lib/trov-agent/store",
           "Directory delivered content waits in before being put in place",
           {}},
          {"artifact-target",
           "ARTIFACT_TARGET",
           "/var/lib/trov-agent/artifact-target.json",
           "Where to remember the object store artifacts are uploaded to",
           {"Kept so an instance that reboots between builds still knows where its output goes "
            "without being "
            "told again."}},
          {"garage-dir",
           "GARAGE_DIR",
           "/var/lib/trov-agent/garage",
           "Directory the object store keeps its config, metadata and data in",
           {"Only consulted on an artifact instance, which is the only kind that runs a store."}},
          {"s3-port",
           "S3_PORT",
           "3900",
           "Port the object store serves S3 on",
           {"Garage's own default, and what every uploader is told to expect."}},
          {"garage-admin-port",
           "GARAGE_ADMIN_PORT",
           "3903",
           "Port the object store's admin API listens on, bound to localhost",
           {}},
          {"garage-rpc-port",
           "GARAGE_RPC_PORT",
           "3901",
           "Port the object store uses to talk to itself",
           {}},
          {"garage-capacity",
           "GARAGE_CAPACITY",
           "100G",
           "How much of this instance's disk the object store may use",
           {}},
          {"netrc",
           "NETRC",
           std::nullopt,
           "Where to write the credentials a build fetches its dependencies with",
           {"Defaults to the `.netrc` of whoever the agent runs as. Provisioning should point this "
            "at the home "
            "directory of the user builds run as when that is somebody else \xE2\x80\x94 "
            "`/home/ubuntu/.netrc` on "
            "the vivado and artifact instances, where the agent is root and the build is not."}},
      }};
  return described;
}

// All four options are required, so the usage line lists each of them and has no "[OPTIONS]", and
// parse_command_line can dereference their values without a check.
const CommandSpec& bench_one_spec() {
  static const CommandSpec described{
      .name = "bench-one",
      .about = "Run exactly one testbench into an isolated build directory",
      .long_about =
          {"Hidden because it is not for people: the batch runner fans one of these out per bench, "
           "the same way `trov bench` does on a developer's machine. A child per bench is what "
           "makes "
           "each one's output separable and each one's build directory its own \xE2\x80\x94 `nvc` "
           "inherits stdio, so several in one process would interleave beyond recovery."},
      .hidden = true,
      .options = {
          {"root", "ROOT", std::nullopt, "Workspace to run in", {}, true},
          {"name", "NAME", std::nullopt, "The testbench entity to run", {}, true},
          {"build-dir",
           "BUILD_DIR",
           std::nullopt,
           "Where nvc should build, relative to the workspace",
           {},
           true},
          {"std", "STD", std::nullopt, "The VHDL standard, as `nvc` spells it", {}, true},
      }};
  return described;
}

// With no options and no long texts, the usage line is just "Usage: trov-agent emit-spec", and the
// help flag is described as plain "Print help".
const CommandSpec& emit_spec_spec() {
  static const CommandSpec described{.name = "emit-spec",
                                     .about = "Emit the OpenAPI spec",
                                     .long_about = {},
                                     .hidden = false,
                                     .options = {}};
  return described;
}

// The optional positional argument of this command does not fit OptionSpec, so it is handled by
// comparing against this object in three places: usage(), render_help() and parse_command_line().
// A change to the argument has to reach all three.
const CommandSpec& help_spec() {
  static const CommandSpec described{
      .name = "help",
      .about = "Print this message or the help of the given subcommand(s)",
      .long_about = {},
      .hidden = false,
      .options = {}};
  return described;
}

constexpr std::string_view program = "trov-agent";
constexpr std::string_view program_about = "receives source on a trov build instance";

// The order here is the order of the "Commands:" listing. A subcommand added here also needs its
// own branch at the end of parse_command_line, where whatever is left over is read as "serve".
std::vector<const CommandSpec*> subcommands() {
  return {&serve_spec(), &bench_one_spec(), &emit_spec_spec(), &help_spec()};
}

// Matches the whole name exactly and returns null for an unknown one; abbreviations are not
// accepted.
const CommandSpec* find_subcommand(std::string_view name) {
  for (const CommandSpec* described : subcommands()) {
    if (described->name == name) return described;
  }
  return nullptr;
}

// --- value rules ---

std::string check_utf8(const std::string& value) {
  return platform::text::is_valid_utf8(value) ? std::string()
                                              : "invalid UTF-8 was detected in the value";
}

// Only the yes or no of inet_pton matters; the parsed bytes are dropped. The buffer has 16 bytes
// because an IPv6 address needs that many. Host names are refused, since inet_pton accepts numeric
// addresses only and looks nothing up.
std::string check_address(const std::string& value) {
  unsigned char buffer[16];
  if (::inet_pton(AF_INET, value.c_str(), buffer) == 1) return {};
  if (::inet_pton(AF_INET6, value.c_str(), buffer) == 1) return {};
  return "invalid IP address syntax";
}

/// A decimal port number: digits only (an optional "+" first), 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // from_chars accepts no leading "+", so it is removed first. Only one is removed: "++80" fails
  // the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint16_t port = 0;
  // The 16-bit type sets the upper limit: "65535" parses, while "65536" comes back as out of range
  // and yields nullopt. Leading zeros are harmless, so "0080" gives 80.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::string check_port(const std::string& value) {
  if (parse_port(value)) return {};
  // parse_port does not say why it failed, so the digits are looked at again to choose the
  // message. "70000" is all digits and must be too large; "80a" and "-1" contain something else
  // and get the invalid digit text. Adding the comparison result to begin() skips a leading "+".
  if (!value.empty() && std::all_of(value.begin() + (value.front() == '+'), value.end(),
                                    [](char c) { return c >= '0' && c <= '9'; })) {
    return "number too large to fit in target type";
  }
  return "invalid digit found in string";
}

// --- help pages ---

std::string option_head(const OptionSpec& option) {
  return fmt::format("--{} <{}>", option.name, option.value_name);
}

// A null command means the program itself. For "serve" the result is "Usage: trov-agent serve
// [OPTIONS] --root <ROOT>": optional options collapse into one word, required ones are written
// out.
std::string usage(const CommandSpec* command) {
  std::string out = fmt::format("Usage: {}", program);
  if (command == nullptr) return out + " <COMMAND>";
  out += fmt::format(" {}", command->name);
  if (command == &help_spec()) return out + " [COMMAND]";
  const bool any_optional = std::any_of(command->options.begin(), command->options.end(),
                                        [](const OptionSpec& o) { return !o.required; });
  if (any_optional) out += " [OPTIONS]";
  for (const OptionSpec& option : command->options) {
    if (option.required) out += " " + option_head(option);
  }
  return out;
}

// Decides only how the help flag describes itself, not which page is rendered. The top-level page
// has no long texts, hence false for null.
bool has_long_help(const CommandSpec* command) {
  if (command == nullptr) return false;
  if (!command->long_about.empty()) return true;
  return std::any_of(command->options.begin(), command->options.end(),
                     [](const OptionSpec& o) { return !o.long_help.empty(); });
}

/// One row of a two-column listing: the head, then the text starting at a common column.
struct Row {
  std::string head;
  std::string text;
};

// The text column starts two spaces after the widest head. With the heads "  serve" (7) and "
// emit-spec" (11), the first row gets 11 - 7 + 2 = 6 spaces. Width is counted in bytes, so heads
// should stay ASCII to line up. A row without text gets no trailing spaces.
std::string two_columns(const std::vector<Row>& rows) {
  std::size_t width = 0;
  for (const Row& row : rows) width = std::max(width, row.head.size());
  std::string out;
  for (const Row& row : rows) {
    out += row.head;
    if (!row.text.empty()) out += std::string(width - row.head.size() + 2, ' ') + row.text;
    out += '\n';
  }
  return out;
}

// Points to the other page only where the two differ in content; a command without long texts says
// "Print help" on both.
std::string help_text_of_help_flag(const CommandSpec* command, bool long_help) {
  if (!has_long_help(command)) return "Print help";
  return long_help ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
}

constexpr std::string_view long_indent = "          ";

/// Appends paragraphs indented for the long listing, separated by empty lines.
void append_long_paragraphs(std::string& out, const std::vector<std::string>& paragraphs) {
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i > 0) out += '\n';
    out += fmt::format("{}{}\n", long_indent, paragraphs[i]);
  }
}

// The short form is one row per option in two columns. The long form puts each option on its own
// line, with its paragraphs indented below and an empty line after it. The help flag is in neither
// table and is added last by hand.
std::string render_options(const CommandSpec* command, bool long_help) {
  const std::vector<OptionSpec> none;
  const std::vector<OptionSpec>& options = command == nullptr ? none : command->options;
  const std::string help_head = "  -h, --help";
  const std::string help_text = help_text_of_help_flag(command, long_help);
  if (!long_help) {
    std::vector<Row> rows;
    for (const OptionSpec& option : options) {
      std::string text(option.help);
      if (option.default_value) {
        // "port" has a default but no help text, so its row must read "[default: 2729]" without a
        // leading space.
        if (!text.empty()) text += ' ';
        text += fmt::format("[default: {}]", *option.default_value);
      }
      // Six spaces put the option's dashes under those of "--help", which follows the six
      // characters "  -h, ".
      rows.push_back({"      " + option_head(option), std::move(text)});
    }
    rows.push_back({help_head, help_text});
    return two_columns(rows);
  }
  std::string out;
  for (const OptionSpec& option : options) {
    out += fmt::format("      {}\n", option_head(option));
    std::vector<std::string> paragraphs;
    // The short help becomes a sentence of its own only when more paragraphs follow; standing
    // alone it keeps its form without a full stop. An option with long help therefore needs a
    // short help too, or its first paragraph would be a lone ".".
    if (!option.long_help.empty()) {
      paragraphs.push_back(std::string(option.help) + ".");
      for (std::string_view paragraph : option.long_help) paragraphs.emplace_back(paragraph);
    } else if (!option.help.empty()) {
      paragraphs.emplace_back(option.help);
    }
    if (option.default_value)
      paragraphs.push_back(fmt::format("[default: {}]", *option.default_value));
    append_long_paragraphs(out, paragraphs);
    out += '\n';
  }
  out += fmt::format("{}\n", help_head);
  append_long_paragraphs(out, {help_text});
  return out;
}

/// The help page of the command (`command` null) or of one subcommand.
std::string render_help(const CommandSpec* command, bool long_help) {
  std::string out;
  if (command == nullptr) {
    out += fmt::format("{}\n", program_about);
  } else if (long_help && !command->long_about.empty()) {
    out += fmt::format("{}.\n", command->about);
    for (std::string_view paragraph : command->long_about) out += fmt::format("\n{}\n", paragraph);
  } else {
    out += fmt::format("{}\n", command->about);
  }
  out += fmt::format("\n{}\n\n", usage(command));
  if (command == nullptr) {
    std::vector<Row> rows;
    for (const CommandSpec* sub : subcommands()) {
      if (!sub->hidden) rows.push_back({fmt::format("  {}", sub->name), std::string(sub->about)});
    }
    out += "Commands:\n" + two_columns(rows) + "\n";
  }
  if (command == &help_spec()) {
    out += "Arguments:\n" + two_columns({{"  [COMMAND]", "The subcommand whose help to print"}}) +
           "\n";
  }
  out += "Options:\n" + render_options(command, long_help);
  return out;
}

// Exit code 2 with the text in the third field of CliExit; requested help uses code 0 and the
// second field. The usage line is that of the given command, or of the whole program for null.
CliExit usage_error(std::string_view message, const CommandSpec* command) {
  return CliExit{2, "",
                 fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                             usage(command))};
}

/// The subcommand CLI11 selected, if any.
const CommandSpec* selected(const CLI::App& app) {
  // Lists the subcommands met during parsing. It is also used after parse() has thrown, so that
  // "serve -h" gets the page of "serve" and an error shows the matching usage line.
  for (const CLI::App* sub : app.get_subcommands()) {
    if (const CommandSpec* described = find_subcommand(sub->get_name())) return described;
  }
  return nullptr;
}

}  // namespace

// Expects the arguments without the program name, since the first element is read as the
// subcommand. The tables are turned into CLI11 options that store plain text, CLI11 parses and
// validates, and the stored text is then converted into the argument struct of the chosen command.
// Help requests and errors come back as a CliExit, so nothing is printed here and the process is
// not ended.
std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return CliExit{2, "", render_help(nullptr, false)};

  CLI::App app{std::string(program_about), std::string(program)};
  // Help is rendered from the tables above: `-h` the short page, `--help` the long one.
  app.set_help_flag("-h", "");
  app.set_help_all_flag("--help", "");
  // Exactly one subcommand is required, so after a successful parse the selected command is never
  // null.
  app.require_subcommand(1);

  // Every value is taken as text first; conversion happens below, after the value rules passed.
  std::map<std::string, std::map<std::string, std::string>> values;
  // Outer key is the subcommand, inner key the option, so "root" of "serve" and "root" of
  // "bench-one" stay apart. The handles tell whether an option was given at all, which the stored
  // text alone cannot.
  std::map<std::string, std::map<std::string, CLI::Option*>> given;
  std::string help_target;
  CLI::Option* help_target_option = nullptr;
  for (const CommandSpec* described : subcommands()) {
    CLI::App* sub = app.add_subcommand(std::string(described->name), std::string(described->about));
    if (described->hidden) sub->group("");
    for (const OptionSpec& option : described->options) {
      const std::string name(option.name);
      // CLI11 keeps a reference to this string and writes to it during parse(). That works because
      // inserting into a std::map does not move existing elements; a container that relocates its
      // elements would leave the reference dangling.
      CLI::Option* added = sub->add_option("--" + name, values[std::string(described->name)][name]);
      // A repeated option: the last value wins.
      added->type_name(std::string(option.value_name))
          ->check(check_utf8)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      if (option.name == "address") added->check(check_address);
      // Covers "port", "s3-port", "garage-admin-port" and "garage-rpc-port". The port helper below
      // dereferences the parsed number on the strength of this check, so a new port option has to
      // keep the suffix.
      if (option.name.ends_with("port")) added->check(check_port);
      if (option.required) added->required();
      given[std::string(described->name)][name] = added;
    }
    if (described == &help_spec()) {
      help_target_option = sub->add_option("command", help_target)->check(check_utf8);
    }
  }

  // An unknown first word is an unknown subcommand, not a stray argument.
  if (!args.front().starts_with('-') && find_subcommand(args.front()) == nullptr) {
    return usage_error(fmt::format("unrecognized subcommand '{}'", args.front()), nullptr);
  }

  // The vector overload of parse() takes arguments from the back, so they go in reversed: "serve
  // --root /src" is passed as "/src", "--root", "serve".
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // The two help exceptions derive from CLI::ParseError, so their handlers must stand before the
    // general one; otherwise a help request would end as a usage error with code 2.
    app.parse(reversed);
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{0, render_help(selected(app), true), ""};
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, render_help(selected(app), false), ""};
  } catch (const CLI::ParseError& error) {
    return usage_error(error.what(), selected(app));
  }

  const CommandSpec* command = selected(app);
  const auto value_of = [&](const OptionSpec& option) -> std::optional<std::string> {
    const std::string sub(command->name);
    const std::string name(option.name);
    // The count is tested rather than the text, so an option explicitly given an empty value is
    // not replaced by its default.
    if (given[sub][name]->count() > 0) return values[sub][name];
    // Defaults are not registered with CLI11 and so skip its checks. The ones in the tables have
    // to be valid themselves, above all for ports.
    if (option.default_value) return std::string(*option.default_value);
    return std::nullopt;
  };
  const auto option_spec = [&](std::string_view name) -> const OptionSpec& {
    // The search result is dereferenced directly, so the name must be in the table of the selected
    // command. A renamed option has to be renamed in the calls below as well.
    return *std::find_if(command->options.begin(), command->options.end(),
                         [&](const OptionSpec& o) { return o.name == name; });
  };
  // Gives nullopt only for an option that is neither given, required nor defaulted. The calls
  // below dereference the result everywhere except for "environment", "kind" and "netrc".
  const auto text = [&](std::string_view name) { return value_of(option_spec(name)); };
  const auto port = [&](std::string_view name) { return *parse_port(*text(name)); };

  if (command == &help_spec()) {
    // Plain "help" succeeds with code 0, unlike an empty command line, which shows the short page
    // with code 2.
    if (help_target_option->count() == 0) return CliExit{0, render_help(nullptr, true), ""};
    // Looks through hidden subcommands and "help" itself too, and prints the long page for a
    // match.
    const CommandSpec* target = find_subcommand(help_target);
    if (target == nullptr)
      return usage_error(fmt::format("unrecognized subcommand '{}'", help_target), command);
    return CliExit{0, render_help(target, true), ""};
  }
  if (command == &emit_spec_spec()) return Cli{EmitSpecArgs{}};
  if (command == &bench_one_spec()) {
    return Cli{BenchOneArgs{.root = *text("root"),
                            .name = *text("name"),
                            .build_dir = *text("build-dir"),
                            .std = *text("std")}};
  }
  // Only "serve" is left at this point, as the other three commands have returned above.
  ServerArgs server;
  server.address = *text("address");
  server.port = port("port");
  server.environment = text("environment");
  server.kind = text("kind");
  server.root = *text("root");
  server.store = *text("store");
  server.artifact_target = *text("artifact-target");
  server.garage_dir = *text("garage-dir");
  server.s3_port = port("s3-port");
  server.garage_admin_port = port("garage-admin-port");
  server.garage_rpc_port = port("garage-rpc-port");
  server.garage_capacity = *text("garage-capacity");
  // Stays unset when the option is absent, so the code using ServerArgs can tell a missing path
  // from a given one.
  if (auto netrc = text("netrc")) server.netrc = std::filesystem::path(*netrc);
  return Cli{std::move(server)};
}

}  // namespace trov_agent
