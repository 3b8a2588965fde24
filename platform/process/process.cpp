// File: platform/process/process.cpp
// Starting children with clone(CLONE_VM | CLONE_VFORK): the child runs a few system calls on a
// stack of its own while the starting thread waits, reports a failure through memory it shares with
// the parent, and either executes the program or exits. Waiting and reaping go through pidfds.
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/process/internal/launcher.hpp"
#include "platform/process/internal/record.hpp"
#include "platform/process/internal/supervisor.hpp"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

namespace platform::process {

using platform::IoError;
using platform::fs::Fd;

namespace {

std::error_code errno_code(int error = errno) {
  return std::error_code(error, std::system_category());
}

// ---- what the child does between clone and exec ----

/// Where the child failed, so that the parent can say what it was doing.
enum class Step : int { None, Setup, Directory, Execute };

/// Everything the child touches, made ready by the parent before the clone. The child shares the
/// parent's memory, so it must not allocate, lock or touch anything another thread may hold: it
/// only reads this and makes system calls.
struct Plan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stdio[3] = {-1, -1, -1};  // a descriptor (3 or above) to become 0, 1, 2; -1 keeps the agent's
  int terminal = -1;            // the subordinate side of a terminal, or -1
  bool new_session = false;
  bool die_with_parent = false;
  pid_t parent = 0;
  // The run's `cgroup.procs`, open for writing, when the child is to move itself into the run's
  // control group (it was not started there); else -1.
  int cgroup_procs = -1;
  // Written by the child when a step fails.
  Step failed = Step::None;
  int error = 0;
  // Written by the child when it could not move itself into the run's group: it runs on outside
  // it, and the run records its process group instead.
  bool outside_group = false;
};

/// The kernel's own sigaction record, so the child can reset signals glibc keeps for itself too.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

[[noreturn]] void fail(Plan& plan, Step step) {
  plan.error = errno;
  plan.failed = step;
  ::_exit(127);
}

__attribute__((no_sanitize("address", "undefined"))) int child_main(void* argument) {
  Plan& plan = *static_cast<Plan*>(argument);

  // Every disposition back to its default (an ignored SIGPIPE would otherwise be inherited), while
  // every signal is still blocked: a handler of the agent must never run on this stack.
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction action{SIG_DFL, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof(std::uint64_t));
  }

  // Into the run's group before anything of the program runs, so that whatever it starts is
  // there too. "0" names the writer itself.
  if (plan.cgroup_procs >= 0 && ::write(plan.cgroup_procs, "0", 1) != 1) plan.outside_group = true;

  if (plan.terminal >= 0) {
    if (::setsid() < 0) fail(plan, Step::Setup);
    if (::ioctl(plan.terminal, TIOCSCTTY, 0) < 0) fail(plan, Step::Setup);
  } else if (plan.new_session) {
    if (::setsid() < 0) fail(plan, Step::Setup);
  } else if (::setpgid(0, 0) < 0) {
    fail(plan, Step::Setup);
  }

  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) fail(plan, Step::Setup);
    // The agent may have died before the request took effect; then nobody would send the signal.
    if (::getppid() != plan.parent) ::_exit(127);
  }

  for (int target = 0; target < 3; ++target) {
    const int source = plan.terminal >= 0 ? plan.terminal : plan.stdio[target];
    if (source >= 0 && ::dup2(source, target) < 0) fail(plan, Step::Setup);
  }
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) < 0) {
    for (int fd = 3; fd < 65536; ++fd) ::close(fd);
  }

  if (plan.cwd != nullptr && ::chdir(plan.cwd) < 0) fail(plan, Step::Directory);

  const std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::execve(plan.path, plan.argv, plan.envp);
  fail(plan, Step::Execute);
}

// ---- preparing the plan in the parent ----

/// The program's path: as given when it holds a "/", else the first executable regular file of
/// that name in `search_path`'s directories (an empty entry is the working directory, as execvp
/// has it).
std::expected<std::string, std::error_code> resolve(const std::string& program,
                                                    const std::string& search_path) {
  if (program.empty()) return std::unexpected(errno_code(ENOENT));
  if (program.find('/') != std::string::npos) {
    std::string path = program;
    if (path.front() != '/') {
      char here[PATH_MAX];
      if (::getcwd(here, sizeof here) == nullptr) return std::unexpected(errno_code());
      path = std::string(here) + "/" + path;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) < 0) return std::unexpected(errno_code());
    if (S_ISDIR(st.st_mode)) return std::unexpected(errno_code(EISDIR));
    return path;
  }
  bool found_unusable = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = search_path.find(':', start);
    std::string dir =
        search_path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        if (candidate.front() != '/') return resolve(candidate, search_path);
        return candidate;
      }
      found_unusable = true;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::unexpected(errno_code(found_unusable ? EACCES : ENOENT));
}

