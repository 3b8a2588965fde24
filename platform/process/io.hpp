// File: platform/process/io.hpp
// Asynchronous reading and writing of a child's pipes (and of a terminal's master side) on an
// event loop: raw bytes, whole lines decoded lossily as UTF-8, and the collection of a child's
// whole output.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/backlog.hpp"
#include "platform/base/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/process/process.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::process {

/// Reads a pipe or a terminal's master side on one event loop. End of input is a read of 0 bytes;
/// on a terminal Linux reports the end (every user of the subordinate side gone) as EIO, which is
/// read as end of input too. `name` appears in errors ("reading {name}").
class ByteReader {
 public:
  ByteReader(boost::asio::any_io_executor executor, platform::fs::Fd fd,
             std::string name = "a child's output");

  /// Waits for input and reads what is there into `into`: the number of bytes, 0 at end of input.
  boost::asio::awaitable<std::expected<std::size_t, platform::IoError>> read_some(
      std::span<char> into);
  /// Waits until the pipe has something to read (or its end).
  boost::asio::awaitable<std::expected<void, platform::IoError>> wait_readable();
  /// How many bytes the pipe holds now (0 when it is empty, at its end, or cannot tell).
  std::size_t available();
  /// The name errors give.
  const std::string& name() const { return name_; }
  /// Reads what is there without waiting: the number of bytes, 0 at end of input, nothing when
  /// the pipe is empty for now.
  std::expected<std::optional<std::size_t>, platform::IoError> try_read_some(std::span<char> into);
  /// Reads to end of input, appending every byte to `out` exactly as it came.
  boost::asio::awaitable<std::expected<void, platform::IoError>> read_to_end(std::string& out);

 private:
  boost::asio::posix::stream_descriptor stream_;
  std::string name_;
};

/// Writes to a child's input pipe or a terminal's master side on one event loop. Writing to a pipe
/// whose reader is gone fails with EPIPE, and raises SIGPIPE unless the process ignores it (the
/// agent does).
class ByteWriter {
 public:
  ByteWriter(boost::asio::any_io_executor executor, platform::fs::Fd fd,
             std::string name = "a child's input");

  /// Writes all of `bytes`, waiting while the pipe is full.
  boost::asio::awaitable<std::expected<void, platform::IoError>> write_all(std::string_view bytes);
  /// Closes the descriptor: on a pipe, the child reads end of input.
  void close();

 private:
  boost::asio::posix::stream_descriptor stream_;
  std::string name_;
};

namespace internal {
struct Spool;
}

/// One line as `LineReader::next` gives it.
struct Line {
  /// The text without its line ending, valid UTF-8 (ill-formed bytes became U+FFFD).
  std::string text;
  /// True when the line was longer than the reader's bound and continues in the next `Line`.
  bool cut = false;
};

/// Reads whole lines from a pipe or a terminal's master side. A line ends at a line feed, which is
/// removed together with one carriage return before it; a last line without a line feed still
/// counts. A line longer than `max_line` bytes is cut, never dropped: it arrives in pieces of at
/// most `max_line` bytes (cut at a character boundary), each but the last marked `cut`. Text is
/// decoded lossily as UTF-8. Read it with `next` (one line per call) or `for_each` (a callback per
/// line, the fast path); either way read to end of input, or `drain` what is left, so that the
/// child never blocks on a full pipe.
///
/// Given a `Backlog` (the bound on what its consumer's output holds), the reader works ahead of
/// its consumer within that bound: before each small piece it hands on, it takes what the pipe
/// holds into memory while the backlog allows, so that a child printing faster than its lines are
/// handled is not held up. It hands lines on only while the backlog's output has room: once the
/// consumer's output is full the reader waits, stops reading, and the child waits on its full pipe
/// until the output has been taken. Without one it reads a chunk when the previous one has been
/// handled.
///
/// The reader keeps a share of the backlog for as long as it lives. (Build the backlog's handle in
/// a statement of its own, not in a conditional expression beside a `co_await`: see
/// docs/pitfalls.md.)
class LineReader {
 public:
  static constexpr std::size_t kDefaultMaxLine = std::size_t{1} << 20;

  LineReader(boost::asio::any_io_executor executor, platform::fs::Fd fd,
             std::size_t max_line = kDefaultMaxLine, std::string name = "a child's output",
             std::shared_ptr<platform::async::Backlog> backlog = nullptr);

  /// The next line, or nothing at end of input.
  boost::asio::awaitable<std::expected<std::optional<Line>, platform::IoError>> next();

  /// Calls `on_line(std::string_view text, bool cut)` for every line up to end of input. `text`
  /// is valid only during the call.
  template <class OnLine>
  boost::asio::awaitable<std::expected<void, platform::IoError>> for_each(OnLine on_line);

  /// Reads and discards everything up to end of input.
  boost::asio::awaitable<std::expected<void, platform::IoError>> drain();

 private:
  /// Reads more input behind what is buffered: the number of bytes, 0 at end of input.
  boost::asio::awaitable<std::expected<std::size_t, platform::IoError>> fill();
  /// When reading ahead: waits until the spool has bytes and the consumer's output has room
  /// (true), or the input ended (false).
  boost::asio::awaitable<std::expected<bool, platform::IoError>> ahead_ready();
  /// Takes everything the pipe holds now into the spool.
  void pull_ahead();
  /// Hands every complete line (and every piece of an over-long one) in the buffer to
  /// `emit(bytes, size, cut, ascii)`; `ascii` tells that the bytes need no decoding.
  template <class Emit>
  void take_buffered(Emit& emit);
  /// Hands what is left at end of input to `emit` as the last line.
  template <class Emit>
  void take_rest(Emit& emit);
  /// Calls `on_line` with `bytes` decoded lossily (the bytes themselves when already valid).
  template <class OnLine>
  void decode(const char* bytes, std::size_t size, bool cut, OnLine& on_line);
  /// Where a piece of an over-long line starting at `begin` ends: `max_line_` bytes on, moved back
  /// to the start of a UTF-8 character when that falls inside one.
  std::size_t cut_point(std::size_t begin) const;
  static bool is_ascii(const char* bytes, std::size_t size);

