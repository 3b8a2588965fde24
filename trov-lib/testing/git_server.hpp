// File: trov-lib/testing/git_server.hpp
// Test helpers for dependency fetching: shell commands (git, openssl) run through `sh -c`, and the
// loopback git servers of git_servers.py started in a process group of their own and killed with
// it when dropped.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace trov_lib::testing {

/// `text` in single quotes for `sh`.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

/// Runs `command` with `sh -c`, answering what it printed on standard output (standard error is
/// kept); throws when it fails, which fails the test.
inline std::string sh(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
  return out;
}

/// Makes a repository at `work` with `files` (path, content) committed on `main`, and a bare
/// clone of it at `bare` that serves fetches of any reachable commit by id. Answers the commit.
inline std::string make_repo(const std::filesystem::path& work, const std::filesystem::path& bare,
                             const std::vector<std::pair<std::string, std::string>>& files,
                             bool allow_commit_fetch = true) {
  std::filesystem::create_directories(work);
  sh("git init -q -b main " + shell_quote(work.string()));
  for (const auto& [path, content] : files) {
    std::filesystem::create_directories((work / path).parent_path());
    std::ofstream(work / path, std::ios::binary) << content;
  }
  const std::string git = "git -C " + shell_quote(work.string()) + " ";
  sh(git + "add -A && " + git + "-c user.name=t -c user.email=t@e commit -q -m first");
  sh("git clone -q --bare " + shell_quote(work.string()) + " " + shell_quote(bare.string()));
  if (allow_commit_fetch)
    sh("git -C " + shell_quote(bare.string()) + " config uploadpack.allowReachableSHA1InWant true");
  std::string head = sh(git + "rev-parse HEAD");
  head.pop_back();
  return head;
}

/// Commits `files` to `work` and pushes `main` to `bare`; answers the new commit.
inline std::string commit_and_push(const std::filesystem::path& work,
                                   const std::filesystem::path& bare,
                                   const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [path, content] : files) {
    std::filesystem::create_directories((work / path).parent_path());
    std::ofstream(work / path, std::ios::binary) << content;
  }
  const std::string git = "git -C " + shell_quote(work.string()) + " ";
  sh(git + "add -A && " + git + "-c user.name=t -c user.email=t@e commit -q -m more && " + git +
     "push -q " + shell_quote(bare.string()) + " main");
  std::string head = sh(git + "rev-parse HEAD");
  head.pop_back();
  return head;
}

/// One server of git_servers.py: `mode` "daemon" or "http", serving the bare repositories under
/// `root`, with the script's switches in `options`.
class GitServer {
 public:
  GitServer(const std::string& mode, const std::filesystem::path& root,
            const std::filesystem::path& log, const std::vector<std::string>& options = {})
      : log_(log) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv = {
        "/usr/bin/python3", "-I",    TROV_GIT_SERVERS_PY, mode, "--root",
        root.string(),      "--log", log.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("git server did not start");
    port_ = std::stoi(line);
  }
  GitServer(const GitServer&) = delete;
  GitServer& operator=(const GitServer&) = delete;
  ~GitServer() { stop(); }

  /// Kills the server with everything it started.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  int port() const { return port_; }

  /// The lines logged so far: one per connection or request.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace trov_lib::testing
