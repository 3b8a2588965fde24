// File: trov-remote/driver.cpp
// The driver build session: the cargo runs, the reading of cargo's JSON messages and standard
// error, the refusal of a contradictory workspace, and the delivery of what was produced.
#include "trov-remote/driver.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <sstream>

#include "platform/json/strict_reader.hpp"
#include "platform/process/io.hpp"
#include "platform/process/process.hpp"

namespace trov_remote::driver {

namespace {

using platform::process::Command;
using platform::process::LineReader;
using platform::process::Stdio;

/// Above any line cargo prints: a JSON message with a long rendered diagnostic stays whole.
constexpr std::size_t kCargoLine = std::size_t{16} << 20;

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

/// `path` made absolute and free of links where it exists, for comparison with cargo's paths.
std::filesystem::path comparable(const std::filesystem::path& path) {
  std::error_code ignored;
  auto resolved = std::filesystem::weakly_canonical(path, ignored);
  return ignored ? path.lexically_normal() : resolved;
}

/// The directory of `package`'s manifest relative to `root` when it lies under it ("" for the
/// root itself), else the whole directory.
std::string shown_directory(const std::filesystem::path& root, const Package& package) {
  const auto dir = comparable(package.manifest_path.parent_path());
  const auto relative = dir.lexically_relative(comparable(root));
  if (relative.empty() || *relative.begin() == "..") return dir.string();
  if (relative == ".") return "";
  return relative.string();
}

bool is_root_package(const std::filesystem::path& root, const Package& package) {
  return comparable(package.manifest_path.parent_path()) == comparable(root);
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

/// Sends every line of a rendered diagnostic as its own event.
void send_rendered(const std::string& rendered, EventSender<DriverEvent>& events) {
  std::size_t start = 0;
  while (start < rendered.size()) {
    auto end = rendered.find('\n', start);
    if (end == std::string::npos) end = rendered.size();
    std::string line = rendered.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    events.send(DriverEvent::line(std::move(line)));
    start = end + 1;
  }
}

/// Handles one line of cargo's standard output: a message's rendered diagnostic goes out line by
/// line, an artifact of a member adds its deliverable files, and anything that is not a message
/// goes out as it is.
void take_output_line(std::string_view text, const std::set<std::string>& members,
                      EventSender<DriverEvent>& events,
                      std::vector<std::filesystem::path>& produced) {
  std::optional<CargoMessage> message;
  if (!text.empty() && text.front() == '{') message = CargoMessage::read(text);
  auto pass_on = [&] { events.send(DriverEvent::line(std::string(text))); };
  if (!message || !message->reason) return pass_on();
  if (*message->reason == "compiler-message") {
    if (!message->message_is_object) return pass_on();
    if (message->rendered) send_rendered(*message->rendered, events);
    return;
  }
  if (*message->reason != "compiler-artifact") return;
  if (!message->package_id || !message->target_is_object) return pass_on();
  if (!members.contains(*message->package_id) || message->target.is_build_script()) return;
  for (auto& file : message->filenames)
    if (is_deliverable(file)) produced.emplace_back(std::move(file));
}

/// Reads cargo's standard output to its end; answers the deliverable paths of member artifacts.
/// A line that is not valid UTF-8 is passed on with replacement characters and reading goes on,
/// so that nothing after it is lost and cargo never blocks on a full pipe.
boost::asio::awaitable<std::vector<std::filesystem::path>> read_messages(
    LineReader& reader, std::set<std::string> members, EventSender<DriverEvent> events) {
  std::vector<std::filesystem::path> produced;
  co_await reader.for_each(
      [&](std::string_view text, bool) { take_output_line(text, members, events, produced); });
  co_return produced;
}

/// Passes every line of cargo's standard error on as a `line` event, to its end.
boost::asio::awaitable<void> forward(LineReader& reader, EventSender<DriverEvent> events) {
  co_await reader.for_each(
      [&](std::string_view text, bool) { events.send(DriverEvent::line(std::string(text))); });
}

/// How one unit ended.
struct UnitOutcome {
  bool success = false;
  bool fatal = false;
  std::vector<std::filesystem::path> produced;
};

boost::asio::awaitable<UnitOutcome> build_one(Unit unit, const BuildParams& params,
                                              EventSender<DriverEvent>& events,
                                              const std::set<std::string>& members) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<std::string> args{"build"};
  if (params.release) args.push_back("--release");
  for (const char* fixed :
       {"--color", "always", "--message-format", "json-diagnostic-rendered-ansi"})
    args.push_back(fixed);
  args.insert(args.end(), params.args.begin(), params.args.end());
  // The default drop policy kills cargo's whole group (rustc, build scripts) with the handle, so
  // a build that is abandoned stops at once.
  auto child = platform::process::spawn(Command("cargo")
                                            .args(args)
                                            .cwd(unit.dir.string())
                                            .standard_output(Stdio::Pipe)
                                            .standard_error(Stdio::Pipe));
  if (!child) {
    events.send(DriverEvent::fatal("cannot run cargo on this instance: " +
                                   platform::system_error_text(child.error().code())));
    co_return UnitOutcome{false, true, {}};
  }
  auto executor = co_await boost::asio::this_coro::executor;
  // Both pipes are drained ahead of the line handling, to their ends at once, within what the
  // session may hold for its client: cargo is held up only by a client that does not keep up, and
  // every line of the unit is queued before its outcome.
  LineReader out(executor, child->take_stdout(), kCargoLine, "cargo's output", events.backlog());
  LineReader err(executor, child->take_stderr(), kCargoLine, "cargo's error output",
                 events.backlog());
  auto produced = co_await (read_messages(out, members, events) && forward(err, events));
  auto status = co_await child->wait();
  if (!status) {
    events.send(DriverEvent::fatal("waiting for cargo: " +
                                   platform::system_error_text(status.error().code())));
    co_return UnitOutcome{false, true, {}};
  }
  if (status->success()) co_return UnitOutcome{true, false, std::move(produced)};
  events.send(DriverEvent::done(false, status->code()));
  co_return UnitOutcome{false, false, {}};
}

}  // namespace

nlohmann::ordered_json DriverEvent::to_json() const {
  switch (kind) {
    case Kind::Building:
      return {{"kind", "building"}, {"unit", text}};
    case Kind::Line:
      return {{"kind", "line"}, {"text", text}};
    case Kind::Done:
      return {{"kind", "done"},
              {"success", success},
              {"code", code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json()}};
    case Kind::Produced:
      return {{"kind", "produced"}, {"artifacts", artifacts}, {"stored", stored}};
    case Kind::Fatal:
      return {{"kind", "fatal"}, {"message", text}};
  }
  return {};
}

void DriverEvent::append_json(std::string& out) const {
  if (kind != Kind::Line) {
    out += to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += R"({"kind":"line","text":)";
  platform::json::append_string(out, text);
  out += '}';
}

bool Package::is_separately_targeted() const {
  auto text = read_text(manifest_path.parent_path() / ".cargo" / "config.toml");
  if (!text) return false;
  try {
    ::toml::table config = ::toml::parse(std::string_view(*text));
    const auto* build = config["build"].as_table();
    return build != nullptr && build->contains("target");
  } catch (const ::toml::parse_error&) {
    return false;
  }
}

std::optional<Metadata> Metadata::parse(std::string_view json) {
  auto document = nlohmann::json::parse(json, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  auto packages = document.find("packages");
  if (packages == document.end() || !packages->is_array()) return std::nullopt;
  Metadata metadata;
  for (const auto& p : *packages) {
    if (!p.is_object()) return std::nullopt;
    for (const char* key : {"id", "name", "manifest_path"})
      if (!p.contains(key) || !p[key].is_string()) return std::nullopt;
    metadata.packages.push_back(Package{p["id"].get<std::string>(), p["name"].get<std::string>(),
                                        p["manifest_path"].get<std::string>()});
  }
  auto ids = [&](const char* key, std::vector<std::string>& out) {
    auto list = document.find(key);
    if (list == document.end() || !list->is_array()) return;
    for (const auto& id : *list)
      if (id.is_string()) out.push_back(id.get<std::string>());
  };
  ids("workspace_members", metadata.workspace_members);
  ids("workspace_default_members", metadata.workspace_default_members);
  return metadata;
}

bool is_deliverable(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return true;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  return extension != "d" && extension != "rlib" && extension != "rmeta";
}

boost::asio::awaitable<std::optional<Metadata>> metadata(std::filesystem::path dir) {
  // A child like any cargo run: cancelling the awaiting task drops the handle, which kills it.
  auto child =
      platform::process::spawn(Command("cargo")
                                   .args({"metadata", "--no-deps", "--format-version", "1"})
                                   .cwd(dir.string())
                                   .standard_input(Stdio::Null)
                                   .standard_output(Stdio::Pipe)
                                   .standard_error(Stdio::Pipe));
  if (!child) co_return std::nullopt;
  auto output = co_await platform::process::collect_output(*child);
  if (!output || !output->status.success()) co_return std::nullopt;
  co_return Metadata::parse(output->standard_output);
}

std::optional<std::string> contradiction(const std::filesystem::path& root,
                                         const std::optional<Metadata>& metadata) {
  if (!metadata) return std::nullopt;
  for (const auto& package : metadata->packages) {
    if (!contains(metadata->workspace_default_members, package.id)) continue;
    if (is_root_package(root, package) || !package.is_separately_targeted()) continue;
    return "`" + package.name + "` sets its own build target in " + shown_directory(root, package) +
           "/.cargo/config.toml, but it is also one of this workspace's `default-members`. Cargo "
           "does not read a member's config when it runs from the workspace root, so building it "
           "that way compiles it for this machine instead of for the target it asks for. Remove `" +
           package.name +
           "` from `default-members` \u2014 trov builds it separately, from its own directory, "
           "which is the only way that config takes effect.";
  }
  return std::nullopt;
}

std::vector<Unit> units(const std::filesystem::path& root,
                        const std::optional<Metadata>& metadata) {
  std::vector<Unit> result{Unit{root, "workspace"}};
  if (!metadata) return result;
  std::vector<Unit> members;
  for (const auto& package : metadata->packages) {
    if (!contains(metadata->workspace_members, package.id)) continue;
    if (is_root_package(root, package) || !package.is_separately_targeted()) continue;
    members.push_back(Unit{package.manifest_path.parent_path(), package.name});
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const Unit& a, const Unit& b) { return a.name < b.name; });
  result.insert(result.end(), members.begin(), members.end());
  return result;
}

boost::asio::awaitable<std::vector<std::filesystem::path>> build(std::filesystem::path root,
                                                                 BuildParams params,
                                                                 EventSender<DriverEvent> events,
                                                                 Deliver deliver) {
  // One metadata run serves the refusal, the member set and the units.
  auto meta = co_await metadata(root);
  if (auto refusal = contradiction(root, meta)) {
    events.send(DriverEvent::fatal(std::move(*refusal)));
    co_return std::vector<std::filesystem::path>{};
  }
  std::set<std::string> members;
  if (meta) members.insert(meta->workspace_members.begin(), meta->workspace_members.end());
  std::vector<std::filesystem::path> produced;
  for (const Unit& unit : units(root, meta)) {
    events.send(DriverEvent::building(unit.name));
    auto outcome = co_await build_one(unit, params, events, members);
    if (!outcome.success || outcome.fatal) co_return std::vector<std::filesystem::path>{};
    produced.insert(produced.end(), outcome.produced.begin(), outcome.produced.end());
  }
  if (!produced.empty()) {
    auto stored = co_await deliver(produced);
    std::vector<std::string> shown;
    for (const auto& path : produced) shown.push_back(path.string());
    events.send(DriverEvent::produced(std::move(shown), stored));
  }
  events.send(DriverEvent::done(true, 0));
  co_return produced;
}

boost::asio::awaitable<std::vector<std::filesystem::path>> serve(platform::http::WebSocket ws,
                                                                 std::filesystem::path root,
                                                                 BuildParams params,
                                                                 Deliver deliver) {
  auto work = [root, params, deliver](EventSender<DriverEvent> events) {
    return build(root, params, std::move(events), deliver);
  };
  DriverEvent (*stopped)() = [] { return DriverEvent::fatal(std::string(kStopping)); };
  co_return co_await trov_remote::serve<DriverEvent>(std::move(ws), std::move(work),
                                                     std::vector<std::filesystem::path>{}, stopped);
}

}  // namespace trov_remote::driver