  ByteReader input_;
  /// What was read ahead and not yet handed on, when reading ahead.
  std::shared_ptr<internal::Spool> spool_;
  std::size_t max_line_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;    // the first byte not yet handed out
  std::size_t scanned_ = 0;  // [begin_, scanned_) holds no line feed
  std::size_t end_ = 0;      // the end of the bytes read
  std::string scratch_;      // a decoded line when its bytes were not valid UTF-8
};

/// A child's exit status and its whole output, byte for byte.
struct Output {
  ExitStatus status;
  std::string standard_output;
  std::string standard_error;
};

/// Receives the bytes of one of a child's pipes, piece by piece, in the order they were read.
using PieceSink = std::function<void(std::string_view)>;

/// Reads the child's standard output and standard error pipes (those it has; a stream that is not
/// a pipe gives nothing) concurrently to their ends, handing each piece to `out` or `err`, then
/// waits for the child's exit, on the caller's executor. The pipes are taken from `child`.
boost::asio::awaitable<std::expected<ExitStatus, platform::IoError>> collect_pieces(Child& child,
                                                                                    PieceSink out,
                                                                                    PieceSink err);

/// `collect_pieces` into two strings: the child's exit status and its whole output.
boost::asio::awaitable<std::expected<Output, platform::IoError>> collect_output(Child& child);

// ---- implementation of the templates ----

namespace internal {

/// Calls `found(offset)` for every line feed in `bytes[0, size)`, in order.
template <class Found>
inline void for_each_line_feed(const char* bytes, std::size_t size, Found&& found) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i line_feed = _mm_set1_epi8('\n');
  for (; i + 16 <= size; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, line_feed)));
    while (mask != 0) {
      found(i + static_cast<std::size_t>(__builtin_ctz(mask)));
      mask &= mask - 1;
    }
  }
#endif
  for (; i < size; ++i) {
    if (bytes[i] == '\n') found(i);
  }
}

bool is_valid_utf8(const char* bytes, std::size_t size);
void decode_lossy(const char* bytes, std::size_t size, std::string& out);

}  // namespace internal

inline bool LineReader::is_ascii(const char* bytes, std::size_t size) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    high |= word;
  }
  for (; i < size; ++i) high |= static_cast<unsigned char>(bytes[i]);
  return (high & 0x8080808080808080ull) == 0;
}

template <class OnLine>
void LineReader::decode(const char* bytes, std::size_t size, bool cut, OnLine& on_line) {
  if (is_ascii(bytes, size) || internal::is_valid_utf8(bytes, size)) {
    on_line(std::string_view(bytes, size), cut);
    return;
  }
  internal::decode_lossy(bytes, size, scratch_);
  on_line(std::string_view(scratch_), cut);
}

template <class Emit>
void LineReader::take_buffered(Emit& emit) {
  // Locals rather than members in the loop, so that they stay in registers: with short lines this
  // loop is where a reader of a busy child spends its time.
  const char* const data = buffer_.data();
  const std::size_t max_line = max_line_;
  const std::size_t end = end_;
  std::size_t begin = begin_;
  // Output is mostly ASCII: one check over everything buffered spares a check per line.
  const bool ascii = is_ascii(data + begin, end - begin);
  auto line_ends_at = [&](std::size_t line_feed) {
    std::size_t size = line_feed - begin;
    if (size > max_line) [[unlikely]] {
      do {
        const std::size_t cut = cut_point(begin);
        emit(data + begin, cut - begin, true, ascii);
        begin = cut;
      } while (line_feed - begin > max_line);
      size = line_feed - begin;
    }
    if (size != 0 && data[line_feed - 1] == '\r') --size;
    emit(data + begin, size, false, ascii);
    begin = line_feed + 1;
  };
  const std::size_t scan_from = scanned_;
  internal::for_each_line_feed(data + scan_from, end - scan_from,
                               [&](std::size_t offset) { line_ends_at(scan_from + offset); });
  // What is left is the start of a line; pieces of it beyond the bound go out now.
  while (end - begin > max_line) {
    const std::size_t cut = cut_point(begin);
    emit(data + begin, cut - begin, true, ascii);
    begin = cut;
  }
  begin_ = begin;
  scanned_ = end;
}

template <class Emit>
void LineReader::take_rest(Emit& emit) {
  if (end_ > begin_) emit(buffer_.data() + begin_, end_ - begin_, false, false);
  begin_ = scanned_ = end_;
}

template <class OnLine>
boost::asio::awaitable<std::expected<void, platform::IoError>> LineReader::for_each(
    OnLine on_line) {
  auto emit = [&](const char* bytes, std::size_t size, bool cut, bool ascii) {
    if (ascii) {
      on_line(std::string_view(bytes, size), cut);
    } else {
      decode(bytes, size, cut, on_line);
    }
  };
  for (;;) {
    take_buffered(emit);
    auto got = co_await fill();
    if (!got) co_return std::unexpected(std::move(got).error());
    if (*got == 0) break;
  }
  take_rest(emit);
  co_return std::expected<void, platform::IoError>{};
}

}  // namespace platform::process
