// File: trov-core/vhdl_ls.hpp
// The in-memory VHDL library configuration of a workspace: which files make up which library.
// Built whole by the language-server configuration and read by analysis and the testbench runs.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace trov_core {

/// One VHDL library: its files in the order they were added. A path may start with the
/// component `$HOME`, which stands for the user's home directory.
struct VhdlLsLibrary {
  std::vector<std::filesystem::path> files;
  /// Never set or read.
  std::optional<std::vector<std::string>> exclude;
  /// True for "xil_defaultlib" and the dependency libraries; absent otherwise.
  std::optional<bool> external;

  bool operator==(const VhdlLsLibrary&) const = default;
};

/// The libraries of one workspace by name ("defaultlib" holds the design's own files; every
/// other library is external). Iteration order is unspecified.
struct VhdlLsConfig {
  /// A standard's text; set to "2019" by its producer and read by nothing.
  std::optional<std::string> standard;
  std::unordered_map<std::string, VhdlLsLibrary> libraries;
  /// Always absent.
  std::optional<std::unordered_map<std::string, nlohmann::json>> settings;

  bool operator==(const VhdlLsConfig&) const = default;

  /// The library named `name`, or null.
  const VhdlLsLibrary* library(const std::string& name) const {
    auto it = libraries.find(name);
    return it == libraries.end() ? nullptr : &it->second;
  }
};

}  // namespace trov_core
