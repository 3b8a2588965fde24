// File: platform/fs/netrc.cpp
#include "platform/fs/netrc.hpp"

#include <fmt/format.h>

#include "platform/text/rust_debug.hpp"

namespace platform::fs {

namespace {

bool blank(char c) {
  // Line feeds count as blanks, so an entry may spread over several lines and a value may stand on
  // the line after its keyword.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Holds only a view, so the text must outlive the lexer. Between calls the position rests just
// after the last word, which lets skip_macro() start on the line of the macro's name.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  std::size_t line() const { return line_; }

  // The next word, or none at the end; an unterminated quote is an error.
  std::expected<std::optional<std::string>, NetrcError> next() {
    // Loops because a comment may be followed by more blanks or another comment. The test for `#`
    // sees only the start of a word, so `a#b` stays whole.
    for (;;) {
      while (pos_ < text_.size() && blank(text_[pos_])) advance();
      if (pos_ == text_.size()) return std::optional<std::string>{};
      if (text_[pos_] != '#') break;
      while (pos_ < text_.size() && text_[pos_] != '\n') advance();
    }
    std::string word;
    if (text_[pos_] == '"') {
      // Kept because a quoted word may run over line feeds; the error then names the line of the
      // opening quote.
      const std::size_t start_line = line_;
      advance();
      for (;;) {
        if (pos_ == text_.size())
          return std::unexpected(NetrcError{start_line, "a quoted word is not closed"});
        char c = text_[pos_];
        advance();
        if (c == '"') break;
        // The character after a backslash is taken as it stands: `p\"d` gives `p"d`, and `\n`
        // gives a plain n. A backslash that ends the text leaves the quote unclosed.
        if (c == '\\' && pos_ < text_.size()) {
          c = text_[pos_];
          advance();
        }
        word += c;
      }
      return std::optional<std::string>(std::move(word));
    }
    while (pos_ < text_.size() && !blank(text_[pos_])) {
      word += text_[pos_];
      advance();
    }
    return std::optional<std::string>(std::move(word));
  }

  // Skips the body of a macro definition: everything up to and including the next empty line.
  void skip_macro() {
    while (pos_ < text_.size() && text_[pos_] != '\n') advance();
    while (pos_ < text_.size()) {
      advance();  // the line feed that ends the previous line
      if (pos_ == text_.size() || text_[pos_] == '\n') return;
      // A line holding only a carriage return is empty too, so files with CRLF endings end their
      // macros the same way.
      if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') return;
      while (pos_ < text_.size() && text_[pos_] != '\n') advance();
    }
  }

 private:
  // Needs pos_ to be inside the text. Each step goes through here, which keeps line_ in step with
  // pos_.
  void advance() {
    if (text_[pos_] == '\n') ++line_;
    ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

}  // namespace

std::string NetrcError::message() const { return fmt::format("line {}: {}", line, problem); }

std::string NetrcError::debug_string() const {
  return fmt::format("NetrcError {{ line: {}, problem: {} }}", line,
                     platform::text::debug_quote(problem));
}

std::expected<Netrc, NetrcError> parse_netrc(std::string_view text) {
  Netrc out;
  Lexer lexer(text);
  // Points into `out`. A push_back may move the machines, so it is set anew after each one.
  NetrcEntry* current = nullptr;
  for (;;) {
    auto word = lexer.next();
    if (!word) return std::unexpected(word.error());
    if (!*word) break;
    const std::string keyword = std::move(**word);
    // Taken before the value is read, since looking for a missing value can run on over later
    // lines.
    const std::size_t line = lexer.line();
    // Keywords that take a value read it here; the value may itself be any text.
    auto value = [&]() -> std::expected<std::string, NetrcError> {
      auto v = lexer.next();
      if (!v) return std::unexpected(v.error());
      if (!*v)
        return std::unexpected(
            NetrcError{line, fmt::format("\"{}\" is not followed by a value", keyword)});
      return std::move(**v);
    };
    if (keyword == "machine") {
      auto name = value();
      if (!name) return std::unexpected(name.error());
      out.machines.push_back({std::move(*name), {}, {}, {}});
      current = &out.machines.back();
    } else if (keyword == "default") {
      // A second `default` starts again from an empty entry.
      out.default_entry = NetrcEntry{};
      current = &*out.default_entry;
    } else if (keyword == "login" || keyword == "password" || keyword == "account") {
      if (current == nullptr)
        return std::unexpected(
            NetrcError{line, fmt::format("\"{}\" comes before any machine entry", keyword)});
      auto v = value();
      if (!v) return std::unexpected(v.error());
      // A repeated keyword within one entry overwrites the earlier value.
      auto& field = keyword == "login"      ? current->login
                    : keyword == "password" ? current->password
                                            : current->account;
      field = std::move(*v);
    } else if (keyword == "macdef") {
      // The name is required but dropped. `current` stays, so a `login` after the macro still
      // belongs to the entry before it.
      if (auto name = value(); !name) return std::unexpected(name.error());
      lexer.skip_macro();
    } else {
      // The word itself is not shown: a password with a blank in it would land here.
      return std::unexpected(NetrcError{line, "a word that is not a netrc keyword"});
    }
  }
  return out;
}

}  // namespace platform::fs
