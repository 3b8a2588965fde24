// File: platform/process/io.cpp
// The non-template parts of the pipe readers and writer, and the collection of a child's output.
#include "platform/process/io.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "platform/async/channel.hpp"
#include "platform/text/unicode.hpp"

namespace platform::process {

namespace asio = boost::asio;
using platform::IoError;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

/// How much a line reader asks for per read: a pipe holds 64 KiB by default, and reading more
/// than one pipe's worth at a time halves the number of wake-ups when the writer is fast.
constexpr std::size_t kReadChunk = 256 * 1024;

/// How much a reader that drains ahead hands on between two looks at its pipe: small enough that
/// handling it takes less time than a fast writer needs to fill the pipe.
constexpr std::size_t kAheadPiece = 8 * 1024;

/// The most a reader that drains ahead takes from its pipe in one read. The pipe stays locked
/// against its writer while a read copies, so a long copy stalls a fast writer; short reads let it
/// go on in between.
constexpr std::size_t kPullPiece = 64 * 1024;

/// A pipe read ahead gets a larger buffer, so that the writer runs on for longer while the loop is
/// busy elsewhere; where the system refuses, the default size serves too.
platform::fs::Fd enlarged_for(bool read_ahead, platform::fs::Fd fd) {
  if (read_ahead) ::fcntl(fd.get(), F_SETPIPE_SZ, 1 << 20);
  return fd;
}

std::error_code system_code(const boost::system::error_code& error) {
  return std::error_code(error.value(), std::system_category());
}

}  // namespace

namespace internal {

bool is_valid_utf8(const char* bytes, std::size_t size) {
  return platform::text::is_valid_utf8(std::string_view(bytes, size));
}

void decode_lossy(const char* bytes, std::size_t size, std::string& out) {
  out = platform::text::to_utf8_lossy(std::string_view(bytes, size));
}

/// What a reader that drains ahead has taken from its pipe and not yet handed on, in order.
struct Chunk {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  /// The size of `bytes`, at least `size`.
  std::size_t allocated = 0;
};

struct Spool {
  explicit Spool(std::shared_ptr<platform::async::Backlog> backlog) : backlog(std::move(backlog)) {}
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  /// What the reader still holds goes with it: its consumer's backlog no longer counts it.
  ~Spool() { backlog->hand_on(counted); }

  /// Read ahead and taken back against this bound.
  std::shared_ptr<platform::async::Backlog> backlog;
  /// Nothing allocated while empty: an idle reader costs next to nothing.
  platform::async::internal::LazyQueue<Chunk> chunks;
  std::size_t taken = 0;  // of chunks.front()
  /// What the reader holds against the backlog: the memory of `chunks`, and the bytes in its line
  /// buffer that have not become lines yet (a line being formed).
  std::size_t counted = 0;
  /// Of `counted`, the bytes in the line buffer.
  std::size_t in_buffer = 0;
  bool ended = false;
  std::optional<IoError> error;
  /// Bytes handed on since the reader last let the loop run other work.
  std::size_t since_turn = 0;
};

}  // namespace internal

// ---- ByteReader ----

ByteReader::ByteReader(asio::any_io_executor executor, platform::fs::Fd fd, std::string name)
    : stream_(std::move(executor), fd.release()), name_(std::move(name)) {}

asio::awaitable<std::expected<std::size_t, IoError>> ByteReader::read_some(std::span<char> into) {
  auto [error, count] =
      co_await stream_.async_read_some(asio::buffer(into.data(), into.size()), nothrow);
  if (!error) co_return count;
  // A terminal whose subordinate side nobody holds any more reads as EIO on Linux: its end.
  if (error == asio::error::eof || error.value() == EIO) co_return std::size_t{0};
  co_return std::unexpected(IoError("reading", name_, system_code(error)));
}

asio::awaitable<std::expected<void, IoError>> ByteReader::wait_readable() {
  auto [error] = co_await stream_.async_wait(asio::posix::descriptor_base::wait_read, nothrow);
  if (!error) co_return std::expected<void, IoError>{};
  co_return std::unexpected(IoError("reading", name_, system_code(error)));
}

