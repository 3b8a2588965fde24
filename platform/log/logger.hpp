// File: platform/log/logger.hpp
// Structured logging in the Bunyan JSON format: one record per line, written by one background
// thread from a bounded queue so that logging never waits for the output.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::log {

/// Bunyan's level numbers.
enum class Level : int {
  trace = 10,
  debug = 20,
  info = 30,
  warning = 40,
  error = 50,
  critical = 60,
};

/// The value of one key-value pair: a text (paths and displayed values are texts), a number or a
/// boolean. Texts are written as JSON strings, the rest as bare JSON values.
class Value {
 public:
  Value(std::string text) : value_(std::move(text)) {}
  Value(std::string_view text) : value_(std::string(text)) {}
  Value(const char* text) : value_(std::string(text)) {}
  Value(const std::filesystem::path& path) : value_(path.string()) {}
  Value(bool flag) : value_(flag) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T number) : value_(static_cast<std::int64_t>(number)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T number) : value_(static_cast<std::uint64_t>(number)) {}
  Value(double number) : value_(number) {}

  /// Appends the value as JSON.
  void append_json(std::string& out) const;

 private:
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool> value_;
};

/// One key-value pair of a logger or a record.
struct Pair {
  std::string key;
  Value value;
};

/// Where the writer thread puts finished lines. `write` gets whole records, each ending in a
/// newline; it may block, which only ever delays the writer thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view bytes) = 0;
};

/// A sink that writes to a file descriptor (standard output for the agent). Failed writes are
/// given up on silently: there is nowhere left to report them.
std::unique_ptr<Sink> fd_sink(int fd);

/// The fixed members of every record and the seams for time.
struct Format {
  /// Bunyan's `name`: one text for all records.
  std::string name;
  /// Bunyan's `hostname`; see `current_hostname`.
  std::string hostname;
  /// Bunyan's `pid`.
  std::uint64_t pid = 0;
  /// The time of a record; the system clock unless a test replaces it.
  std::function<std::chrono::system_clock::time_point()> clock;
  /// The local offset from UTC in seconds at a given time, or nothing when it cannot be learned
  /// (the record's time is then written in UTC). `local_utc_offset` unless a test replaces it.
  std::function<std::optional<long>(std::chrono::system_clock::time_point)> utc_offset;
};

/// The machine's host name as the system reports it, invalid UTF-8 replaced, or "n/a".
std::string current_hostname();

/// The local time zone's offset from UTC at `when`, in seconds, from the C library's zone rules.
std::optional<long> local_utc_offset(std::chrono::system_clock::time_point when);

/// RFC 3339 text of `when` at the given offset: the fraction of a second keeps up to nine digits
/// without trailing zeros (none when zero), and a zero or unknown offset is written "Z".
std::string format_rfc3339(std::chrono::system_clock::time_point when,
                           std::optional<long> utc_offset);

/// Appends `text` as a JSON string literal; invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text);

/// The queue between loggers and the writer thread. Submitting never waits for the writer: when
/// `capacity` records are waiting the record is dropped and counted, and the next record that finds
/// room is preceded by an ERROR record whose pair `count` says how many were dropped.
class Drain {
 public:
  static constexpr std::size_t default_capacity = 32768;

  /// Starts the writer thread.
  Drain(std::unique_ptr<Sink> sink, Format format, std::size_t capacity = default_capacity);
  /// Writes everything still queued, then stops the writer thread.
  ~Drain();
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  /// Queues one finished line (with its newline), or drops and counts it.
  void submit(std::string line);
  /// Blocks until every line submitted before the call has been handed to the sink.
  void flush();
  /// The number of dropped records not yet reported.
  std::uint64_t unreported_drops() const;

  const Format& format() const { return format_; }
  /// Logger pairs (a pre-rendered fragment) that the dropped-records report carries.
  void set_report_fragment(std::string fragment);

 private:
  struct State;
  void run();
  std::string render_report(std::uint64_t count) const;

  std::unique_ptr<Sink> sink_;
  Format format_;
  std::size_t capacity_;
  std::unique_ptr<State> state_;
};

/// A logger: the drain plus the pairs that every record written through it carries. Copies are
/// cheap and share the drain. A child logger adds pairs; its own come first in a record, then
/// those of its parents, then the record's own.
class Logger {
 public:
  /// The root logger: no pairs.
  explicit Logger(std::shared_ptr<Drain> drain);

  Logger child(std::initializer_list<Pair> pairs) const;
  Logger child(const std::vector<Pair>& pairs) const;

  /// Writes a record when `level` is info or above; debug and trace records are discarded.
  void log(Level level, std::string_view msg, std::initializer_list<Pair> pairs = {}) const;
  void log(Level level, std::string_view msg, const std::vector<Pair>& pairs) const;
  void info(std::string_view msg, std::initializer_list<Pair> pairs = {}) const {
    log(Level::info, msg, pairs);
  }
  void warning(std::string_view msg, std::initializer_list<Pair> pairs = {}) const {
    log(Level::warning, msg, pairs);
  }
  void error(std::string_view msg, std::initializer_list<Pair> pairs = {}) const {
    log(Level::error, msg, pairs);
  }
  void debug(std::string_view msg, std::initializer_list<Pair> pairs = {}) const {
    log(Level::debug, msg, pairs);
  }

  /// Blocks until every record logged so far (through any logger of this drain) is written.
  void flush() const;
  /// Makes the dropped-records report carry this logger's pairs.
  void use_for_drop_reports() const;

  const std::shared_ptr<Drain>& drain() const { return drain_; }

 private:
  Logger(std::shared_ptr<Drain> drain, std::shared_ptr<const std::string> fragment)
      : drain_(std::move(drain)), fragment_(std::move(fragment)) {}
  template <typename Range>
  void log_range(Level level, std::string_view msg, const Range& pairs) const;
  template <typename Range>
  Logger child_range(const Range& pairs) const;

  std::shared_ptr<Drain> drain_;
  /// This logger's pairs and its parents', rendered as `,"key":value...`.
  std::shared_ptr<const std::string> fragment_;
};

/// Renders one complete record line (with its newline). Exposed for tests and the drain's report.
std::string render_record(const Format& format, Level level, std::string_view msg,
                          std::string_view logger_fragment, std::string_view record_fragment);

}  // namespace platform::log
