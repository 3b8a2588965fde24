// File: tests/support/agent_process.cpp
#include "tests/support/agent_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

extern char** environ;

namespace test_support {

std::string agent_program() { return TROV_AGENT_PATH; }

std::string on_path(const std::string& name) {
  std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> toolchain_environment(const std::string& home) {
  const char* real = std::getenv("HOME");
  const std::string real_home = real ? real : "/root";
  auto keep = [&](const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return std::pair<std::string, std::string>(name, value ? value : fallback);
  };
  return {{"HOME", home},
          keep("RUSTUP_HOME", real_home + "/.rustup"),
          keep("CARGO_HOME", real_home + "/.cargo"),
          {"CARGO_NET_OFFLINE", "true"}};
}

AgentProcess::AgentProcess(AgentOptions options) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  std::vector<std::string> args;
  if (!options.refuse_clone3.empty()) args = {REFUSE_CLONE3_PATH, options.refuse_clone3};
  std::vector<std::string> agent_args = {agent_program(),
                                         "serve",
                                         "--address",
                                         "127.0.0.1",
                                         "--port",
                                         "0",
                                         "--environment",
                                         options.environment,
                                         "--kind",
                                         options.kind,
                                         "--root",
                                         options.root,
                                         "--store",
                                         options.store,
                                         "--netrc",
                                         options.netrc,
                                         "--artifact-target",
                                         options.artifact_target};
  args.insert(args.end(), agent_args.begin(), agent_args.end());
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The child's environment is built before the fork: only async-signal-safe calls after it.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  if (options.path) variables["PATH"] = *options.path;
  if (!options.path_prefix.empty())
    variables["PATH"] = options.path_prefix + ":" + variables["PATH"];
  for (const auto& [name, value] : options.env) {
    if (value.empty()) {
      variables.erase(name);
    } else {
      variables[name] = value;
    }
  }
  std::vector<std::string> environment;
  for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The mounts of the version 2 hierarchy, hidden from the agent when asked.
  std::vector<std::string> cgroup_mounts;
  if (options.without_cgroups) {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string source, target, type, rest; mounts >> source >> target >> type;) {
      std::getline(mounts, rest);
      if (type == "cgroup2") cgroup_mounts.push_back(target);
    }
  }
  const pid_t test = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    // A test killed for its time limit must not leave its agent running on: the agent goes with
    // it (and at once if the test is already gone).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) ::_exit(127);
    ::umask(options.umask);
    if (options.descriptor_soft_limit != 0) {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = options.descriptor_soft_limit;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (options.without_cgroups) {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ::_exit(127);
      for (const auto& target : cgroup_mounts)
        if (::umount2(target.c_str(), MNT_DETACH) != 0) ::_exit(127);
    }
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  reader_ = std::thread([this, fd = pipe_fds[0]] { read_output(fd); });
  if (!options.expect_listening) return;

  // Wait for "listening on http://127.0.0.1:PORT".
  std::unique_lock lock(mutex_);
  const std::regex listening(R"re("msg":"listening on http://127\.0\.0\.1:(\d+)")re");
  std::smatch match;
  // Generous: an artifact instance starts Garage first, which a loaded machine can take long over.
  const bool found = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
    return std::regex_search(output_, match, listening) || ended_;
  });
  if (!found || ended_ || match.empty()) {
    // How it ended says who ended it: a signal from outside leaves no line of its own.
    std::string how = "it still runs";
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      how = WIFEXITED(status) ? "it exited with " + std::to_string(WEXITSTATUS(status))
                              : "it was killed by signal " + std::to_string(WTERMSIG(status));
    }
    ADD_FAILURE() << "the agent did not start listening (" << how << "); its output:\n" << output_;
    return;
  }
  port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
  lock.unlock();
  note_leftovers();
}

AgentProcess::~AgentProcess() {
  // Stopped as a service manager stops it, so that it ends what it started and leaves nothing of
  // its run behind (its control group included); killed when it does not end.
  if (pid_ > 0 && ::kill(pid_, SIGTERM) == 0) wait_exit(std::chrono::seconds(60));
  kill_hard();
  if (reader_.joinable()) reader_.join();
}

