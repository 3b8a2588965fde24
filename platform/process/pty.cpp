// File: platform/process/pty.cpp
// Opening a pseudo-terminal and handing out descriptors of its master side.
#include "platform/process/pty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process/internal/launcher.hpp"

namespace platform::process {

using platform::IoError;
using platform::fs::Fd;

namespace {

// The default argument reads errno at the moment of each call, so call this before anything else
// can change errno.
std::error_code errno_code(int error = errno) {
  return std::error_code(error, std::system_category());
}

std::expected<Fd, IoError> duplicate(int fd) {
  // The copy gets the lowest free number from 3 up, so it never lands on a standard stream, even a
  // closed one. Close-on-exec is set in the same step, leaving no gap in which another thread's
  // child could inherit it.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::unexpected(IoError("duplicating", "a pseudo-terminal", errno_code()));
  return Fd(copy);
}

}  // namespace

std::expected<Pty, IoError> Pty::open(unsigned short rows, unsigned short columns) {
  auto failed = [](std::error_code error) {
    return IoError("opening", "a pseudo-terminal", error);
  };
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(failed(errno_code()));
  // The subordinate side stays locked after posix_openpt and cannot be opened until this succeeds.
  if (::unlockpt(master.get()) < 0) return std::unexpected(failed(errno_code()));
  // The subordinate side by the master's descriptor, not by its name, so it cannot be swapped.
  Fd subordinate(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!subordinate) return std::unexpected(failed(errno_code()));
  struct winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  // Set before any child exists, so the program finds the right size the first time it asks.
  if (::ioctl(master.get(), TIOCSWINSZ, &size) < 0) return std::unexpected(failed(errno_code()));
  return Pty(std::move(master), std::move(subordinate));
}

std::expected<Child, IoError> Pty::spawn(const Command& command) {
  if (!subordinate_)
    return std::unexpected(IoError("starting", command.program(), errno_code(EBADF)));
  auto child = internal::Launcher::launch(command, subordinate_.get());
  // Dropped even when the launch failed, so a failed start also uses up the terminal and the next
  // call gets EBADF.
  subordinate_.reset();
  return child;
}

std::expected<ByteReader, IoError> Pty::reader(boost::asio::any_io_executor executor) const {
  // The copy shares one open file description with the master, so flags such as O_NONBLOCK apply
  // to both, and bytes taken by one reader are not seen by another.
  auto fd = duplicate(master_.get());
  if (!fd) return std::unexpected(std::move(fd).error());
  return ByteReader(std::move(executor), std::move(*fd), "a pseudo-terminal");
}

std::expected<ByteWriter, IoError> Pty::writer(boost::asio::any_io_executor executor) const {
  // The terminal hangs up only when the last copy of the master closes, so a living reader or
  // writer keeps it open after the Pty is gone.
  auto fd = duplicate(master_.get());
  if (!fd) return std::unexpected(std::move(fd).error());
  return ByteWriter(std::move(executor), std::move(*fd), "a pseudo-terminal");
}

}  // namespace platform::process
