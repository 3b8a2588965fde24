// File: platform/process/process.hpp
// Starting child programs and owning them: a `Command` says what to run and how, `spawn` starts it,
// and the `Child` handle waits for it on an event loop, signals its process group and, when
// dropped, either kills the group or lets the program run to its end; in both cases the child is
// reaped.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/fs/fd.hpp"

namespace platform::process {

namespace internal {
struct ChildState;
struct Launcher;
}  // namespace internal

/// What one of the child's standard descriptors is connected to.
enum class Stdio {
  Inherit,  ///< the agent's own descriptor of the same number
  Null,     ///< /dev/null (reading gives end of input, writes vanish)
  Pipe,     ///< a pipe whose other end the caller takes from the `Child`
};

/// What dropping a `Child` that has not been reaped yet does to the program.
enum class OnDrop {
  /// SIGKILL to the child's whole process group, then reap. The child also gets SIGKILL when the
  /// agent itself dies (see `Command::on_drop`).
  KillGroup,
  /// Nothing: the program runs to its end and is reaped then, in the background.
  RunToEnd,
};

/// An error of this layer that is not a plain I/O failure: a refused request, with the reason.
class ProcessError : public platform::SimpleError {
 public:
  using SimpleError::SimpleError;
};

/// What to run and how. A plain value: build it with the chained setters, then `spawn` it (as many
/// times as wanted).
class Command {
 public:
  /// `program` is a path when it holds a "/" (relative paths are taken from the agent's working
  /// directory), otherwise a name looked up in the directories of `PATH` (the child's own `PATH`
  /// when `env` sets one, else the agent's). The program's first argument (argv[0]) is `program`.
  explicit Command(std::string program) : program_(std::move(program)) {}

  /// Appends one argument, passed as it is: there is never a shell in between.
  Command& arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
  }
  /// Appends arguments in order.
  Command& args(const std::vector<std::string>& values) {
    args_.insert(args_.end(), values.begin(), values.end());
    return *this;
  }
  Command& args(std::initializer_list<std::string> values) {
    args_.insert(args_.end(), values.begin(), values.end());
    return *this;
  }
  /// Sets a variable in the child's environment, replacing one of the same name. By default the
  /// child gets the agent's environment plus these; after `clear_env` it gets only these.
  Command& env(std::string name, std::string value) {
    env_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  /// Starts the child from an empty environment instead of the agent's.
  Command& clear_env() {
    inherit_env_ = false;
    return *this;
  }
  /// The child's working directory (default: the agent's).
  Command& cwd(std::string directory) {
    cwd_ = std::move(directory);
    return *this;
  }
  /// Standard input, output and error (each `Inherit` by default). Ignored on a terminal.
  Command& standard_input(Stdio how) {
    stdio_[0] = how;
    return *this;
  }
  Command& standard_output(Stdio how) {
    stdio_[1] = how;
    return *this;
  }
  Command& standard_error(Stdio how) {
    stdio_[2] = how;
    return *this;
  }
  /// The drop policy (default `KillGroup`). A `KillGroup` child also asks the kernel for SIGKILL
  /// when the agent dies (PR_SET_PDEATHSIG), so that it cannot outlive an agent that was killed.
  /// The kernel sends that signal when the *thread* that started the child ends, so such children
  /// are always started from the agent's own long-lived process thread: `spawn` hands the start
  /// over to it and waits (a fraction of a millisecond), whatever thread calls it.
  Command& on_drop(OnDrop policy) {
    on_drop_ = policy;
    return *this;
  }
  /// The child leads a new session (and so a process group) of its own instead of only a group.
  /// Whatever it starts stays in that session even when it makes process groups of its own (a
  /// simulator under a script, a build under a build tool), so `Child::kill_session` reaches all of
  /// it, and dropping a `KillGroup` handle ends all of it. Ignored on a terminal, whose child
  /// always leads a session.
  Command& lead_session() {
    lead_session_ = true;
    return *this;
  }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::vector<std::pair<std::string, std::string>>& environment_additions() const {
    return env_;
  }
  bool inherits_environment() const { return inherit_env_; }
  const std::optional<std::string>& working_directory() const { return cwd_; }
  Stdio stdio(int descriptor) const { return stdio_[descriptor]; }
  OnDrop drop_policy() const { return on_drop_; }
  bool leads_session() const { return lead_session_; }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  bool inherit_env_ = true;
  std::optional<std::string> cwd_;
  Stdio stdio_[3] = {Stdio::Inherit, Stdio::Inherit, Stdio::Inherit};
  OnDrop on_drop_ = OnDrop::KillGroup;
  bool lead_session_ = false;
};

/// How a child ended: an exit code, or the signal that ended it.
class ExitStatus {
 public:
  /// Exit code 0 (so that results holding a status can be made empty and filled later).
  ExitStatus() = default;
  static ExitStatus exited(int code) { return ExitStatus(code, 0); }
  static ExitStatus signaled(int signal) { return ExitStatus(0, signal); }