/// The child's environment as "NAME=value" texts: the agent's (unless cleared) with the command's
/// additions, a later addition replacing an earlier one of the same name, and this run's token
/// (`kRunVariable`) in place of any other value of that name.
std::vector<std::string> environment_of(const Command& command, const std::string& token) {
  std::unordered_set<std::string> replaced;
  for (const auto& [name, value] : command.environment_additions()) replaced.insert(name);
  replaced.emplace(kRunVariable);
  std::vector<std::string> out;
  if (command.inherits_environment()) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      const auto equals = text.find('=');
      if (equals != std::string_view::npos &&
          replaced.contains(std::string(text.substr(0, equals))))
        continue;
      out.emplace_back(text);
    }
  }
  const auto& additions = command.environment_additions();
  for (std::size_t i = 0; i < additions.size(); ++i) {
    if (additions[i].first == kRunVariable) continue;
    bool later = false;
    for (std::size_t j = i + 1; j < additions.size(); ++j)
      later |= additions[j].first == additions[i].first;
    if (!later) out.push_back(additions[i].first + "=" + additions[i].second);
  }
  if (!token.empty()) out.push_back(std::string(kRunVariable) + "=" + token);
  return out;
}

std::string search_path_of(const std::vector<std::string>& environment) {
  for (const auto& entry : environment) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  char fallback[256];
  const std::size_t n = ::confstr(_CS_PATH, fallback, sizeof fallback);
  return n > 0 && n <= sizeof fallback ? std::string(fallback) : std::string("/bin:/usr/bin");
}

/// `fd` moved to 3 or above, so that putting the three standard descriptors in place in the child
/// never overwrites one still to be used.
std::expected<void, std::error_code> lift(Fd& fd) {
  if (!fd || fd.get() >= 3) return {};
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return std::unexpected(errno_code());
  fd = Fd(lifted);
  return {};
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

constexpr std::size_t kChildStack = 256 * 1024;

#ifndef CLONE_INTO_CGROUP
#define CLONE_INTO_CGROUP 0x200000000ULL
#endif

/// clone3(2)'s arguments, as the kernel reads them (the first version that has `cgroup`).
struct CloneArguments {
  std::uint64_t flags;
  std::uint64_t pidfd;
  std::uint64_t child_tid;
  std::uint64_t parent_tid;
  std::uint64_t exit_signal;
  std::uint64_t stack;
  std::uint64_t stack_size;
  std::uint64_t tls;
  std::uint64_t set_tid;
  std::uint64_t set_tid_size;
  std::uint64_t cgroup;
};

#if defined(__x86_64__)
/// clone3 with the child running `child_main(plan)` on the stack the arguments give, then exiting
/// with its answer: the child must never return into the caller's frames, which it shares. The
/// pid, or -errno.
__attribute__((no_sanitize("address", "undefined"))) long clone3_running(CloneArguments& arguments,
                                                                         Plan& plan) {
  long result;
  register void* run asm("r12") = reinterpret_cast<void*>(&child_main);
  register Plan* argument asm("r13") = &plan;
  asm volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      // The child, on its own stack, which the kernel aligned as given.
      "xor %%ebp, %%ebp\n\t"
      "mov %%r13, %%rdi\n\t"
      "call *%%r12\n\t"
      "mov %%eax, %%edi\n\t"
      "mov %[exit], %%eax\n\t"
      "syscall\n\t"
      "hlt\n\t"
      "1:\n\t"
      : "=a"(result)
      : "0"(static_cast<long>(SYS_clone3)), "D"(&arguments), "S"(sizeof arguments), "r"(run),
        "r"(argument), [exit] "i"(SYS_exit)
      : "rcx", "r11", "memory");
  return result;
}
#endif

/// Clones the child with every signal blocked in the calling thread, which waits until the child
/// has executed the program or given up. The child enters the run's control group as `entry`
/// says: started there by the kernel when `clone_into` is open and the kernel lets it, else
/// moving itself in through `procs` when that is open; `plan.outside_group` tells when it could
/// not. The pidfd, or the clone's error.
std::expected<Fd, std::error_code> clone_child(Plan& plan, pid_t& pid,
                                               internal::CgroupEntry entry) {
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(errno_code());
  // Raw calls, because glibc's own would leave the signals it reserves for itself unblocked.
  const std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t previous = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous, sizeof all);
  int pidfd = -1;
  pid = -1;
  int clone_error = 0;
  plan.cgroup_procs = -1;
