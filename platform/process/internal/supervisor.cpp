// File: platform/process/internal/supervisor.cpp
// The process threads: a few that start children on request, and one small epoll loop over an
// eventfd (adopted children arrive) and the pidfds of the adopted children (one becomes readable
// when its child exits).
#include "platform/process/internal/supervisor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "platform/base/random.hpp"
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
  {
    // The pid may be reused once the child is reaped: it leaves the set of live children in the
    // same hold of the set's lock, so that whoever signals a live child's group by its pid does
    // so before the reaping, never after.
    auto& supervisor = Supervisor::instance();
    const auto held = supervisor.hold_live();
    do {
      rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                    WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(errno_code());
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    supervisor.forget(pid, held);
  }
  status_ = info.si_code == CLD_EXITED ? ExitStatus::exited(info.si_status)
                                       : ExitStatus::signaled(info.si_status);
  pidfd_.reset();
  return status_;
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

  // The token every child carries, and whether it is known yet (made by the record, else read
  // from the environment this process inherited, once).
  std::mutex token_mutex;
  std::string token;
  bool token_known = false;
  // This run's own record, when one is kept: its directory and its file, locked and open for as
  // long as the process runs, and the file's name.
  platform::fs::Fd record_directory;
  platform::fs::Fd record_file;
  std::string record_name;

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

namespace {

constexpr std::size_t kTokenBytes = 16;
constexpr const char* kLockFile = "lock";
constexpr std::string_view kRecordPrefix = "run-";

/// Whether `text` has the form of a token: 32 lowercase hexadecimal digits.
bool is_token(std::string_view text) {
  return text.size() == 2 * kTokenBytes &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string Supervisor::child_token() {
  std::lock_guard lock(impl_->token_mutex);
  if (!impl_->token_known) {
    // A process that keeps no record of its own (bench-one) passes on the token it was given.
    const char* inherited = std::getenv(std::string(kRunVariable).c_str());
    if (inherited != nullptr && is_token(inherited)) impl_->token = inherited;
    impl_->token_known = true;
  }
  return impl_->token;
}

namespace {

using platform::fs::Fd;

std::error_code errno_of(int error) { return std::error_code(error, std::system_category()); }

/// What a record's file says: the boot of the machine it was made in, and the start time of the
/// process that made it (in clock ticks since that boot), as "<boot id> <start time>\n".
struct RecordText {
  std::string boot;
  std::uint64_t start = 0;
};

std::optional<RecordText> parse_record(std::string_view text) {
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos || !text.ends_with('\n')) return std::nullopt;
  RecordText record{std::string(text.substr(0, blank)), 0};
  const std::string_view start = text.substr(blank + 1, text.size() - blank - 2);
  const auto [end, error] =
      std::from_chars(start.data(), start.data() + start.size(), record.start);
  if (error != std::errc() || end != start.data() + start.size() || record.boot.empty())
    return std::nullopt;
  return record;
}

/// The whole of a small regular file, read from `fd`.
std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 4096) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

/// flock(2), again after a signal.
int lock_file(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

/// Opens the entry `name` of `parent` as a record directory of this process's own, making it
/// (mode 0700) when missing. Answers the directory, or, when the entry is there but is not such a
/// directory, why (it is then left as it is, unread).
std::expected<std::variant<Fd, std::string>, std::error_code> open_own_directory(
    int parent, const std::string& name) {
  bool made = ::mkdirat(parent, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return std::unexpected(errno_code());
  const int fd =
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ELOOP && errno != ENOTDIR) return std::unexpected(errno_code());
    // A link to a directory fails as "not a directory" under O_DIRECTORY: say what it is.
    struct stat entry{};
    if (::fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode))
      return std::string("a symbolic link");
    return std::string("not a directory");
  }
  Fd directory(fd);
  struct stat st{};
  if (::fstat(directory.get(), &st) < 0) return std::unexpected(errno_code());
  // What is judged is the directory now open, whoever made or replaced the entry meanwhile.
  if (st.st_uid != ::geteuid()) return "owned by user " + std::to_string(st.st_uid);
  if (made && (st.st_mode & 07777) != 0700) {
    // The umask can only have taken permissions away; put back the owner's.
    if (::fchmod(directory.get(), 0700) < 0) return std::unexpected(errno_code());
    st.st_mode = (st.st_mode & ~07777) | 0700;
  }
  if ((st.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("mode ") + mode;
  }
  return std::variant<Fd, std::string>(std::move(directory));
}

/// A record taken over: its token, what it says, and its file, locked by this process.
struct TakenRecord {
  std::string name;
  std::string token;
  std::optional<RecordText> text;
  Fd file;
};

/// The records in `directory` whose lock nobody holds, each now locked by this process. Also
/// removes what a process killed while making its record left (a temporary file); the caller
/// holds the directory's lock, so no other process is making one.
std::vector<TakenRecord> unheld_records(int directory) {
  std::vector<std::string> names;
  const int listed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed)) {
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
  } else if (listed >= 0) {
    ::close(listed);
  }
  std::vector<TakenRecord> out;
  for (const auto& name : names) {
    if (name.starts_with(".") && name.ends_with(".new") &&
        std::string_view(name).substr(1).starts_with(kRecordPrefix)) {
      ::unlinkat(directory, name.c_str(), 0);
      continue;
    }
    if (!name.starts_with(kRecordPrefix) || !is_token(name.substr(kRecordPrefix.size()))) continue;
    Fd file(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) continue;
    struct stat st{};
    if (::fstat(file.get(), &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Held: the process that made it still runs (another agent on the same store).
    if (lock_file(file.get(), LOCK_EX | LOCK_NB) < 0) continue;
    out.push_back({name, name.substr(kRecordPrefix.size()), parse_record(read_all(file.get())),
                   std::move(file)});
  }
  return out;
}

/// Ends the running processes whose environment carries the token of one of `records` and that
/// started no earlier than that record was made during this boot. Answers how many.
std::size_t end_processes_of(const std::vector<TakenRecord>& records, const std::string& boot) {
  std::unordered_map<std::string, std::uint64_t> started;  // token -> when its record was made
  std::uint64_t earliest = UINT64_MAX;
  for (const auto& record : records) {
    if (!record.text || boot.empty() || record.text->boot != boot) continue;
    started.emplace(record.token, record.text->start);
    earliest = std::min(earliest, record.text->start);
  }
  if (started.empty()) return 0;
  const std::string variable(kRunVariable);
  return kill_until_gone(
      {[earliest](const ProcessEntry& process) { return process.start_time >= earliest; },
       [&started, &variable](const ProcessEntry& process) {
         for (const auto& token : environment_values(process.pid, variable)) {
           const auto it = started.find(token);
           if (it != started.end() && process.start_time >= it->second) return true;
         }
         return false;
       }},
      std::chrono::seconds(10));
}

/// Makes this process's own record in `directory`, locked, under a fresh token: written under a
/// temporary name and renamed, so that no other process ever sees it unlocked or half written.
std::expected<std::pair<std::string, Fd>, std::error_code> make_record(int directory,
                                                                       const std::string& token,
                                                                       const std::string& boot) {
  const auto self = read_process(::getpid());
  if (!self) return std::unexpected(errno_of(ESRCH));
  const std::string name = std::string(kRecordPrefix) + token;
  const std::string temporary = "." + name + ".new";
  Fd file(::openat(directory, temporary.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(errno_code());
  const std::string text = boot + " " + std::to_string(self->start_time) + "\n";
  if (lock_file(file.get(), LOCK_EX | LOCK_NB) < 0 ||
      ::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::renameat(directory, temporary.c_str(), directory, name.c_str()) < 0) {
    const auto error = errno_code();
    ::unlinkat(directory, temporary.c_str(), 0);
    return std::unexpected(error);
  }
  return std::pair(name, std::move(file));
}

}  // namespace

std::expected<ChildrenRecord, std::error_code> Supervisor::take_over_record(
    const std::string& path) {
  // The directory is looked at from its parent, which is opened once (it is the store's, which
  // the agent's owner chose), so that every later step concerns the same parent.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  const std::string parent_path = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : trimmed.substr(0, slash);
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/")
    return std::unexpected(errno_of(EINVAL));
  Fd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return std::unexpected(errno_code());

  // The path of another entry of the same parent, written as `path` was.
  auto beside = [&](const std::string& other) {
    if (slash == std::string::npos) return other;
    return trimmed.substr(0, slash + 1) + other;
  };
  ChildrenRecord answer;
  answer.directory = trimmed;
  auto opened = open_own_directory(parent.get(), name);
  if (!opened) return std::unexpected(opened.error());
  if (auto* refusal = std::get_if<std::string>(&*opened)) {
    answer.refused = trimmed;
    answer.refused_because = *refusal;
    // Never read, never entered: moved aside, so that the path serves from now on, or, when it
    // cannot be moved (another user's entry in a sticky directory), left where it is.
    const std::string suffix = platform::random_hex(4);
    const std::string aside = name + ".refused-" + suffix;
    if (::renameat(parent.get(), name.c_str(), parent.get(), aside.c_str()) == 0) {
      answer.set_aside = beside(aside);
      opened = open_own_directory(parent.get(), name);
    }
    if (!opened || !std::holds_alternative<Fd>(*opened) || !answer.set_aside) {
      const std::string fresh = name + "-" + suffix;
      answer.directory = beside(fresh);
      opened = open_own_directory(parent.get(), fresh);
      if (!opened) return std::unexpected(opened.error());
      if (!std::holds_alternative<Fd>(*opened)) return std::unexpected(errno_of(EEXIST));
    }
  }
  Fd directory = std::move(std::get<Fd>(*opened));

  // One starting process at a time takes over records and makes its own.
  Fd lock(::openat(directory.get(), kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return std::unexpected(errno_code());
  if (lock_file(lock.get(), LOCK_EX) < 0) return std::unexpected(errno_code());

  const std::string boot = boot_id();
  auto taken = unheld_records(directory.get());
  answer.ended = end_processes_of(taken, boot);
  for (const auto& record : taken) ::unlinkat(directory.get(), record.name.c_str(), 0);
  taken.clear();

  const std::string token = platform::random_hex(kTokenBytes);
  auto made = make_record(directory.get(), token, boot);
  if (!made) return std::unexpected(made.error());

  // From here on children carry the new token. A record kept before (this is called once at
  // start-up; a second call moves the record) is given up.
  std::lock_guard hold(impl_->token_mutex);
  if (impl_->record_directory)
    ::unlinkat(impl_->record_directory.get(), impl_->record_name.c_str(), 0);
  impl_->record_directory = std::move(directory);
  impl_->record_name = std::move(made->first);
  impl_->record_file = std::move(made->second);
  impl_->token = token;
  impl_->token_known = true;
  return answer;
}

}  // namespace platform::process::internal
