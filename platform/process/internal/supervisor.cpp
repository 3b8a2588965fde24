// File: platform/process/internal/supervisor.cpp
// The process threads: a few that start children on request, and one small epoll loop over an
// eventfd (adopted children arrive) and the pidfds of the adopted children (one becomes readable
// when its child exits).
#include "platform/process/internal/supervisor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/process/internal/proc.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace platform::process::internal {

namespace {

std::error_code errno_code() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::expected<std::optional<ExitStatus>, std::error_code> ChildState::reap() {
  std::lock_guard lock(mutex_);
  if (status_) return status_;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                  WEXITED | WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(errno_code());
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  status_ = info.si_code == CLD_EXITED ? ExitStatus::exited(info.si_status)
                                       : ExitStatus::signaled(info.si_status);
  // The pid may be reused from now on: it stops being ours before anyone can see the status.
  Supervisor::instance().forget(pid);
  if (!record.empty()) Supervisor::instance().unrecord(record);
  pidfd_.reset();
  return status_;
}

std::size_t ChildState::kill_session() {
  if (reaped()) return 0;
  // Until the child is reaped its pid, and so the id of its group and session, names nobody else.
  const pid_t id = pid;
  return kill_until_gone(
      [id](const ProcessEntry& process) { return process.session == id || process.group == id; },
      std::chrono::seconds(10));
}

std::expected<platform::fs::Fd, std::error_code> ChildState::watch_descriptor() {
  std::lock_guard lock(mutex_);
  if (status_) return platform::fs::Fd();
  const int fd = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::unexpected(errno_code());
  return platform::fs::Fd(fd);
}

bool ChildState::reaped() {
  std::lock_guard lock(mutex_);
  return status_.has_value();
}

struct Supervisor::Impl {
  int epoll = -1;
  int wake = -1;

  struct Job {
    const std::function<void()>* run;
    bool* done;
  };
  std::mutex mutex;
  std::deque<Job> jobs;
  std::vector<std::shared_ptr<ChildState>> arriving;
  std::condition_variable job_queued;
  std::condition_variable job_done;
  // Starting threads begin as starts come, up to `most_starters`, so that a program that starts a
  // few children one after the other (a testbench run) never makes threads it does not use.
  unsigned most_starters = 2;
  unsigned starters = 0;
  unsigned idle_starters = 0;
  std::once_flag reaper;

  std::mutex live_mutex;
  std::unordered_set<pid_t> live;

  // The record of children, when one is kept: its directory, open for as long as the process runs.
  std::atomic<int> record_directory{-1};

  // Touched only by the process thread: each adopted child by the descriptor it is watched with.
  std::unordered_map<int, std::shared_ptr<ChildState>> watched;

  void wake_up() {
    const std::uint64_t one = 1;
    while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void watch(std::shared_ptr<ChildState> child) {
    auto fd = child->watch_descriptor();
    if (!fd || !*fd) return;  // already reaped, or no descriptor left: nothing to wait for
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd->get();
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd->get(), &event) < 0) {
      // Cannot watch it: the child stays unreaped until the agent ends, as it would without us.
      return;
    }
    watched.emplace(fd->release(), std::move(child));
  }

  void reap(int fd) {
    auto it = watched.find(fd);
    if (it == watched.end()) return;
    if (it->second->kill_session_first) it->second->kill_session();
    auto result = it->second->reap();
    if (result && !*result) return;  // still running: a spurious wake-up
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    watched.erase(it);
  }

  /// One of the starting threads: takes jobs until the agent ends.
  void start_children() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle_starters;
      job_queued.wait(lock, [&] { return !jobs.empty(); });
      --idle_starters;
      const Job job = jobs.front();
      jobs.pop_front();
      lock.unlock();
      (*job.run)();
      lock.lock();
      *job.done = true;
      job_done.notify_all();
    }
  }

  /// The reaping thread.
  void reap_adopted() {
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(epoll, events, 64, -1);
      if (n < 0) continue;  // EINTR
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd != wake) {
          reap(events[i].data.fd);
          continue;
        }
        std::uint64_t count;
        while (::read(wake, &count, sizeof count) < 0 && errno == EINTR) {
        }
        std::unique_lock lock(mutex);
        auto arriving_now = std::move(arriving);
        arriving.clear();
        lock.unlock();
        for (auto& child : arriving_now) watch(std::move(child));
      }
    }
  }
};

Supervisor::Supervisor() : impl_(new Impl) {
  impl_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->epoll < 0 || impl_->wake < 0) std::abort();  // the agent cannot run children at all
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = impl_->wake;
  if (::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, impl_->wake, &event) < 0) std::abort();
  // Several starting threads, because a start holds its thread until the child has executed the
  // program, which on a busy machine includes waiting for the child to be scheduled.
  impl_->most_starters = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

Supervisor& Supervisor::instance() {
  // Never destroyed: its thread must outlive every other thread of the agent, static destructors
  // included, because children it started die with it.
  static Supervisor* const supervisor = new Supervisor();
  return *supervisor;
}

void Supervisor::run(const std::function<void()>& job) {
  std::unique_lock lock(impl_->mutex);
  bool done = false;
  impl_->jobs.push_back(Impl::Job{&job, &done});
  if (impl_->jobs.size() > impl_->idle_starters && impl_->starters < impl_->most_starters) {
    try {
      std::thread([impl = impl_] { impl->start_children(); }).detach();
      ++impl_->starters;
    } catch (const std::system_error&) {
      // With no thread at all the start could never run: fail as a start without threads would.
      if (impl_->starters == 0) {
        impl_->jobs.pop_back();
        throw;
      }
      // Otherwise the job waits for one of the running starters.
    }
  }
  impl_->job_queued.notify_one();
  impl_->job_done.wait(lock, [&] { return done; });
}

