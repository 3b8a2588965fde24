// File: platform/fs/gitignore.cpp
#include "platform/fs/gitignore.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/text/unicode.hpp"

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
  // Most lines are ASCII, which needs no decoding.
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  while (i < s.size()) {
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
  // A line that ends in an ASCII character other than white space has nothing to trim.
  if (!s.empty()) {
    const auto last = static_cast<unsigned char>(s.back());
    if (last < 0x80 && !is_unicode_space(last)) return s;
  }
  std::size_t keep = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto cp = decode_utf8(s, i);
    if (!is_unicode_space(*cp)) keep = i;
  }
  return s.substr(0, keep);
}

class Parser {
 public:
  Parser(std::string_view glob, std::vector<std::bitset<256>>& classes)
      : glob_(glob), classes_(classes) {}

  /// The branches of each alternation, by the index its token holds.
  const std::vector<std::vector<Tokens>>& alternations() const { return alternations_; }

  bool parse(Tokens& out) {
    stack_.emplace_back();
    // Mostly one token a byte: room for them all at once, however long the pattern.
    stack_.back().reserve(glob_.size());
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

  // A literal character becomes the bytes of its UTF-8 form.
  void push_char(char32_t c) {
    if (c < 0x80) {
      push({.kind = Kind::Literal, .byte = static_cast<unsigned char>(c)});
      return;
    }
    std::string bytes;
    platform::text::append_utf8(bytes, c);
    for (char b : bytes) push({.kind = Kind::Literal, .byte = static_cast<unsigned char>(b)});
  }

  void pop_alternates() {
    std::vector<Tokens> branches;
    while (stack_.size() >= 2) {
      branches.push_back(std::move(stack_.back()));
      stack_.pop_back();
    }
    push({.kind = Kind::Alternates, .index = static_cast<std::uint32_t>(alternations_.size())});
    alternations_.push_back(std::move(branches));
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
  static void add_range(std::bitset<256>& bytes, char32_t lo, char32_t hi) {
    std::string a, b;
    platform::text::append_utf8(a, lo);
    platform::text::append_utf8(b, hi);
    for (std::size_t i = 0; i + 1 < a.size(); ++i) bytes.set(static_cast<unsigned char>(a[i]));
    for (unsigned c = static_cast<unsigned char>(a.back()); c <= static_cast<unsigned char>(b[0]);
         ++c) {
      bytes.set(c);
    }
    for (std::size_t i = 1; i < b.size(); ++i) bytes.set(static_cast<unsigned char>(b[i]));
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
    std::bitset<256> bytes;
    for (auto [lo, hi] : ranges) add_range(bytes, lo, hi);
    if (negated) bytes.flip();
    push({.kind = Kind::Class, .index = static_cast<std::uint32_t>(classes_.size())});
    classes_.push_back(bytes);
    return true;
  }

  std::string_view glob_;
  std::vector<std::bitset<256>>& classes_;
  std::vector<std::vector<Tokens>> alternations_;
  std::size_t pos_ = 0;
  std::optional<char32_t> cur_;
  std::optional<char32_t> prev_;
  std::vector<Tokens> stack_;
};

using State = Glob::State;
using Test = Glob::State::Test;
constexpr std::uint32_t kNone = State::kNone;

// Builds a glob's automaton from its tokens, back to front: each piece is built knowing the state
// that follows it, and answers the state it starts at. Alternations are branches of the automaton,
// never copies of the pattern, so its size stays linear in the pattern's.
class Compiler {
 public:
  Compiler(std::vector<State>& states, const std::vector<std::vector<Tokens>>& alternations,
           std::size_t max_states)
      : states_(states), alternations_(alternations), max_states_(max_states) {}

  // The start of `tokens` followed by `next`; none when the automaton grew too large.
  std::optional<std::uint32_t> sequence(const Tokens& tokens, std::uint32_t next) {
    for (std::size_t i = tokens.size(); i-- > 0;) {
      const Token& t = tokens[i];
      // Stars side by side match what one does.
      if (t.kind == Kind::ZeroOrMore && i > 0 && tokens[i - 1].kind == Kind::ZeroOrMore) continue;
      next = token(t, next);
      if (states_.size() > max_states_) return std::nullopt;
    }
    return next;
  }

 private:
  std::uint32_t add(State s) {
    states_.push_back(s);
    return static_cast<std::uint32_t>(states_.size() - 1);
  }

  std::uint32_t consume(Test test, std::uint32_t out, unsigned char byte = 0) {
    return add(State{.test = test, .byte = byte, .out = out});
  }

  std::uint32_t split(std::uint32_t a, std::uint32_t b) {
    return add(State{.test = Test::None, .next = {a, b}});
  }

  // `[^\n]*/` or nothing, then `next`.
  std::uint32_t recursive_prefix(std::uint32_t next) {
    const std::uint32_t loop = split(kNone, consume(Test::Byte, next, '/'));
    states_[loop].next[0] = consume(Test::NotNewline, loop);
    return split(next, loop);
  }

  std::uint32_t token(const Token& t, std::uint32_t next) {
    switch (t.kind) {
      case Kind::Literal:
        return consume(Test::Byte, next, t.byte);
      case Kind::Any:
        return consume(Test::NotSlash, next);
      case Kind::Class: {
        const std::uint32_t s = consume(Test::Class, next);
        states_[s].cls = t.index;
        return s;
      }
      case Kind::ZeroOrMore: {
        const std::uint32_t s = consume(Test::NotSlash, kNone);
        states_[s].out = s;
        states_[s].next[0] = next;
        return s;
      }
      case Kind::RecursivePrefix:
        return recursive_prefix(next);
      case Kind::RecursiveSuffix: {
        // '/', then anything up to a newline.
        const std::uint32_t loop = split(next, kNone);
        states_[loop].next[1] = consume(Test::NotNewline, loop);
        return consume(Test::Byte, loop, '/');
      }
      case Kind::RecursiveZeroOrMore:
        // '/', then nothing or anything up to a newline that ends in '/'.
        return consume(Test::Byte, recursive_prefix(next), '/');
      case Kind::Alternates: {
        // Empty branches beside others are dropped; only empty ones match the empty text.
        std::uint32_t first = kNone;
        for (const Tokens& branch : alternations_[t.index]) {
          if (branch.empty()) continue;
          auto start = sequence(branch, next);
          if (!start) return next;  // the caller sees the size and gives up
          first = first == kNone ? *start : split(*start, first);
        }
        return first == kNone ? next : first;
      }
    }
    return next;
  }

  std::vector<State>& states_;
  const std::vector<std::vector<Tokens>>& alternations_;
  std::size_t max_states_;
};

// The set of states an automaton is in, kept by the thread that matches: a list of its members and
// a stamp per state that says whether it is one, so that a new set costs no clearing.
struct StateSets {
  std::vector<std::uint32_t> current, following, pending;
  std::vector<std::uint32_t> stamps;
  std::uint32_t stamp = 0;

  void reserve(std::size_t states) {
    if (stamps.size() < states) stamps.resize(states, 0);
  }

  // Starts a new set: no state is a member of it yet.
  void renew() {
    if (++stamp == 0) {
      std::ranges::fill(stamps, 0);
      stamp = 1;
    }
  }

  // Adds `from` and what it reaches without consuming to `out`: states that consume, and the
  // accepting one. Answers whether the accepting state was reached.
  bool close(const std::vector<State>& states, std::uint32_t from,
             std::vector<std::uint32_t>& out) {
    bool accepted = false;
    pending.clear();
    pending.push_back(from);
    while (!pending.empty()) {
      const std::uint32_t s = pending.back();
      pending.pop_back();
      if (s == kNone || stamps[s] == stamp) continue;
      stamps[s] = stamp;
      const State& state = states[s];
      if (state.test == Test::Accept) accepted = true;
      if (state.test != Test::None) out.push_back(s);
      pending.push_back(state.next[1]);
      pending.push_back(state.next[0]);
    }
    return accepted;
  }
};

thread_local StateSets sets;

bool passes(const State& state, const std::vector<std::bitset<256>>& classes, unsigned char b) {
  switch (state.test) {
    case Test::Byte:
      return b == state.byte;
    case Test::NotSlash:
      return b != '/';
    case Test::NotNewline:
      return b != '\n';
    case Test::Class:
      return classes[state.cls].test(b);
    case Test::None:
    case Test::Accept:
      return false;
  }
  return false;
}

// The fewest bytes a path from `start` to the accepting state consumes: a breadth-first search in
// which steps that consume nothing cost nothing.
std::size_t shortest_match(const std::vector<State>& states, std::uint32_t start) {
  constexpr std::size_t kFar = static_cast<std::size_t>(-1);
  std::vector<std::size_t> distance(states.size(), kFar);
  std::deque<std::uint32_t> queue;
  distance[start] = 0;
  queue.push_back(start);
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    const State& state = states[s];
    if (state.test == Test::Accept) return distance[s];
    for (std::uint32_t n : state.next) {
      if (n == kNone || distance[n] <= distance[s]) continue;
      distance[n] = distance[s];
      queue.push_front(n);
    }
    if (state.test != Test::None && state.out != kNone && distance[state.out] > distance[s] + 1) {
      distance[state.out] = distance[s] + 1;
      queue.push_back(state.out);
    }
  }
  return kFar;
}

}  // namespace