  /// True when the child exited with code 0.
  bool success() const { return signal_ == 0 && code_ == 0; }
  /// The exit code, absent when a signal ended the child.
  std::optional<int> code() const {
    return signal_ == 0 ? std::optional<int>(code_) : std::nullopt;
  }
  /// The signal that ended the child, absent when it exited.
  std::optional<int> signal() const {
    return signal_ != 0 ? std::optional<int>(signal_) : std::nullopt;
  }
  /// "exit code 3" or "signal 9 (SIGKILL)".
  std::string describe() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  ExitStatus(int code, int signal) : code_(code), signal_(signal) {}
  int code_ = 0;
  int signal_ = 0;
};

/// A started child program, owned by this handle. Move-only. Dropping it applies the command's
/// drop policy; either way the child is reaped (by the agent's process thread when nobody waits
/// for it), so no zombie is left whatever the order in which handles, loops and the agent end.
/// A child started with `OnDrop::KillGroup` is reaped only when its handle is dropped, after the
/// kill: until then its exited process keeps its pid, so the id of its group names nobody else
/// however long the handle lives after `wait`.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  /// The child's process id, which is also the id of its process group.
  pid_t pid() const;
  /// The program as the command named it.
  const std::string& program() const;

  /// The caller's ends of the pipes asked for with `Stdio::Pipe`; each can be taken once (later an
  /// empty `Fd`). The descriptors are close-on-exec. Closing the input pipe gives the child end of
  /// input.
  platform::fs::Fd take_stdin();
  platform::fs::Fd take_stdout();
  platform::fs::Fd take_stderr();

  /// Waits for the child to exit, without blocking the loop it runs on (the process's pidfd is
  /// watched by the caller's executor), and reaps it (a `KillGroup` child when dropped). Can be
  /// called again: it then returns the same status at once. Cancellable through Asio's
  /// per-operation cancellation.
  boost::asio::awaitable<std::expected<ExitStatus, platform::IoError>> wait();
  /// The exit status if the child has exited (and reaps it, as `wait` does), absent while it runs.
  /// Never waits.
  std::expected<std::optional<ExitStatus>, platform::IoError> try_wait();
  /// Sends `sig` to the child's whole process group; an error once the child has been reaped,
  /// since the id may then name another group.
  std::expected<void, platform::IoError> signal(int sig);
  /// SIGKILL to the child's whole process group. Nothing while the agent stops
  /// (`end_run_children`): the stop's grace comes first, and the stop kills what is left after it.
  std::expected<void, platform::IoError> kill();
  /// SIGKILL to every process of the child's session and process group, round after round until
  /// none of them runs (at most 10 s): for a child started with `Command::lead_session`, everything
  /// it started. Nothing once the child has been reaped, since its ids may then name others.
  /// Blocks (it reads /proc): call it from the blocking pool, never on an event loop. Answers how
  /// many processes got the signal. Nothing while the agent stops, as for `kill`.
  std::size_t kill_session();

 private:
  friend struct internal::Launcher;
  Child(std::shared_ptr<internal::ChildState> state, OnDrop on_drop, platform::fs::Fd pipes[3]);
  void release();

  std::shared_ptr<internal::ChildState> state_;
  OnDrop on_drop_ = OnDrop::KillGroup;
  platform::fs::Fd pipes_[3];
};

/// Starts `command`. The child runs in a process group of its own, with every signal disposition
/// at its default (SIGPIPE included), an empty signal mask, and no descriptor of the agent but the
/// three standard ones it was given. A program that cannot be found or run (missing, a directory,
/// not executable, a bad working directory) is an `IoError` naming it ("starting nvc: No such file
/// or directory (os error 2)"), and nothing is left behind. Never waits for the child; safe from
/// any thread, a loop thread included.
std::expected<Child, platform::IoError> spawn(const Command& command);

/// Sends SIGINT to the process group `pid` (a child started by this layer leads a group of that
/// id, so the program and everything it started get the signal). Refuses a pid of 1 or less and
/// any pid that is not a child this layer started and has not reaped yet.
std::expected<void, ProcessError> interrupt_process_group(pid_t pid);

/// The environment variable every child of this layer carries, whose value is the token of the
/// run of the agent that started it (or of the agent run that started the process that started
/// it): 32 hexadecimal digits from the kernel's random source, made by `record_children_in`, or
/// inherited by a process that keeps no record (`bench-one`). A command cannot set or remove it;
/// `Command::clear_env` keeps it. What proves at the agent's next start that a process is what
/// this run left behind, whatever process group or session it moved to.
inline constexpr std::string_view kRunVariable = "TROV_AGENT_RUN";

