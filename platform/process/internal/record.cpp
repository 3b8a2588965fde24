// File: platform/process/internal/record.cpp
// The record of a run's children, its control group, and ending what a run started.
#include "platform/process/internal/record.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/random.hpp"
#include "platform/fs/whole_file.hpp"
#include "platform/process/internal/cgroup.hpp"
#include "platform/process/internal/proc.hpp"
#include "platform/process/internal/supervisor.hpp"

namespace platform::process::internal {

namespace {

using platform::fs::Fd;

constexpr const char* kLockFile = "lock";
constexpr std::string_view kRecordPrefix = "run-";
/// How long ending a group of processes, or waiting for a control group to empty, may take.
constexpr std::chrono::seconds kEndLimit{10};

std::error_code errno_code() { return std::error_code(errno, std::system_category()); }
std::error_code errno_of(int error) { return std::error_code(error, std::system_category()); }

/// What a record's file says. Its first line is "<boot id> <start time>\n": the boot of the
/// machine it was made in and the start time of the process that made it (in clock ticks since
/// that boot). Lines follow for the run's control group ("cgroup <path>\n") and, where the run has
/// none, for each process group it made ("group <pid>\n"). Lines of another kind are skipped.
struct RecordText {
  std::string boot;
  std::uint64_t start = 0;
  std::optional<std::string> cgroup;
  std::vector<pid_t> groups;
};

std::optional<RecordText> parse_record(std::string_view text) {
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view first = text.substr(0, end);
  const auto blank = first.find(' ');
  if (blank == std::string_view::npos || blank == 0) return std::nullopt;
  RecordText record{std::string(first.substr(0, blank)), 0, std::nullopt, {}};
  if (!parse_number(first.substr(blank + 1), record.start)) return std::nullopt;
  text.remove_prefix(end + 1);
  while (!text.empty()) {
    const auto line_end = text.find('\n');
    // A line cut short (the run was killed while it wrote) says nothing.
    if (line_end == std::string_view::npos) break;
    const std::string_view line = text.substr(0, line_end);
    text.remove_prefix(line_end + 1);
    pid_t group = 0;
    if (line.starts_with("cgroup ")) {
      record.cgroup = std::string(line.substr(7));
    } else if (line.starts_with("group ") && parse_number(line.substr(6), group) && group > 1) {
      record.groups.push_back(group);
    }
  }
  return record;
}

/// flock(2), again after a signal.
int lock_file(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

/// Writes all of `text` at the file's position.
bool write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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
    if (!name.starts_with(kRecordPrefix) || !is_run_token(name.substr(kRecordPrefix.size())))
      continue;
    Fd file(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) continue;
    struct stat st{};
    if (::fstat(file.get(), &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Held: the process that made it still runs (another agent on the same store).
    if (lock_file(file.get(), LOCK_EX | LOCK_NB) < 0) continue;
    auto text = platform::fs::read_whole(file.get(), static_cast<std::uint64_t>(st.st_size));
    out.push_back({name, name.substr(kRecordPrefix.size()),
                   text ? parse_record(*text) : std::nullopt, std::move(file)});
  }
  return out;
}

/// What proves a running process one of a run's: its token, when the run's record was made, and
/// the process groups the run made.
struct Proof {
  std::string token;
  std::uint64_t start = 0;
  std::vector<pid_t> groups;
};

bool carries(pid_t pid, const std::string& variable, const std::string& token) {
  for (const auto& value : environment_values(pid, variable))
    if (value == token) return true;
  return false;
}

/// A process group proven a run's: when the run's record was made, and the start time of the
/// process that had the group's id when it was proven (0 if none had it).
struct ProvenGroup {
  std::uint64_t start = 0;
  std::uint64_t holder_start = 0;
};

/// Whether group `id`, proven as `proven`, is still that group: its id has not been freed and
/// taken by a new process since. While the group has members nobody can take the id; once they
/// have all ended a process may, and what it then leads is a stranger's group.
bool still_the_group(pid_t id, const ProvenGroup& proven) {
  const auto holder = read_process(id);
  return !holder || holder->start_time == proven.holder_start;
}

/// The process groups of `proofs` that are still the runs' own. A group is, when its leader runs,
/// started since the record, and carries the run's token; or, once its leader has gone (the
/// group's id cannot be taken by another process while the group has members), when one of its
/// members carries the token.
std::unordered_map<pid_t, ProvenGroup> proven_groups(const std::vector<Proof>& proofs) {
  const std::string variable(kRunVariable);
  std::unordered_map<pid_t, ProvenGroup> proven;
  std::unordered_map<pid_t, std::pair<const Proof*, std::uint64_t>> leaderless;
  for (const auto& proof : proofs) {
    for (const pid_t group : proof.groups) {
      const auto leader = read_process(group);
      if (!leader || !leader->running()) {
        leaderless.emplace(group, std::pair(&proof, leader ? leader->start_time : 0));
      } else if (leader->group == group && leader->start_time >= proof.start &&
                 carries(group, variable, proof.token)) {
        proven.emplace(group, ProvenGroup{proof.start, leader->start_time});
      }
    }
  }
  if (leaderless.empty()) return proven;
  for (const auto& process : list_processes()) {
    const auto it = leaderless.find(process.group);
    if (it == leaderless.end() || !process.running() ||
        process.start_time < it->second.first->start || proven.contains(process.group))
      continue;
    if (carries(process.pid, variable, it->second.first->token))
      proven.emplace(process.group, ProvenGroup{it->second.first->start, it->second.second});
  }
  return proven;
}

/// Ends the running processes that `proofs` prove a run's: those whose environment carries a
/// run's token and that started no earlier than its record was made, and every process of a group
/// the run made that is still its own (`proven_groups`, looked at again before each kill, since
/// the group may empty and its id be taken while the kills go on). Answers how many.
std::size_t end_proven(const std::vector<Proof>& proofs) {
  if (proofs.empty()) return 0;
  std::unordered_map<std::string, std::uint64_t> started;  // token -> when its record was made
  std::uint64_t earliest = UINT64_MAX;
  for (const auto& proof : proofs) {
    started.emplace(proof.token, proof.start);
    earliest = std::min(earliest, proof.start);
  }
  const auto groups = proven_groups(proofs);
  const std::string variable(kRunVariable);
  return kill_until_gone(
      {[earliest](const ProcessEntry& process) { return process.start_time >= earliest; },
       [&](const ProcessEntry& process) {
         if (const auto it = groups.find(process.group); it != groups.end() &&
                                                         process.start_time >= it->second.start &&
                                                         still_the_group(process.group, it->second))
           return true;
         for (const auto& token : environment_values(process.pid, variable)) {
           const auto it = started.find(token);
           if (it != started.end() && process.start_time >= it->second) return true;
         }
         return false;
       }},
      kEndLimit);
}

/// Makes this process's own record in `directory` under `token`, saying `text`, locked: written
/// under a temporary name and renamed, so that no other process ever sees it unlocked or half
/// written.
std::expected<std::pair<std::string, Fd>, std::error_code> make_record(int directory,
                                                                       const std::string& token,
                                                                       const std::string& text) {
  const std::string name = std::string(kRecordPrefix) + token;
  const std::string temporary = "." + name + ".new";
  Fd file(::openat(directory, temporary.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(errno_code());
  if (lock_file(file.get(), LOCK_EX | LOCK_NB) < 0 || !write_text(file.get(), text) ||
      ::renameat(directory, temporary.c_str(), directory, name.c_str()) < 0) {
    const auto error = errno_code();
    ::unlinkat(directory, temporary.c_str(), 0);
    return std::unexpected(error);
  }
  return std::pair(name, std::move(file));
}

/// This process's own run: its record and its control group.
struct Run {
  std::mutex mutex;
  platform::fs::Fd record_directory;
  platform::fs::Fd record_file;
  std::string record_name;
  std::string header;  // the record's first lines: when it was made, and the control group
  Proof proof;
  std::size_t groups_noted = 0;
  std::string cgroup_path;
  platform::fs::Fd cgroup;
  platform::fs::Fd cgroup_procs;
  std::atomic<int> cgroup_directory{-1};
  // How children enter the group (`run_cgroup_entry`): the directory when the kernel starts them
  // there, and `cgroup.procs` for those it did not; -1 where the run has no group.
  std::atomic<int> clone_into{-1};
  std::atomic<int> procs{-1};
  std::atomic<bool> ending{false};
};

Run& run() {
  // Never destroyed: children may still be started while static destructors run.
  static Run* const state = new Run();
  return *state;
}

/// Removes the run's control group at the process's ordinary end when nothing is left in it, so
/// that a program that kept a record (a test, a benchmark) leaves no empty group behind.
void remove_empty_cgroup_at_exit() {
  auto& state = run();
  const int directory = state.cgroup_directory.load();
  if (directory >= 0 && !cgroup_populated(directory)) ::rmdir(state.cgroup_path.c_str());
}

}  // namespace

namespace {

/// Rewrites the record with the groups of the children still live only, once it has grown well
/// beyond them, so that a long run's record stays small. Called with the run's lock held.
void compact_groups(Run& state) {
  std::string text = state.header;
  const auto live = Supervisor::instance().live_children();
  for (const pid_t pid : live) text += "group " + std::to_string(pid) + "\n";
  if (::ftruncate(state.record_file.get(), 0) < 0 ||
      ::lseek(state.record_file.get(), 0, SEEK_SET) < 0)
    return;
  write_text(state.record_file.get(), text);
  state.groups_noted = live.size();
  // What this run proves at its own stop is what the record says.
  state.proof.groups.assign(live.begin(), live.end());
}

}  // namespace

CgroupEntry run_cgroup_entry() {
  auto& state = run();
  return {state.clone_into.load(std::memory_order_acquire),
          state.procs.load(std::memory_order_acquire)};
}

bool run_ending() { return run().ending.load(); }

void begin_end_run() { run().ending = true; }

void note_group(pid_t pid) {
  auto& state = run();
  std::lock_guard lock(state.mutex);
  if (!state.record_file) return;
  if (state.groups_noted >= 4096 &&
      state.groups_noted > 2 * Supervisor::instance().live_count() + 1024) {
    compact_groups(state);
  }
  if (write_text(state.record_file.get(), "group " + std::to_string(pid) + "\n"))
    ++state.groups_noted;
  state.proof.groups.push_back(pid);
}

std::expected<ChildrenRecord, std::error_code> take_over_record(const std::string& path) {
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
  std::vector<Proof> proofs;
  for (const auto& record : taken) {
    if (!record.text) continue;
    // A run's control group holds everything it started that is still running, whatever each
    // process did to its environment, group or session: ended as a whole, then removed.
    if (record.text->cgroup && is_run_cgroup_path(*record.text->cgroup, record.token))
      answer.ended += end_cgroup(*record.text->cgroup, kEndLimit);
    if (!boot.empty() && record.text->boot == boot)
      proofs.push_back({record.token, record.text->start, record.text->groups});
  }
  // What left the group (or was started where the run had none) is proven by its token.
  answer.ended += end_proven(proofs);
  for (const auto& record : taken) ::unlinkat(directory.get(), record.name.c_str(), 0);
  taken.clear();

  const auto self = read_process(::getpid());
  if (!self) return std::unexpected(errno_of(ESRCH));
  const std::string token = platform::random_hex(kRunTokenBytes);
  std::string header = boot + " " + std::to_string(self->start_time) + "\n";
  auto cgroup = make_run_cgroup(token);
  if (cgroup) {
    header += "cgroup " + cgroup->path + "\n";
    answer.cgroup = cgroup->path;
    answer.cgroup_entry = cgroup->entry == Entry::Clone ? "clone3" : "cgroup.procs";
  } else {
    answer.cgroup_unavailable = platform::system_error_text(cgroup.error());
  }
  auto made = make_record(directory.get(), token, header);
  if (!made) {
    if (cgroup) ::rmdir(cgroup->path.c_str());
    return std::unexpected(made.error());
  }

  answer.file = answer.directory + "/" + made->first;
  // From here on children carry the new token and start in the new group. A record kept before
  // (this is called once at start-up; a second call moves the record) is given up.
  auto& state = run();
  {
    std::lock_guard hold(state.mutex);
    if (state.record_directory)
      ::unlinkat(state.record_directory.get(), state.record_name.c_str(), 0);
    state.record_directory = std::move(directory);
    state.record_name = std::move(made->first);
    state.record_file = std::move(made->second);
    state.header = std::move(header);
    state.proof = Proof{token, self->start_time, {}};
    state.groups_noted = 0;
    if (cgroup) {
      const int before = state.cgroup_directory.exchange(-1);
      state.clone_into.store(-1);
      state.procs.store(-1);
      if (before >= 0 && !cgroup_populated(before)) ::rmdir(state.cgroup_path.c_str());
      state.cgroup_path = cgroup->path;
      state.cgroup = std::move(cgroup->directory);
      state.cgroup_procs = std::move(cgroup->procs);
      state.cgroup_directory.store(state.cgroup.get(), std::memory_order_release);
      state.procs.store(state.cgroup_procs.get(), std::memory_order_release);
      if (cgroup->entry == Entry::Clone)
        state.clone_into.store(state.cgroup.get(), std::memory_order_release);
    }
  }
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(remove_empty_cgroup_at_exit); });
  Supervisor::instance().use_token(token);
  return answer;
}

std::size_t end_run(std::chrono::milliseconds grace) {
  auto& state = run();
  state.ending = true;
  auto& supervisor = Supervisor::instance();
  const int cgroup = state.cgroup_directory.load();
  // A build tool, a bench's own process end what they started when asked to: cargo its build
  // scripts, bench-one its simulation's group.
  supervisor.signal_live_groups(SIGTERM);
  Proof proof;
  {
    std::lock_guard lock(state.mutex);
    proof = state.proof;
  }
  // The grace lasts until everything the run started has ended, not only its direct children:
  // cargo ends at once on SIGTERM while a build script's own child may still be cleaning up.
  // Besides the run's group, what is left is what carries the run's token or stays in a process
  // group the run made and still proves its own (started since the record, in both cases).
  const auto groups = proven_groups({proof});
  const std::string variable(kRunVariable);
  const pid_t self = ::getpid();
  auto left_outside = [&] {
    if (proof.token.empty()) return false;
    for (const auto& process : list_processes()) {
      if (!process.running() || process.pid == self || process.start_time < proof.start) continue;
      const auto group = groups.find(process.group);
      if ((group != groups.end() && still_the_group(process.group, group->second)) ||
          carries(process.pid, variable, proof.token))
        return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    const bool left = (cgroup >= 0 && cgroup_populated(cgroup)) || left_outside() ||
                      (proof.token.empty() && supervisor.live_count() > 0);
    if (!left) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  supervisor.signal_live_groups(SIGKILL);
  std::size_t ended = 0;
  if (cgroup >= 0) ended += end_cgroup(state.cgroup_path, kEndLimit);
  if (!proof.token.empty()) ended += end_proven({proof});
  std::lock_guard lock(state.mutex);
  if (state.record_directory)
    ::unlinkat(state.record_directory.get(), state.record_name.c_str(), 0);
  return ended;
}

void end_run_at_once() {
  auto& state = run();
  state.ending = true;
  Supervisor::instance().signal_live_groups(SIGKILL);
  const int cgroup = state.cgroup_directory.load();
  if (cgroup >= 0) kill_cgroup(cgroup);
}

}  // namespace platform::process::internal