bool Glob::compile(std::string_view pattern, std::size_t max_states) {
  states_.clear();
  classes_.clear();
  start_.clear();
  min_length_ = 0;
  match_all_ = false;
  if (pattern.size() > kMaxPatternBytes) return false;
  Tokens tokens;
  Parser parser(pattern, classes_);
  if (!parser.parse(tokens)) {
    classes_.clear();
    return false;
  }
  // A glob that is only `**` matches every path.
  if (tokens.size() == 1 && tokens[0].kind == Kind::RecursivePrefix) {
    classes_.clear();
    match_all_ = true;
    return true;
  }
  // Literals, classes and single stars take one state a token; other tokens a few more.
  states_.reserve(std::min(max_states, 2 * tokens.size() + 8));
  states_.push_back(State{.test = Test::Accept});
  auto start = Compiler(states_, parser.alternations(), max_states).sequence(tokens, 0);
  if (!start || states_.size() > max_states) {
    states_.clear();
    classes_.clear();
    return false;
  }
  min_length_ = shortest_match(states_, *start);
  sets.reserve(states_.size());
  sets.renew();
  sets.close(states_, *start, start_);
  return true;
}

bool Glob::matches(std::string_view path) const {
  if (match_all_) return path.find('\n') == std::string_view::npos;
  if (states_.empty() || path.size() < min_length_) return false;
  StateSets& s = sets;
  s.reserve(states_.size());
  s.current.assign(start_.begin(), start_.end());
  bool accepted = std::ranges::find(start_, 0u) != start_.end();
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    s.renew();
    s.following.clear();
    accepted = false;
    for (const std::uint32_t state : s.current) {
      const State& from = states_[state];
      if (passes(from, classes_, b)) accepted = s.close(states_, from.out, s.following) || accepted;
    }
    if (s.following.empty()) return false;
    std::swap(s.current, s.following);
  }
  return accepted;
}

