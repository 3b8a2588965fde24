// File: trov-bench/output.hpp
// A bench's captured output, bounded: its beginning and its end, with one line between them saying
// how much was left out, so that a bench that prints without end never fills the agent's memory
// and its result still fits one event.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/process/process.hpp"

namespace trov_bench {

/// The first `head` and the last `tail` bytes of a stream, and how long it was.
class HeadAndTail {
 public:
  HeadAndTail(std::size_t head, std::size_t tail) : head_limit_(head), tail_limit_(tail) {}

  void append(std::string_view bytes);
  /// Every byte appended when there were at most head + tail of them. Otherwise the beginning up
  /// to its last line feed and the end from after its first one (cut between two characters
  /// instead where there is no line feed to cut at), with the line "[N bytes of output left out]"
  /// between them, N the bytes of neither.
  std::string text() const;
  /// How many bytes were appended.
  std::uint64_t size() const { return size_; }
  /// The bytes of memory the capture holds for its text (what its buffers have allocated): a
  /// few times `head + tail` at most, however much was appended.
  std::size_t held() const { return head_.capacity() + tail_.capacity(); }

 private:
  std::size_t head_limit_;
  std::size_t tail_limit_;
  std::string head_;
  std::string tail_;  // may hold more than `tail_limit_` bytes; only the last ones count
  std::uint64_t size_ = 0;
};

/// A bench child's exit status and its bounded output.
struct BenchOutput {
  platform::process::ExitStatus status;
  std::string standard_output;
  std::string standard_error;
};

/// Bytes kept of each of a bench's two output streams at its beginning and at its end. Both
/// streams together keep at most 2 MiB, whose JSON form stays under 16 MiB even if every byte
/// were a control character (six bytes escaped): a usual client's, and the agent's own, frame
/// limit.
inline constexpr std::size_t kKeptAtEachEnd = std::size_t{512} << 10;

/// Reads the child's standard output and standard error (taken from `child`) concurrently to their
/// ends, keeping of each its first and last `kept` bytes, then waits for the child's exit.
boost::asio::awaitable<std::expected<BenchOutput, platform::IoError>> capture_output(
    platform::process::Child& child, std::size_t kept = kKeptAtEachEnd);

}  // namespace trov_bench
