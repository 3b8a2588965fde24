// File: platform/fs/gitignore.cpp
#include "platform/fs/gitignore.hpp"

#include <optional>

namespace platform::fs {
namespace {

using Token = Glob::Token;
using Kind = Glob::Token::Kind;
using Tokens = std::vector<Token>;

// Decodes one UTF-8 character at `i`; answers its code point and advances `i`, or nothing when the
// bytes there are not valid UTF-8.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!decode_utf8(s, i)) return false;
  }
  return true;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Removes trailing white space (Unicode's definition). `s` is valid UTF-8.
std::string_view trim_end(std::string_view s) {
  std::size_t keep = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto cp = decode_utf8(s, i);
    if (!is_unicode_space(*cp)) keep = i;
  }
  return s.substr(0, keep);
}

class Parser {
 public:
  explicit Parser(std::string_view glob) : glob_(glob) {}

  bool parse(Tokens& out) {
    stack_.emplace_back();
    while (auto c = bump()) {
      bool ok = true;
      switch (*c) {
        case '?':
          push({.kind = Kind::Any});
          break;
        case '*':
          ok = parse_star();
          break;
        case '[':
          ok = parse_class();
          break;
        case '\\': {
          auto escaped = bump();
          if (!escaped) return false;  // a dangling escape
          push_char(*escaped);
          break;
        }
        case '{':
          if (stack_.size() > 1) return false;  // nested alternations
          stack_.emplace_back();
          break;
        case '}':
          pop_alternates();
          break;
        case ',':
          if (stack_.size() <= 1) {
            push_char(',');
          } else {
            stack_.emplace_back();
          }
          break;
        default:
          push_char(*c);
      }
      if (!ok) return false;
    }
    if (stack_.size() > 1) return false;  // an unclosed alternation
    out = std::move(stack_.front());
    return true;
  }

 private:
  std::optional<char32_t> bump() {
    prev_ = cur_;
    if (pos_ >= glob_.size()) {
      cur_ = std::nullopt;
      return cur_;
    }
    cur_ = decode_utf8(glob_, pos_);
    return cur_;
  }
  std::optional<char32_t> peek() const {
    if (pos_ >= glob_.size()) return std::nullopt;
    std::size_t i = pos_;
    return decode_utf8(glob_, i);
  }

  void push(Token t) { stack_.back().push_back(std::move(t)); }

  static void append_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // A literal character becomes the bytes of its UTF-8 form.
  void push_char(char32_t c) {
    std::string bytes;
    append_utf8(c, bytes);
    for (char b : bytes) push({.kind = Kind::Literal, .byte = static_cast<unsigned char>(b)});
  }

  void pop_alternates() {
    Token t{.kind = Kind::Alternates};
    while (stack_.size() >= 2) {
      t.alternatives.push_back(std::move(stack_.back()));
      stack_.pop_back();
    }
    push(std::move(t));
  }

  void push_two_stars() {
    push({.kind = Kind::ZeroOrMore});
    push({.kind = Kind::ZeroOrMore});
  }

  bool parse_star() {
    const auto prev = prev_;
    if (peek() != U'*') {
      push({.kind = Kind::ZeroOrMore});
      return true;
    }
    bump();
    if (stack_.back().empty()) {
      const auto next = peek();
      if (next && *next != U'/') {
        push_two_stars();
      } else {
        push({.kind = Kind::RecursivePrefix});
        bump();
      }
      return true;
    }
    if (prev != U'/') {
      if (stack_.size() <= 1 || (prev != U',' && prev != U'{')) {
        push_two_stars();
        return true;
      }
    }
    bool is_suffix = false;
    const auto next = peek();
    if (!next) {
      bump();
      is_suffix = true;
    } else if ((*next == U',' || *next == U'}') && stack_.size() >= 2) {
      is_suffix = true;
    } else if (*next == U'/') {
      bump();
    } else {
      push_two_stars();
      return true;
    }
    Token last = std::move(stack_.back().back());
    stack_.back().pop_back();
    if (last.kind == Kind::RecursivePrefix || last.kind == Kind::RecursiveSuffix) {
      push(std::move(last));
    } else {
      push({.kind = is_suffix ? Kind::RecursiveSuffix : Kind::RecursiveZeroOrMore});
    }
    return true;
  }

