/*
 * Carries Vivado's terminal bytes to the client. TerminalLines cuts each read into lines and
 * copies the bytes to a transcript, through MarkerFilter when end markers are to be left out.
 * TerminalOutput takes lines one at a time: context markers change its stack, PtyClassifier joins
 * a message with its continuation lines, and finished chunks go to the sink or into the caller's
 * output string. The filter, the line splitter and the classifier all hold something back, so the
 * end of the stream needs their finish or flush calls, or the last piece is lost. The timing log
 * is shared by the whole process behind a mutex.
 */
#include "trov-vivado/terminal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>

#include "platform/fs/beneath.hpp"
#include "platform/text/unicode.hpp"

namespace trov_vivado::worker {

namespace {

/// The code point starting at `text[i]` and its length in bytes; a byte that starts no valid
/// sequence counts as one character that is not white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) return {byte, 1};
  std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  // A stray continuation byte, or a sequence cut off by the end of the text, is stepped over one
  // byte at a time. The bounds test must precede the loop below, which reads up to `length - 1`
  // bytes ahead.
  if (length == 1 || i + length > text.size()) return {0xFFFD, 1};
  // The mask keeps the lead byte's payload bits: for length 3, 0x7F >> 3 is 0x0F. The bytes E2 80
  // 83 thus give 0x2, then 0x80, then 0x2003.
  char32_t c = byte & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (text[i + k] & 0x3F);
  return {c, length};
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto [c, length] = decode_at(text, i);
    if (!platform::text::is_unicode_white_space(c)) break;
    i += length;
  }
  return text.substr(i);
}

bool starts_with_white_space(std::string_view text) {
  return !text.empty() && platform::text::is_unicode_white_space(decode_at(text, 0).first);
}

// classify_vivado_message_line tests for the same three tags and calls them Info; a tag added in
// one place is needed in the other too.
bool is_own_log_line(std::string_view text) {
  const std::string_view trimmed = trim_start(text);
  return trimmed.starts_with("[trov-shim]") || trimmed.starts_with("[trov-pty]") ||
         trimmed.starts_with("[trov-shim-stream]");
}

bool is_warning_or_error(StreamKind kind) {
  return kind == StreamKind::Warning || kind == StreamKind::Error;
}

/// Appends terminal byte `b` as the character of that code (ISO 8859-1), so the line stays valid
/// UTF-8. ASCII, nearly every byte of a terminal, stays inline.
void append_latin1(std::string& line, unsigned char b) {
  if (b < 0x80) {
    line.push_back(static_cast<char>(b));
    return;
  }
  // A byte such as 0xE9 becomes the two bytes C3 A9. TerminalLines::feed relies on two being the
  // most that one input byte can add.
  platform::text::append_utf8(line, b);
}

// A read, or the caller's cut at 140 bytes, may end inside a character; the whole preview is then
// replaced.
std::string preview_of_bytes(std::string_view bytes) {
  if (!platform::text::is_valid_utf8(bytes)) return "<non-utf8>";
  return std::string(bytes);
}

// Transcripts and logs are best effort: a full disk must not stop the terminal's output from
// reaching the client.
void write_all_ignoring_errors(int fd, std::string_view text) {
  (void)platform::fs::write_all(
      fd, std::span(reinterpret_cast<const std::byte*>(text.data()), text.size()));
}

}  // namespace

EndMarker::EndMarker(std::string_view nonce)
    : prefix_("__TROV_END__:" + std::string(nonce) + ":") {}

bool EndMarker::is_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The last prefix on the line decides, and the id must run to the line's very end. For the nonce
// "n", "x__TROV_END__:n:7" gives "x" before and the id "7", while a space after the 7 makes it no
// marker. Both results are views into `line` and live no longer than its text.
std::optional<EndMarker::Found> EndMarker::find(std::string_view line) const {
  const std::size_t at = line.rfind(prefix_);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view id = line.substr(at + prefix_.size());
  if (id.empty() || id.size() > kMaxIdLength) return std::nullopt;
  if (!std::ranges::all_of(id, is_id_char)) return std::nullopt;
  return Found{line.substr(0, at), id};
}