#if defined(__x86_64__)
  if (entry.clone_into >= 0) {
    // Started inside the run's group by the kernel itself: moving a running child there would
    // take the hierarchy's write lock for every start.
    CloneArguments arguments{};
    arguments.flags = CLONE_VM | CLONE_VFORK | CLONE_PIDFD | CLONE_INTO_CGROUP;
    arguments.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
    arguments.exit_signal = SIGCHLD;
    arguments.stack = reinterpret_cast<std::uint64_t>(stack);
    arguments.stack_size = kChildStack;
    arguments.cgroup = static_cast<std::uint64_t>(entry.clone_into);
    const long started = clone3_running(arguments, plan);
    if (started >= 0) {
      pid = static_cast<pid_t>(started);
    } else {
      pidfd = -1;
    }
  }
#endif
  if (pid < 0) {
    // Not started inside the group (this build cannot, or the kernel refused this time): the child
    // moves itself in.
    plan.cgroup_procs = entry.procs;
    pid = ::clone(child_main, static_cast<char*>(stack) + kChildStack,
                  CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
    clone_error = errno;
  }
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, sizeof previous);
  ::munmap(stack, kChildStack);
  if (pid < 0) return std::unexpected(errno_code(clone_error));
  return Fd(pidfd);
}

}  // namespace

// ---- ExitStatus ----

std::string ExitStatus::describe() const {
  if (signal_ == 0) return "exit code " + std::to_string(code_);
  const char* name = ::sigabbrev_np(signal_);
  std::string out = "signal " + std::to_string(signal_);
  if (name != nullptr) out += std::string(" (SIG") + name + ")";
  return out;
}

// ---- starting ----

namespace internal {

std::expected<Child, IoError> Launcher::launch(const Command& command, int terminal) {
  const std::string& program = command.program();
  auto starting = [&](std::error_code error) { return IoError("starting", program, error); };

  auto& supervisor = Supervisor::instance();
  // Held until the child is among the live children: a stop that ends the process on another
  // thread waits for this start, so that its kill reaches the child, and none starts after it.
  const auto start_held = supervisor.hold_start();
  // A run that is ending starts nothing: what it started is being ended.
  if (run_ending()) return std::unexpected(starting(errno_code(ECANCELED)));
  std::vector<std::string> environment = environment_of(command, supervisor.child_token());
  auto path = resolve(program, search_path_of(environment));
  if (!path) return std::unexpected(starting(path.error()));

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.arguments().size() + 1);
  argv_texts.push_back(program);
  argv_texts.insert(argv_texts.end(), command.arguments().begin(), command.arguments().end());
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(environment);

  // The child's ends (closed here once the child has them) and the caller's.
  Fd child_ends[3];
  Fd parent_ends[3];
  if (terminal < 0) {
    for (int target = 0; target < 3; ++target) {
      switch (command.stdio(target)) {
        case Stdio::Inherit:
          break;
        case Stdio::Null: {
          const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
          if (fd < 0) return std::unexpected(starting(errno_code()));
          child_ends[target] = Fd(fd);
          break;
        }
        case Stdio::Pipe: {
          int ends[2];
          if (::pipe2(ends, O_CLOEXEC) < 0) return std::unexpected(starting(errno_code()));
          // Standard input: the child reads; the others: the child writes.
          child_ends[target] = Fd(target == 0 ? ends[0] : ends[1]);
          parent_ends[target] = Fd(target == 0 ? ends[1] : ends[0]);
          break;
        }
      }
      if (auto lifted = lift(child_ends[target]); !lifted) {
        return std::unexpected(starting(lifted.error()));
      }
    }
  }

  Plan plan;
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = command.working_directory() ? command.working_directory()->c_str() : nullptr;
  for (int target = 0; target < 3; ++target) plan.stdio[target] = child_ends[target].get();
  plan.terminal = terminal;
  plan.new_session = command.leads_session();
  plan.die_with_parent = command.drop_policy() == OnDrop::KillGroup;
  plan.parent = ::getpid();

  pid_t pid = -1;
  std::expected<Fd, std::error_code> pidfd = std::unexpected(std::error_code());
  const CgroupEntry entry = run_cgroup_entry();
  if (plan.die_with_parent) {
    // The kernel sends the parent-death signal when the starting *thread* ends: start it from the
    // thread that lives as long as the agent.
    supervisor.run([&] { pidfd = clone_child(plan, pid, entry); });
  } else {
    pidfd = clone_child(plan, pid, entry);
  }
  if (!pidfd) return std::unexpected(starting(pidfd.error()));

