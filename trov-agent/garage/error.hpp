// File: trov-agent/garage/error.hpp
// The error of the whole object-store module: bring-up, the admin client, key and bucket
// provisioning.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/base/error.hpp"

namespace trov_agent::garage {

/// Why the object store could not be brought up or provisioned.
class GarageError {
 public:
  enum class Kind : std::uint8_t {
    CreateDir,
    Write,
    Read,
    NotInstalled,
    NeverReady,
    Command,
    Admin,
    AdminRefused,
    Unexpected,
    Exited,
  };

  /// "creating {path}", caused by the system error.
  static GarageError create_dir(std::string path, std::error_code error);
  /// "writing {path}", caused by the system error.
  static GarageError write(std::string path, std::error_code error);
  /// "reading {path}", caused by the system error.
  static GarageError read(std::string path, std::error_code error);
  /// "garage is not installed on this instance", caused by the system error.
  static GarageError not_installed(std::error_code error);
  /// "garage did not become ready within {N}s".
  static GarageError never_ready(std::chrono::seconds waited);
  /// "`garage {arguments}` failed: {output}".
  static GarageError command(std::string arguments, std::string output);
  /// "talking to garage's admin api", caused by the HTTP client's error.
  static GarageError admin(platform::Cause client_error);
  /// "garage's admin api answered {status}: {body}".
  static GarageError admin_refused(std::uint16_t status, std::string body);
  /// "garage's answer to {asked} was not what was expected".
  static GarageError unexpected(std::string asked);
  /// "garage exited before it became ready ({status})", then its last lines of output, each on a
  /// line of its own, or " without a line of output".
  static GarageError exited(std::string status, std::vector<std::string> last_lines);

  Kind kind() const { return kind_; }
  /// The refusal's status (AdminRefused), else 0.
  std::uint16_t status() const { return status_; }

  std::string message() const;
  const platform::Cause* cause() const { return cause_ ? &*cause_ : nullptr; }

 private:
  explicit GarageError(Kind kind) : kind_(kind) {}

  Kind kind_;
  /// The path, the arguments, the body or what was asked, as the kind needs.
  std::string text_;
  /// The command's output.
  std::string output_;
  std::uint16_t status_ = 0;
  /// The server's last lines of output (Exited).
  std::vector<std::string> lines_;
  std::chrono::seconds waited_{0};
  std::optional<platform::Cause> cause_;
};

}  // namespace trov_agent::garage