MarkerFilter::MarkerFilter(EndMarker marker)
    : marker_(std::move(marker)), prefix_(marker_.prefix()) {
  // `border_[n]` tells how much of a match of length n can still be kept after a mismatch. After
  // "__TROV_END__", 12 characters, it is 2, because the closing "__" could also open a new prefix.
  border_.assign(prefix_.size() + 1, 0);
  for (std::size_t i = 1, k = 0; i < prefix_.size(); ++i) {
    while (k > 0 && prefix_[i] != prefix_[k]) k = border_[k];
    if (prefix_[i] == prefix_[k]) ++k;
    border_[i + 1] = k;
  }
}

// Text reaches the transcript through here so that `line_open_` stays right; an empty piece
// returns early because it changes nothing and has no last byte.
void MarkerFilter::write(std::string_view bytes, std::string& out) {
  if (bytes.empty()) return;
  out.append(bytes);
  line_open_ = bytes.back() != '\n';
}

// Works in two states: while `matched_` is less than the prefix's length it matches the prefix,
// and at full length it collects the id in `tail_`.
void MarkerFilter::step(char c, std::string& out) {
  if (matched_ == prefix_.size()) {
    // What may still be an id is held; at the line's end the marker's parser decides, on the
    // line as the terminal's lines give it (without its carriage returns).
    if (c == '\r' || (EndMarker::is_id_char(c) && id_length_ < EndMarker::kMaxIdLength)) {
      // Carriage returns are held in case they turn out to be output, but do not use up the id's
      // length limit.
      if (c != '\r') ++id_length_;
      tail_.push_back(c);
      return;
    }
    if (c == '\n') {
      // Text before the prefix has already gone out, so the line is rebuilt from the prefix on;
      // `line_open_` remembers whether there was any.
      std::string line = prefix_;
      for (char t : tail_) {
        if (t != '\r') line.push_back(t);
      }
      if (marker_.find(line)) {
        // A marker: gone, but the line it ended keeps its break.
        if (line_open_) out.push_back('\n');
        line_open_ = false;
        matched_ = 0;
        id_length_ = 0;
        tail_.clear();
        return;
      }
    }
    // Not a marker after all: what was held is output.
    write(prefix_, out);
    // The tail can be released whole: it holds only letters, digits and carriage returns, while a
    // prefix begins with an underscore, so no new marker can start inside it.
    write(tail_, out);
    matched_ = 0;
    id_length_ = 0;
    tail_.clear();
  }
  // Gives up only what can no longer begin a marker. With "__" held and a third "_" arriving, one
  // underscore is written, one is kept, and the new one makes the match 2 again. After a release
  // above, `c` is still undecided and comes through here too.
  while (matched_ > 0 && c != prefix_[matched_]) {
    const std::size_t keep = border_[matched_];
    write(std::string_view(prefix_).substr(0, matched_ - keep), out);
    matched_ = keep;
  }
  if (c == prefix_[matched_]) {
    ++matched_;
    return;
  }
  write(std::string_view(&c, 1), out);
}

void MarkerFilter::feed(std::string_view bytes, std::string& out) {
  while (!bytes.empty()) {
    if (matched_ == 0) {
      // Nothing is held: everything up to the next byte that could begin a marker goes out as
      // it is, in one piece.
      const std::size_t next = bytes.find(prefix_.front());
      // When no such byte is found, `next` is npos and this writes all that is left.
      write(bytes.substr(0, next), out);
      if (next == std::string_view::npos) return;
      bytes.remove_prefix(next);
    }
    step(bytes.front(), out);
    bytes.remove_prefix(1);
  }
}

// A marker whose line break never came is released as ordinary text. Calling this again writes
// nothing.
void MarkerFilter::finish(std::string& out) {
  write(std::string_view(prefix_).substr(0, matched_), out);
  write(tail_, out);
  matched_ = 0;
  id_length_ = 0;
  tail_.clear();
}

TerminalLines::TerminalLines(std::optional<platform::fs::Fd> raw_log,
                             std::optional<EndMarker> marker)
    : raw_log_(std::move(raw_log)) {
  // Only the transcript is filtered: the lines handed on by feed still contain the markers, for
  // their consumer to find.
  if (raw_log_ && marker) filter_.emplace(std::move(*marker));
}

