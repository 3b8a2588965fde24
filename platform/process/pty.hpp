// File: platform/process/pty.hpp
// Pseudo-terminals: open one of a given size, start a child on it as a session leader with the
// terminal as its controlling terminal, and read and write its master side on an event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <expected>

#include "platform/base/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/process/io.hpp"
#include "platform/process/process.hpp"

namespace platform::process {

/// A pseudo-terminal: the master side, which the agent keeps, and until a child is started on it
/// the subordinate side, which the child gets as its standard input, output and error.
class Pty {
 public:
  /// Opens a terminal of `rows` × `columns` characters (no pixel size).
  static std::expected<Pty, platform::IoError> open(unsigned short rows, unsigned short columns);

  /// Starts `command` on the terminal: the child leads a new session (and so its own process
  /// group) with the terminal as its controlling terminal and as its standard input, output and
  /// error (the command's `Stdio` choices are ignored). Otherwise as `spawn`. The agent's copy of
  /// the subordinate side is then closed, so that the master side reads end of input once the
  /// child and everything it started have let go of the terminal. One child per terminal: a second
  /// call fails with EBADF.
  std::expected<Child, platform::IoError> spawn(const Command& command);

  /// A reader of the master side on `executor` (a descriptor of its own; as many as wanted). The
  /// end of the terminal (Linux reports EIO) reads as end of input.
  std::expected<ByteReader, platform::IoError> reader(boost::asio::any_io_executor executor) const;
  /// A writer to the master side on `executor`: what it writes is typed into the terminal.
  std::expected<ByteWriter, platform::IoError> writer(boost::asio::any_io_executor executor) const;
  /// The master side itself, for callers that need a raw descriptor (it stays owned here).
  int master() const { return master_.get(); }

 private:
  Pty(platform::fs::Fd master, platform::fs::Fd subordinate)
      : master_(std::move(master)), subordinate_(std::move(subordinate)) {}
  platform::fs::Fd master_;
  platform::fs::Fd subordinate_;
};

}  // namespace platform::process
