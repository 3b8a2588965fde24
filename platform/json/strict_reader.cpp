// File: platform/json/strict_reader.cpp
// The SAX adapter between nlohmann's parser and the frame stack, the parser's own stack for text
// read in pieces, and the shared fault texts.
#include "platform/json/strict_reader.hpp"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <iterator>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define TROV_JSON_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TROV_JSON_ASAN 1
#endif
#endif
#ifdef TROV_JSON_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

#include "platform/text/rust_debug.hpp"
#include "platform/text/unicode.hpp"

namespace platform::json {

namespace {

/// A character iterator that publishes how far the parser has read, so that faults noticed in a
/// SAX callback can be given a line and column.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* at, const char** cursor) : at_(at), cursor_(cursor) {}

  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    if (cursor_ != nullptr) *cursor_ = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
    return a.at_ == b.at_;
  }

 private:
  const char* at_ = nullptr;
  const char** cursor_ = nullptr;
};

/// The text of nlohmann's parse fault without its "[json.exception...] parse error at ...: " frame
/// and without the "; last read: '...'" echo of the offending token, which can be as long as the
/// body and need not be UTF-8.
std::string parse_fault_text(const std::string& what) {
  std::string_view text = what;
  if (auto at = text.find("parse error"); at != std::string_view::npos) {
    if (auto colon = text.find(": ", at); colon != std::string_view::npos)
      text.remove_prefix(colon + 2);
  }
  if (auto echo = text.find("; last read: "); echo != std::string_view::npos)
    text = text.substr(0, echo);
  return platform::text::to_utf8_lossy(text);
}

class Sax {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit Sax(Reader& reader) : reader_(reader) {}

  bool null() { return value(Event{.kind = EventKind::Null}); }
  bool boolean(bool b) { return value(Event{.kind = EventKind::Boolean, .boolean = b}); }
  bool number_integer(number_integer_t n) {
    // Non-negative integers arrive as number_unsigned; what reaches here is negative.
    if (n >= 0) return number_unsigned(static_cast<number_unsigned_t>(n));
    return value(Event{.kind = EventKind::Signed, .signed_value = n});
  }
  bool number_unsigned(number_unsigned_t n) {
    return value(Event{.kind = EventKind::Unsigned, .unsigned_value = n});
  }
  bool number_float(number_float_t, const string_t& text) {
    return value(Event{.kind = EventKind::Float, .number_text = text});
  }
  bool string(string_t& s) { return value(Event{.kind = EventKind::String, .text = &s}); }
  bool binary(binary_t&) {
    reader_.fail("binary values are not JSON");
    return false;
  }
  bool key(string_t& s) {
    Event event{.kind = EventKind::Key, .text = &s};
    return reader_.dispatch(event);
  }
  bool start_object(std::size_t) { return open(EventKind::StartObject); }
  bool end_object() { return close(EventKind::EndObject); }
  bool start_array(std::size_t) { return open(EventKind::StartArray); }
  bool end_array() { return close(EventKind::EndArray); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!reader_.fault()) reader_.fail(parse_fault_text(ex.what()));
    return false;
  }

 private:
  bool value(Event event) { return reader_.dispatch(event); }
  bool open(EventKind kind) {
    if (++depth_ > kMaxDepth) {
      reader_.fail("recursion limit exceeded");
      return false;
    }
    Event event{.kind = kind};
    return reader_.dispatch(event);
  }
  bool close(EventKind kind) {
    --depth_;
    Event event{.kind = kind};
    return reader_.dispatch(event);
  }

  Reader& reader_;
  std::size_t depth_ = 0;
};

bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string Fault::message() const {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += description;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

std::string unexpected_text(const Event& event) {
  switch (event.kind) {
    case EventKind::Null:
      return "null";
    case EventKind::Boolean:
      return event.boolean ? "boolean `true`" : "boolean `false`";
    case EventKind::Unsigned:
      return "integer `" + std::to_string(event.unsigned_value) + "`";
    case EventKind::Signed:
      return "integer `" + std::to_string(event.signed_value) + "`";
    case EventKind::Float:
      return "floating point `" + std::string(event.number_text) + "`";
    case EventKind::String:
      return "string " + platform::text::debug_quote(*event.text);
    case EventKind::StartObject:
      return "map";
    case EventKind::StartArray:
      return "sequence";
    case EventKind::Key:
    case EventKind::EndObject:
    case EventKind::EndArray:
      break;
  }
  return "end of value";
}

std::string invalid_type(const Event& event, std::string_view expected) {
  return "invalid type: " + unexpected_text(event) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t found, std::string_view record, std::size_t fields) {
  return "invalid length " + std::to_string(found) + ", expected struct " + std::string(record) +
         " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

std::optional<std::string> AssignString::assign(std::string& target, Event& event) {
  if (event.kind != EventKind::String) return invalid_type(event, "a string");
  // The parser reuses one buffer for every text, which keeps the room of the longest it has held.
  // A short text is copied out at its own size, so that a record of many short strings holds no
  // spare room (a manifest's paths would otherwise each keep a digest's); a long one is moved, so
  // that it is never held twice.
  constexpr std::size_t kCopiedBelow = 4096;
  if (event.text->size() < kCopiedBelow) {
    target = std::string(*event.text);
  } else {
    target = std::move(*event.text);
  }
  return std::nullopt;
}

std::optional<std::string> AssignBool::assign(bool& target, Event& event) {
  if (event.kind != EventKind::Boolean) return invalid_type(event, "a boolean");
  target = event.boolean;
  return std::nullopt;
}

std::optional<std::string> assign_unsigned(std::uint64_t& out, std::uint64_t max,
                                           std::string_view name, const Event& event) {
  if (event.kind == EventKind::Unsigned && event.unsigned_value <= max) {
    out = event.unsigned_value;
    return std::nullopt;
  }
  if (event.kind == EventKind::Unsigned || event.kind == EventKind::Signed) {
    return "invalid value: " + unexpected_text(event) + ", expected " + std::string(name);
  }
  return invalid_type(event, name);
}

Frame::Step SkipFrame::handle(Event& event, Reader&) {
  switch (event.kind) {
    case EventKind::StartObject:
    case EventKind::StartArray:
      ++depth_;
      return Step::Continue;
    case EventKind::EndObject:
    case EventKind::EndArray:
      --depth_;
      break;
    case EventKind::Key:
      return Step::Continue;
    default:
      break;
  }
  return depth_ == 0 ? Step::Done : Step::Continue;
}

Frame::Step Reader::forward(std::unique_ptr<Frame> child, Event& event) {
  stack_.push_back(std::move(child));
  return dispatch(event) ? Frame::Step::Continue : Frame::Step::Fault;
}

Frame::Step Reader::fail(std::string description) {
  if (fault_) return Frame::Step::Fault;
  Fault fault;
  fault.description = std::move(description);
  // Every frame below the top is reading the child above it, so together they name the path.
  for (std::size_t i = 0; i + 1 < stack_.size(); ++i) stack_[i]->child_path(fault.path);
  const char* end = cursor_ != nullptr && *cursor_ != nullptr ? *cursor_ : begin_;
  fault.line = line_base_;
  fault.column = column_base_;
  const char* line_start = begin_;
  for (const char* p = begin_; p != end; ++p) {
    if (*p == '\n') {
      ++fault.line;
      fault.column = 0;
      line_start = p + 1;
    }
  }
  fault.column += static_cast<std::size_t>(end - line_start);
  fault_ = std::move(fault);
  return Frame::Step::Fault;
}

void Reader::count_read(std::string_view text) {
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n')) {
    ++line_base_;
    column_base_ = 0;
    text.remove_prefix(at + 1);
  }
  column_base_ += text.size();
}

bool Reader::dispatch(Event& event) {
  if (stack_.empty()) return true;
  Frame* top = stack_.back().get();
  switch (top->handle(event, *this)) {
    case Frame::Step::Continue:
      return true;
    case Frame::Step::Done:
      stack_.pop_back();
      return true;
    case Frame::Step::Fault:
      return false;
  }
  return false;
}

std::expected<void, Fault> read_with(std::unique_ptr<Frame> root, std::string_view text,
                                     Trailing trailing) {
  Reader reader;
  reader.push(std::move(root));
  const char* cursor = text.data();
  reader.set_position_source(text.data(), &cursor);
  Sax sax(reader);
  TrackingIterator first(text.data(), &cursor);
  TrackingIterator last(text.data() + text.size(), nullptr);
  bool ok = nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json,
                                      /*strict=*/false, /*ignore_comments=*/false);
  if (!ok || reader.fault()) {
    if (!reader.fault()) reader.fail("syntax error");
    return std::unexpected(std::move(*reader.fault()));
  }
  if (!reader.finished()) {
    reader.fail("EOF while parsing a value");
    return std::unexpected(std::move(*reader.fault()));
  }
  if (trailing == Trailing::WhiteSpaceOnly) {
    const char* end = text.data() + text.size();
    for (const char* p = cursor; p != end; ++p) {
      if (is_json_white_space(*p)) continue;
      cursor = p + 1;
      reader.fail("trailing characters");
      return std::unexpected(std::move(*reader.fault()));
    }
  }
  return {};
}

