// File: platform/json/strict_reader.hpp
// Strict, streaming reading of JSON text into plain records, driven by nlohmann's SAX parser, from
// a whole text or from pieces handed over as they arrive.
//
// A record is described once by specialising `platform::json::Record<T>` with its name and its
// fields in declared order. Reading then follows fixed rules: every field is required and may not
// be null, members of other names are skipped whatever their value, a field given twice is refused,
// and a record may also come as an array of its field values in declared order. Faults carry the
// path of the member or element they lie in and the line and column where the reader noticed them.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace platform::json {

/// One field of a record: its JSON name and the member it fills.
template <class T, class M>
struct Field {
  std::string_view name;
  M T::* member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::* member) {
  return Field<T, M>{name, member};
}

/// Specialise for each record type:
///   static constexpr std::string_view name = "Credentials";
///   static constexpr auto fields = std::make_tuple(field("user", &Credentials::user), ...);
template <class T>
struct Record;

/// Specialise for a type that is read and written as a bare JSON string:
///   static std::string text(const T&);  static T from(std::string&&);
template <class T>
struct Text;

template <class T>
concept IsRecord = requires { Record<T>::fields; };

template <class T>
concept IsText = requires(const T& t, std::string&& s) {
  { Text<T>::text(t) } -> std::convertible_to<std::string_view>;
  { Text<T>::from(std::move(s)) } -> std::same_as<T>;
};

/// A reading fault with where it was found.
struct Fault {
  std::string path;         ///< "entries[2].digest"; empty at the outermost level
  std::string description;  ///< "missing field `digest`"
  std::size_t line = 0;     ///< 1-based
  std::size_t column = 0;   ///< bytes read on that line when the fault was noticed

  /// "<path>: <description> at line L column C" (no "<path>: " when the path is empty).
  std::string message() const;
  /// None: the text says everything.
  const platform::Cause* cause() const { return nullptr; }
};

/// Deepest nesting of arrays and objects the reader accepts.
inline constexpr std::size_t kMaxDepth = 128;

/// What may follow the outermost value.
enum class Trailing { Ignored, WhiteSpaceOnly };

// ---- Reading machinery -------------------------------------------------------------------------

enum class EventKind : std::uint8_t {
  Null,
  Boolean,
  Unsigned,
  Signed,
  Float,
  String,
  StartObject,
  Key,
  EndObject,
  StartArray,
  EndArray
};

/// One SAX event, as handed to the frame at the top of the reader's stack.
struct Event {
  EventKind kind = EventKind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  std::string_view number_text{};  ///< the literal text of a floating-point number
  std::string* text = nullptr;  ///< String and Key: the decoded text, which a frame may move from

  bool starts_value() const {
    return kind != EventKind::Key && kind != EventKind::EndObject && kind != EventKind::EndArray;
  }
};

/// How a value's JSON form is named in a type fault: "null", "boolean `true`", "integer `5`",
/// "floating point `1.5`", "string \"x\"", "map", "sequence".
std::string unexpected_text(const Event& event);
/// "invalid type: <unexpected>, expected <expected>".
std::string invalid_type(const Event& event, std::string_view expected);

class Reader;

/// Reads one JSON value into its target. Frames live on the reader's stack; the top one receives
/// each event in turn.
class Frame {
 public:
  enum class Step { Continue, Done, Fault };
  virtual ~Frame() = default;
  virtual Step handle(Event& event, Reader& reader) = 0;
  /// Appends the path segment of the child value being read now (".name" or "[3]").
  virtual void child_path(std::string& out) const = 0;
};

/// The stack of frames fed by the SAX parser.
class Reader {
 public:
  /// Puts `child` on top and hands it the current event.
  Frame::Step forward(std::unique_ptr<Frame> child, Event& event);
  /// Puts `child` on top; it receives the next event.
  void push(std::unique_ptr<Frame> child) { stack_.push_back(std::move(child)); }
  /// Records a fault at the current position; always returns Step::Fault.
  Frame::Step fail(std::string description);

  // Used by the SAX adapter.
  bool dispatch(Event& event);
  bool finished() const { return stack_.empty(); }
  std::optional<Fault>& fault() { return fault_; }
  void set_position_source(const char* begin, const char* const* cursor) {
    begin_ = begin;
    cursor_ = cursor;
  }
  void fail_at_cursor(std::string description) { fail(std::move(description)); }
  /// Counts `text`, which came before the text now at `begin`, into the position of faults (text
  /// read in pieces).
  void count_read(std::string_view text);

