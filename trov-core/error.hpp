// File: trov-core/error.hpp
// The one error type of the library layers (VHDL analysis, workspace model, dependencies and
// sources, testbenches). Its display text is what users see; it carries no cause of its own:
// the texts of the errors it wraps are part of its display text.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <variant>

#include "platform/toml/error.hpp"
#include "plaxer/vhdl_printer_error.hpp"

namespace trov_core {

/// A regular expression failed to compile. `message` is the engine's own text.
struct RegexError {
  int code = 0;
  std::size_t offset = 0;
  std::string message;
};

/// The RegexError for a PCRE2 compile failure: the engine's message and the pattern offset.
RegexError regex_compile_error(int pcre2_error_code, std::size_t offset);

/// The text of an I/O error as the library layers show it: the operating system's message and
/// its number, "No such file or directory (os error 2)"; other categories show their message only.
/// The same text as `platform::system_error_text`, for the layers that do not link platform.
std::string io_error_text(const std::error_code& error);

/// The error of every library-layer operation. One of fourteen variants, in this order.
class TrovError {
 public:
  struct Config {
    std::string message;
  };
  struct Dependency {
    std::string message;
  };
  struct Git {
    std::string message;
  };
  struct FileSystem {
    std::string message;
  };
  struct Testbench {
    std::string message;
  };
  struct NvcSimulation {
    std::string command;
  };
  struct NvcElab {
    std::string command;
  };
  struct NvcAnalysis {
    std::string library;
    std::string command;
  };
  struct CodeGen {
    std::string message;
  };
  struct Simulation {
    std::string message;
  };
  /// An operating-system I/O error, held whole.
  struct Io {
    std::error_code error;
  };
  /// A TOML writer error, held whole.
  struct Serialization {
    platform::toml::WriteError error;
  };
  /// A TOML reader error, held whole.
  struct Deserialization {
    platform::toml::ReadError error;
  };
  /// A regular-expression compile error, held whole.
  struct Regex {
    RegexError error;
  };

  using Value =
      std::variant<Config, Dependency, Git, FileSystem, Testbench, NvcSimulation, NvcElab,
                   NvcAnalysis, CodeGen, Simulation, Io, Serialization, Deserialization, Regex>;

  // Each variant converts implicitly, so `return std::unexpected(TrovError::Config{...})` works.
  TrovError(Config v) : value_(std::move(v)) {}
  TrovError(Dependency v) : value_(std::move(v)) {}
  TrovError(Git v) : value_(std::move(v)) {}
  TrovError(FileSystem v) : value_(std::move(v)) {}
  TrovError(Testbench v) : value_(std::move(v)) {}
  TrovError(NvcSimulation v) : value_(std::move(v)) {}
  TrovError(NvcElab v) : value_(std::move(v)) {}
  TrovError(NvcAnalysis v) : value_(std::move(v)) {}
  TrovError(CodeGen v) : value_(std::move(v)) {}
  TrovError(Simulation v) : value_(std::move(v)) {}
  TrovError(Io v) : value_(std::move(v)) {}
  TrovError(Serialization v) : value_(std::move(v)) {}
  TrovError(Deserialization v) : value_(std::move(v)) {}
  TrovError(Regex v) : value_(std::move(v)) {}

  // Conversions of the facilities' own errors, used where a failure propagates unchanged.
  TrovError(std::error_code e) : value_(Io{e}) {}
  TrovError(const std::filesystem::filesystem_error& e) : value_(Io{e.code()}) {}
  TrovError(platform::toml::WriteError e) : value_(Serialization{std::move(e)}) {}
  TrovError(platform::toml::ReadError e) : value_(Deserialization{std::move(e)}) {}
  TrovError(RegexError e) : value_(Regex{std::move(e)}) {}
  /// A printer error becomes CodeGen with the printer's display text as its message.
  TrovError(const plaxer::vhdl_printer::PrinterError& e) : value_(CodeGen{e.message()}) {}

  /// The display text: "Configuration error: ...", the three nvc lines, "IO error: ...", ...
  std::string message() const;

  /// The structural form: the variant name and its fields, e.g. `Config { message: "x" }`.
  std::string debug_string() const;

  /// The underlying cause: always none, the wrapped error's text is in `message()`.
  std::optional<std::string> cause() const { return std::nullopt; }

  const Value& value() const { return value_; }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

 private:
  Value value_;
};

std::ostream& operator<<(std::ostream& out, const TrovError& error);

}  // namespace trov_core

template <>
struct fmt::formatter<trov_core::TrovError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const trov_core::TrovError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
