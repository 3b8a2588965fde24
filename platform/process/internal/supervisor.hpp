// File: platform/process/internal/supervisor.hpp
// The agent's process threads, which live as long as the agent: they start the children that must
// die with the agent, and reap the children whose handles were dropped before they exited.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fs/fd.hpp"
#include "platform/process/process.hpp"

namespace platform::process::internal {

/// How many random bytes a run's token holds (written as twice as many hexadecimal digits).
inline constexpr std::size_t kRunTokenBytes = 16;

/// Whether `text` has the form of a run's token: 32 lowercase hexadecimal digits.
bool is_run_token(std::string_view text);

/// What the handle and the process thread share about one child.
struct ChildState {
  /// With `held`, the child is left unreaped once it has exited (see `reap`) until `end_hold`.
  ChildState(pid_t pid, platform::fs::Fd pidfd, std::string program, bool held)
      : pid(pid), program(std::move(program)), pidfd_(std::move(pidfd)), held_(held) {}

  /// The child's exit status once it has exited (kept for later calls), or nothing while it runs.
  /// Never waits. The child is reaped then, unless it is held: a held child stays a zombie, so
  /// that its pid, and with it the id of its group and session, names nobody else until its
  /// handle is done with it (a group signalled by a freed id may be a stranger's).
  std::expected<std::optional<ExitStatus>, std::error_code> reap();
  /// Ends the hold, after SIGKILL to the child's process group when `kill_group` (while its id is
  /// still the child's). `reap` reaps from then on.
  void end_hold(bool kill_group);
  /// Sends `sig` to the child's process group: 0, or the error of kill(2); ESRCH once the child
  /// has been reaped, since its id may then name another group.
  int signal_group(int sig);
  /// A new descriptor for the child's pidfd (readable once it has exited), or an empty one once the
  /// child has been reaped.
  std::expected<platform::fs::Fd, std::error_code> watch_descriptor();
  /// True once reaped.
  bool reaped();
  /// SIGKILL to every process of the child's session and group until none runs; nothing once the
  /// child is reaped. Blocks. Answers how many processes got the signal.
  std::size_t kill_session();

  const pid_t pid;
  const std::string program;
  /// Set once, while the child starts.
  bool leads_session = false;
  /// Set by a dropped handle: the process thread ends the child's session before it reaps it.
  bool kill_session_first = false;

 private:
  std::mutex mutex_;
  platform::fs::Fd pidfd_;
  std::optional<ExitStatus> status_;
  bool held_;
  bool reaped_ = false;
};

/// The process-wide supervisor. Made on first use and never destroyed, so its threads run until
/// the agent ends.
class Supervisor {
 public:
  static Supervisor& instance();

  /// Runs `job` on one of the starting threads and returns when it is done.
  void run(const std::function<void()>& job);
  /// Reaps `child` once it exits (at once if it already has).
  void adopt(std::shared_ptr<ChildState> child);

  /// The set of children started and not yet reaped, by pid. A child's pid leaves the set in the
  /// same hold of the set's lock as the child is reaped (see `hold_live`), so that a pid found in
  /// the set, and signalled while the lock is held, names that child and its group.
  void remember(pid_t pid);
  bool is_live_child(pid_t pid);
  /// The lock of the set of live children, held while a child is reaped; `forget` under it.
  std::unique_lock<std::mutex> hold_live();
  void forget(pid_t pid, const std::unique_lock<std::mutex>& held);
  /// Sends `sig` to the process group of `pid` if it is a live child (true), else does nothing.
  /// The error of kill(2) in `error`.
  bool signal_group_if_live(pid_t pid, int sig, int& error);
  /// Sends `sig` to the process group of every live child. Answers how many groups.
  std::size_t signal_live_groups(int sig);
  /// Held (shared) by each start from before its child is made until the child is in the set of
  /// live children, so that a stop that ends the process (`kill_live_groups_for_good`) reaches
  /// every child started, however the start and the stop's thread interleave.
  std::shared_lock<std::shared_mutex> hold_start();
  /// For a command that ends of a stop signal: waits for the starts under way and lets no other
  /// begin, then sends SIGKILL to the process group of every live child. From then on a start, and
  /// whoever would learn of a child's end (`ChildState::reap`), waits for the process to end: it is
  /// about to end of the signal, and the command must neither report its children's deaths nor
  /// end first with a status of its own.
  void kill_live_groups_for_good();
  /// Whether `kill_live_groups_for_good` has run; asked under the lock of the set of live children.
  bool ending_of_a_stop(const std::unique_lock<std::mutex>& held);
  /// How many children are live, and which.
  std::size_t live_count();
  std::vector<pid_t> live_children();

  /// The token of this run that every child carries in its environment (`kRunVariable`): the one
  /// the record of children made (`use_token`), else the one this process inherited, else empty.
  std::string child_token();
  void use_token(std::string token);

 private:
  Supervisor();
  struct Impl;
  Impl* impl_;
};

/// Waits until the process ends, never returning: for a thread that must do nothing more once a
/// stop that ends the process has begun.
[[noreturn]] void wait_for_the_end();

}  // namespace platform::process::internal