 private:
  std::vector<std::unique_ptr<Frame>> stack_;
  std::optional<Fault> fault_;
  const char* begin_ = nullptr;
  const char* const* cursor_ = nullptr;
  std::size_t line_base_ = 1;    ///< the line `begin_` is on
  std::size_t column_base_ = 0;  ///< bytes on that line before `begin_`
};

/// Reads `text` with `root` as the outermost frame.
std::expected<void, Fault> read_with(std::unique_ptr<Frame> root, std::string_view text,
                                     Trailing trailing);

/// Reads a JSON text handed over in pieces as it arrives, so that a large text is never held whole,
/// with `root` as the outermost frame: the same rules, faults and positions as `read_with`. The
/// parser runs on a small stack of its own, switched to on the calling thread for each piece, so
/// waiting for the next piece holds no thread.
class IncrementalReader {
 public:
  IncrementalReader(std::unique_ptr<Frame> root, Trailing trailing);
  IncrementalReader(IncrementalReader&&) noexcept;
  IncrementalReader& operator=(IncrementalReader&&) noexcept;
  /// Ends an unfinished parse as if the text had ended there.
  ~IncrementalReader();

  /// Reads the next piece, which need only stay valid during the call. Answers false once the text
  /// is known to be faulty: later pieces are then ignored, and `finish` answers the fault.
  bool feed(std::string_view piece);
  /// The end of the text: what `read_with` answers for the whole of it. Called once.
  std::expected<void, Fault> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Skips one value of any shape.
class SkipFrame final : public Frame {
 public:
  Step handle(Event& event, Reader& reader) override;
  void child_path(std::string&) const override {}

 private:
  std::size_t depth_ = 0;
};

template <class T>
std::unique_ptr<Frame> make_frame(T& target);

/// A frame for a single scalar: `assign` returns a fault description or nothing.
template <class T, class Assign>
class ScalarFrame final : public Frame {
 public:
  explicit ScalarFrame(T& target) : target_(target) {}
  Step handle(Event& event, Reader& reader) override {
    std::optional<std::string> fault = Assign::assign(target_, event);
    if (fault) return reader.fail(std::move(*fault));
    return Step::Done;
  }
  void child_path(std::string&) const override {}

 private:
  T& target_;
};

struct AssignString {
  static std::optional<std::string> assign(std::string& target, Event& event);
};

struct AssignBool {
  static std::optional<std::string> assign(bool& target, Event& event);
};

/// Unsigned integers of any width; `name` is "u16", "u32" or "u64".
std::optional<std::string> assign_unsigned(std::uint64_t& out, std::uint64_t max,
                                           std::string_view name, const Event& event);

template <class U>
struct AssignUnsigned {
  static constexpr std::string_view name() {
    if constexpr (sizeof(U) == 1) return "u8";
    if constexpr (sizeof(U) == 2) return "u16";
    if constexpr (sizeof(U) == 4) return "u32";
    return "u64";
  }
  static std::optional<std::string> assign(U& target, Event& event) {
    std::uint64_t value = 0;
    auto fault = assign_unsigned(value, std::numeric_limits<U>::max(), name(), event);
    if (!fault) target = static_cast<U>(value);
    return fault;
  }
};

template <class T>
struct AssignText {
  static std::optional<std::string> assign(T& target, Event& event) {
    if (event.kind != EventKind::String) return invalid_type(event, "a string");
    target = Text<T>::from(std::move(*event.text));
    return std::nullopt;
  }
};

/// An array of values, each read by its own frame.
template <class E>
class ListFrame final : public Frame {
 public:
  explicit ListFrame(std::vector<E>& target) : target_(target) {}
  Step handle(Event& event, Reader& reader) override {
    if (!started_) {
      if (event.kind != EventKind::StartArray)
        return reader.fail(invalid_type(event, "a sequence"));
      started_ = true;
      return Step::Continue;
    }
    if (event.kind == EventKind::EndArray) return Step::Done;
    target_.emplace_back();
    return reader.forward(make_frame(target_.back()), event) == Step::Fault ? Step::Fault
                                                                            : Step::Continue;
  }
  void child_path(std::string& out) const override {
    out += '[';
    out += std::to_string(target_.empty() ? 0 : target_.size() - 1);
    out += ']';
  }

