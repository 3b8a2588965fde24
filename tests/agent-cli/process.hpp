// File: tests/agent-cli/process.hpp
// Starting the built executable from a test: run to the end with its output captured, or start it
// and read its standard output line by line while the test talks to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trov_test {

/// Changes to the test's own environment for a child: a value sets the variable, nothing unsets it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct RunResult {
  /// The exit status, or 128 plus the signal that ended the process.
  int status = -1;
  std::string out;
  std::string err;
};

/// Runs `argv` to its end. Standard output goes to `stdout_path` when given (and is then not
/// captured).
RunResult run(const std::vector<std::string>& argv, const EnvChanges& env = {},
              const std::optional<std::string>& stdout_path = std::nullopt);

/// A running child. Destroying it kills the child and reaps it.
class Started {
 public:
  /// Standard output goes to `stdout_path` when given, else to a pipe the test reads.
  Started(const std::vector<std::string>& argv, const EnvChanges& env = {},
          const std::optional<std::string>& stdout_path = std::nullopt);
  ~Started();
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  /// Reads standard output until a line containing `text` arrives (returned), the output ends or
  /// `timeout` passes (nothing).
  std::optional<std::string> wait_for_line(
      const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Every complete line of standard output read so far.
  const std::vector<std::string>& lines() const { return lines_; }
  /// Waits for the child to end and returns its status; reads the rest of its output.
  int wait();
  /// Ends the child with SIGKILL.
  void kill();
  /// The child's process id (until it is waited for).
  pid_t pid() const { return pid_; }
  const std::string& err() const { return err_; }

 private:
  /// Reads what is available within `timeout`; false when both streams are at their end.
  bool pump(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::string err_;
  std::optional<int> status_;
  std::size_t scanned_ = 0;
};

}  // namespace trov_test
