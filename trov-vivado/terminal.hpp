// File: trov-vivado/terminal.hpp
// Vivado's terminal output: the splitting of what is read into lines (with the raw transcript),
// the classifier that joins multi-line messages and gives each piece a kind, the context markers
// the shim prints around wrapped calls, and the delivery of chunks to a sink or the captured
// output of the running evaluation. Also the process-wide timing log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eda-protocol/backend.hpp"
#include "eda-protocol/stream.hpp"
#include "platform/fs/fd.hpp"

namespace trov_vivado::worker {

using trov_eda::stream::StreamKind;

/// The lines one read of the terminal completed, in order. The reader hands on one batch per read
/// so that the consumer is woken once per read, not once per line.
using LineBatch = std::vector<std::string>;

/// The end marker the shim writes on the terminal once everything a request printed there is out
/// (and once at start-up, with the id "start"): "__TROV_END__:", the session's secret nonce, a
/// colon and the id, at the end of a line. Vivado may leave a line unfinished before it, so the
/// marker ends a line rather than filling one; what comes before it on its line is ordinary output.
class EndMarker {
 public:
  /// The longest id: request ids are decimal numbers of 64 bits, and "start".
  static constexpr std::size_t kMaxIdLength = 32;

  explicit EndMarker(std::string_view nonce);

  /// Whether `c` may be part of an id: an ASCII letter or digit.
  static bool is_id_char(char c);

  /// Everything up to the id: "__TROV_END__:<nonce>:".
  const std::string& prefix() const { return prefix_; }
  /// The line the shim writes for `id`.
  std::string line_for(std::string_view id) const { return prefix_ + std::string(id); }

  struct Found {
    /// The output before the marker on its line (empty when the marker filled the line).
    std::string_view before;
    std::string_view id;
  };
  /// The marker at the end of `line` (an id of 1 to `kMaxIdLength` letters and digits after the
  /// last prefix on the line), if any. The one parser of markers: the transcript's filter asks it
  /// too, so that a line is a marker for both or for neither.
  std::optional<Found> find(std::string_view line) const;

 private:
  std::string prefix_;
};

/// Takes end markers out of the raw terminal bytes on their way to the transcript, however the
/// reads cut them: a marker line disappears with its line break; a marker that ended a line of
/// output leaves that line's break. Bytes that might begin a marker are held back until the next
/// bytes tell; `finish` releases what is held when the terminal ends. Carriage returns count for
/// nothing, as in the terminal's lines.
class MarkerFilter {
 public:
  explicit MarkerFilter(EndMarker marker);

  /// Appends to `out` what of `bytes` goes to the transcript.
  void feed(std::string_view bytes, std::string& out);
  /// Appends what is still held back.
  void finish(std::string& out);

 private:
  void write(std::string_view bytes, std::string& out);
  void step(char c, std::string& out);

  EndMarker marker_;
  std::string prefix_;
  /// For each length of matched prefix, the length of its longest proper border (as KMP uses).
  std::vector<std::size_t> border_;
  std::size_t matched_ = 0;
  /// The id (and carriage returns) after a whole prefix, held until the line ends.
  std::string tail_;
  /// Whether the transcript's current line has text, so a marker that ended it leaves its break.
  bool line_open_ = false;
  /// How many id characters `tail_` holds.
  std::size_t id_length_ = 0;
};

/// Splits the terminal's bytes into lines as they are read, and copies every byte to the raw
/// transcript when one is given (without the end markers of `marker` when one is given). A
/// carriage return is dropped; every other byte becomes the character with that code (bytes 0x80
/// to 0xFF become U+0080 to U+00FF), so a line is valid UTF-8 whatever Vivado wrote. A line that
/// grows past `kMaxLine` bytes without a break is handed on in pieces of that size, so that output
/// without line breaks is bounded like any other and loses nothing.
class TerminalLines {
 public:
  static constexpr std::size_t kMaxLine = std::size_t{16} << 20;

  explicit TerminalLines(std::optional<platform::fs::Fd> raw_log = std::nullopt,
                         std::optional<EndMarker> marker = std::nullopt);

  /// Takes the bytes of one read; appends the lines they completed to `batch`.
  void feed(std::string_view bytes, LineBatch& batch);
  /// The terminal ended: writes what the transcript still held back, and answers the last line
  /// when it was left unfinished.
  std::optional<std::string> finish();