 private:
  std::vector<E>& target_;
  bool started_ = false;
};

/// An object read as a map from member name to value; a repeated name keeps the last value.
template <class E>
class MapFrame final : public Frame {
 public:
  explicit MapFrame(std::map<std::string, E>& target) : target_(target) {}
  Step handle(Event& event, Reader& reader) override {
    if (!started_) {
      if (event.kind != EventKind::StartObject) return reader.fail(invalid_type(event, "a map"));
      started_ = true;
      return Step::Continue;
    }
    if (event.kind == EventKind::EndObject) return Step::Done;
    // Only keys reach a map frame between its values.
    key_ = *event.text;
    E& slot = target_[key_];
    slot = E{};
    reader.push(make_frame(slot));
    return Step::Continue;
  }
  void child_path(std::string& out) const override {
    if (!out.empty()) out += '.';
    out += key_;
  }

 private:
  std::map<std::string, E>& target_;
  std::string key_;
  bool started_ = false;
};

/// "invalid length N, expected struct X with K elements".
std::string invalid_length(std::size_t found, std::string_view record, std::size_t fields);

/// A record read from an object (by member name) or from an array (by position).
template <class T>
class RecordFrame final : public Frame {
  static constexpr auto& fields = Record<T>::fields;
  static constexpr std::size_t kCount =
      std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
  using Maker = std::unique_ptr<Frame> (*)(T&);

  template <std::size_t... I>
  static constexpr std::array<std::string_view, kCount> names_of(std::index_sequence<I...>) {
    return {std::get<I>(fields).name...};
  }
  template <std::size_t... I>
  static constexpr std::array<Maker, kCount> makers_of(std::index_sequence<I...>) {
    return {+[](T& t) { return make_frame(t.*(std::get<I>(fields).member)); }...};
  }
  static constexpr auto kNames = names_of(std::make_index_sequence<kCount>{});
  static constexpr auto kMakers = makers_of(std::make_index_sequence<kCount>{});

 public:
  explicit RecordFrame(T& target) : target_(target) {}

  Step handle(Event& event, Reader& reader) override {
    switch (state_) {
      case State::Start:
        if (event.kind == EventKind::StartObject) {
          state_ = State::Object;
          return Step::Continue;
        }
        if (event.kind == EventKind::StartArray) {
          state_ = State::Array;
          return Step::Continue;
        }
        return reader.fail(invalid_type(event, expected()));
      case State::Object:
        return object_event(event, reader);
      case State::Array:
        return array_event(event, reader);
    }
    return Step::Fault;
  }

  void child_path(std::string& out) const override {
    if (state_ == State::Array) {
      out += '[';
      out += std::to_string(elements_ - 1);
      out += ']';
      return;
    }
    if (!out.empty()) out += '.';
    out += current_;
  }

 private:
  enum class State { Start, Object, Array };

  static std::string expected() { return "struct " + std::string(Record<T>::name); }

  Step object_event(Event& event, Reader& reader) {
    if (event.kind == EventKind::EndObject) {
      for (std::size_t i = 0; i < kCount; ++i) {
        if (!seen_[i]) return reader.fail("missing field `" + std::string(kNames[i]) + "`");
      }
      return Step::Done;
    }
    // Between members only keys arrive here.
    current_ = *event.text;
    for (std::size_t i = 0; i < kCount; ++i) {
      if (kNames[i] != current_) continue;
      if (seen_[i]) return reader.fail("duplicate field `" + current_ + "`");
      seen_[i] = true;
      reader.push(kMakers[i](target_));
      return Step::Continue;
    }
    reader.push(std::make_unique<SkipFrame>());
    return Step::Continue;
  }

  Step array_event(Event& event, Reader& reader) {
    if (event.kind == EventKind::EndArray) {
      if (elements_ != kCount)
        return reader.fail(invalid_length(elements_, Record<T>::name, kCount));
      return Step::Done;
    }
    ++elements_;
    // Surplus elements are skipped so that the fault can report how many there were.
    std::unique_ptr<Frame> child =
        elements_ <= kCount ? kMakers[elements_ - 1](target_) : std::make_unique<SkipFrame>();
    return reader.forward(std::move(child), event) == Step::Fault ? Step::Fault : Step::Continue;
  }

