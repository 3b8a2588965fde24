// File: trov-remote/cargo_message.cpp
// The reading of one line of cargo's JSON output: a scanner that checks the whole line as strictly
// as a JSON parser would, and decodes only the few strings the driver session acts on.
#include "trov-remote/cargo_message.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/text/unicode.hpp"

namespace trov_remote::driver {

namespace {

/// Reads a line as one JSON value (RFC 8259: no comments, no trailing commas, strings of valid
/// UTF-8 without raw control characters, surrogates only in pairs, numbers that stay finite) and
/// keeps what `CargoMessage` holds. Strings nobody reads are checked and skipped, never copied.
class CargoScanner {
 public:
  CargoScanner(std::string_view in, CargoMessage& out) : in_(in), out_(out) {}

  /// Whether the line is one JSON object.
  bool read() {
    Next next = Next::Value;
    for (;;) {
      skip_space();
      switch (next) {
        case Next::Value:
          if (!value(next)) return false;
          break;
        case Next::Key:
          if (!key()) return false;
          next = Next::Value;
          break;
        case Next::After: {
          if (stack_.empty()) return pos_ == in_.size() && is_object_;
          Frame& frame = stack_.back();
          if (pos_ == in_.size()) return false;
          const char c = in_[pos_++];
          if (c == ',') {
            next = frame.object ? Next::Key : Next::Value;
          } else if (c != (frame.object ? '}' : ']')) {
            return false;
          } else {
            stack_.pop_back();
          }
          break;
        }
      }
    }
  }

 private:
  enum class Next { Value, Key, After };
  enum class Where { Top, Message, Target, Filenames, Kind, Other };
  struct Frame {
    Where where;
    bool object;
    /// The last key of an object whose members matter; empty otherwise.
    std::string key;
  };

  bool at(char c) const { return pos_ < in_.size() && in_[pos_] == c; }

  void skip_space() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool parent_is(Where where, std::string_view key) const {
    return !stack_.empty() && stack_.back().where == where && stack_.back().key == key;
  }

  /// One value, or the opening of an object or array; `next` says what follows.
  bool value(Next& next) {
    if (pos_ == in_.size()) return false;
    const char c = in_[pos_];
    if (c == '{' || c == '[') {
      ++pos_;
      const bool object = c == '{';
      Where inner = Where::Other;
      if (stack_.empty()) {
        if (object) inner = Where::Top;
        is_object_ = object;
      } else if (object && parent_is(Where::Top, "message")) {
        out_.message_is_object = true;
        inner = Where::Message;
      } else if (object && parent_is(Where::Top, "target")) {
        out_.target_is_object = true;
        inner = Where::Target;
      } else if (!object && parent_is(Where::Top, "filenames")) {
        inner = Where::Filenames;
      } else if (!object && parent_is(Where::Target, "kind")) {
        inner = Where::Kind;
      }
      stack_.push_back(Frame{inner, object, {}});
      skip_space();
      if (at(object ? '}' : ']')) {
        ++pos_;
        stack_.pop_back();
        next = Next::After;
      } else {
        next = object ? Next::Key : Next::Value;
      }
      return true;
    }
    next = Next::After;
    if (stack_.empty()) is_object_ = false;
    if (c == '"') return string(kept_string());
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }

  /// Where the string value about to be read goes, or null when nothing keeps it.
  std::string* kept_string() {
    if (stack_.empty()) return nullptr;
    Frame& frame = stack_.back();
    switch (frame.where) {
      case Where::Top:
        if (frame.key == "reason") return &out_.reason.emplace();
        if (frame.key == "package_id") return &out_.package_id.emplace();
        return nullptr;
      case Where::Message:
        return frame.key == "rendered" ? &out_.rendered.emplace() : nullptr;
      case Where::Filenames:
        return &out_.filenames.emplace_back();
      case Where::Kind:
        return &out_.target.kind.emplace_back();
      default:
        return nullptr;
    }
  }

