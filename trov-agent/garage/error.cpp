// File: trov-agent/garage/error.cpp
#include "trov-agent/garage/error.hpp"

#include <fmt/format.h>

namespace trov_agent::garage {

// Builds the module's errors and words them for people. Each factory sets the kind and just the
// fields that kind needs, and message() picks the wording by kind and reads those same fields
// back. Since text_ holds a path, arguments, a body or a status depending on the kind, a factory
// and its case in message() must be changed together. The underlying cause is kept apart and is
// not part of the message.
GarageError GarageError::create_dir(std::string path, std::error_code error) {
  GarageError e(Kind::CreateDir);
  e.text_ = std::move(path);
  e.cause_.emplace(error);
  return e;
}

GarageError GarageError::write(std::string path, std::error_code error) {
  GarageError e(Kind::Write);
  e.text_ = std::move(path);
  e.cause_.emplace(error);
  return e;
}

GarageError GarageError::read(std::string path, std::error_code error) {
  GarageError e(Kind::Read);
  e.text_ = std::move(path);
  e.cause_.emplace(error);
  return e;
}

// There is no text to keep: the message is fixed and the system error goes into the cause.
GarageError GarageError::not_installed(std::error_code error) {
  GarageError e(Kind::NotInstalled);
  e.cause_.emplace(error);
  return e;
}

GarageError GarageError::never_ready(std::chrono::seconds waited) {
  GarageError e(Kind::NeverReady);
  e.waited_ = waited;
  return e;
}

GarageError GarageError::command(std::string arguments, std::string output) {
  GarageError e(Kind::Command);
  e.text_ = std::move(arguments);
  e.output_ = std::move(output);
  return e;
}

// The cause is moved in whole, so the HTTP client's own error stays reachable through cause().
GarageError GarageError::admin(platform::Cause client_error) {
  GarageError e(Kind::Admin);
  e.cause_.emplace(std::move(client_error));
  return e;
}

// The status is stored as a number besides the body so that callers can branch on it, as
// ensure_bucket does for 409.
GarageError GarageError::admin_refused(std::uint16_t status, std::string body) {
  GarageError e(Kind::AdminRefused);
  e.status_ = status;
  e.text_ = std::move(body);
  return e;
}

// Callers pass an endpoint or a file path, which message() places after "garage's answer to".
GarageError GarageError::unexpected(std::string asked) {
  GarageError e(Kind::Unexpected);
  e.text_ = std::move(asked);
  return e;
}

// Both arguments may be empty, as they are when wait_until_ready reports an ended server; the
// message then shows empty parentheses.
GarageError GarageError::exited(std::string status, std::vector<std::string> last_lines) {
  GarageError e(Kind::Exited);
  e.text_ = std::move(status);
  e.lines_ = std::move(last_lines);
  return e;
}

std::string GarageError::message() const {
  switch (kind_) {
    case Kind::CreateDir:
      return fmt::format("creating {}", text_);
    case Kind::Write:
      return fmt::format("writing {}", text_);
    case Kind::Read:
      return fmt::format("reading {}", text_);
    case Kind::NotInstalled:
      return "garage is not installed on this instance";
    case Kind::NeverReady:
      return fmt::format("garage did not become ready within {}s", waited_.count());
    case Kind::Command:
      return fmt::format("`garage {}` failed: {}", text_, output_);
    case Kind::Admin:
      return "talking to garage's admin api";
    case Kind::AdminRefused:
      return fmt::format("garage's admin api answered {}: {}", status_, text_);
    // Leaves the switch for the return at the end, which also gives the function a result should
    // the kind match no case.
    case Kind::Unexpected:
      break;
    case Kind::Exited: {
      if (lines_.empty())
        return fmt::format("garage exited before it became ready ({}) without a line of output",
                           text_);
      std::string text =
          fmt::format("garage exited before it became ready ({}); its last lines:", text_);
      // The line break goes before each line, so the text ends without one: the lines a and b
      // follow the colon as "\na\nb".
      for (const std::string& line : lines_) text += "\n" + line;
      return text;
    }
  }
  return fmt::format("garage's answer to {} was not what was expected", text_);
}

}  // namespace trov_agent::garage
