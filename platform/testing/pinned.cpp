// File: platform/testing/pinned.cpp
#include "platform/testing/pinned.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <utility>

namespace platform::testing {

namespace {

/// Waits up to `limit` for one of `events` on `fd`, going on after signals that interrupt the wait.
/// The events seen; 0 when the limit passed first.
short wait_for(int fd, short events, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::max(std::chrono::milliseconds(0),
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()));
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready == 1) return p.revents;
    if (ready < 0 && errno == EINTR) continue;
    return 0;
  }
}

/// A limit as people say it: "5 min", "30 s", "200 ms".
std::string spoken(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms > 0 && ms % 60'000 == 0) return std::to_string(ms / 60'000) + " min";
  if (ms > 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

std::string read_vanishing_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

Pinned::Pinned(pid_t pid) : pid_(pid) {
  // pidfd_open takes no negative pid (a group), which a failed look-up may hand over.
  if (pid > 0) fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

Pinned::~Pinned() {
  if (fd_ < 0) return;
  kill();
  ::close(fd_);
}

Pinned::Pinned(Pinned&& other) noexcept : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)) {}

Pinned& Pinned::operator=(Pinned&& other) noexcept {
  if (this != &other) {
    Pinned dropped(std::move(*this));
    pid_ = other.pid_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool Pinned::ended_within(std::chrono::milliseconds limit) const {
  if (fd_ < 0) return true;
  // Readable once the process has ended, reaped or not.
  return (wait_for(fd_, POLLIN, limit) & POLLIN) != 0;
}

bool Pinned::running() const { return fd_ >= 0 && !ended_within(std::chrono::milliseconds(0)); }

bool Pinned::reaped_within(std::chrono::milliseconds limit) const {
  if (fd_ < 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Readable once the process ends; hung up once it is reaped. Between the two the poll returns
    // at once, so this sleeps between looks rather than spin while a zombie waits for its parent.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const short seen = wait_for(fd_, POLLIN, std::max(left, std::chrono::milliseconds(0)));
    if (seen & POLLHUP) return true;
    if (left.count() <= 0) return false;
    if (seen != 0) ::usleep(10'000);
  }
}

bool Pinned::signal(int sig) const {
  return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
}

bool Pinned::kill() const { return signal(SIGKILL); }

void Pinned::let_go() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::vector<Pinned> pin_all(const std::vector<pid_t>& pids) {
  std::vector<Pinned> out;
  out.reserve(pids.size());
  for (const pid_t pid : pids) out.emplace_back(pid);
  return out;
}

Pinned pin_if_command_has(pid_t pid, std::string_view marker) {
  Pinned pinned(pid);
  if (!pinned.valid()) return pinned;
  // The command line's words are separated by NULs; the marker is looked for across them.
  const std::string command = read_vanishing_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (command.find(marker) != std::string::npos) return pinned;
  // Another process now has the pid, or the one pinned has ended (a zombie's command line reads as
  // empty): either way not one to follow, and dropped without a signal.
  pinned.let_go();
  return Pinned();
}

std::expected<std::string, std::string> read_fifo_lines(const std::filesystem::path& path,
                                                        std::size_t lines,
                                                        std::chrono::milliseconds limit) {
  // Opened for writing as well: the open does not wait for a writer, and the end of one writer's
  // text is no end of the FIFO while more are to come.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open " + path.string() + ": " + std::strerror(errno));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  std::size_t seen = 0;
  while (seen < lines) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !(wait_for(fd, POLLIN, left) & POLLIN)) break;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    seen = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  ::close(fd);
  if (seen >= lines) return text;
  if (seen == 0 && text.empty())
    return std::unexpected("no line on " + path.string() + " within " + spoken(limit));
  return std::unexpected(std::to_string(seen) + " of " + std::to_string(lines) + " lines on " +
                         path.string() + " within " + spoken(limit) + ": \"" + text + "\"");
}

FifoWriter::~FifoWriter() {
  if (fd_ >= 0) ::close(fd_);
}

FifoWriter::FifoWriter(FifoWriter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

std::expected<void, std::string> FifoWriter::write(std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL is for sockets only: a reader that has gone would raise SIGPIPE here, so the
    // signal is blocked for this thread while it writes, and one it raised is taken back.
    sigset_t pipe_only;
    sigset_t before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    const ssize_t wrote = ::write(fd_, text.data(), text.size());
    const int error = errno;
    if (wrote < 0 && error == EPIPE) {
      const timespec now{0, 0};
      sigtimedwait(&pipe_only, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (wrote < 0 && error == EINTR) continue;
    if (wrote < 0 && error == EAGAIN) {
      // Full: the reader is reading nothing. Its end closing shows as POLLERR, and the write
      // tried again then fails with EPIPE.
      if (wait_for(fd_, POLLOUT, kFifoWait) == 0)
        return std::unexpected("the FIFO's reader read nothing within " + spoken(kFifoWait));
      continue;
    }
    if (wrote < 0)
      return std::unexpected(std::string("cannot write to the FIFO: ") + std::strerror(error));
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

std::expected<FifoWriter, std::string> open_fifo_for_writing(const std::filesystem::path& path,
                                                             std::chrono::milliseconds limit) {
  // Without a reader a non-blocking open fails with ENXIO rather than waiting, and nothing
  // announces a reader's coming: the open is tried again every few milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return FifoWriter(fd);
    if (errno != ENXIO && errno != EINTR)
      return std::unexpected("cannot open " + path.string() + ": " + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected("no reader opened " + path.string() + " within " + spoken(limit));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::expected<void, std::string> write_fifo_line(const std::filesystem::path& path,
                                                 std::string_view line,
                                                 std::chrono::milliseconds limit) {
  auto writer = open_fifo_for_writing(path, limit);
  if (!writer) return std::unexpected(writer.error());
  return writer->write(std::string(line) + "\n");
}

}  // namespace platform::testing
