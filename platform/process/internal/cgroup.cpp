// File: platform/process/internal/cgroup.cpp
#include "platform/process/internal/cgroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/fs/whole_file.hpp"

#ifndef CGROUP2_SUPER_MAGIC
#define CGROUP2_SUPER_MAGIC 0x63677270
#endif

namespace platform::process::internal {

namespace {

using platform::fs::Fd;

constexpr std::string_view kRunPrefix = "trov-agent-run-";

std::error_code errno_code(int error = errno) {
  return std::error_code(error, std::system_category());
}

/// A path of /proc/self/mounts with its octal escapes ("\040" for a blank) undone.
std::string unescape_mount_path(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        text.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

/// The whole of a small file of the group open as `directory`, or nothing.
std::optional<std::string> read_entry(int directory, const char* name) {
  Fd fd(::openat(directory, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto text = platform::fs::read_whole(fd.get(), 0);
  if (!text) return std::nullopt;
  return std::move(*text);
}

/// The names of the groups directly below the group open as `directory`.
std::vector<std::string> child_groups(int directory) {
  std::vector<std::string> out;
  const int listed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return out;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return out;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || entry->d_type != DT_DIR) continue;
    out.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

/// How many processes the group open as `directory` and the groups below it hold.
std::size_t count_members(int directory) {
  std::size_t count = 0;
  if (auto procs = read_entry(directory, "cgroup.procs")) {
    for (const char c : *procs) count += c == '\n';
  }
  for (const auto& name : child_groups(directory)) {
    Fd below(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (below) count += count_members(below.get());
  }
  return count;
}

/// Removes the groups below the group open as `directory`, deepest first.
void remove_below(int directory) {
  for (const auto& name : child_groups(directory)) {
    Fd below(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (below) remove_below(below.get());
    ::unlinkat(directory, name.c_str(), AT_REMOVEDIR);
  }
}

/// Reaps the child `pid` this process just made (it exits at once); its exit code.
int reap_probe(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// clone3(2)'s arguments up to `cgroup`, the first version that has it.
struct Clone3Arguments {
  std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
      set_tid_size, cgroup;
};

/// Whether the kernel starts a child inside the group open as `directory`: a child made like
/// fork(2) (its own copy of memory, so it may return into this frame) that exits at once.
/// Refused where a seccomp filter answers clone3 with ENOSYS or EPERM, as container runtimes'
/// default profiles do.
bool starts_inside(int directory) {
  Clone3Arguments arguments{};
  arguments.flags = 0x200000000ULL;  // CLONE_INTO_CGROUP
  arguments.exit_signal = SIGCHLD;
  arguments.cgroup = static_cast<std::uint64_t>(directory);
  const long pid = ::syscall(SYS_clone3, &arguments, sizeof arguments);
  if (pid == 0) ::_exit(0);
  if (pid < 0) return false;
  return reap_probe(static_cast<pid_t>(pid)) == 0;
}

/// Whether a child can move itself into the group whose `cgroup.procs` is open as `procs`, as
/// children started without clone3 do; the error when it cannot. A child made like fork(2) by the
/// plain clone system call, which every filter that lets the agent start programs allows.
std::error_code moves_itself_in(int procs) {
  const long pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) ::_exit(::write(procs, "0", 1) == 1 ? 0 : (errno & 0x7f));
  if (pid < 0) return errno_code();
  const int code = reap_probe(static_cast<pid_t>(pid));
  return code == 0 ? std::error_code() : errno_code(code < 0 ? ECHILD : code);
}

}  // namespace

std::string run_cgroup_name(std::string_view token) {
  return std::string(kRunPrefix) + std::string(token);
}

std::optional<std::string> cgroup2_mount(std::string_view mounts) {
  while (!mounts.empty()) {
    const auto end = mounts.find('\n');
    const std::string_view line = mounts.substr(0, end);
    mounts.remove_prefix(end == std::string_view::npos ? mounts.size() : end + 1);
    // "<source> <mount point> <type> <options> 0 0"
    const auto first = line.find(' ');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    const auto third = line.find(' ', second + 1);
    if (line.substr(second + 1, third == std::string_view::npos ? third : third - second - 1) !=
        "cgroup2")
      continue;
    return unescape_mount_path(line.substr(first + 1, second - first - 1));
  }
  return std::nullopt;
}

std::optional<std::string> own_cgroup(std::string_view cgroups) {
  while (!cgroups.empty()) {
    const auto end = cgroups.find('\n');
    const std::string_view line = cgroups.substr(0, end);
    cgroups.remove_prefix(end == std::string_view::npos ? cgroups.size() : end + 1);
    if (line.starts_with("0::/")) return std::string(line.substr(3));
  }
  return std::nullopt;
}

std::expected<OwnCgroup, std::error_code> own_cgroup_directory(const std::string& mounts_file,
                                                               const std::string& cgroup_file) {
  const auto mounts = platform::fs::read_whole_file(mounts_file);
  if (!mounts) return std::unexpected(mounts.error());
  const auto mount = cgroup2_mount(*mounts);
  if (!mount) return std::unexpected(errno_code(ENOENT));
  const auto cgroups = platform::fs::read_whole_file(cgroup_file);
  if (!cgroups) return std::unexpected(cgroups.error());
  const auto own = own_cgroup(*cgroups);
  if (!own) return std::unexpected(errno_code(ENOENT));
  std::string top = *mount;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  std::string directory = top + (*own == "/" ? std::string() : *own);
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return OwnCgroup{std::move(top), std::move(directory)};
}

std::expected<RunCgroup, std::error_code> make_run_cgroup(std::string_view token) {
  const auto parent = own_cgroup_directory();
  if (!parent) return std::unexpected(parent.error());
  const std::string& above = parent->directory;
  const std::string path = (above == "/" ? std::string() : above) + "/" + run_cgroup_name(token);
  if (::mkdir(path.c_str(), 0755) < 0) return std::unexpected(errno_code());
  auto refuse = [&](std::error_code error) {
    ::rmdir(path.c_str());
    return std::unexpected(error);
  };
  Fd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct statfs fs{};
  if (!directory || ::fstatfs(directory.get(), &fs) < 0 ||
      static_cast<unsigned long>(fs.f_type) != CGROUP2_SUPER_MAGIC ||
      ::faccessat(directory.get(), "cgroup.kill", W_OK, 0) < 0)
    return refuse(errno != 0 ? errno_code() : errno_code(ENOTSUP));
  Fd procs(::openat(directory.get(), "cgroup.procs", O_WRONLY | O_CLOEXEC));
  if (!procs) return refuse(errno_code());
  RunCgroup group{path, std::move(directory), std::move(procs), Entry::Clone};
  if (kClonesIntoCgroup && starts_inside(group.directory.get())) return group;
  // Without clone3 (refused by a seccomp filter, or no routine for it in this build) each child
  // moves itself in before it runs its program: tried once here, so that a run whose children
  // could enter neither way has no group rather than one that holds nothing.
  if (const auto moved = moves_itself_in(group.procs.get()); moved) return refuse(moved);
  group.entry = Entry::Move;
  return group;
}

bool is_run_cgroup_path(std::string_view path, std::string_view token) {
  const auto mounts = platform::fs::read_whole_file("/proc/self/mounts");
  if (!mounts) return false;
  const auto mount = cgroup2_mount(*mounts);
  if (!mount || !path.starts_with(*mount) || !path.substr(mount->size()).starts_with('/'))
    return false;
  std::string_view rest = path.substr(mount->size());
  std::string_view last;
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const auto slash = rest.find('/');
    last = rest.substr(0, slash);
    if (last.empty() || last == "." || last == "..") return false;
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
  }
  return last == run_cgroup_name(token);
}

void kill_cgroup(int directory) {
  const int fd = ::openat(directory, "cgroup.kill", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (::write(fd, "1", 1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

bool cgroup_populated(int directory) {
  const auto events = read_entry(directory, "cgroup.events");
  if (!events) return false;
  return events->find("populated 1") != std::string::npos;
}

std::size_t end_cgroup(const std::string& path, std::chrono::milliseconds limit) {
  Fd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct statfs fs{};
  if (!directory || ::fstatfs(directory.get(), &fs) < 0 ||
      static_cast<unsigned long>(fs.f_type) != CGROUP2_SUPER_MAGIC)
    return 0;
  const std::size_t members = count_members(directory.get());
  // One write ends the group and every group below it, whatever each process did meanwhile.
  kill_cgroup(directory.get());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (cgroup_populated(directory.get()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  remove_below(directory.get());
  directory.reset();
  ::rmdir(path.c_str());
  return members;
}

}  // namespace platform::process::internal
