// File: trov-remote/driver.hpp
// The driver build session: cargo builds the workspace at the tree root and every member that
// sets its own build target, its output streams to the client as events, and what the
// workspace's own packages produced is handed to a delivery function.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/websocket.hpp"
#include "trov-remote/cargo_message.hpp"
#include "trov-remote/channel.hpp"

namespace trov_remote::driver {

/// What to build: extra cargo arguments (after the fixed ones) and whether to optimize.
struct BuildParams {
  std::vector<std::string> args;
  bool release = false;
};

/// One cargo run: its working directory and the name shown in its `building` event.
struct Unit {
  std::filesystem::path dir;
  std::string name;
  friend bool operator==(const Unit&, const Unit&) = default;
};

/// An event of the driver session, tagged by "kind".
struct DriverEvent {
  enum class Kind : std::uint8_t { Building, Line, Done, Produced, Fatal };
  Kind kind = Kind::Line;
  /// The unit (Building), the line (Line) or the message (Fatal).
  std::string text;
  bool success = false;
  std::optional<int> code;
  std::vector<std::string> artifacts;
  std::uint64_t stored = 0;

  static DriverEvent building(std::string unit) { return of(Kind::Building, std::move(unit)); }
  static DriverEvent line(std::string text) { return of(Kind::Line, std::move(text)); }
  static DriverEvent done(bool success, std::optional<int> code) {
    DriverEvent event = of(Kind::Done);
    event.success = success;
    event.code = code;
    return event;
  }
  static DriverEvent produced(std::vector<std::string> artifacts, std::uint64_t stored) {
    DriverEvent event = of(Kind::Produced);
    event.artifacts = std::move(artifacts);
    event.stored = stored;
    return event;
  }
  static DriverEvent fatal(std::string message) { return of(Kind::Fatal, std::move(message)); }

  nlohmann::ordered_json to_json() const;
  /// Appends the same text as `to_json()` in compact form, without building it (a cargo flood
  /// sends these by the hundred thousand).
  void append_json(std::string& out) const;

 private:
  static DriverEvent of(Kind kind, std::string text = {}) {
    DriverEvent event;
    event.kind = kind;
    event.text = std::move(text);
    return event;
  }
};

/// A package of cargo's metadata, as far as the session reads it.
struct Package {
  std::string id;
  std::string name;
  std::filesystem::path manifest_path;
  /// True when the package's own `.cargo/config.toml` has a `build` table with a `target` key.
  /// A missing, unreadable or invalid file is no such setting.
  bool is_separately_targeted() const;
};

/// What the session reads of `cargo metadata`.
struct Metadata {
  std::vector<Package> packages;
  std::vector<std::string> workspace_members;
  std::vector<std::string> workspace_default_members;
  /// Nothing when `json` is not metadata: no `packages`, or a package without id, name or
  /// manifest path.
  static std::optional<Metadata> parse(std::string_view json);
};

/// False for files that only serve the build (".d", ".rlib", ".rmeta"); true otherwise.
bool is_deliverable(const std::filesystem::path& path);

/// Runs `cargo metadata --no-deps --format-version 1` in `dir`; nothing when cargo cannot be run,
/// fails or prints something else. Cancelling the awaiting task kills cargo.
boost::asio::awaitable<std::optional<Metadata>> metadata(std::filesystem::path dir);

/// The text refusing a workspace where a separately targeted member is also a default member
/// (cargo at the root would build it for this machine), or nothing.
std::optional<std::string> contradiction(const std::filesystem::path& root,
                                         const std::optional<Metadata>& metadata);

/// The cargo runs of a build in order: the workspace at `root`, then every separately targeted
/// member from its own directory, by name. A package whose manifest is at the root is built by
/// the first run only: cargo at the root reads the root's own configuration.
std::vector<Unit> units(const std::filesystem::path& root, const std::optional<Metadata>& metadata);

/// Stores the produced paths somewhere and answers how many it stored.
using Deliver =
    std::function<boost::asio::awaitable<std::uint64_t>(std::vector<std::filesystem::path>)>;

/// The work of the session: every unit in order, their output as `line` events, then the
/// delivery and `produced`, then `done`; a failure ends it with `done` false or `fatal`. Answers
/// the produced paths, empty after any failure.
boost::asio::awaitable<std::vector<std::filesystem::path>> build(std::filesystem::path root,
                                                                 BuildParams params,
                                                                 EventSender<DriverEvent> events,
                                                                 Deliver deliver);

/// The session from the upgraded connection to its Close; answers the produced paths (none when
/// the client left first).
boost::asio::awaitable<std::vector<std::filesystem::path>> serve(platform::http::WebSocket ws,
                                                                 std::filesystem::path root,
                                                                 BuildParams params,
                                                                 Deliver deliver);

}  // namespace trov_remote::driver
