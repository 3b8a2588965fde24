// File: platform/process/internal/supervisor.cpp
// The process threads: a few that start children on request, and one small epoll loop over an
// eventfd (adopted children arrive) and the pidfds of the adopted children (one becomes readable
// when its child exits).
#include "platform/process/internal/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <shared_mutex>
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

bool is_run_token(std::string_view text) {
  return text.size() == 2 * kRunTokenBytes &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::expected<std::optional<ExitStatus>, std::error_code> ChildState::reap() {
  std::lock_guard lock(mutex_);
  if (reaped_ || (status_ && held_)) return status_;
  siginfo_t info{};
  int rc;
  {
    // The pid may be reused once the child is reaped: it leaves the set of live children in the
    // same hold of the set's lock, so that whoever signals a live child's group by its pid does
    // so before the reaping, never after.
    auto& supervisor = Supervisor::instance();
    auto held = supervisor.hold_live();
    if (supervisor.ending_of_a_stop(held)) {
      // The stop killed the children and is about to end the process of its signal: a waiter
      // told of a death now would report it, or end the command first with a status of its own.
      held.unlock();
      wait_for_the_end();
    }
    const int options = WEXITED | WNOHANG | (held_ ? WNOWAIT : 0);
    do {
      rc =
          ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, options);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(errno_code());
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    if (!held_) supervisor.forget(pid, held);
  }
  status_ = info.si_code == CLD_EXITED ? ExitStatus::exited(info.si_status)
                                       : ExitStatus::signaled(info.si_status);
  if (!held_) {
    reaped_ = true;
    pidfd_.reset();
  }
  return status_;
}

void ChildState::end_hold(bool kill_group) {
  std::lock_guard lock(mutex_);
  if (kill_group && !reaped_) ::kill(-pid, SIGKILL);
  held_ = false;
}

int ChildState::signal_group(int sig) {
  std::lock_guard lock(mutex_);
  if (reaped_) return ESRCH;
  return ::kill(-pid, sig) < 0 ? errno : 0;
}

std::size_t ChildState::kill_session() {
  if (reaped()) return 0;
  // Until the child is reaped its pid, and so the id of its group and session, names nobody else.
  const pid_t id = pid;
  return kill_until_gone(
      {[id](const ProcessEntry& process) { return process.session == id || process.group == id; }},
      std::chrono::seconds(10));
}

std::expected<platform::fs::Fd, std::error_code> ChildState::watch_descriptor() {
  std::lock_guard lock(mutex_);
  if (reaped_) return platform::fs::Fd();
  const int fd = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::unexpected(errno_code());
  return platform::fs::Fd(fd);
}

bool ChildState::reaped() {
  std::lock_guard lock(mutex_);
  return reaped_;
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
  // Set under `live_mutex` by a stop that ends the process, in the same hold as its kill.
  bool ending_of_a_stop = false;

  // Shared by the starts under way; taken alone, and kept, by a stop that ends the process.
  std::shared_mutex starting;

  // The token every child carries, and whether it is known yet (made by the record, else read
  // from the environment this process inherited, once).
  std::mutex token_mutex;
  std::string token;
  bool token_known = false;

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

std::unique_lock<std::mutex> Supervisor::hold_live() {
  return std::unique_lock<std::mutex>(impl_->live_mutex);
}

void Supervisor::forget(pid_t pid, const std::unique_lock<std::mutex>&) { impl_->live.erase(pid); }

bool Supervisor::is_live_child(pid_t pid) {
  std::lock_guard lock(impl_->live_mutex);
  return impl_->live.contains(pid);
}

bool Supervisor::signal_group_if_live(pid_t pid, int sig, int& error) {
  std::lock_guard lock(impl_->live_mutex);
  if (!impl_->live.contains(pid)) return false;
  error = ::kill(-pid, sig) < 0 ? errno : 0;
  return true;
}

std::size_t Supervisor::signal_live_groups(int sig) {
  std::lock_guard lock(impl_->live_mutex);
  for (const pid_t pid : impl_->live) ::kill(-pid, sig);
  return impl_->live.size();
}

std::shared_lock<std::shared_mutex> Supervisor::hold_start() {
  return std::shared_lock<std::shared_mutex>(impl_->starting);
}

void Supervisor::kill_live_groups_for_good() {
  // Never given back: the process ends of the stop's signal, and nothing starts before that.
  impl_->starting.lock();
  std::lock_guard lock(impl_->live_mutex);
  impl_->ending_of_a_stop = true;
  for (const pid_t pid : impl_->live) ::kill(-pid, SIGKILL);
}

bool Supervisor::ending_of_a_stop(const std::unique_lock<std::mutex>&) {
  return impl_->ending_of_a_stop;
}

std::size_t Supervisor::live_count() {
  std::lock_guard lock(impl_->live_mutex);
  return impl_->live.size();
}

std::vector<pid_t> Supervisor::live_children() {
  std::lock_guard lock(impl_->live_mutex);
  return {impl_->live.begin(), impl_->live.end()};
}

std::string Supervisor::child_token() {
  std::lock_guard lock(impl_->token_mutex);
  if (!impl_->token_known) {
    // A process that keeps no record of its own (bench-one) passes on the token it was given.
    const char* inherited = std::getenv(std::string(kRunVariable).c_str());
    if (inherited != nullptr && is_run_token(inherited)) impl_->token = inherited;
    impl_->token_known = true;
  }
  return impl_->token;
}

void Supervisor::use_token(std::string token) {
  std::lock_guard lock(impl_->token_mutex);
  impl_->token = std::move(token);
  impl_->token_known = true;
}

void wait_for_the_end() {
  for (;;) ::pause();
}

}  // namespace platform::process::internal