  T& target_;
  State state_ = State::Start;
  std::array<bool, kCount> seen_{};
  std::string current_;
  std::size_t elements_ = 0;
};

template <class T>
std::unique_ptr<Frame> make_frame(T& target) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::make_unique<ScalarFrame<T, AssignString>>(target);
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::make_unique<ScalarFrame<T, AssignBool>>(target);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return std::make_unique<ScalarFrame<T, AssignUnsigned<T>>>(target);
  } else if constexpr (IsText<T>) {
    return std::make_unique<ScalarFrame<T, AssignText<T>>>(target);
  } else if constexpr (IsRecord<T>) {
    return std::make_unique<RecordFrame<T>>(target);
  } else if constexpr (requires {
                         typename T::value_type;
                         target.emplace_back();
                       }) {
    return std::make_unique<ListFrame<typename T::value_type>>(target);
  } else if constexpr (requires { typename T::mapped_type; }) {
    return std::make_unique<MapFrame<typename T::mapped_type>>(target);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading for this type");
  }
}

/// Reads a whole record (or any supported value) from JSON text.
template <class T>
std::expected<T, Fault> read(std::string_view text, Trailing trailing) {
  T value{};
  auto done = read_with(make_frame(value), text, trailing);
  if (!done) return std::unexpected(std::move(done).error());
  return value;
}

/// A record (or any supported value) read from pieces of JSON text; see `IncrementalReader`.
template <class T>
class IncrementalRead {
 public:
  explicit IncrementalRead(Trailing trailing)
      : value_(std::make_unique<T>()), reader_(make_frame(*value_), trailing) {}

  /// See `IncrementalReader::feed`.
  bool feed(std::string_view piece) { return reader_.feed(piece); }
  /// The value read, or the fault; called once, after the last piece.
  std::expected<T, Fault> finish() {
    auto done = reader_.finish();
    if (!done) return std::unexpected(std::move(done).error());
    return std::move(*value_);
  }

 private:
  // On the heap, so that the frames' references to it survive a move of this object.
  std::unique_ptr<T> value_;
  IncrementalReader reader_;
};

// ---- Writing
// ---------------------------------------------------------------------------------------

/// The value as JSON; records keep their members in declared order.
template <class T>
nlohmann::ordered_json write(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_integral_v<T>) {
    return nlohmann::ordered_json(value);
  } else if constexpr (IsText<T>) {
    return nlohmann::ordered_json(Text<T>::text(value));
  } else if constexpr (IsRecord<T>) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    std::apply(
        [&](const auto&... f) { ((out[std::string(f.name)] = write(value.*(f.member))), ...); },
        Record<T>::fields);
    return out;
  } else if constexpr (requires { typename T::mapped_type; }) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [k, v] : value) out[k] = write(v);
    return out;
  } else if constexpr (requires { typename T::value_type; }) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& v : value) out.push_back(write(v));
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no JSON writing for this type");
  }
}

/// Appends `text` as a JSON string: quotes, backslashes and control characters escaped, everything
/// else as it is; bytes that are not UTF-8 become U+FFFD.
void append_string(std::string& out, std::string_view text);

/// Appends the value as compact JSON (records in declared order) without building a DOM first; the
/// same text as dump_compact(write(value)).
template <class T>
void write_compact(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_string(out, value);
  } else if constexpr (IsText<T>) {
    append_string(out, Text<T>::text(value));
  } else if constexpr (IsRecord<T>) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((out += first ? "" : ",", first = false, append_string(out, f.name), out += ':',
            write_compact(out, value.*(f.member))),
           ...);
        },
        Record<T>::fields);
    out += '}';
  } else if constexpr (requires { typename T::mapped_type; }) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out += ',';
      first = false;
      append_string(out, k);
      out += ':';
      write_compact(out, v);
    }
    out += '}';
  } else if constexpr (requires { typename T::value_type; }) {
    out += '[';
    bool first = true;
    for (const auto& v : value) {
      if (!first) out += ',';
      first = false;
      write_compact(out, v);
    }
    out += ']';
  } else {
    static_assert(sizeof(T) == 0, "no JSON writing for this type");
  }
}

/// Compact text (no white space, no final line break); invalid UTF-8 becomes U+FFFD.
std::string dump_compact(const nlohmann::ordered_json& value);
/// Pretty text with two-space indentation, no final line break; invalid UTF-8 becomes U+FFFD.
std::string dump_pretty(const nlohmann::ordered_json& value);

}  // namespace platform::json