void Supervisor::adopt(std::shared_ptr<ChildState> child) {
  // The reaping thread starts with the first child left to it.
  std::call_once(impl_->reaper,
                 [impl = impl_] { std::thread([impl] { impl->reap_adopted(); }).detach(); });
  std::lock_guard lock(impl_->mutex);
  impl_->arriving.push_back(std::move(child));
  impl_->wake_up();
}

void Supervisor::remember(pid_t pid) {
  std::lock_guard lock(impl_->live_mutex);
  impl_->live.insert(pid);
}

void Supervisor::forget(pid_t pid) {
  std::lock_guard lock(impl_->live_mutex);
  impl_->live.erase(pid);
}

bool Supervisor::is_live_child(pid_t pid) {
  std::lock_guard lock(impl_->live_mutex);
  return impl_->live.contains(pid);
}

namespace {

constexpr const char* kBootFile = "boot";

/// The pid and start time an entry of the record is named by ("<pid>-<start time>").
std::optional<std::pair<pid_t, std::uint64_t>> parse_entry(std::string_view name) {
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  std::uint64_t start = 0;
  const auto pid_end = name.data() + dash;
  const auto [p, pid_error] = std::from_chars(name.data(), pid_end, pid);
  if (pid_error != std::errc() || p != pid_end || pid <= 1) return std::nullopt;
  const auto [s, start_error] = std::from_chars(pid_end + 1, name.data() + name.size(), start);
  if (start_error != std::errc() || s != name.data() + name.size()) return std::nullopt;
  return std::pair(pid, start);
}

/// The text of a small file in `directory`, or empty.
std::string read_entry_file(int directory, const char* name) {
  const int fd = ::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  char buffer[128];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

/// Writes `text` as the whole of `name` in `directory`, through a temporary file and a rename.
std::expected<void, std::error_code> replace_entry_file(int directory, const char* name,
                                                        const std::string& text) {
  const std::string temporary = std::string(".") + name + ".new";
  ::unlinkat(directory, temporary.c_str(), 0);
  const int fd = ::openat(directory, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_code());
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const auto write_error = errno_code();
  ::close(fd);
  if (!written) return std::unexpected(write_error);
  if (::renameat(directory, temporary.c_str(), directory, name) < 0)
    return std::unexpected(errno_code());
  return {};
}

}  // namespace

std::string Supervisor::record(pid_t pid) {
  const int directory = impl_->record_directory.load();
  if (directory < 0) return {};
  // The child has not been reaped, so its entry in /proc is there (perhaps as a zombie).
  auto process = read_process(pid);
  if (!process) return {};
  std::string name = std::to_string(pid) + "-" + std::to_string(process->start_time);
  const int fd = ::openat(directory, name.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // Without its entry the child still dies with this process; only what it starts could outlive it.
  if (fd < 0) return {};
  ::close(fd);
  return name;
}

void Supervisor::unrecord(const std::string& entry) {
  const int directory = impl_->record_directory.load();
  if (directory >= 0) ::unlinkat(directory, entry.c_str(), 0);
}

std::expected<std::size_t, std::error_code> Supervisor::take_over_record(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) < 0 && errno != EEXIST) return std::unexpected(errno_code());
  const int directory = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (directory < 0) return std::unexpected(errno_code());

  // The entries of the previous process; those of an earlier boot name nobody any more.
  std::vector<std::string> names;
  {
    const int listed = ::dup(directory);
    DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
    if (dir == nullptr) {
      const auto error = errno_code();
      if (listed >= 0) ::close(listed);
      ::close(directory);
      return std::unexpected(error);
    }
    while (const dirent* entry = ::readdir(dir)) {
      if (parse_entry(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  const std::string boot = boot_id();
  const bool same_boot = !boot.empty() && read_entry_file(directory, kBootFile) == boot;

  std::size_t ended = 0;
  if (same_boot && !names.empty()) {
    // For each entry, whether its pid still names the child it was made for, is free, or now names
    // another process, decided once from one reading of the table.
    struct Left {
      pid_t id;
      std::uint64_t start;
      bool leader_ours;
    };
    std::vector<Left> left;
    std::unordered_map<pid_t, std::uint64_t> started;
    for (const auto& process : list_processes()) started.emplace(process.pid, process.start_time);
    for (const auto& name : names) {
      const auto [pid, start] = *parse_entry(name);
      const auto it = started.find(pid);
      if (it == started.end()) {
        left.push_back({pid, start, false});
      } else if (it->second == start) {
        left.push_back({pid, start, true});
      }
      // Otherwise the pid was free again and names another process now: its group and session,
      // if any, are that process's.
    }
    ended = kill_until_gone(
        [&left](const ProcessEntry& process) {
          for (const auto& entry : left) {
            if (process.group != entry.id && process.session != entry.id) continue;
            // A group or session outliving its leader keeps the leader's id from being reused, so
            // its members are the child's; a member that started before the child cannot be.
            if (entry.leader_ours || process.start_time >= entry.start) return true;
          }
          return false;
        },
        std::chrono::seconds(10));
  }
  for (const auto& name : names) ::unlinkat(directory, name.c_str(), 0);
  if (auto written = replace_entry_file(directory, kBootFile, boot); !written) {
    ::close(directory);
    return std::unexpected(written.error());
  }
  const int previous = impl_->record_directory.exchange(directory);
  if (previous >= 0) ::close(previous);
  return ended;
}

}  // namespace platform::process::internal
