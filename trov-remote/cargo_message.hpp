// File: trov-remote/cargo_message.hpp
// One line of cargo's JSON output as the driver session reads it: checked as strictly as a JSON
// parser would, with only the few members the session acts on decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trov_remote::driver {

/// A target of a cargo artifact message.
struct CargoTarget {
  std::vector<std::string> kind;
  /// True when one of its kinds is "custom-build".
  bool is_build_script() const;
};

/// What the session reads of one line of cargo's JSON output: only the members it acts on, each
/// as a whole DOM would show it (a repeated key counts by its last value).
struct CargoMessage {
  /// "reason", when it is a string.
  std::optional<std::string> reason;
  /// Whether "message" is an object, and its "rendered" when that is a string.
  bool message_is_object = false;
  std::optional<std::string> rendered;
  /// "package_id", when it is a string.
  std::optional<std::string> package_id;
  /// Whether "target" is an object; the strings of its "kind" array.
  bool target_is_object = false;
  CargoTarget target;
  /// The strings of the "filenames" array.
  std::vector<std::string> filenames;

  /// Nothing when `line` is not one JSON object. Reads without building the whole document,
  /// because cargo's messages are large and a build prints many of them.
  static std::optional<CargoMessage> read(std::string_view line);
};

}  // namespace trov_remote::driver