void TerminalLines::feed(std::string_view bytes, LineBatch& batch) {
  if (raw_log_ && filter_) {
    filtered_.clear();
    filter_->feed(bytes, filtered_);
    write_all_ignoring_errors(raw_log_->get(), filtered_);
  } else if (raw_log_) {
    write_all_ignoring_errors(raw_log_->get(), bytes);
  }
  trov_timing_log("pty_read", bytes.size(), preview_of_bytes(bytes.substr(0, 140)));
  for (char c : bytes) {
    if (c == '\n') {
      trov_timing_log("pty_line", current_.size(), current_);
      batch.push_back(std::move(current_));
      // A moved-from string has no guaranteed content, so it is cleared before the next line is
      // built in it.
      current_.clear();
      continue;
    }
    // Dropped wherever it stands, not only before a line break: "50%\r60%" becomes "50%60%".
    if (c == '\r') continue;
    // Two bytes at most are appended, so a piece never splits a character.
    if (current_.size() + 2 > kMaxLine) {
      // With a limit of 16777216 bytes, a piece leaves at that size or one byte less, and looks to
      // the consumer like any other line.
      batch.push_back(std::move(current_));
      current_.clear();
    }
    append_latin1(current_, static_cast<unsigned char>(c));
  }
}

// Output that ended with a line break leaves nothing unfinished, so the answer is then absent
// rather than an empty line.
std::optional<std::string> TerminalLines::finish() {
  if (raw_log_ && filter_) {
    filtered_.clear();
    filter_->finish(filtered_);
    write_all_ignoring_errors(raw_log_->get(), filtered_);
  }
  if (current_.empty()) return std::nullopt;
  std::string last = std::move(current_);
  current_.clear();
  return last;
}

std::optional<StreamKind> classify_vivado_message_line(std::string_view line) {
  const std::string_view text = trim_start(line);
  if (text.starts_with("CRITICAL WARNING:")) return StreamKind::CriticalWarning;
  if (text.starts_with("ERROR:")) return StreamKind::Error;
  if (text.starts_with("WARNING:")) return StreamKind::Warning;
  if (text.starts_with("INFO:")) return StreamKind::Info;
  if (text.starts_with("[trov-shim]") || text.starts_with("[trov-pty]") ||
      text.starts_with("[trov-shim-stream]")) {
    return StreamKind::Info;
  }
  return std::nullopt;
}

// Later lines have no say: "INFO: a\nERROR: b" is Info. Without a line break the whole chunk is
// its first line.
StreamKind classify_chunk_for_sink(std::string_view chunk) {
  std::string_view first = chunk.substr(0, chunk.find('\n'));
  if (first.size() < chunk.size() && first.ends_with('\r')) first.remove_suffix(1);
  return classify_vivado_message_line(first).value_or(StreamKind::Stdout);
}

Chunk PtyClassifier::finish(Pending pending) {
  if (!pending.text.ends_with('\n')) pending.text.push_back('\n');
  return Chunk{pending.kind, std::move(pending.text)};
}

// A message line finishes the pending message and becomes the new one. A continuation is added to
// the pending message. Any other line finishes it and is not absorbed, so the caller must deliver
// that line itself, after the chunks returned here.
ClassifyOutcome PtyClassifier::handle(std::string_view line, Clock::time_point now) {
  ClassifyOutcome outcome;
  if (auto kind = classify_vivado_message_line(line)) {
    if (pending_) outcome.chunks.push_back(finish(std::move(*pending_)));
    pending_ = Pending{*kind, std::string(line), now};
    outcome.absorbed = true;
    return outcome;
  }
  if (!pending_) return outcome;
  // Relies on the order of StreamKind's enumerators: only kinds after Info take continuation
  // lines. `last` moves with each line, so the window limits the gap between lines and not the
  // message's length: with 20 ms, lines at 0, 15 and 30 ms join, but a gap of exactly 20 ms does
  // not.
  if (starts_with_white_space(line) && pending_->kind > StreamKind::Info &&
      now - pending_->last < window_) {
    pending_->text.push_back('\n');
    pending_->text.append(line);
    pending_->last = now;
    outcome.absorbed = true;
    return outcome;
  }
  outcome.chunks.push_back(finish(std::move(*pending_)));
  pending_.reset();
  return outcome;
}

// The classifier has no timer, so a message followed by silence stays pending until this is
// called.
std::optional<Chunk> PtyClassifier::flush() {
  if (!pending_) return std::nullopt;
  Chunk chunk = finish(std::move(*pending_));
  pending_.reset();
  return chunk;
}

