// File: platform/log/logger.cpp
// Bunyan records, the bounded queue and its writer thread.
#include "platform/log/logger.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/text/unicode.hpp"

namespace platform::log {
namespace {

// The comma always comes first, so a fragment built from pairs can be empty or joined to another
// without further care, but it must follow an existing member of the object.
void append_pair(std::string& out, const Pair& pair) {
  out += ',';
  append_json_string(out, pair.key);
  out += ':';
  pair.value.append_json(out);
}

}  // namespace

void Value::append_json(std::string& out) const {
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, value);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += value ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no infinities or NaN.
          if (!std::isfinite(value)) {
            out += "null";
          } else {
            // The shortest decimal text that reads back as the same double, so 0.1 stays `0.1`.
            out += fmt::format("{}", value);
          }
        } else {
          // Whatever else the variant holds is written without quotes, so a type added to it must
          // either format as valid JSON or get a branch of its own.
          out += fmt::format("{}", value);
        }
      },
      value_);
}

void append_json_string(std::string& out, std::string_view text) {
  // Text that is not UTF-8 is repaired first, so that every byte from 0x80 on below is part of a
  // well-formed sequence and is copied as it is.
  std::string repaired;
  if (!platform::text::is_valid_utf8(text)) {
    repaired = platform::text::to_utf8_lossy(text);
    // `text` now views `repaired`, which is why that string is declared outside this block: it
    // must live until the loop ends.
    text = repaired;
  }
  out += '"';
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c >= 0x80) {
      out += static_cast<char>(c);
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    text.remove_prefix(1);
  }
  out += '"';
}

std::string current_hostname() {
  // One byte is held back and stays zero, because a name that is cut to fit may come without its
  // terminator.
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "n/a";
  return platform::text::to_utf8_lossy(buffer);
}

// Seconds east of UTC at that very moment, since the offset can change with daylight saving time.
// When the conversion fails there is no offset, and format_rfc3339 then writes UTC.
std::optional<long> local_utc_offset(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  return local.tm_gmtoff;
}

std::string format_rfc3339(std::chrono::system_clock::time_point when,
                           std::optional<long> utc_offset) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
  // Rounds down rather than towards zero, so the fraction is never negative. Half a second before
  // the epoch gives -1 whole seconds and 500000000 nanoseconds.
  const auto whole = floor<seconds>(since_epoch);
  const auto nanos = (since_epoch - whole).count();
  const long offset = utc_offset.value_or(0);
  // Adding the offset first lets the UTC conversion yield local fields: 0 seconds with an offset
  // of 3600 reads 01:00:00, and `+01:00` is appended below.
  const std::time_t shifted = static_cast<std::time_t>(whole.count() + offset);
  std::tm fields{};
  ::gmtime_r(&shifted, &fields);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", fields.tm_year + 1900, fields.tm_mon + 1,
                  fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  // 120000000 nanoseconds become `.12`. Skipping zero also makes sure that the loop removing zeros
  // meets another digit and stops.
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  // The sign is written separately so that the division works on a positive number: -12600 gives 3
  // hours and 30 minutes, hence `-03:30`.
  const long magnitude = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600,
                     (magnitude % 3600) / 60);
  return out;
}

std::string render_record(const Format& format, Level level, std::string_view msg,
                          std::string_view logger_fragment, std::string_view record_fragment) {
  // The clock is read once, and the offset is taken for that same instant. Both can be replaced
  // through the format; without replacements the system's are used.
  const auto now = format.clock ? format.clock() : std::chrono::system_clock::now();
  const auto offset = format.utc_offset ? format.utc_offset(now) : local_utc_offset(now);
  std::string line;
  line.reserve(160 + msg.size() + logger_fragment.size() + record_fragment.size());
  line += "{\"msg\":";
  append_json_string(line, msg);
  line += ",\"v\":0,\"name\":";
  append_json_string(line, format.name);
  line += ",\"level\":";
  line += fmt::format("{}", static_cast<int>(level));
  line += ",\"time\":\"";
  line += format_rfc3339(now, offset);
  line += "\",\"hostname\":";
  append_json_string(line, format.hostname);
  line += ",\"pid\":";
  line += fmt::format("{}", format.pid);
  // Both fragments are either empty or start with a comma, so they can follow the pid directly.
  // The text passed here is copied unescaped and must already be valid JSON.
  line += logger_fragment;
  line += record_fragment;
  line += "}\n";
  return line;
}

// --- the sink on a file descriptor ---

namespace {
// Does not own the descriptor: nothing here closes it, so it must stay open as long as the sink is
// used.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      // An interrupted call is repeated. Any other error abandons the remaining bytes without
      // telling the caller. A short write is continued from where it stopped.
      if (written < 0) {
        if (errno == EINTR) continue;
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

 private:
  int fd_;
};
}  // namespace

std::unique_ptr<Sink> fd_sink(int fd) { return std::make_unique<FdSink>(fd); }

// --- the drain ---

struct Drain::State {
  // Guards the fields below except the two condition variables and the thread.
  std::mutex mutex;
  std::condition_variable wake_writer;
  std::condition_variable written_changed;
  std::deque<std::string> queue;
  std::uint64_t dropped = 0;
  // Counts lines put into the queue, drop reports included, while `written` counts those handed to
  // the sink. flush relies on the two counting the same lines.
  std::uint64_t submitted = 0;
  std::uint64_t written = 0;
  bool stopping = false;
  std::string report_fragment;
  std::thread writer;
};