  if (plan.failed != Step::None) {
    // The child has exited (or is about to); reap it so that nothing is left behind.
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd->get()), &info,
                    WEXITED) < 0 &&
           errno == EINTR) {
    }
    const auto error = errno_code(plan.error);
    if (plan.failed == Step::Directory) {
      return std::unexpected(IoError("starting " + program + " in", std::string(plan.cwd), error));
    }
    return std::unexpected(starting(error));
  }

  supervisor.remember(pid);
  // Proven inside the run's group, the child needs no other proof; otherwise (the run has no
  // group, or the child could not enter it) its process group is recorded.
  const bool in_run_group = entry.procs >= 0 && !plan.outside_group;
  if (!in_run_group) note_group(pid);
  // A child whose group is killed when its handle is dropped stays unreaped until then, so that
  // the kill reaches its group and never one that took the freed id meanwhile.
  auto state = std::make_shared<ChildState>(pid, std::move(*pidfd), program,
                                            command.drop_policy() == OnDrop::KillGroup);
  state->leads_session = terminal < 0 && command.leads_session();
  return Child(std::move(state), command.drop_policy(), parent_ends);
}

}  // namespace internal

std::expected<Child, IoError> spawn(const Command& command) {
  return internal::Launcher::launch(command, -1);
}

// ---- Child ----

Child::Child(std::shared_ptr<internal::ChildState> state, OnDrop on_drop, Fd pipes[3])
    : state_(std::move(state)), on_drop_(on_drop) {
  for (int i = 0; i < 3; ++i) pipes_[i] = std::move(pipes[i]);
}

Child::Child(Child&& other) noexcept : state_(std::move(other.state_)), on_drop_(other.on_drop_) {
  for (int i = 0; i < 3; ++i) pipes_[i] = std::move(other.pipes_[i]);
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    on_drop_ = other.on_drop_;
    for (int i = 0; i < 3; ++i) pipes_[i] = std::move(other.pipes_[i]);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  for (auto& pipe : pipes_) pipe.reset();
  if (!state_) return;
  auto state = std::move(state_);
  // While the agent stops, the stop's grace comes first: a session that ends because its child
  // did (cargo ends at once on SIGTERM) must not kill what the child's group still has to finish
  // (a build script's own child cleaning up). The stop kills whatever is left once the grace is
  // over.
  const bool kill_group = on_drop_ == OnDrop::KillGroup && !internal::run_ending();
  // Also after the leader has exited: what it left running in its group goes with it. The leader
  // is still unreaped here (see `launch`), so the group's id is still its own.
  state->end_hold(kill_group);
  if (kill_group) {
    if (state->leads_session && !state->reaped()) {
      // The rest of its session (other groups) is found by reading /proc, which is no work for an
      // event loop: the process thread does it, before it reaps the leader, whose unreaped pid
      // keeps the session's id from naming anyone else meanwhile.
      state->kill_session_first = true;
      internal::Supervisor::instance().adopt(std::move(state));
      return;
    }
  }
  auto reaped = state->reap();
  if (reaped && !*reaped) internal::Supervisor::instance().adopt(std::move(state));
}

pid_t Child::pid() const { return state_->pid; }

const std::string& Child::program() const { return state_->program; }

Fd Child::take_stdin() { return std::move(pipes_[0]); }
Fd Child::take_stdout() { return std::move(pipes_[1]); }
Fd Child::take_stderr() { return std::move(pipes_[2]); }

boost::asio::awaitable<std::expected<ExitStatus, IoError>> Child::wait() {
  // The state, not `this`, is used from here on: the handle may move while this waits.
  std::shared_ptr<internal::ChildState> state = state_;
  for (;;) {
    auto reaped = state->reap();
    if (!reaped) co_return std::unexpected(IoError("waiting for", state->program, reaped.error()));
    if (*reaped) co_return **reaped;
    auto watch = state->watch_descriptor();
    if (!watch) co_return std::unexpected(IoError("waiting for", state->program, watch.error()));
    if (!*watch) continue;  // reaped meanwhile by another waiter
    boost::asio::posix::stream_descriptor descriptor(co_await boost::asio::this_coro::executor,
                                                     watch->release());
    auto [error] =
        co_await descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) {
      co_return std::unexpected(IoError("waiting for", state->program, errno_code(error.value())));
    }
  }
}