std::size_t ByteReader::available() {
  int count = 0;
  if (::ioctl(stream_.native_handle(), FIONREAD, &count) != 0 || count < 0) return 0;
  return static_cast<std::size_t>(count);
}

std::expected<std::optional<std::size_t>, IoError> ByteReader::try_read_some(std::span<char> into) {
  boost::system::error_code error;
  // Set once: each setting is a system call of its own.
  if (!stream_.non_blocking()) stream_.non_blocking(true, error);
  const std::size_t count = stream_.read_some(asio::buffer(into.data(), into.size()), error);
  if (!error) return count;
  if (error == asio::error::would_block || error == asio::error::try_again) return std::nullopt;
  if (error == asio::error::eof || error.value() == EIO) return std::size_t{0};
  return std::unexpected(IoError("reading", name_, system_code(error)));
}

asio::awaitable<std::expected<void, IoError>> ByteReader::read_to_end(std::string& out) {
  // Small at first: a child that prints little, or has not printed yet, costs little memory while
  // it runs (a buffer is zero-filled, so all of it is resident).
  std::size_t chunk = 4 * 1024;
  for (;;) {
    const std::size_t old_size = out.size();
    out.resize(old_size + chunk);
    auto got = co_await read_some(std::span<char>(out.data() + old_size, chunk));
    out.resize(old_size + (got ? *got : 0));
    if (!got) co_return std::unexpected(std::move(got).error());
    if (*got == 0) co_return std::expected<void, IoError>{};
    // Large outputs are read in larger pieces, so that collecting megabytes costs few reads.
    if (*got == chunk && chunk < kReadChunk) chunk *= 2;
  }
}

// ---- ByteWriter ----

ByteWriter::ByteWriter(asio::any_io_executor executor, platform::fs::Fd fd, std::string name)
    : stream_(std::move(executor), fd.release()), name_(std::move(name)) {}

asio::awaitable<std::expected<void, IoError>> ByteWriter::write_all(std::string_view bytes) {
  auto [error, count] =
      co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), nothrow);
  (void)count;
  if (error) co_return std::unexpected(IoError("writing", name_, system_code(error)));
  co_return std::expected<void, IoError>{};
}

void ByteWriter::close() {
  boost::system::error_code ignored;
  stream_.close(ignored);
}

// ---- LineReader ----

LineReader::LineReader(asio::any_io_executor executor, platform::fs::Fd fd, std::size_t max_line,
                       std::string name, std::shared_ptr<platform::async::Backlog> backlog)
    : input_(std::move(executor), enlarged_for(backlog != nullptr, std::move(fd)), std::move(name)),
      // The spool gives back what it counted when the reader goes, so it holds the backlog.
      spool_(backlog ? std::make_shared<internal::Spool>(std::move(backlog)) : nullptr),
      max_line_(max_line == 0 ? 1 : max_line) {}

void LineReader::pull_ahead() {
  internal::Spool& spool = *spool_;
  while (!spool.ended && !spool.error) {
    // An empty spool always takes one piece, so that the consumer can go on whatever the other
    // readers of its backlog hold; beyond that, only within the bound.
    if (!spool.chunks.empty() && !spool.backlog->may_read_ahead()) return;
    // What the pipe holds, read straight into a chunk of that size (never zero-filled): a look at
    // an empty pipe allocates one byte.
    const std::size_t want = std::clamp<std::size_t>(input_.available(), 1, kPullPiece);
    internal::Chunk chunk{std::make_unique_for_overwrite<char[]>(want), 0, want};
    // Fresh memory is mapped in on its first write. That happens here, page by page, rather than
    // inside the read, where each fault would hold the pipe's lock and with it the writer.
    for (std::size_t page = 0; page < want; page += 4096) chunk.bytes[page] = 0;
    auto got = input_.try_read_some(std::span<char>(chunk.bytes.get(), want));
    if (!got) {
      spool.error = std::move(got).error();
      return;
    }
    if (!*got) return;  // the pipe is empty for now
    if (**got == 0) {
      spool.ended = true;
      return;
    }
    chunk.size = **got;
    spool.counted += chunk.allocated;
    spool.backlog->read_ahead(chunk.allocated);
    spool.chunks.push_back(std::move(chunk));
  }
}

