// File: platform/process/internal/proc.cpp
// Reading /proc/<pid>/stat and /proc/<pid>/environ, and killing chosen processes until they are
// gone.
#include "platform/process/internal/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>
#include <utility>

#include "platform/fs/whole_file.hpp"

namespace platform::process::internal {

namespace {

/// The whole of a small file under /proc, or nothing.
std::optional<std::string> read_small_file(const char* path) {
  auto text = platform::fs::read_whole_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<ProcessEntry> parse_stat(std::string_view text) {
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice threads itrealvalue starttime ...": the name may hold blanks and
  // parentheses, so the fields are counted from the last ")".
  const auto open = text.find(" (");
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  ProcessEntry entry;
  if (!parse_number(text.substr(0, open), entry.pid)) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  entry.state = fields[0][0];
  if (!parse_number(fields[2], entry.group) || !parse_number(fields[3], entry.session) ||
      !parse_number(fields[19], entry.start_time))
    return std::nullopt;
  return entry;
}

std::optional<ProcessEntry> read_process(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto text = read_small_file(path.c_str());
  if (!text) return std::nullopt;
  return parse_stat(*text);
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    if (!parse_number(std::string_view(entry->d_name), pid) || pid <= 0) continue;
    if (auto process = read_process(pid)) out.push_back(*process);
  }
  ::closedir(proc);
  return out;
}

std::vector<std::string> environment_values(pid_t pid, std::string_view name) {
  std::vector<std::string> out;
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  auto text = read_small_file(path.c_str());
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      out.emplace_back(entry.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

namespace {

/// SIGKILL to `listed` if it still is the process the table showed and `choice` picks it, sent
/// through a pidfd so that it reaches that process or none. True when the signal was sent.
bool kill_if_chosen(const ProcessEntry& listed, const KillChoice& choice) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, listed.pid, 0));
  if (pidfd < 0) return false;  // gone meanwhile
  bool sent = false;
  // Looked at again now that the pidfd pins a process: if the pid was freed and reused since the
  // listing, its start time differs and it is left for the next round.
  const auto now = read_process(listed.pid);
  if (now && now->start_time == listed.start_time && now->running() && choice.candidate(*now) &&
      (!choice.proven || choice.proven(*now))) {
    sent = ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
  }
  ::close(pidfd);
  return sent;
}

}  // namespace

std::size_t kill_until_gone(const KillChoice& choice, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::set<std::pair<pid_t, std::uint64_t>> signalled;
  const pid_t self = ::getpid();
  for (;;) {
    bool found = false;
    for (const auto& process : list_processes()) {
      if (!process.running() || process.pid == self || !choice.candidate(process)) continue;
      if (!kill_if_chosen(process, choice)) continue;
      found = true;
      signalled.emplace(process.pid, process.start_time);
    }
    if (!found || std::chrono::steady_clock::now() >= deadline) break;
    // SIGKILL takes effect when the process is next scheduled: give the killed ones a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return signalled.size();
}

std::string boot_id() {
  auto text = read_small_file("/proc/sys/kernel/random/boot_id");
  if (!text) return {};
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return *text;
}

}  // namespace platform::process::internal
