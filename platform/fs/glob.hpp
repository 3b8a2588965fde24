// File: platform/fs/glob.hpp
// Shell-style glob patterns: matched against a whole text (where `*` also crosses '/'), and
// expanded on disk component by component (where `**` as a whole component stands for any number
// of directories). Matching works on Unicode characters, is case-sensitive, and a leading '.' needs
// no literal match.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/base/error.hpp"

namespace platform::fs {

/// Why a pattern does not compile: the character position near the fault and what is wrong.
struct GlobPatternError {
  std::size_t pos = 0;
  std::string msg;

  /// "Pattern syntax error near position {pos}: {msg}".
  std::string message() const;
  /// None: the text says everything.
  const platform::Cause* cause() const { return nullptr; }
};

/// A compiled pattern. `?` matches one character, `*` any run of characters, `[...]` one character
/// of the class (`[!...]` one outside it; `a-z` ranges; a `]` right after the opening bracket is a
/// member), and `**` standing as a whole path component any number of components. There is no
/// escape character: `[*]` matches a star.
class GlobPattern {
 public:
  /// Compiles `pattern`. Fails for three or more stars in a row, for `**` that is not a whole
  /// component, and for a class that is not closed.
  static std::expected<GlobPattern, GlobPatternError> compile(std::string_view pattern);

  /// Whether the whole of `text` matches; `*`, `?` and classes also match '/'. Invalid UTF-8 in
  /// `text` is read as U+FFFD.
  bool matches(std::string_view text) const;

  /// Whether the pattern holds no wildcard and so stands only for its own text.
  bool is_literal() const { return literal_; }
  /// Whether the pattern holds a `**` component.
  bool is_recursive() const { return recursive_; }
  const std::string& text() const { return text_; }

  struct Token {
    enum class Kind : unsigned char {
      Char,
      AnyChar,
      AnySequence,
      AnyRecursiveSequence,
      Within,
      Except
    };
    Kind kind = Kind::Char;
    char32_t c = 0;
    // Class members as inclusive ranges (a single character is a range of one).
    std::vector<std::pair<char32_t, char32_t>> ranges{};
  };

 private:
  std::vector<Token> tokens_;
  std::string text_;
  bool literal_ = true;
  bool recursive_ = false;
};

/// A directory that could not be listed while expanding, and why: "listing {path}", caused by
/// the system error.
using GlobEntryError = platform::IoError;

/// Directory listings kept between expansions over the same tree, so that several patterns under
/// one directory read each directory once. Only for expansions made one after another while the
/// tree does not change.
class GlobListings {
 public:
  GlobListings();
  ~GlobListings();
  GlobListings(const GlobListings&) = delete;
  GlobListings& operator=(const GlobListings&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

/// How an expansion treats symbolic links, and where it may reuse listings.
struct GlobExpandOptions {
  /// When not empty, every path the pattern reaches must lie under this directory (given as the
  /// leading text of the pattern), and symbolic links are followed only when they resolve inside
  /// it; a link that leads outside is passed over like a link that leads nowhere. When empty,
  /// links are followed wherever they lead.
  std::string confine_to;
  /// When set, listings are taken from here and kept here.
  GlobListings* listings = nullptr;
};

/// Expands `pattern` over the file system: each component is matched against the names in the
/// directory reached so far (names beginning with '.' included; names that are not valid UTF-8
/// match only literal components), and a `**` component descends into every directory below,
/// following links but never into a directory that is its own ancestor. `on_match` receives each
/// existing path that matches, as the pattern's leading directories joined with the names met; in
/// each directory names come in byte order, with whether the entry is a regular file once links
/// are followed (as the options allow). A directory that cannot be listed is reported to
/// `on_error` and passed over. A relative pattern is taken from the working directory. Fails
/// only when the pattern does not compile (then nothing is reported).
std::expected<void, GlobPatternError> expand_glob(
    std::string_view pattern, const GlobExpandOptions& options,
    const std::function<void(std::string path, bool regular_file)>& on_match,
    const std::function<void(const GlobEntryError& error)>& on_error);

/// Finds the regular files (links followed) that several patterns match on disk, as `expand_glob`
/// without confinement finds them one pattern after another, with directories that cannot be
/// listed passed over without a word. Patterns made of literal leading directories, one `**` and
/// a last component, added one after another with the same leading text, share one walk of the
/// tree below it: its directories are read on several threads, which also match the names and
/// build the paths. Other patterns are expanded one by one.
class GlobFileSearch {
 public:
  /// Whether the file at `path`, which the pattern added as number `pattern` (counted from 0)
  /// matched, is kept. Called on several threads at once.
  using Keep = std::function<bool(std::size_t pattern, std::string_view path)>;

  /// Adds `pattern` as the next number; fails as `expand_glob` would, adding nothing, when it
  /// does not compile.
  std::expected<void, GlobPatternError> add(std::string_view pattern);

  /// What `run` found.
  struct Found {
    /// The kept files. Patterns that share a walk give each path once, in path order (names
    /// compared as bytes, component by component); the lists of the walks and of the other
    /// patterns follow one another in the order of their first patterns, so a path that two of
    /// them reach comes twice.
    std::vector<std::filesystem::path> paths;
    /// Whether all the paths came from one walk, so that the whole list is in path order
    /// without a path twice.
    bool in_path_order = false;
  };

  /// The kept files of every pattern added.
  Found run(const Keep& keep) const;

 private:
  struct Pattern {
    std::string text;
    /// For a pattern that can share a walk: the directory below which it looks (the leading
    /// components joined as the expansion joins them) and the pattern of its last component.
    bool walks = false;
    std::string below;
    std::optional<GlobPattern> last;
  };
  std::vector<Pattern> patterns_;
};

/// `expand_glob` without confinement that collects the matches and ignores unreadable
/// directories.
std::expected<std::vector<std::string>, GlobPatternError> glob_paths(std::string_view pattern);

}  // namespace platform::fs