// A capacity of 0 is raised to 1, as otherwise the queue would count as full at all times and
// every record would be dropped.
Drain::Drain(std::unique_ptr<Sink> sink, Format format, std::size_t capacity)
    : sink_(std::move(sink)),
      format_(std::move(format)),
      capacity_(capacity == 0 ? 1 : capacity),
      state_(std::make_unique<State>()) {
  // Started in the body, once all the members that run uses are initialized.
  state_->writer = std::thread([this] { run(); });
}

// Records still queued are written before this returns, because run leaves its loop only when the
// queue is empty. The join must come before the members are destroyed, since the writer uses them
// until then.
Drain::~Drain() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake_writer.notify_one();
  state_->writer.join();
}

// Called by submit with the mutex held, which protects `report_fragment`. It must not lock the
// mutex itself.
std::string Drain::render_report(std::uint64_t count) const {
  std::string pairs;
  append_pair(pairs, Pair{"count", count});
  return render_record(format_, Level::error, "dropped log records because the log queue was full",
                       state_->report_fragment, pairs);
}

void Drain::submit(std::string line) {
  {
    std::lock_guard lock(state_->mutex);
    // The report goes in ahead of the new line, marking where the gap was. After five drops, the
    // first submit to find room queues a report with count 5 and starts counting from zero.
    if (state_->dropped > 0 && state_->queue.size() < capacity_) {
      state_->queue.push_back(render_report(state_->dropped));
      state_->dropped = 0;
      ++state_->submitted;
    }
    // A full queue drops the record instead of making the logging thread wait for the sink.
    if (state_->queue.size() >= capacity_) {
      ++state_->dropped;
      return;
    }
    state_->queue.push_back(std::move(line));
    ++state_->submitted;
  }
  state_->wake_writer.notify_one();
}

void Drain::flush() {
  std::unique_lock lock(state_->mutex);
  // Fixing the target now means that records submitted later do not prolong the wait. With 7
  // submitted and 4 written, it returns once `written` reaches 7.
  const std::uint64_t target = state_->submitted;
  state_->written_changed.wait(lock, [&] { return state_->written >= target; });
}

std::uint64_t Drain::unreported_drops() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

void Drain::set_report_fragment(std::string fragment) {
  std::lock_guard lock(state_->mutex);
  state_->report_fragment = std::move(fragment);
}

void Drain::run() {
  std::deque<std::string> batch;
  std::string buffer;
  for (;;) {
    {
      std::unique_lock lock(state_->mutex);
      state_->wake_writer.wait(lock, [&] { return state_->stopping || !state_->queue.empty(); });
      // An empty queue gets past the wait only when stopping. With lines left, the loop goes on
      // and writes them first.
      if (state_->queue.empty()) return;
      // `batch` is empty here, so the swap frees the whole queue at once, and submitters can fill
      // it again while the sink is writing outside the lock.
      batch.swap(state_->queue);
    }
    // One write per batch keeps the system calls few when records come in bursts.
    buffer.clear();
    for (const auto& line : batch) buffer += line;
    sink_->write(buffer);
    const std::uint64_t count = batch.size();
    batch.clear();
    {
      std::lock_guard lock(state_->mutex);
      // Raised only after the sink has returned, so flush cannot return before the write was made.
      state_->written += count;
    }
    // Several threads may be in flush with different targets, so all are woken to check their own.
    state_->written_changed.notify_all();
  }
}

// --- loggers ---

Logger::Logger(std::shared_ptr<Drain> drain)
    : drain_(std::move(drain)), fragment_(std::make_shared<const std::string>()) {}

// The new pairs come before the inherited ones, and a repeated key is not merged. They are
// rendered once here, so later records just copy the text. The child shares the parent's drain.
template <typename Range>
Logger Logger::child_range(const Range& pairs) const {
  std::string fragment;
  for (const auto& pair : pairs) append_pair(fragment, pair);
  fragment += *fragment_;
  return Logger(drain_, std::make_shared<const std::string>(std::move(fragment)));
}

Logger Logger::child(std::initializer_list<Pair> pairs) const { return child_range(pairs); }
Logger Logger::child(const std::vector<Pair>& pairs) const { return child_range(pairs); }

template <typename Range>
void Logger::log_range(Level level, std::string_view msg, const Range& pairs) const {
  // Only info and above are written; the rest is not even formatted.
  if (level < Level::info) return;
  std::string record_fragment;
  for (const auto& pair : pairs) append_pair(record_fragment, pair);
  drain_->submit(render_record(drain_->format(), level, msg, *fragment_, record_fragment));
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Pair> pairs) const {
  log_range(level, msg, pairs);
}
void Logger::log(Level level, std::string_view msg, const std::vector<Pair>& pairs) const {
  log_range(level, msg, pairs);
}

// Waits for the records of every logger that shares this drain, not just this one's.
void Logger::flush() const { drain_->flush(); }

// Hands the drain a copy of this logger's pairs. The drain keeps one fragment, so the latest call
// wins.
void Logger::use_for_drop_reports() const { drain_->set_report_fragment(*fragment_); }

}  // namespace platform::log