asio::awaitable<std::expected<bool, IoError>> LineReader::ahead_ready() {
  internal::Spool& spool = *spool_;
  for (;;) {
    // A cancelled reader stops here rather than suspend again (a coroutine that suspends after its
    // cancellation throws).
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      co_return std::unexpected(
          IoError("reading", input_.name(), std::make_error_code(std::errc::operation_canceled)));
    // What the pipe holds comes into memory before each piece is handed on, so the writer finds
    // room again at once, however slowly the pieces are handled, as long as the backlog allows.
    pull_ahead();
    if (!spool.chunks.empty()) {
      // The consumer's output is full: nothing more is handed on (nor read) until it has room.
      if (!spool.backlog->has_room()) {
        spool.since_turn = 0;
        auto room = co_await spool.backlog->room();
        if (!room)
          co_return std::unexpected(IoError("reading", input_.name(),
                                            std::make_error_code(std::errc::operation_canceled)));
        continue;
      }
      // Handing on without ever waiting would keep the loop from everything else it serves.
      if (spool.since_turn < kReadChunk) co_return true;
      spool.since_turn = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    if (spool.error) co_return std::unexpected(*spool.error);
    if (spool.ended) co_return false;
    spool.since_turn = 0;
    // Nothing to hand on: wait for the writer without holding any buffer, so that an idle reader
    // costs next to no memory.
    auto readable = co_await input_.wait_readable();
    if (!readable) co_return std::unexpected(std::move(readable).error());
  }
}

std::size_t LineReader::cut_point(std::size_t begin) const {
  // A character is not split; a line that holds only the start of one is cut where it stands.
  const std::string_view line(buffer_.data() + begin, end_ - begin);
  const std::size_t kept = platform::text::utf8_prefix_length(line, max_line_);
  return begin + (kept > 0 ? kept : max_line_);
}

asio::awaitable<std::expected<std::size_t, IoError>> LineReader::fill() {
  if (spool_) {
    internal::Spool& spool = *spool_;
    // The lines before `begin_` are events now (or were discarded): only the line being formed
    // still counts.
    const std::size_t forming = end_ - begin_;
    spool.backlog->hand_on(spool.in_buffer - forming);
    spool.counted -= spool.in_buffer - forming;
    spool.in_buffer = forming;
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      scanned_ -= begin_;
      begin_ = 0;
    }
    auto ready = co_await ahead_ready();
    if (!ready) co_return std::unexpected(std::move(ready).error());
    if (!*ready) co_return std::size_t{0};
    internal::Chunk& front = spool.chunks.front();
    const std::size_t count = std::min(front.size - spool.taken, kAheadPiece);
    if (buffer_.size() - end_ < count) buffer_.resize(end_ + count);
    std::memcpy(buffer_.data() + end_, front.bytes.get() + spool.taken, count);
    end_ += count;
    spool.taken += count;
    spool.since_turn += count;
    // Copied: held twice until the chunk goes.
    spool.in_buffer += count;
    spool.counted += count;
    spool.backlog->read_ahead(count);
    if (spool.taken == front.size) {
      spool.counted -= front.allocated;
      spool.backlog->hand_on(front.allocated);
      spool.chunks.pop_front();
      if (spool.chunks.empty()) spool.chunks.clear();
      spool.taken = 0;
    }
    co_return count;
  }
  // Keep the unread bytes at the front, and room for one chunk behind them.
  if (begin_ > 0 && (begin_ == end_ || buffer_.size() - end_ < kReadChunk)) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ < kReadChunk) buffer_.resize(end_ + kReadChunk);
  auto got = co_await input_.read_some(std::span<char>(buffer_.data() + end_, kReadChunk));
  if (got) end_ += *got;
  co_return got;
}

