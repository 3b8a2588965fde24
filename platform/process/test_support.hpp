// File: platform/process/test_support.hpp
// Helpers for the process tests: running a coroutine to its end, and looking at this process's
// descriptors and children and at other processes through /proc.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/fs/test_tree.hpp"

namespace platform::process::testing {

/// Runs `make()`'s coroutine on a fresh loop in this thread and returns its result.
template <class Make>
auto run_on_loop(Make make) {
  boost::asio::io_context loop;
  auto future = boost::asio::co_spawn(loop, make(), boost::asio::use_future);
  loop.run();
  return future.get();
}

/// The entries of a /proc directory of descriptors.
inline std::set<std::string> list_directory(const std::string& path) {
  std::set<std::string> out;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return out;
  while (auto* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") out.insert(name);
  }
  ::closedir(dir);
  return out;
}

/// How many descriptors this process has open.
inline std::size_t open_descriptors() { return list_directory("/proc/self/fd").size() - 1; }

/// The pids of this process's children (of every thread), zombies included. A thread may end
/// while its list is read.
inline std::set<pid_t> children_of_this_process() {
  std::set<pid_t> out;
  for (const auto& task : list_directory("/proc/self/task")) {
    std::istringstream in(
        platform::fs::testing::read_vanishing_file("/proc/self/task/" + task + "/children"));
    pid_t pid;
    while (in >> pid) out.insert(pid);
  }
  return out;
}

/// The fields of /proc/<pid>/stat after the command name: [0] state, [1] ppid, [2] pgrp,
/// [3] session, [4] tty_nr, ... Empty when the process is gone, also when it ends while its file
/// is read.
inline std::vector<std::string> stat_fields(pid_t pid) {
  const std::string text =
      platform::fs::testing::read_vanishing_file("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> out;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  while (rest >> field) out.push_back(field);
  return out;
}

/// The pids of every process whose process group is `group`.
inline std::set<pid_t> members_of_group(pid_t group) {
  std::set<pid_t> out;
  for (const auto& name : list_directory("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    auto fields = stat_fields(pid);
    if (fields.size() > 2 && fields[2] == std::to_string(group)) out.insert(pid);
  }
  return out;
}

/// Checks `condition` until it holds or `timeout` passes, for states that no event announces
/// (a child reaped by the agent's process thread). True when it held.
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace platform::process::testing
