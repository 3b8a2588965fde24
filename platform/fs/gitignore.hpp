// File: platform/fs/gitignore.hpp
// Ignore-file patterns with git's rules (negation, anchoring, directory-only patterns, `**`,
// escapes), matched the way ripgrep's walker matches them, so that a tree scans to the files `rg
// --files` lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fs {

/// What the patterns of one ignore file say about a path.
enum class IgnoreMatch : std::uint8_t { None, Ignore, Whitelist };

/// A compiled glob with the separator-aware semantics of ignore files: `*`, `?` and classes stay
/// within one path component (a negated class excepted), `**` as a whole component crosses
/// directories,
/// `{a,b}` alternates, and a backslash escapes the next character. Matching works on bytes.
class Glob {
 public:
  /// Compiles `pattern`; answers false (and leaves the glob unusable) when the pattern is
  /// malformed: an unclosed class or alternation, a reversed range, nested alternations or a
  /// dangling escape.
  bool compile(std::string_view pattern);
  bool matches(std::string_view path) const;

  struct Token;

 private:
  // Alternations are expanded into separate sequences; the glob matches when any of them does.
  std::vector<std::vector<Token>> sequences_;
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
    Class,                // one byte in (or, negated, not in) `ranges`
    Alternates,           // one of `alternatives`
  };
  Kind kind = Kind::Literal;
  unsigned char byte = 0;
  bool negated = false;
  std::vector<std::pair<unsigned char, unsigned char>> ranges{};
  std::vector<std::vector<Token>> alternatives{};
};

/// The patterns of one ignore file (`.gitignore` or `.ignore`), for the paths below its directory.
class IgnoreRules {
 public:
  /// Reads the text of an ignore file line by line. Lines that are comments, blank or malformed are
  /// passed over; reading stops at the first line that is not valid UTF-8, keeping the lines before
  /// it.
  static IgnoreRules parse(std::string_view text);

  /// Adds one line of an ignore file; answers false when it held a pattern that could not be
  /// compiled.
  bool add_line(std::string_view line);

  /// The decision of the last pattern that matches `path` (relative to the ignore file's directory,
  /// components joined by '/'); directory-only patterns match only when `is_dir`.
  IgnoreMatch match(std::string_view path, bool is_dir) const;

  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    Glob glob;
    bool whitelist = false;
    bool only_dir = false;
  };
  std::vector<Pattern> patterns_;
};

}  // namespace platform::fs