asio::awaitable<std::expected<std::optional<Line>, IoError>> LineReader::next() {
  std::optional<Line> line;
  auto keep_one = [&](std::string_view text, bool cut) { line = Line{std::string(text), cut}; };
  auto emit = [&](const char* bytes, std::size_t size, bool cut, bool = false) {
    decode(bytes, size, cut, keep_one);
  };
  for (;;) {
    // Find the next line feed (or the bound) without handing out more than one line.
    const char* data = buffer_.data();
    const void* found =
        end_ > scanned_ ? std::memchr(data + scanned_, '\n', end_ - scanned_) : nullptr;
    if (found != nullptr) {
      const std::size_t line_feed = static_cast<const char*>(found) - data;
      if (line_feed - begin_ > max_line_) {
        const std::size_t cut = cut_point(begin_);
        emit(data + begin_, cut - begin_, true);
        begin_ = cut;
        scanned_ = std::max(scanned_, begin_);
      } else {
        std::size_t stop = line_feed;
        if (stop > begin_ && data[stop - 1] == '\r') --stop;
        emit(data + begin_, stop - begin_, false);
        begin_ = line_feed + 1;
        scanned_ = begin_;
      }
      co_return line;
    }
    scanned_ = end_;
    if (end_ - begin_ > max_line_) {
      const std::size_t cut = cut_point(begin_);
      emit(data + begin_, cut - begin_, true);
      begin_ = cut;
      co_return line;
    }
    auto got = co_await fill();
    if (!got) co_return std::unexpected(std::move(got).error());
    if (*got == 0) {
      take_rest(emit);
      co_return line;
    }
  }
}

asio::awaitable<std::expected<void, IoError>> LineReader::drain() {
  begin_ = scanned_ = end_ = 0;
  for (;;) {
    auto got = co_await fill();
    if (!got) co_return std::unexpected(std::move(got).error());
    if (*got == 0) co_return std::expected<void, IoError>{};
    begin_ = scanned_ = end_ = 0;
  }
}

// ---- collecting ----

asio::awaitable<std::expected<ExitStatus, IoError>> collect_pieces(Child& child, PieceSink out,
                                                                   PieceSink err) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto read_all = [&executor](platform::fs::Fd fd, const PieceSink& into,
                              std::string name) -> asio::awaitable<std::expected<void, IoError>> {
    if (!fd) co_return std::expected<void, IoError>{};
    ByteReader reader(executor, std::move(fd), std::move(name));
    // The buffer starts small and doubles while reads fill it, up to 64 KiB, and is never
    // zero-filled: most children print a few kilobytes, and a session that starts by running
    // one would otherwise touch 128 KiB that stay resident long after they were freed.
    constexpr std::size_t kFirst = 4 << 10;
    constexpr std::size_t kLargest = 64 << 10;
    std::size_t size = kFirst;
    auto buffer = std::make_unique_for_overwrite<char[]>(size);
    for (;;) {
      auto got = co_await reader.read_some(std::span<char>(buffer.get(), size));
      if (!got) co_return std::unexpected(std::move(got).error());
      if (*got == 0) co_return std::expected<void, IoError>{};
      into(std::string_view(buffer.get(), *got));
      if (*got == size && size < kLargest) {
        size *= 2;
        buffer = std::make_unique_for_overwrite<char[]>(size);
      }
    }
  };
  // Both pipes at once: a child that fills one while the other is being waited on never blocks.
  auto [out_read, err_read] =
      co_await (read_all(child.take_stdout(), out, "the output of " + child.program()) &&
                read_all(child.take_stderr(), err, "the error output of " + child.program()));
  if (!out_read) co_return std::unexpected(std::move(out_read).error());
  if (!err_read) co_return std::unexpected(std::move(err_read).error());
  co_return co_await child.wait();
}

asio::awaitable<std::expected<Output, IoError>> collect_output(Child& child) {
  std::string out;
  std::string err;
  auto status = co_await collect_pieces(
      child, [&out](std::string_view piece) { out.append(piece); },
      [&err](std::string_view piece) { err.append(piece); });
  if (!status) co_return std::unexpected(std::move(status).error());
  co_return Output{*status, std::move(out), std::move(err)};
}

}  // namespace platform::process
