// File: platform/fs/gitignore.hpp
// Ignore-file patterns with git's rules (negation, anchoring, directory-only patterns, `**`,
// escapes), matched the way ripgrep's walker matches them, so that a tree scans to the files `rg
// --files` lists.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::fs {

/// What the patterns of one ignore file say about a path.
enum class IgnoreMatch : std::uint8_t { None, Ignore, Whitelist };

/// A compiled glob with the separator-aware semantics of ignore files: `*`, `?` and classes stay
/// within one path component (a negated class excepted), `**` as a whole component crosses
/// directories, `{a,b}` alternates, and a backslash escapes the next character. Matching works on
/// bytes.
///
/// A pattern is compiled once into a small automaton (its size linear in the pattern); matching a
/// path runs the automaton over the path's bytes once, keeping the set of states it can be in, so
/// its work is linear in the path whatever the pattern, and it allocates nothing once the calling
/// thread has matched a pattern of that size before.
class Glob {
 public:
  /// Compiles `pattern`; answers false (and leaves the glob unusable) when the pattern is
  /// malformed (an unclosed class or alternation, a reversed range, nested alternations or a
  /// dangling escape) or larger than `kMaxPatternBytes`, or when its automaton would exceed
  /// `max_states` states.
  bool compile(std::string_view pattern, std::size_t max_states = kMaxStates);
  bool matches(std::string_view path) const;

  /// The states of the compiled automaton.
  std::size_t size() const { return states_.size(); }

  /// The longest pattern compiled, and the most states one automaton may have.
  static constexpr std::size_t kMaxPatternBytes = 256 * 1024;
  static constexpr std::size_t kMaxStates = 1 << 20;

  struct Token;
  struct State;

 private:
  // The patterns of an ignore file join their automata into one.
  friend class IgnoreRules;

  std::vector<State> states_;
  std::vector<std::bitset<256>> classes_;
  // The states that consume a byte, or the accepting one, reachable from the start without
  // consuming anything.
  std::vector<std::uint32_t> start_;
  // No path shorter than this matches.
  std::size_t min_length_ = 0;
  bool match_all_ = false;
};

struct Glob::Token {
  enum class Kind : std::uint8_t {
    Literal,              // one byte
    Any,                  // one byte other than '/'
    ZeroOrMore,           // bytes other than '/'
    RecursivePrefix,      // a leading "**/": nothing, or anything ending in '/'
    RecursiveSuffix,      // a trailing "/**": '/' and anything after it
    RecursiveZeroOrMore,  // an inner "/**/": '/' or '/' ... '/'
    Class,                // one byte of the class `index` (negation already applied)
    Alternates,           // one of the branches of the alternation `index`
  };
  Kind kind = Kind::Literal;
  unsigned char byte = 0;
  std::uint32_t index = 0;
};

/// One state of a compiled glob: it either consumes one byte that passes its test and goes on to
/// `out`, or consumes nothing; either way it may also go on, consuming nothing, to `next[0]` and
/// `next[1]`.
struct Glob::State {
  enum class Test : std::uint8_t {
    None,        // consumes nothing
    Accept,      // the whole pattern has matched
    Byte,        // exactly `byte`
    NotSlash,    // any byte but '/'
    NotNewline,  // any byte but '\n'
    Class,       // a byte of `classes_[cls]`
  };
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  Test test = Test::None;
  unsigned char byte = 0;
  std::uint32_t cls = 0;
  std::uint32_t out = kNone;
  std::uint32_t next[2] = {kNone, kNone};
};

/// The patterns of one ignore file (`.gitignore` or `.ignore`), for the paths below its directory.
///
/// A pattern that names one file or directory literally (no glob syntax, with or without a leading
/// `**/`) is looked up by the path's last component, or by the whole path when it is anchored:
/// files that list generated files by name hold thousands of such lines, which share prefixes
/// enough to make an automaton of them large and slow to build. The other patterns are matched
/// together: their automata are joined into one, and a path is run through it once, whatever the
/// number of lines. The sets of states that paths reach are remembered as states of a
/// deterministic automaton, built as paths meet them, so that most bytes of most paths cost one
/// table look-up; each remembered state knows the last pattern that matches a path ending there,
/// for files and for directories. The decision is that of the last line that matches, whichever of
/// the two found it. Matching may be called from several threads.
class IgnoreRules {
 public:
  IgnoreRules();
  IgnoreRules(IgnoreRules&&) noexcept;
  IgnoreRules& operator=(IgnoreRules&&) noexcept;
  ~IgnoreRules();

  /// Reads the text of an ignore file line by line. Lines that are comments, blank or malformed are
  /// passed over; reading stops at the first line that is not valid UTF-8, keeping the lines before
  /// it.
  static IgnoreRules parse(std::string_view text);

  /// Adds one line of an ignore file; answers false when it held a pattern that could not be
  /// compiled: a malformed one, one longer than `Glob::kMaxPatternBytes`, or one that would take
  /// the file's patterns past `kMaxStatesPerFile` states together.
  bool add_line(std::string_view line);

  /// The states all the patterns of one ignore file may compile to together; patterns past that
  /// budget are passed over like malformed ones.
  static constexpr std::size_t kMaxStatesPerFile = Glob::kMaxStates;

  /// The decision of the last pattern that matches `path` (relative to the ignore file's directory,
  /// components joined by '/'); directory-only patterns match only when `is_dir`.
  IgnoreMatch match(std::string_view path, bool is_dir) const;

  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    bool whitelist = false;
    bool only_dir = false;
  };
  class Dfa;
  /// The last literal line with one key, for a directory and for a file; -1 for none.
  struct Last {
    std::int32_t dir = -1;
    std::int32_t file = -1;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };
  using Literals = std::unordered_map<std::string, Last, KeyHash, std::equal_to<>>;

  /// Records a literal line under `key` in `literals`.
  void add_literal(Literals& literals, std::string_view key, const Pattern& p);

  std::vector<Pattern> patterns_;
  // The literal lines: by the last component they name, and (anchored ones) by the whole path.
  Literals names_;
  Literals paths_;
  // The states the literal lines would have taken in the automaton, counted against its budget.
  std::size_t literal_states_ = 0;
  // The joined automaton: every pattern's states, each accepting state naming its pattern (in its
  // `cls`), the classes of all patterns, and the states the whole starts in.
  std::vector<Glob::State> states_;
  std::vector<std::bitset<256>> classes_;
  std::vector<std::uint32_t> start_;
  // No path shorter than this matches any pattern.
  std::size_t min_length_ = static_cast<std::size_t>(-1);
  // The states of the deterministic automaton met so far, built as paths meet them (it locks
  // itself, so matching stays safe from several threads).
  std::unique_ptr<Dfa> dfa_;
};

}  // namespace platform::fs