 private:
  std::optional<platform::fs::Fd> raw_log_;
  std::optional<MarkerFilter> filter_;
  std::string filtered_;
  std::string current_;
};

/// The kind of a Vivado message line (leading white space ignored): "CRITICAL WARNING:",
/// "ERROR:", "WARNING:", "INFO:", or the shim's and agent's own "[trov-shim]", "[trov-pty]",
/// "[trov-shim-stream]" (Info); nothing for any other line.
std::optional<StreamKind> classify_vivado_message_line(std::string_view line);

/// The kind of a chunk by its first line; Stdout when that line is no message.
StreamKind classify_chunk_for_sink(std::string_view chunk);

/// One finished piece of output.
struct Chunk {
  StreamKind kind = StreamKind::Stdout;
  std::string text;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

/// What handling one line gave: the finished chunks, and whether the line itself was taken.
struct ClassifyOutcome {
  std::vector<Chunk> chunks;
  bool absorbed = false;
};

/// Joins a warning or error line with the indented lines that follow it within the continuation
/// window.
class PtyClassifier {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PtyClassifier(Clock::duration window = std::chrono::milliseconds(20))
      : window_(window) {}

  /// Handles one line that arrived at `now`.
  ClassifyOutcome handle(std::string_view line, Clock::time_point now);
  /// The pending message, finished; the joiner is empty afterwards.
  std::optional<Chunk> flush();

 private:
  struct Pending {
    StreamKind kind;
    std::string text;
    Clock::time_point last;
  };
  static Chunk finish(Pending pending);

  Clock::duration window_;
  std::optional<Pending> pending_;
};

/// Writes one timing line ("<µs since the first event, width 10> <tag> len=<n> <preview>") to
/// /tmp/trov-timing.log when the environment variable TROV_TIMING_LOG is set. The file is opened
/// once per process without following a link, created with mode 0600, and used only when it is a
/// regular file owned by this process's user.
void trov_timing_log(std::string_view tag, std::size_t length, std::string_view text);

/// The terminal side of one backend: the classifier, the context stack announced by the shim's
/// marker lines, the output sink, and the verbose copy of lines that are not shown.
class TerminalOutput {
 public:
  /// `verbose_log` absent writes the verbose copy to standard error.
  TerminalOutput(bool verbose, bool trace_message_sources,
                 std::optional<platform::fs::Fd> verbose_log);

  /// Replaces the sink; the old one is released first.
  void set_sink(std::optional<trov_eda::Sink> sink);
  bool has_sink() const { return sink_.has_value(); }
  bool trace_message_sources() const { return trace_; }

  /// Whether `line` is one of the four context marker lines.
  static bool is_ctx_marker(std::string_view line);
  /// Applies a context marker line; false when the line is no marker.
  bool consume_ctx_marker(std::string_view line);
  /// Delivers a chunk to the sink, or appends it to `output` when there is none. Warnings and
  /// errors inside an announced context get that context's frames as "  at" lines.
  void emit_pty_chunk(StreamKind kind, std::string text, std::string& output);
  /// Handles a terminal line that arrived while a request was in flight.
  /// `read_at` is when the terminal gave the line, which decides whether it continues a message.
  void handle_pty_line_during_eval(
      std::string_view line, std::string& output,
      PtyClassifier::Clock::time_point read_at = PtyClassifier::Clock::now());
  /// Handles a terminal line that arrived between requests: only messages reach the sink.
  void handle_pty_line_between_evals(
      std::string_view line,
      PtyClassifier::Clock::time_point read_at = PtyClassifier::Clock::now());
  /// Finishes the pending message into `output` (or the sink).
  void flush_classifier(std::string& output);
  /// Finishes the pending message in its context, then forgets every context and the frames of
  /// one being announced: a shim that was torn down never ends the contexts it had open.
  void end_all_contexts(std::string& output);
  /// Delivers a chunk the shim streamed over the socket; its kind comes from its first line.
  void deliver_shim_chunk(std::string_view data, std::string& output);
  /// Writes the verbose copy of a line.
  void write_verbose_line(std::string_view line);

 private:
  /// Finishes the message being joined, then applies the marker; false when `line` is none.
  bool apply_marker(std::string_view line, std::string& output);

  bool verbose_;
  bool trace_;
  std::optional<platform::fs::Fd> verbose_log_;
  std::optional<trov_eda::Sink> sink_;
  PtyClassifier classifier_;
  std::vector<std::vector<std::string>> contexts_;
  std::vector<std::string> pending_frames_;
};

}  // namespace trov_vivado::worker
