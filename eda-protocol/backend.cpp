/*
 * Renders a backend error as text by visiting the variant it holds. The message names the failure
 * alone, and for socket and JSON failures the underlying error is handed out as a cause, so a
 * report joining the two shows it once. The debug text folds the cause's report into its own line
 * and quotes it.
 */
#include "eda-protocol/backend.hpp"

#include "platform/text/rust_debug.hpp"

namespace trov_eda {

namespace {

// Merges the lambdas into one visitor, so an alternative with no matching lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + platform::text::debug_quote(*text) + ")" : "None";
}

}  // namespace

std::string BackendError::message() const {
  return std::visit(Overloaded{
                        [](const Worker& e) { return "worker process error: " + e.text; },
                        [](const Io&) { return std::string("wire I/O error"); },
                        [](const Protocol&) { return std::string("wire protocol error"); },
                        [](const Tcl& e) { return "TCL error: " + e.message; },
                        [](const Other& e) { return e.text; },
                    },
                    value_);
}

// The pointer leads into this error's own variant and is valid only while the error lives
// unchanged.
const platform::Cause* BackendError::cause() const {
  if (const auto* io = std::get_if<Io>(&value_)) return &io->cause;
  if (const auto* protocol = std::get_if<Protocol>(&value_)) return &protocol->cause;
  return nullptr;
}

std::string BackendError::debug() const {
  using platform::text::debug_quote;
  return std::visit(
      Overloaded{
          [](const Worker& e) { return "Worker(" + debug_quote(e.text) + ")"; },
          [](const Io& e) { return "Io(" + debug_quote(platform::report(e.cause)) + ")"; },
          [](const Protocol& e) {
            return "Protocol(" + debug_quote(platform::report(e.cause)) + ")";
          },
          [](const Tcl& e) {
            return "Tcl { message: " + debug_quote(e.message) +
                   ", code: " + debug_optional(e.code) + ", info: " + debug_optional(e.info) +
                   ", stdout: " + debug_quote(e.stdout) + " }";
          },
          [](const Other& e) { return "Other(" + debug_quote(e.text) + ")"; },
      },
      value_);
}

}  // namespace trov_eda