  // Adds a character range to a byte class. Characters outside ASCII contribute the bytes of their
  // UTF-8 form, which is what a byte-oriented class made from them holds.
  static void add_range(Token& t, char32_t lo, char32_t hi) {
    std::string a, b;
    append_utf8(lo, a);
    append_utf8(hi, b);
    for (std::size_t i = 0; i + 1 < a.size(); ++i) {
      t.ranges.emplace_back(a[i], a[i]);
    }
    t.ranges.emplace_back(static_cast<unsigned char>(a.back()),
                          static_cast<unsigned char>(b.front()));
    for (std::size_t i = 1; i < b.size(); ++i) t.ranges.emplace_back(b[i], b[i]);
  }

  bool parse_class() {
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool negated = false;
    if (auto p = peek(); p == U'!' || p == U'^') {
      bump();
      negated = true;
    }
    bool first = true;
    bool in_range = false;
    while (true) {
      auto c = bump();
      if (!c) return false;  // an unclosed class
      if (*c == U']') {
        if (!first) break;
        ranges.emplace_back(U']', U']');
      } else if (*c == U'-') {
        if (first) {
          ranges.emplace_back(U'-', U'-');
        } else if (in_range) {
          ranges.back().second = U'-';
          if (ranges.back().second < ranges.back().first) return false;
          in_range = false;
        } else {
          in_range = true;
        }
      } else {
        if (in_range) {
          ranges.back().second = *c;
          if (ranges.back().second < ranges.back().first) return false;
        } else {
          ranges.emplace_back(*c, *c);
        }
        in_range = false;
      }
      first = false;
    }
    if (in_range) ranges.emplace_back(U'-', U'-');
    Token t{.kind = Kind::Class, .negated = negated};
    for (auto [lo, hi] : ranges) add_range(t, lo, hi);
    push(std::move(t));
    return true;
  }

  std::string_view glob_;
  std::size_t pos_ = 0;
  std::optional<char32_t> cur_;
  std::optional<char32_t> prev_;
  std::vector<Tokens> stack_;
};

// Expands alternations into plain sequences. An alternation whose branches are all empty matches
// the empty text; empty branches next to non-empty ones are dropped.
constexpr std::size_t kMaxSequences = 4096;

bool expand(const Tokens& tokens, std::vector<Tokens>& out) {
  std::vector<Tokens> partial(1);
  for (const Token& t : tokens) {
    if (t.kind != Kind::Alternates) {
      for (auto& p : partial) p.push_back(t);
      continue;
    }
    std::vector<Tokens> branches;
    for (const Tokens& alt : t.alternatives) {
      if (!alt.empty()) branches.push_back(alt);
    }
    if (branches.empty()) continue;
    std::vector<Tokens> next;
    for (const auto& p : partial) {
      for (const auto& b : branches) {
        Tokens joined = p;
        joined.insert(joined.end(), b.begin(), b.end());
        next.push_back(std::move(joined));
      }
    }
    if (next.size() > kMaxSequences) return false;
    partial = std::move(next);
  }
  out = std::move(partial);
  return true;
}

class Matcher {
 public:
  Matcher(const Tokens& tokens, std::string_view s)
      : t_(tokens), s_(s), memo_((tokens.size() + 1) * (s.size() + 1), 0) {}

  bool run() { return at(0, 0); }

 private:
  // The end of the run of bytes from `i` that contains no newline; `.` in the recursive forms stops
  // at a newline.
  std::size_t line_end(std::size_t i) const {
    while (i < s_.size() && s_[i] != '\n') ++i;
    return i;
  }

  bool at(std::size_t ti, std::size_t si) {
    if (ti == t_.size()) return si == s_.size();
    char& m = memo_[ti * (s_.size() + 1) + si];
    if (m != 0) return m == 1;
    const bool r = compute(ti, si);
    m = r ? 1 : 2;
    return r;
  }