namespace {

/// The parser's own stack. Pages are only backed once used; an inaccessible page below the stack
/// makes an overflow fault instead of writing over other memory.
class ParserStack {
 public:
  static constexpr std::size_t kSize = 256 * 1024;

  ParserStack() : guard_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
    base_ = ::mmap(nullptr, kSize + guard_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base_ == MAP_FAILED) throw std::bad_alloc();
    ::mprotect(base_, guard_, PROT_NONE);
  }
  ParserStack(const ParserStack&) = delete;
  ParserStack& operator=(const ParserStack&) = delete;
  ~ParserStack() { ::munmap(base_, kSize + guard_); }

  void* bottom() const { return static_cast<char*>(base_) + guard_; }

 private:
  std::size_t guard_;
  void* base_ = nullptr;
};

/// Runs nlohmann's pull parser over pieces pushed to it: the parser runs on its own stack, and
/// when it has used up the current piece it switches back to the caller of `feed`, to be resumed
/// with the next piece (or the end of the text).
class PieceParser {
 public:
  PieceParser(std::unique_ptr<Frame> root, Trailing trailing) : trailing_(trailing) {
    reader_.push(std::move(root));
    reader_.set_position_source(nullptr, &at_);
  }
  PieceParser(const PieceParser&) = delete;
  PieceParser& operator=(const PieceParser&) = delete;

  ~PieceParser() {
    if (!started_ || parse_done_) return;
    // The parse is waiting for a piece: the end of the text lets it unwind its own stack.
    end_of_text_ = true;
    try {
      resume();
    } catch (...) {
    }
  }

  bool feed(std::string_view piece) {
    if (reader_.fault()) return false;
    if (piece.empty()) return true;
    set_piece(piece);
    if (!parse_done_) {
      resume();
      if (!parse_done_) return true;  // Used up and counted: waiting for the next piece.
      if (!conclude_parse()) return false;
    }
    return check_trailing();
  }

  std::expected<void, Fault> finish() {
    if (!reader_.fault() && !parse_done_) {
      end_of_text_ = true;
      resume();
      conclude_parse();
    }
    if (reader_.fault()) return std::unexpected(std::move(*reader_.fault()));
    return {};
  }

  /// The parser's side of its input: whether the text goes on, waiting for the next piece when
  /// the current one is used up.
  bool more() {
    while (at_ == piece_end_) {
      if (end_of_text_) return false;
      drop_piece();
      to_caller();
    }
    return true;
  }
  const char& current() const { return *at_; }
  void advance() { ++at_; }

 private:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Iterator() = default;
    explicit Iterator(PieceParser* source) : source_(source) {}

    reference operator*() const { return source_->current(); }
    Iterator& operator++() {
      source_->advance();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    // The parser only ever compares its position with the end, the iterator without a source.
    friend bool operator==(const Iterator& a, const Iterator& b) {
      if (a.source_ != nullptr && b.source_ == nullptr) return !a.source_->more();
      if (a.source_ == nullptr && b.source_ != nullptr) return !b.source_->more();
      return a.source_ == b.source_;
    }

   private:
    PieceParser* source_ = nullptr;
  };

  void set_piece(std::string_view piece) {
    piece_begin_ = at_ = piece.data();
    piece_end_ = piece.data() + piece.size();
    reader_.set_position_source(piece_begin_, &at_);
  }

  /// Counts the current piece, read to its end, into the position and forgets it: it is only valid
  /// during the call that handed it over.
  void drop_piece() {
    reader_.count_read(
        std::string_view(piece_begin_, static_cast<std::size_t>(piece_end_ - piece_begin_)));
    piece_begin_ = at_ = piece_end_ = nullptr;
    reader_.set_position_source(nullptr, &at_);
  }

  /// The same verdict as `read_with` once the parser has returned.
  bool conclude_parse() {
    if (!parsed_ || reader_.fault()) {
      if (!reader_.fault()) reader_.fail("syntax error");
      return false;
    }
    if (!reader_.finished()) {
      reader_.fail("EOF while parsing a value");
      return false;
    }
    return true;
  }

  /// Checks what follows the value in the current piece, then forgets the piece.
  bool check_trailing() {
    if (trailing_ == Trailing::WhiteSpaceOnly) {
      for (const char* p = at_; p != piece_end_; ++p) {
        if (is_json_white_space(*p)) continue;
        at_ = p + 1;
        reader_.fail("trailing characters");
        return false;
      }
    }
    drop_piece();
    return true;
  }