namespace {

struct TimingLog {
  std::mutex mutex;
  int fd = -1;
};

// The variable's presence is what counts, even with an empty value. The log is not deleted, so it
// can still be used while the process's static objects are being destroyed.
TimingLog* open_timing_log() {
  const char* enabled = std::getenv("TROV_TIMING_LOG");
  if (enabled == nullptr) return nullptr;
  // The file lives in a directory every user can write, so a link or another user's file there
  // must never be written through.
  const int fd = ::open("/tmp/trov-timing.log",
                        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return nullptr;
  // The checks are made on the open descriptor, so what they examine is the very file written
  // later. O_NONBLOCK above keeps the open from waiting for a reader if a FIFO has that name.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return nullptr;
  }
  auto* log = new TimingLog();
  log->fd = fd;
  return log;
}

}  // namespace

void trov_timing_log(std::string_view tag, std::size_t length, std::string_view text) {
  // The start instant is fixed by the first call, logging or not.
  static const auto start = std::chrono::steady_clock::now();
  // Opened once, at the first call; setting the variable later in the process has no effect.
  static TimingLog* const log = open_timing_log();
  if (log == nullptr) return;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  // Line breaks are taken out so that an entry stays on one line.
  std::string preview;
  for (char c : text) {
    if (c == '\n') continue;
    preview.push_back(c);
  }
  // Cut after 140 characters, never inside one.
  std::size_t chars = 0, cut = 0;
  while (cut < preview.size() && chars < 140) {
    cut += decode_at(preview, cut).second;
    ++chars;
  }
  preview.resize(std::min(cut, preview.size()));
  char head[32];
  // A 64-bit number takes at most 20 characters with its sign, so with the space and the
  // terminator 22 of the 32 bytes are used.
  std::snprintf(head, sizeof head, "%10lld ", static_cast<long long>(micros));
  std::string line = head;
  line += tag;
  line += " len=";
  line += std::to_string(length);
  line += ' ';
  line += preview;
  line += '\n';
  // The line is complete before the lock is taken, so threads wait for one another only during the
  // write.
  std::lock_guard lock(log->mutex);
  write_all_ignoring_errors(log->fd, line);
}

TerminalOutput::TerminalOutput(bool verbose, bool trace_message_sources,
                               std::optional<platform::fs::Fd> verbose_log)
    : verbose_(verbose), trace_(trace_message_sources), verbose_log_(std::move(verbose_log)) {}

void TerminalOutput::set_sink(std::optional<trov_eda::Sink> sink) {
  sink_.reset();
  sink_ = std::move(sink);
}

namespace {

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

}  // namespace

// Must accept exactly the lines consume_ctx_marker takes, because apply_marker decides by this
// test and ignores the other's answer.
bool TerminalOutput::is_ctx_marker(std::string_view line) {
  line = without_line_end(line);
  return line == "__TROV_CTX_BEGIN__" || line.starts_with("__TROV_CTX_FRAME__:") ||
         line == "__TROV_CTX_READY__" || line == "__TROV_CTX_END__";
}

bool TerminalOutput::consume_ctx_marker(std::string_view line) {
  line = without_line_end(line);
  if (line == "__TROV_CTX_BEGIN__") {
    pending_frames_.clear();
    return true;
  }
  constexpr std::string_view kFrame = "__TROV_CTX_FRAME__:";
  if (line.starts_with(kFrame)) {
    pending_frames_.emplace_back(line.substr(kFrame.size()));
    return true;
  }
  if (line == "__TROV_CTX_READY__") {
    // The announced frames take effect only now. An empty list is pushed as well, so that its end
    // marker pops this entry and not the context around it.
    contexts_.push_back(std::move(pending_frames_));
    pending_frames_.clear();
    return true;
  }
  if (line == "__TROV_CTX_END__") {
    // An end may arrive with nothing open, for instance after end_all_contexts.
    if (!contexts_.empty()) contexts_.pop_back();
    pending_frames_.clear();
    return true;
  }
  return false;
}