/// What `record_children_in` found and did.
struct ChildrenRecord {
  /// How many processes that earlier runs left behind it ended.
  std::size_t ended = 0;
  /// The directory the record is kept in: the one asked for, or a fresh one beside it when the
  /// one asked for was refused and could not be set aside.
  std::string directory;
  /// This run's record: the file in `directory` that the next start takes over.
  std::string file;
  /// When something at the path asked for was not this process's own record directory (not a
  /// directory, a symbolic link, another user's, or open to others): that path, which was not
  /// read; why (`refused_because`, such as "owned by user 65534" or "mode 0777"); and where it
  /// was moved so that a fresh directory could take its place (`set_aside`, absent when it could
  /// not be moved and the fresh directory has another name).
  std::optional<std::string> refused;
  std::string refused_because;
  std::optional<std::string> set_aside;
  /// The control group (version 2) this run's children are kept in, or why the run has none
  /// (`cgroup_unavailable`, such as "Permission denied" or "No such file or directory"): then the
  /// token and the process groups the run made are what proves a process the run's.
  std::optional<std::string> cgroup;
  std::string cgroup_unavailable;
  /// How every child enters that group before it runs its program, which is what makes the group
  /// hold all the run started: "clone3" (the kernel starts it there) or "cgroup.procs" (where
  /// clone3 is refused or this build has no routine for it, the child moves itself in). A child
  /// that could not enter it is told by its process group, which the record names, as where the
  /// run has no group.
  std::string cgroup_entry;
};

/// Keeps a record of this run of the agent in `directory`, so that a later run can end what this
/// one leaves behind if it is killed: the parent-death signal reaches only the direct child, not
/// what it started (a build script under cargo, a simulation under a bench, a program that called
/// `setsid`). The record is a file named after this run's token, locked (`flock`) for as long as
/// this process lives; from now on every child carries the token in its environment
/// (`kRunVariable`).
///
/// First, under a lock of the directory that every starting process takes, it takes over each
/// record whose lock nobody holds (its process is gone): during this boot of the machine, it ends
/// every running process whose environment carries that record's token and that started no
/// earlier than the record was made, then removes the record. A process without such a token is
/// never ended, whatever its pid, group or session; a record whose lock is held is another live
/// process's (another agent sharing the store) and is left alone, with its processes.
///
/// The directory is this process's alone: made with mode 0700 when missing, opened without
/// following a symbolic link, and used only when it is a directory owned by this process's
/// effective user with mode 0700. Anything else at that path is not read: it is reported in the
/// answer, moved aside ("<directory>.refused-<random>") and replaced by a fresh directory, or,
/// when it cannot be moved, a fresh directory with a name of its own is used beside it.
/// Blocks (it reads /proc and may wait for another starting process): call it at start-up, before
/// any child is started.
std::expected<ChildrenRecord, platform::IoError> record_children_in(const std::string& directory);

/// For a command whose children must not outlive it when it is stopped: from now until the
/// process ends, when it receives SIGTERM, SIGINT or SIGHUP, SIGKILL goes to the process group of
/// every child this layer started and has not reaped, and then the process ends of that signal as
/// if it had not handled it (default disposition, the signal raised again), so that its parent
/// sees the usual status. The signals are taken on a thread of this layer's own (Asio's
/// `signal_set` on a loop of its own), never acted on inside a signal handler, so the stop comes at
/// once whatever the command's `loop` is doing, inline work of any length included. From the
/// stop on the command sees nothing of it: `loop` starts no other handler (its `run` returns), a
/// start waits, and whoever would learn of a child's end waits, until the process has ended. Call
/// it once, before anything is started, and `command_loop_returned` once `loop.run()` returns.
/// Where no thread can be started (a seccomp filter refusing clone3 with EPERM), `loop` takes the
/// signals itself and acts on them when its inline work yields.
void end_children_when_stopped(boost::asio::io_context& loop);

/// For the command's thread once the `run` of the loop given to `end_children_when_stopped` has
/// returned, before that loop is destroyed: while a stop is under way, which is what makes `run`
/// return early, it never returns (the stop ends the process of its signal, and the command must
/// not end first with a status of its own); otherwise the stop lets go of the loop, and a later
/// signal still ends the children and then the process. Does nothing in a process that never
/// called `end_children_when_stopped`.
void command_loop_returned();

/// Ends the process of `sig` as the signal's default action would, so that its parent sees the
/// usual status: the disposition restored, the signal unblocked and raised (standard streams
/// flushed first).
[[noreturn]] void end_as_signalled(int sig);

/// For the agent that stops: ends everything this run started, and starts nothing from now on
/// (a start fails with ECANCELED). First SIGTERM goes to the process group of every child this
/// layer started and has not reaped, so that each may end its own children (cargo its build
/// scripts, `bench-one` its simulation); once all of them have ended, or `grace` has passed,
/// SIGKILL goes to those groups, the run's control group is ended as a whole and removed, and
/// every other process the record proves the run's (`record_children_in`) is ended too. The
/// record is given up. Blocks for up to `grace` and a few seconds more: call it from the blocking
/// pool. Answers how many processes the last step ended.
std::size_t end_run_children(std::chrono::milliseconds grace);

/// For the agent that begins to stop, before its sessions hear of it: from now on nothing starts
/// (ECANCELED), and killing a child or dropping its handle is left to `end_run_children`, which
/// must follow. A session that ends at the stop's first word, before `end_run_children` runs on
/// the blocking pool, would otherwise kill its child's group before the stop's grace began.
void begin_ending_run_children();

/// For a second stop signal: SIGKILL to the group of every live child and to the run's control
/// group, without waiting. What escaped both is ended by the agent's next start.
void end_run_children_at_once();

}  // namespace platform::process
