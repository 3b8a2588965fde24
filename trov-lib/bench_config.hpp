// File: trov-lib/bench_config.hpp
// The two small TOML files that configure testbenches: `cindal.toml` of a mixed-signal bench,
// and the package name of a bench's `Cargo.toml`. Callers read the files; these map the text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/toml/error.hpp"

namespace trov_lib {

/// Which circuit DAC one port of the entity drives, and how its bits become a level.
struct PortMapping {
  std::string dac;
  /// "pam4" (exactly) for a 2-bit PAM4 symbol; anything else reads the bits as unsigned.
  std::string encoding;

  bool operator==(const PortMapping&) const = default;
};

/// The whole `cindal.toml` of a mixed-signal bench.
struct CindalConfig {
  /// The circuit netlist, relative to the bench directory.
  std::string netlist;
  /// The VHDL entity simulated as the device under test.
  std::string entity;
  /// Clock frequency in Hz (a TOML float or integer; not range-checked).
  double clock = 0;
  /// Pipeline priming cycles (key `prime-cycles`); absent means 0 to the bridge generator.
  std::optional<std::uint32_t> prime_cycles;
  /// Port name to DAC mapping; iteration order unspecified.
  std::unordered_map<std::string, PortMapping> ports;

  bool operator==(const CindalConfig&) const = default;
};

/// The `[package]` section of a bench `Cargo.toml`, as far as it is read.
struct CargoPackage {
  std::string name;

  bool operator==(const CargoPackage&) const = default;
};

/// The part of a bench `Cargo.toml` that is read.
struct CargoToml {
  CargoPackage package;

  bool operator==(const CargoToml&) const = default;
};

/// Maps the text of a `cindal.toml` onto the record.
std::expected<CindalConfig, platform::toml::ReadError> parse_cindal_config(std::string text);

/// Maps the text of a bench `Cargo.toml` onto the record.
std::expected<CargoToml, platform::toml::ReadError> parse_cargo_toml(std::string text);

}  // namespace trov_lib