std::expected<std::optional<ExitStatus>, IoError> Child::try_wait() {
  auto reaped = state_->reap();
  if (!reaped) return std::unexpected(IoError("waiting for", state_->program, reaped.error()));
  return *reaped;
}

std::expected<void, IoError> Child::signal(int sig) {
  if (const int error = state_->signal_group(sig); error != 0) {
    return std::unexpected(
        IoError("signalling the process group of", state_->program, errno_code(error)));
  }
  return {};
}

std::expected<void, IoError> Child::kill() {
  // Left to the stop, as a dropped handle is (see `release`).
  if (internal::run_ending()) return {};
  return signal(SIGKILL);
}

std::size_t Child::kill_session() {
  if (internal::run_ending()) return 0;
  return state_->kill_session();
}

// ---- interrupting ----

std::expected<void, ProcessError> interrupt_process_group(pid_t pid) {
  int error = 0;
  // Checked and signalled under one hold of the set of live children, which a child leaves as it
  // is reaped: the pid cannot be freed and reused in between.
  if (pid <= 1 || !internal::Supervisor::instance().signal_group_if_live(pid, SIGINT, error)) {
    return std::unexpected(ProcessError("refusing to interrupt process group " +
                                        std::to_string(pid) +
                                        ": it is not a child this agent started"));
  }
  if (error != 0) {
    return std::unexpected(
        ProcessError("interrupting process group " + std::to_string(pid), errno_code(error)));
  }
  return {};
}

// ---- the record of children ----

std::expected<ChildrenRecord, IoError> record_children_in(const std::string& directory) {
  auto record = internal::take_over_record(directory);
  if (!record)
    return std::unexpected(IoError("keeping the record of children in", directory, record.error()));
  return std::move(*record);
}

// ---- ending the children when stopped ----

void end_as_signalled(int sig) {
  std::fflush(nullptr);
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  // Not reached: the default action of each of these signals ends the process.
  ::_exit(128 + sig);
}

namespace {

/// What takes a command's stop signals, made by its one call of `end_children_when_stopped` and
/// never destroyed: its thread waits for a signal until the process ends, exit handlers included.
struct StopSignals {
  // The signals' own loop, run by a thread of its own, so that the command's loop may be busy
  // with inline work of any length when a signal comes.
  boost::asio::io_context context{1};
  std::optional<boost::asio::signal_set> signals;
  std::mutex mutex;
  // The command's loop, until it has returned (`command_loop_returned`).
  boost::asio::io_context* command_loop = nullptr;
  bool stopping = false;

  void stop(int sig) {
    {
      std::lock_guard hold(mutex);
      stopping = true;
      // First, so that the command runs nothing that could see its children killed: once the
      // loop is stopped it starts no other handler.
      if (command_loop != nullptr) command_loop->stop();
    }
    internal::Supervisor::instance().kill_live_groups_for_good();
    end_as_signalled(sig);
  }
};

std::atomic<StopSignals*> stop_signals{nullptr};

}  // namespace

void end_children_when_stopped(boost::asio::io_context& loop) {
  auto* watch = new StopSignals;
  watch->command_loop = &loop;
  stop_signals.store(watch);
  // The thread keeps running its loop even before the signals are waited for there.
  auto guard = boost::asio::make_work_guard(watch->context);
  boost::asio::io_context* taking = &watch->context;
  try {
    std::thread([watch] { watch->context.run(); }).detach();
  } catch (const std::system_error&) {
    // Where no thread can be started (a seccomp filter refusing clone3 with EPERM), the command's
    // own loop takes the signals, and acts on them when its inline work yields.
    taking = &loop;
  }
  // Made now, so that the signals are caught from this call on.
  watch->signals.emplace(*taking, SIGTERM, SIGINT, SIGHUP);
  watch->signals->async_wait([watch](const boost::system::error_code& error, int sig) {
    if (!error) watch->stop(sig);
  });
  guard.reset();
}

void command_loop_returned() {
  StopSignals* watch = stop_signals.load();
  if (watch == nullptr) return;
  std::unique_lock hold(watch->mutex);
  if (!watch->stopping) {
    watch->command_loop = nullptr;
    return;
  }
  hold.unlock();
  internal::wait_for_the_end();
}

void begin_ending_run_children() { internal::begin_end_run(); }

std::size_t end_run_children(std::chrono::milliseconds grace) { return internal::end_run(grace); }

void end_run_children_at_once() { internal::end_run_at_once(); }

}  // namespace platform::process