namespace {

/// What the runs of agents the tests started may have left on the machine: each run's control
/// group and record of children. Taken care of once each test has ended, when every agent of the
/// test has been stopped or killed and any restart on the same store has taken over what it found.
struct Leftover {
  std::string cgroup;
  std::string record;
};
std::mutex leftovers_mutex;
std::vector<Leftover> leftovers;

/// Whether `path` can be a run's control group: a directory named after a run below a mount of the
/// version 2 hierarchy, with no "." or ".." step.
bool is_run_cgroup(const std::string& path) {
  if (path.find("/../") != std::string::npos || path.find("/./") != std::string::npos ||
      !std::filesystem::path(path).filename().string().starts_with("trov-agent-run-"))
    return false;
  std::ifstream mounts("/proc/self/mounts");
  for (std::string source, target, type, rest; mounts >> source >> target >> type;) {
    std::getline(mounts, rest);
    if (type == "cgroup2" && path.starts_with(target + "/")) return true;
  }
  return false;
}

/// Removes the group at `path` and every group below it, deepest first (the files in them are the
/// kernel's and go with them).
void remove_groups(const std::filesystem::path& path) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path, error))
    if (entry.is_directory(error) && !entry.is_symlink(error)) remove_groups(entry.path());
  ::rmdir(path.c_str());
}

/// Ends what the run's group still holds and removes it, then the record, as the agent's next
/// start would. A record still locked belongs to an agent that still runs: it is left for later.
bool remove_leftover(const Leftover& leftover) {
  if (!leftover.record.empty()) {
    const int fd = ::open(leftover.record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      if (!held) ::unlink(leftover.record.c_str());
      ::close(fd);
      if (held) return false;
    }
  }
  if (leftover.cgroup.empty() || !is_run_cgroup(leftover.cgroup) ||
      !std::filesystem::is_directory(leftover.cgroup))
    return true;
  if (std::ofstream kill(leftover.cgroup + "/cgroup.kill"); kill) kill << "1" << std::flush;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream events(leftover.cgroup + "/cgroup.events");
    std::stringstream text;
    text << events.rdbuf();
    if (!events || text.str().find("populated 1") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  remove_groups(leftover.cgroup);
  return true;
}

void remove_leftovers() {
  std::lock_guard lock(leftovers_mutex);
  std::erase_if(leftovers, remove_leftover);
}

/// Takes care of the leftovers as each test ends, and once more as the program ends.
class LeftoverRemover : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { remove_leftovers(); }
  void OnTestProgramEnd(const ::testing::UnitTest&) override { remove_leftovers(); }
};

[[maybe_unused]] const bool leftover_remover_listens = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new LeftoverRemover);
  return true;
}();

}  // namespace

void AgentProcess::note_leftovers() {
  // Both records name the run's record; the first names its control group as well.
  Leftover leftover;
  for (const auto& record : records()) {
    const std::string msg = record.value("msg", "");
    if (msg != "the agent's children are kept in a control group of this run's own" &&
        msg != "no control group of this run's own; the agent's children are told by its token")
      continue;
    leftover.cgroup = record.value("cgroup", "");
    leftover.record = record.value("record", "");
  }
  if (leftover.cgroup.empty() && leftover.record.empty()) return;
  std::lock_guard lock(leftovers_mutex);
  leftovers.push_back(std::move(leftover));
}

void AgentProcess::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

int AgentProcess::wait_exit(std::chrono::seconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      // What the agent wrote before it ended may still be on its way through the pipe: the
      // records are whole once the reader has seen the pipe's end (which a child that inherited
      // the pipe could hold back, hence the bound).
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_; });
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill_hard();
      return -1;
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void AgentProcess::read_output(int fd) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::lock_guard lock(mutex_);
    output_.append(buffer, static_cast<std::size_t>(got));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

bool AgentProcess::has_ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::string AgentProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::vector<nlohmann::json> AgentProcess::records() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(output());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded()) out.push_back(std::move(record));
  }
  return out;
}

std::vector<nlohmann::json> AgentProcess::wait_for(const std::string& msg,
                                                   std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + kRecordWait;
  for (;;) {
    // Looked at before the records are read: an agent that had ended then has written everything
    // they hold, and nothing more will come.
    const bool ended = has_ended();
    std::vector<nlohmann::json> found;
    for (auto& record : records()) {
      if (record.value("msg", "") == msg) found.push_back(record);
    }
    if (found.size() >= count || ended || std::chrono::steady_clock::now() > deadline) return found;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

bool AgentProcess::wait_for_pair(const std::string& msg, const std::string& key,
                                 const std::string& value) const {
  const auto deadline = std::chrono::steady_clock::now() + kRecordWait;
  for (;;) {
    const bool ended = has_ended();
    for (auto& record : records()) {
      if (record.value("msg", "") == msg && record.contains(key) && record[key] == value)
        return true;
    }
    if (ended || std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

}  // namespace test_support