  static void entry(unsigned high, unsigned low) {
    auto* self = reinterpret_cast<PieceParser*>((static_cast<std::uintptr_t>(high) << 32) |
                                                static_cast<std::uintptr_t>(low));
    self->run();
  }

  void run() {
#ifdef TROV_JSON_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &caller_bottom_, &caller_size_);
#endif
    try {
      Sax sax(reader_);
      parsed_ = nlohmann::json::sax_parse(Iterator(this), Iterator(), &sax,
                                          nlohmann::json::input_format_t::json,
                                          /*strict=*/false, /*ignore_comments=*/false);
    } catch (...) {
      escaped_ = std::current_exception();
    }
    parse_done_ = true;
#ifdef TROV_JSON_ASAN
    __sanitizer_start_switch_fiber(nullptr, caller_bottom_, caller_size_);
#endif
    // Never resumed: the caller's next switch finds the parse done.
    ::swapcontext(&parser_context_, &caller_context_);
  }

  /// On the caller's stack: runs the parser until it wants the next piece or has returned.
  void resume() {
    if (!started_) {
      stack_.emplace();
      ::getcontext(&parser_context_);
      parser_context_.uc_stack.ss_sp = stack_->bottom();
      parser_context_.uc_stack.ss_size = ParserStack::kSize;
      parser_context_.uc_link = nullptr;
      const auto self = reinterpret_cast<std::uintptr_t>(this);
      ::makecontext(&parser_context_, reinterpret_cast<void (*)()>(&PieceParser::entry), 2,
                    static_cast<unsigned>(self >> 32), static_cast<unsigned>(self));
      started_ = true;
    }
#ifdef TROV_JSON_ASAN
    __sanitizer_start_switch_fiber(&caller_fake_stack_, stack_->bottom(), ParserStack::kSize);
#endif
    ::swapcontext(&caller_context_, &parser_context_);
#ifdef TROV_JSON_ASAN
    __sanitizer_finish_switch_fiber(caller_fake_stack_, nullptr, nullptr);
#endif
    if (escaped_) std::rethrow_exception(std::exchange(escaped_, nullptr));
  }

  /// On the parser's stack: back to the caller until the next piece.
  void to_caller() {
#ifdef TROV_JSON_ASAN
    __sanitizer_start_switch_fiber(&parser_fake_stack_, caller_bottom_, caller_size_);
#endif
    ::swapcontext(&parser_context_, &caller_context_);
#ifdef TROV_JSON_ASAN
    __sanitizer_finish_switch_fiber(parser_fake_stack_, &caller_bottom_, &caller_size_);
#endif
  }

  Reader reader_;
  Trailing trailing_;
  const char* piece_begin_ = nullptr;
  const char* piece_end_ = nullptr;
  const char* at_ = nullptr;  ///< the parser's position in the current piece
  bool end_of_text_ = false;
  bool started_ = false;
  bool parse_done_ = false;
  bool parsed_ = false;
  std::exception_ptr escaped_;
  std::optional<ParserStack> stack_;
  ucontext_t caller_context_{};
  ucontext_t parser_context_{};
#ifdef TROV_JSON_ASAN
  void* caller_fake_stack_ = nullptr;
  void* parser_fake_stack_ = nullptr;
  const void* caller_bottom_ = nullptr;
  std::size_t caller_size_ = 0;
#endif
};

}  // namespace

struct IncrementalReader::Impl {
  Impl(std::unique_ptr<Frame> root, Trailing trailing) : parser(std::move(root), trailing) {}
  PieceParser parser;
};

IncrementalReader::IncrementalReader(std::unique_ptr<Frame> root, Trailing trailing)
    : impl_(std::make_unique<Impl>(std::move(root), trailing)) {}
IncrementalReader::IncrementalReader(IncrementalReader&&) noexcept = default;
IncrementalReader& IncrementalReader::operator=(IncrementalReader&&) noexcept = default;
IncrementalReader::~IncrementalReader() = default;

bool IncrementalReader::feed(std::string_view piece) { return impl_->parser.feed(piece); }

std::expected<void, Fault> IncrementalReader::finish() { return impl_->parser.finish(); }

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string lossy;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      // Rare: only then is the whole text checked, and replaced if it is not UTF-8.
      lossy = platform::text::to_utf8_lossy(text);
      if (lossy != text) text = lossy;
      break;
    }
  }
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Runs of characters that need no escape go out whole: most texts are one such run.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace platform::json
