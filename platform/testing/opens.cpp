/*
 * Tallies file opens from an inotify queue: the constructor ties each watch descriptor to its
 * directory, and counts() drains the queue and turns descriptor and name back into a path.
 * Draining is what makes each call start from zero.
 */
#include "platform/testing/opens.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::testing {

OpenCounter::OpenCounter(const std::vector<std::filesystem::path>& directories)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0) {
    ADD_FAILURE() << "inotify_init1: " << std::strerror(errno);
    return;
  }
  for (const std::filesystem::path& directory : directories) {
    // Closes are watched too, only so that two opens of one file in a row stay two events: the
    // kernel merges an event into an identical one still unread just before it.
    const int wd = ::inotify_add_watch(fd_, directory.c_str(), IN_OPEN | IN_CLOSE);
    if (wd < 0) {
      ADD_FAILURE() << "watching " << directory << ": " << std::strerror(errno);
      continue;
    }
    // A directory given twice yields the same descriptor, so its opens count once, under the path
    // given last.
    watched_[wd] = directory;
  }
}

OpenCounter::~OpenCounter() {
  if (fd_ >= 0) ::close(fd_);
}

std::map<std::filesystem::path, int> OpenCounter::counts() {
  std::map<std::filesystem::path, int> out;
  if (fd_ < 0) return out;
  // Events are read in place, so the buffer needs their alignment.
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The descriptor is non-blocking: EAGAIN means the queue is empty.
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      ADD_FAILURE() << "reading inotify events: " << std::strerror(errno);
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Advances before the checks below, whose `continue` would otherwise loop on one event;
      // `len` includes the name's padding.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) ADD_FAILURE() << "more opens than inotify queues";
      if ((event->mask & IN_OPEN) == 0 || (event->mask & IN_ISDIR) != 0 || event->len == 0) {
        continue;
      }
      auto dir = watched_.find(event->wd);
      if (dir != watched_.end()) ++out[dir->second / event->name];
    }
  }
  return out;
}

}  // namespace platform::testing