  bool compute(std::size_t ti, std::size_t si) {
    const Token& t = t_[ti];
    const std::size_t n = s_.size();
    switch (t.kind) {
      case Kind::Literal:
        return si < n && static_cast<unsigned char>(s_[si]) == t.byte && at(ti + 1, si + 1);
      case Kind::Any:
        return si < n && s_[si] != '/' && at(ti + 1, si + 1);
      case Kind::Class: {
        if (si >= n) return false;
        const auto b = static_cast<unsigned char>(s_[si]);
        bool in = false;
        for (auto [lo, hi] : t.ranges) in = in || (b >= lo && b <= hi);
        return in != t.negated && at(ti + 1, si + 1);
      }
      case Kind::ZeroOrMore:
        for (std::size_t k = si;; ++k) {
          if (at(ti + 1, k)) return true;
          if (k == n || s_[k] == '/') return false;
        }
      case Kind::RecursivePrefix: {
        if (at(ti + 1, si)) return true;
        if (si < n && s_[si] == '/' && at(ti + 1, si + 1)) return true;
        const std::size_t end = line_end(si);
        for (std::size_t k = si; k < end; ++k) {
          if (s_[k] == '/' && at(ti + 1, k + 1)) return true;
        }
        return false;
      }
      case Kind::RecursiveSuffix: {
        if (si >= n || s_[si] != '/') return false;
        const std::size_t end = line_end(si + 1);
        for (std::size_t k = si + 1; k <= end; ++k) {
          if (at(ti + 1, k)) return true;
        }
        return false;
      }
      case Kind::RecursiveZeroOrMore: {
        if (si >= n || s_[si] != '/') return false;
        if (at(ti + 1, si + 1)) return true;
        const std::size_t end = line_end(si + 1);
        for (std::size_t k = si + 1; k < end; ++k) {
          if (s_[k] == '/' && at(ti + 1, k + 1)) return true;
        }
        return false;
      }
      case Kind::Alternates:
        return false;  // expanded before matching
    }
    return false;
  }

  const Tokens& t_;
  std::string_view s_;
  std::vector<char> memo_;
};

}  // namespace

bool Glob::compile(std::string_view pattern) {
  sequences_.clear();
  match_all_ = false;
  Tokens tokens;
  if (!Parser(pattern).parse(tokens)) return false;
  // A glob that is only `**` matches every path.
  if (tokens.size() == 1 && tokens[0].kind == Kind::RecursivePrefix) {
    match_all_ = true;
    return true;
  }
  return expand(tokens, sequences_);
}

bool Glob::matches(std::string_view path) const {
  if (match_all_) return path.find('\n') == std::string_view::npos;
  for (const Tokens& seq : sequences_) {
    if (Matcher(seq, path).run()) return true;
  }
  return false;
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules rules;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!valid_utf8(line)) break;
    rules.add_line(line);
  }
  return rules;
}

bool IgnoreRules::add_line(std::string_view line) {
  if (line.starts_with('#')) return true;
  if (!line.ends_with("\\ ")) line = trim_end(line);
  if (line.empty()) return true;

  Pattern p;
  bool anchored = false;
  if (line.starts_with("\\!") || line.starts_with("\\#")) {
    line.remove_prefix(1);
  } else {
    if (line.starts_with('!')) {
      p.whitelist = true;
      line.remove_prefix(1);
    }
    // A leading slash anchors the pattern to the ignore file's directory.
    if (line.starts_with('/')) {
      line.remove_prefix(1);
      anchored = true;
    }
  }
  // A trailing slash makes the pattern match directories only; it takes no part in matching.
  if (line.ends_with('/')) {
    p.only_dir = true;
    line.remove_suffix(1);
  }
  std::string actual(line);
  // A pattern without a slash matches at any depth; one with a slash inside is anchored.
  if (!anchored && actual.find('/') == std::string::npos) {
    if (!actual.starts_with("**/") && actual != "**") actual = "**/" + actual;
  }
  // `dir/**` matches everything inside dir but not dir itself.
  if (actual.ends_with("/**")) actual += "/*";
  if (!p.glob.compile(actual)) return false;
  patterns_.push_back(std::move(p));
  return true;
}

IgnoreMatch IgnoreRules::match(std::string_view path, bool is_dir) const {
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->only_dir && !is_dir) continue;
    if (!it->glob.matches(path)) continue;
    return it->whitelist ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

}  // namespace platform::fs