// The deterministic automaton of an ignore file's joined patterns, built as paths meet its states.
// Each state is a set of states of the joined automaton; its moves are filled in the first time a
// byte leaves it. The sets are kept only up to a limit: past it they are all dropped and built
// again as they are met, so memory stays bounded and a path never costs more than running the
// joined automaton over it would.
class IgnoreRules::Dfa {
 public:
  static constexpr std::uint32_t kUnknown = 0xFFFFFFFF;
  // The most states kept, and the most members of their sets together.
  static constexpr std::size_t kMaxStates = 4096;
  static constexpr std::size_t kMaxMembers = std::size_t{1} << 22;

  explicit Dfa(const IgnoreRules& rules) : rules_(rules) {}

  // The rules changed: the states are built again when next needed.
  void forget() { built_ = false; }

  // The last pattern of the automaton that matches `path`; -1 for none.
  std::int32_t last_match(std::string_view path, bool is_dir) {
    const std::lock_guard lock(mutex_);
    if (!built_) restart();
    std::uint32_t s = start_;
    for (const char c : path) {
      const auto b = static_cast<unsigned char>(c);
      const std::uint32_t known = moves_[std::size_t{s} * 256 + b];
      s = known != kUnknown ? known : step(s, b);
      if (info_[s].dead) return -1;
    }
    return is_dir ? info_[s].best_dir : info_[s].best_file;
  }

