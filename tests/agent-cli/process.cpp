// File: tests/agent-cli/process.cpp
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

// Starts a child program with posix_spawn and gathers what it prints until its pipes end. spawn
// returns the pid and the pipes' read ends, which Started then holds; pump reads and closes them,
// filling lines_, partial_ and err_. Waiting for a line, waiting for the end and the destructor's
// stop all go through pump, so a child is not left blocked on a full pipe meanwhile. Once status_
// is set the child has been waited for, and kill and wait leave its pid alone, which the system
// may have given to another process.
extern char** environ;

namespace trov_test {
namespace {

// Merging through a map leaves one entry for each name. An entry is split at its first '=', so
// "A=b=c" gives the name A and the value "b=c".
std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into the strings' own buffers, so `texts` must outlive the result and stay
// unchanged. The closing null marks the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// As a shell reports it: a child ended by SIGKILL (9) gives 137.
int decode(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

struct Spawned {
  pid_t pid;
  int out_fd;
  int err_fd;
};

Spawned spawn(const std::vector<std::string>& argv, const EnvChanges& env,
              const std::optional<std::string>& stdout_path) {
  // Stays -1 when standard output goes to a file; pump then takes that stream as already ended.
  int out_pipe[2] = {-1, -1};
  int err_pipe[2];
  // With O_CLOEXEC the child keeps just the copies dup2 makes at 1 and 2. A pipe end inherited by
  // another child would hold back the end of output.
  if (!stdout_path && ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_path) {
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = environment_with(env);
  auto arg_pointers = pointers(args);
  auto env_pointers = pointers(envs);
  pid_t pid = -1;
  // The program is taken as a path, without a search of PATH, so `argv` must not be empty. Failure
  // comes back as the return value, not in errno.
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(),
                               env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must go, or read would not report the end of output after the child
  // exits.
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn ") + args[0] + ": " + std::strerror(rc));
  return {pid, out_pipe[0], err_pipe[0]};
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const EnvChanges& env,
              const std::optional<std::string>& stdout_path) {
  Started started(argv, env, stdout_path);
  RunResult result;
  result.status = started.wait();
  // Each line gets its newline back, so output ending without one gains it: "a\nb" becomes
  // "a\nb\n".
  for (const auto& line : started.lines()) result.out += line + "\n";
  result.err = started.err();
  return result;
}

Started::Started(const std::vector<std::string>& argv, const EnvChanges& env,
                 const std::optional<std::string>& stdout_path) {
  const Spawned s = spawn(argv, env, stdout_path);
  pid_ = s.pid;
  out_fd_ = s.out_fd;
  err_fd_ = s.err_fd;
}

Started::~Started() {
  // Asked to stop rather than killed: an agent that stops removes what its run made on the
  // machine (its control group, its record of children), which a killed one leaves for a next
  // start that a test never makes. The output is read meanwhile, so that a full pipe never holds
  // the stop up; a child that has not ended within a minute is killed.
  if (!status_ && pid_ > 0 && ::kill(pid_, SIGTERM) == 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      int raw = 0;
      const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        // Makes the kill below do nothing and the wait below just drain the output.
        status_ = decode(raw);
        break;
      }
      if ((done < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= until) break;
      // With both streams ended pump returns at once, so the sleep keeps this loop from spinning.
      if (!pump(std::chrono::milliseconds(100)))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  kill();
  wait();
}

void Started::kill() {
  if (!status_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

bool Started::pump(std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
  if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
  if (fds.empty()) return false;
  // A timeout or an interrupted poll is not the end of the streams, hence true.
  if (::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) <= 0) return true;
  char buffer[65536];
  for (const auto& p : fds) {
    if (p.revents == 0) continue;
    const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
    // Decided before the descriptor is reset to -1 below.
    const bool is_out = p.fd == out_fd_;
    if (n <= 0) {
      ::close(p.fd);
      (is_out ? out_fd_ : err_fd_) = -1;
      continue;
    }
    if (!is_out) {
      err_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // A read may stop in mid-line: "ab\ncd" yields the line "ab" and leaves "cd" for the next read
    // to continue.
    partial_.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, newline));
      partial_.erase(0, newline + 1);
    }
  }
  return true;
}

std::optional<std::string> Started::wait_for_line(const std::string& text,
                                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // scanned_ lasts between calls and moves past a match, so a second call for the same text
    // needs a later line.
    for (; scanned_ < lines_.size(); ++scanned_) {
      if (lines_[scanned_].find(text) != std::string::npos) return lines_[scanned_++];
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!pump(std::min(left, std::chrono::milliseconds(200))) && scanned_ == lines_.size())
      return std::nullopt;
  }
}

int Started::wait() {
  while (pump(std::chrono::milliseconds(200))) {
  }
  // Text after the last newline becomes a line here, once no more can arrive; wait_for_line does
  // not see it before that.
  if (!partial_.empty()) {
    lines_.push_back(partial_);
    partial_.clear();
  }
  if (!status_) {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = decode(raw);
  }
  return *status_;
}

}  // namespace trov_test