void TerminalOutput::emit_pty_chunk(StreamKind kind, std::string text, std::string& output) {
  if (!trace_ && is_own_log_line(text)) return;
  // Only the innermost context is attached, and a text that already has "  at" lines is left as it
  // is.
  if (!contexts_.empty() && !contexts_.back().empty() && is_warning_or_error(kind) &&
      text.find("\n  at ") == std::string::npos) {
    // The frames go before the final line break: "ERROR: x\n" in a context with the frame "f"
    // becomes "ERROR: x\n  at f\n".
    const bool ended = text.ends_with('\n');
    while (text.ends_with('\n')) text.pop_back();
    for (const auto& frame : contexts_.back()) {
      text += "\n  at ";
      text += frame;
    }
    if (ended) text.push_back('\n');
  }
  if (sink_) {
    if (trace_) {
      (*sink_)(StreamKind::Info, "[trov-pty] classified-as=" +
                                     std::string(trov_eda::stream::debug_name(kind)) + "\n");
    }
    (*sink_)(kind, text);
    return;
  }
  // Keeps a message from being glued to an unfinished line in the captured output.
  if (is_warning_or_error(kind) && !output.empty() && !output.ends_with('\n')) {
    output.push_back('\n');
  }
  output += text;
}

bool TerminalOutput::apply_marker(std::string_view line, std::string& output) {
  if (!is_ctx_marker(line)) return false;
  // A message still being joined belongs to the context it arrived in: it is finished before
  // the context changes, or an error printed just before its context's end would lose its tag.
  flush_classifier(output);
  consume_ctx_marker(line);
  return true;
}

void TerminalOutput::handle_pty_line_during_eval(std::string_view line, std::string& output,
                                                 PtyClassifier::Clock::time_point read_at) {
  if (apply_marker(line, output)) return;
  // These lines bypass the classifier, so a message being joined stays pending across them.
  if (trim_start(line).starts_with("Wrote  : <")) {
    if (verbose_) write_verbose_line(line);
    return;
  }
  ClassifyOutcome outcome = classifier_.handle(line, read_at);
  // The chunks this line finished are older than the line, so they are delivered first.
  for (auto& chunk : outcome.chunks) emit_pty_chunk(chunk.kind, std::move(chunk.text), output);
  if (outcome.absorbed) return;
  emit_pty_chunk(StreamKind::Stdout, std::string(line), output);
  if (verbose_) write_verbose_line(line);
}

void TerminalOutput::handle_pty_line_between_evals(std::string_view line,
                                                   PtyClassifier::Clock::time_point read_at) {
  // No evaluation is running to receive captured text, so without a sink the messages end in this
  // string and are dropped with it.
  std::string scratch;
  if (apply_marker(line, scratch)) return;
  ClassifyOutcome outcome = classifier_.handle(line, read_at);
  for (auto& chunk : outcome.chunks) emit_pty_chunk(chunk.kind, std::move(chunk.text), scratch);
  if (!outcome.absorbed && verbose_) write_verbose_line(line);
}

void TerminalOutput::flush_classifier(std::string& output) {
  if (auto chunk = classifier_.flush()) emit_pty_chunk(chunk->kind, std::move(chunk->text), output);
}

void TerminalOutput::end_all_contexts(std::string& output) {
  // Flushing comes first because the pending message takes its frames from the stack cleared
  // below.
  flush_classifier(output);
  contexts_.clear();
  pending_frames_.clear();
}

void TerminalOutput::deliver_shim_chunk(std::string_view data, std::string& output) {
  const StreamKind kind = classify_chunk_for_sink(data);
  if (sink_) {
    // Plain output gets no trace line here, whereas emit_pty_chunk announces every kind it hands
    // to the sink.
    if (trace_ && kind != StreamKind::Stdout) {
      (*sink_)(StreamKind::Info, "[trov-shim-stream] classified-as=" +
                                     std::string(trov_eda::stream::debug_name(kind)) + "\n");
    }
    (*sink_)(kind, data);
    return;
  }
  if (is_warning_or_error(kind) && !output.empty() && !output.ends_with('\n')) {
    output.push_back('\n');
  }
  output += data;
}

void TerminalOutput::write_verbose_line(std::string_view line) {
  // The line is copied with its break so that both go out in one call.
  std::string text(line);
  text.push_back('\n');
  write_all_ignoring_errors(verbose_log_ ? verbose_log_->get() : STDERR_FILENO, text);
}

}  // namespace trov_vivado::worker