 private:
  struct Hash {
    std::size_t operator()(const std::vector<std::uint32_t>& v) const {
      std::uint64_t h = 0xcbf29ce484222325ULL ^ v.size();
      for (const std::uint32_t x : v) h = (h ^ x) * 0x100000001b3ULL;
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
  };
  struct Info {
    // The last pattern that matches a path ending here, for a directory and for a file; -1 for
    // none.
    std::int32_t best_dir = -1;
    std::int32_t best_file = -1;
    // No pattern can match any longer.
    bool dead = false;
  };

  // Drops every state and starts again from the start set.
  void restart() {
    ids_.clear();
    sets_.clear();
    info_.clear();
    moves_.clear();
    members_ = 0;
    std::vector<std::uint32_t> start = rules_.start_;
    start_ = intern(std::move(start));
    built_ = true;
  }

  // The state a set stands for, made when it is new.
  std::uint32_t intern(std::vector<std::uint32_t>&& set) {
    if (auto it = ids_.find(set); it != ids_.end()) return it->second;
    Info info;
    info.dead = set.empty();
    for (const std::uint32_t member : set) {
      const Glob::State& state = rules_.states_[member];
      if (state.test != Glob::State::Test::Accept) continue;
      const auto pattern = static_cast<std::int32_t>(state.cls);
      info.best_dir = std::max(info.best_dir, pattern);
      if (!rules_.patterns_[state.cls].only_dir) info.best_file = std::max(info.best_file, pattern);
    }
    members_ += set.size();
    const auto id = static_cast<std::uint32_t>(sets_.size());
    auto [it, inserted] = ids_.emplace(std::move(set), id);
    sets_.push_back(&it->first);
    info_.push_back(info);
    moves_.resize(moves_.size() + 256, kUnknown);
    return id;
  }

  // The state `b` leads to from `s`, remembered as the move.
  std::uint32_t step(std::uint32_t s, unsigned char b) {
    const std::vector<State>& states = rules_.states_;
    scratch_.reserve(states.size());
    scratch_.renew();
    next_.clear();
    for (const std::uint32_t member : *sets_[s]) {
      const State& from = states[member];
      if (passes(from, rules_.classes_, b)) scratch_.close(states, from.out, next_);
    }
    std::ranges::sort(next_);
    if (sets_.size() >= kMaxStates || members_ + next_.size() > kMaxMembers) {
      restart();
      return intern(std::vector<std::uint32_t>(next_));
    }
    const std::uint32_t to = intern(std::vector<std::uint32_t>(next_));
    moves_[std::size_t{s} * 256 + b] = to;
    return to;
  }