  /// A member's key and its colon. A repeated key replaces the value before it, as in a document.
  bool key() {
    if (!at('"')) return false;
    Frame& frame = stack_.back();
    const bool matters =
        frame.where == Where::Top || frame.where == Where::Message || frame.where == Where::Target;
    if (!string(matters ? &frame.key : nullptr)) return false;
    switch (frame.where) {
      case Where::Top:
        if (frame.key == "reason") out_.reason.reset();
        if (frame.key == "package_id") out_.package_id.reset();
        if (frame.key == "message") {
          out_.message_is_object = false;
          out_.rendered.reset();
        }
        if (frame.key == "target") {
          out_.target_is_object = false;
          out_.target.kind.clear();
        }
        if (frame.key == "filenames") out_.filenames.clear();
        break;
      case Where::Message:
        if (frame.key == "rendered") out_.rendered.reset();
        break;
      case Where::Target:
        if (frame.key == "kind") out_.target.kind.clear();
        break;
      default:
        break;
    }
    skip_space();
    if (!at(':')) return false;
    ++pos_;
    return true;
  }

  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  /// A number; one that only a float can hold must stay finite there.
  bool number() {
    const std::size_t start = pos_;
    if (at('-')) ++pos_;
    if (at('0')) {
      ++pos_;
    } else if (pos_ == in_.size() || in_[pos_] < '1' || in_[pos_] > '9' || !digits()) {
      return false;
    }
    bool real = false;
    if (at('.')) {
      ++pos_;
      real = true;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++pos_;
      real = true;
      if (at('+') || at('-')) ++pos_;
      if (!digits()) return false;
    }
    // Integers of up to 19 digits fit 64 bits; longer ones are read as floats.
    if (real || pos_ - start > 19) {
      const std::string text(in_.substr(start, pos_ - start));
      if (!std::isfinite(std::strtod(text.c_str(), nullptr))) return false;
    }
    return true;
  }

  bool hex4(unsigned& code) {
    if (in_.size() - pos_ < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = in_[pos_++];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      code = code * 16 + digit;
    }
    return true;
  }

  /// A string from its opening quote; decoded into `into` when given, else only checked.
  bool string(std::string* into) {
    ++pos_;
    if (into) into->clear();
    const std::size_t start = pos_;
    bool wide = false;
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < in_.size()) {
        const auto c = static_cast<unsigned char>(in_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        wide |= c >= 0x80;
        ++pos_;
      }
      if (into) into->append(in_.data() + run, pos_ - run);
      if (pos_ == in_.size() || static_cast<unsigned char>(in_[pos_]) < 0x20) return false;
      if (in_[pos_++] == '"') break;
      if (pos_ == in_.size()) return false;
      const char escaped = in_[pos_++];
      char plain = 0;
      switch (escaped) {
        case '"':
        case '\\':
        case '/':
          plain = escaped;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          unsigned code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xDC00 && code <= 0xDFFF) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (in_.substr(pos_, 2) != "\\u") return false;
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          if (into) platform::text::append_utf8(*into, code);
          continue;
        }
        default:
          return false;
      }
      if (into) *into += plain;
    }
    // Escapes are ASCII, so the raw bytes between the quotes are UTF-8 exactly when the
    // characters they stand for are.
    return !wide || platform::text::is_valid_utf8(in_.substr(start, pos_ - 1 - start));
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  CargoMessage& out_;
  std::vector<Frame> stack_;
  bool is_object_ = false;
};

}  // namespace

std::optional<CargoMessage> CargoMessage::read(std::string_view line) {
  CargoMessage message;
  if (!CargoScanner(line, message).read()) return std::nullopt;
  return message;
}

bool CargoTarget::is_build_script() const {
  return std::find(kind.begin(), kind.end(), "custom-build") != kind.end();
}

}  // namespace trov_remote::driver
