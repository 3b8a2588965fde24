// File: trov-core/error.hpp
// The one error type of the library layers (VHDL analysis, workspace model, dependencies and
// sources, testbenches). Its display text is what users see; it carries no cause of its own:
// the texts of the errors it wraps are part of its display text.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <variant>

#include "platform/base/error.hpp"
#include "platform/toml/error.hpp"
#include "plaxer/vhdl_printer_error.hpp"

namespace trov_core {

/// A regular expression failed to compile: the engine's error code, the offset in the pattern and
/// the engine's own text.
class RegexError {
 public:
  RegexError(int code, std::size_t offset, std::string message)
      : code_(code), offset_(offset), message_(std::move(message)) {}

  /// The engine's text, "missing closing parenthesis at offset 2".
  const std::string& message() const { return message_; }
  /// None: the engine's text is the whole story.
  const platform::Cause* cause() const { return nullptr; }
  int code() const { return code_; }
  std::size_t offset() const { return offset_; }

 private:
  int code_ = 0;
  std::size_t offset_ = 0;
  std::string message_;
};

/// The RegexError for a PCRE2 compile failure: the engine's message and the pattern offset.
RegexError regex_compile_error(int pcre2_error_code, std::size_t offset);

/// The error of every library-layer operation. One of fourteen variants, in this order.
class TrovError {
 public:
  /// The shape of the variants that carry one text: `message()` is that text without the
  /// variant's prefix; there is no cause, the text already says everything.
  class Text {
   public:
    explicit Text(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    const platform::Cause* cause() const { return nullptr; }

   private:
    std::string message_;
  };
  struct Config : Text {
    using Text::Text;
  };
  struct Dependency : Text {
    using Text::Text;
  };
  struct Git : Text {
    using Text::Text;
  };
  struct FileSystem : Text {
    using Text::Text;
  };
  struct Testbench : Text {
    using Text::Text;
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
  struct CodeGen : Text {
    using Text::Text;
  };
  struct Simulation : Text {
    using Text::Text;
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
  const platform::Cause* cause() const { return nullptr; }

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