  const IgnoreRules& rules_;
  std::mutex mutex_;
  std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, Hash> ids_;
  std::vector<const std::vector<std::uint32_t>*> sets_;  // by state, the keys of `ids_`
  std::vector<Info> info_;
  std::vector<std::uint32_t> moves_;  // 256 a state
  std::size_t members_ = 0;
  std::uint32_t start_ = 0;
  bool built_ = false;
  StateSets scratch_;
  std::vector<std::uint32_t> next_;
};

IgnoreRules::IgnoreRules() : dfa_(std::make_unique<Dfa>(*this)) {}
// The remembered states belong to the rules they were built for: a moved set builds them again.
IgnoreRules::IgnoreRules(IgnoreRules&& other) noexcept
    : patterns_(std::move(other.patterns_)),
      names_(std::move(other.names_)),
      paths_(std::move(other.paths_)),
      literal_states_(other.literal_states_),
      states_(std::move(other.states_)),
      classes_(std::move(other.classes_)),
      start_(std::move(other.start_)),
      min_length_(other.min_length_),
      dfa_(std::make_unique<Dfa>(*this)) {
  other.dfa_->forget();
}
IgnoreRules& IgnoreRules::operator=(IgnoreRules&& other) noexcept {
  if (this == &other) return *this;
  dfa_->forget();
  other.dfa_->forget();
  patterns_ = std::move(other.patterns_);
  names_ = std::move(other.names_);
  paths_ = std::move(other.paths_);
  literal_states_ = other.literal_states_;
  states_ = std::move(other.states_);
  classes_ = std::move(other.classes_);
  start_ = std::move(other.start_);
  min_length_ = other.min_length_;
  return *this;
}
IgnoreRules::~IgnoreRules() = default;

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
  const std::size_t used = states_.size() + literal_states_;
  const std::size_t budget = kMaxStatesPerFile - std::min(kMaxStatesPerFile, used);
  // A pattern without glob syntax names one path, or with a leading `**/` one last component: it is
  // looked up, not run through the automaton. Escapes, alternations and classes count as syntax,
  // so such a line keeps the automaton's reading however simple it is. A literal line is held to
  // the limits of the pattern it stands for, and counts against the file's budget as the states
  // that pattern compiles to (one a byte, one to accept, four for a leading `**/`), so that a
  // file of names holds no more than a file of patterns may.
  constexpr std::string_view kSyntax = "*?[]{}\\,";
  const bool any_depth = actual.starts_with("**/");
  if (const std::string_view name = std::string_view(actual).substr(any_depth ? 3 : 0);
      !name.empty() && name.find_first_of(kSyntax) == std::string_view::npos &&
      (!any_depth || name.find('/') == std::string_view::npos)) {
    const std::size_t states = name.size() + (any_depth ? 5 : 1);
    if (actual.size() > Glob::kMaxPatternBytes || states > budget) return false;
    literal_states_ += states;
    add_literal(any_depth ? names_ : paths_, name, p);
    return true;
  }
  // A pattern that would take the file past its budget is passed over like a malformed one.
  Glob glob;
  if (!glob.compile(actual, budget)) return false;
  // The pattern's automaton joins the file's, its accepting state naming the pattern.
  dfa_->forget();
  const auto pattern = static_cast<std::uint32_t>(patterns_.size());
  const auto base = static_cast<std::uint32_t>(states_.size());
  const std::size_t first_start = start_.size();
  if (glob.match_all_) {
    // Anything without a newline: accept, or take a byte and go round again.
    states_.push_back(State{.test = Test::Accept, .cls = pattern});
    states_.push_back(State{.test = Test::NotNewline, .out = base + 2});
    states_.push_back(State{.test = Test::None, .next = {base, base + 1}});
    start_.push_back(base);
    start_.push_back(base + 1);
    min_length_ = 0;
  } else {
    const auto classes = static_cast<std::uint32_t>(classes_.size());
    const auto moved = [&](std::uint32_t s) { return s == kNone ? kNone : s + base; };
    for (State s : glob.states_) {
      s.out = moved(s.out);
      s.next[0] = moved(s.next[0]);
      s.next[1] = moved(s.next[1]);
      if (s.test == Test::Class) s.cls += classes;
      if (s.test == Test::Accept) s.cls = pattern;
      states_.push_back(s);
    }
    classes_.insert(classes_.end(), glob.classes_.begin(), glob.classes_.end());
    for (const std::uint32_t s : glob.start_) start_.push_back(s + base);
    min_length_ = std::min(min_length_, glob.min_length_);
  }
  // The new pattern's states come after every earlier one's, so the start set stays sorted once
  // its own part is (sorting the whole set for every line would cost a long file dearly).
  std::sort(start_.begin() + static_cast<std::ptrdiff_t>(first_start), start_.end());
  patterns_.push_back(p);
  return true;
}

void IgnoreRules::add_literal(Literals& literals, std::string_view key, const Pattern& p) {
  const auto pattern = static_cast<std::int32_t>(patterns_.size());
  auto it = literals.find(key);
  if (it == literals.end()) it = literals.emplace(std::string(key), Last{}).first;
  // Lines are added in order: this one is the last with its key so far.
  it->second.dir = pattern;
  if (!p.only_dir) it->second.file = pattern;
  patterns_.push_back(p);
}

IgnoreMatch IgnoreRules::match(std::string_view path, bool is_dir) const {
  if (patterns_.empty()) return IgnoreMatch::None;
  std::int32_t last = -1;
  const auto take = [&](const Literals& literals, std::string_view key) {
    if (literals.empty()) return;
    if (auto it = literals.find(key); it != literals.end())
      last = std::max(last, is_dir ? it->second.dir : it->second.file);
  };
  take(paths_, path);
  const std::size_t slash = path.rfind('/');
  take(names_, slash == std::string_view::npos ? path : path.substr(slash + 1));
  // The automaton holds the other lines; the later of the two lines found decides.
  if (!start_.empty() && path.size() >= min_length_) {
    last = std::max(last, dfa_->last_match(path, is_dir));
  }
  if (last < 0) return IgnoreMatch::None;
  return patterns_[static_cast<std::size_t>(last)].whitelist ? IgnoreMatch::Whitelist
                                                             : IgnoreMatch::Ignore;
}

}  // namespace platform::fs
