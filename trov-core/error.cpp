// File: trov-core/error.cpp
#include "trov-core/error.hpp"

// PCRE2 needs the code unit width before its header is read: with 8, the unsuffixed names used
// below, such as pcre2_get_error_message, stand for the 8-bit library's functions. The define must
// therefore stay above the include.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "platform/base/error.hpp"
#include "platform/text/rust_debug.hpp"

namespace trov_core {

namespace {

// Merges several lambdas into one callable for std::visit: it inherits from each, and the using
// declaration brings their call operators into one overload set, so the held alternative's type
// picks the lambda.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

using platform::text::debug_quote;

}  // namespace

// The offset goes both into its own field and into the text, so a caller that only prints the
// error still shows where the pattern broke.
RegexError regex_compile_error(int pcre2_error_code, std::size_t offset) {
  PCRE2_UCHAR buffer[256];
  // On success this is the text's length without the closing zero. It is negative when the code is
  // unknown or the text does not fit the buffer, and the bare number is then reported instead.
  int n = pcre2_get_error_message(pcre2_error_code, buffer, sizeof buffer);
  std::string text =
      n < 0 ? fmt::format("PCRE2 error {}", pcre2_error_code)
            : std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  return RegexError{pcre2_error_code, offset, fmt::format("{} at offset {}", text, offset)};
}

// There is no catch-all lambda, so a variant added to Value does not compile until it gets a text
// here. The lambdas must also agree on one return type, std::string, as std::visit requires.
std::string TrovError::message() const {
  return std::visit(
      Overload{
          [](const Config& e) { return "Configuration error: " + e.message(); },
          [](const Dependency& e) { return "Dependency error: " + e.message(); },
          [](const Git& e) { return "Git operation failed: " + e.message(); },
          [](const FileSystem& e) { return "File system error: " + e.message(); },
          [](const Testbench& e) { return "Testbench error: " + e.message(); },
          [](const NvcSimulation& e) {
            return "NVC simulation failed\ncommand:\n" + e.command + "\n";
          },
          [](const NvcElab& e) { return "NVC elaboration failed\ncommand:\n" + e.command + "\n"; },
          [](const NvcAnalysis& e) {
            return fmt::format("NVC analysis failed for library '{}'\ncommand:\n{}\n", e.library,
                               e.command);
          },
          [](const CodeGen& e) { return "Code generation failed: " + e.message(); },
          [](const Simulation& e) { return "Simulation error: " + e.message(); },
          [](const Io& e) { return "IO error: " + platform::system_error_text(e.error); },
          [](const Serialization& e) { return "Serialization error: " + e.error.message(); },
          [](const Deserialization& e) { return "Deserialization error: " + e.error.message(); },
          [](const Regex& e) { return "Regex error: " + e.error.message(); },
      },
      value_);
}

// The doubled braces in the format strings are fmt's escape for literal ones. The shape follows
// the variant: named fields in braces, or a wrapped error in parentheses.
std::string TrovError::debug_string() const {
  auto msg = [](const char* name, const std::string& m) {
    return fmt::format("{} {{ message: {} }}", name, debug_quote(m));
  };
  return std::visit(
      Overload{
          [&](const Config& e) { return msg("Config", e.message()); },
          [&](const Dependency& e) { return msg("Dependency", e.message()); },
          [&](const Git& e) { return msg("Git", e.message()); },
          [&](const FileSystem& e) { return msg("FileSystem", e.message()); },
          [&](const Testbench& e) { return msg("Testbench", e.message()); },
          [](const NvcSimulation& e) {
            return fmt::format("NvcSimulation {{ command: {} }}", debug_quote(e.command));
          },
          [](const NvcElab& e) {
            return fmt::format("NvcElab {{ command: {} }}", debug_quote(e.command));
          },
          [](const NvcAnalysis& e) {
            return fmt::format("NvcAnalysis {{ library: {}, command: {} }}", debug_quote(e.library),
                               debug_quote(e.command));
          },
          [&](const CodeGen& e) { return msg("CodeGen", e.message()); },
          [&](const Simulation& e) { return msg("Simulation", e.message()); },
          [](const Io& e) {
            // Code and message stand apart here, so the message is the error code's own text,
            // without the "(os error 2)" ending the display text shows.
            return fmt::format("Io(Os {{ code: {}, message: {} }})", e.error.value(),
                               debug_quote(e.error.message()));
          },
          [](const Serialization& e) {
            return fmt::format("Serialization({})", debug_quote(e.error.message()));
          },
          [](const Deserialization& e) {
            return fmt::format("Deserialization({})", debug_quote(e.error.message()));
          },
          [](const Regex& e) { return fmt::format("Regex({})", debug_quote(e.error.message())); },
      },
      value_);
}

std::ostream& operator<<(std::ostream& out, const TrovError& error) {
  return out << error.message();
}

}  // namespace trov_core
