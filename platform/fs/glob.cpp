// File: platform/fs/glob.cpp
#include "platform/fs/glob.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "platform/fs/beneath.hpp"
#include "platform/fs/fd.hpp"
#include "platform/text/unicode.hpp"

namespace platform::fs {

namespace {

using Token = GlobPattern::Token;
using Kind = Token::Kind;

constexpr const char* kErrorWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr const char* kErrorRecursive = "recursive wildcards must form a single path component";
constexpr const char* kErrorRange = "invalid range pattern";

std::vector<std::pair<char32_t, char32_t>> class_ranges(std::u32string_view s) {
  std::vector<std::pair<char32_t, char32_t>> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (i + 3 <= s.size() && s[i + 1] == U'-') {
      out.emplace_back(s[i], s[i + 2]);
      i += 3;
    } else {
      out.emplace_back(s[i], s[i]);
      ++i;
    }
  }
  return out;
}

bool in_ranges(const Token& t, char32_t c) {
  return std::any_of(t.ranges.begin(), t.ranges.end(),
                     [c](const auto& r) { return r.first <= c && c <= r.second; });
}

// Whether a failure at this point rules out every later start of the enclosing sequence too, so
// that backtracking stops early (the reason matching stays fast on patterns with many stars).
enum class Result : unsigned char { Match, SubPatternDoesntMatch, EntirePatternDoesntMatch };

// `Text` is a view of bytes (all ASCII) or of code points.
template <class Text>
Result match_from(const std::vector<Token>& tokens, std::size_t ti, Text text, std::size_t fi) {
  for (; ti < tokens.size(); ++ti) {
    const Token& token = tokens[ti];
    if (token.kind == Kind::AnySequence || token.kind == Kind::AnyRecursiveSequence) {
      const Result empty = match_from(tokens, ti + 1, text, fi);
      if (empty != Result::SubPatternDoesntMatch) return empty;
      while (fi < text.size()) {
        const bool separator = static_cast<char32_t>(text[fi++]) == U'/';
        // A recursive sequence ends only just after a separator.
        if (token.kind == Kind::AnyRecursiveSequence && !separator) continue;
        const Result rest = match_from(tokens, ti + 1, text, fi);
        if (rest != Result::SubPatternDoesntMatch) return rest;
      }
      continue;
    }
    if (fi == text.size()) return Result::EntirePatternDoesntMatch;
    const auto c = static_cast<char32_t>(
        static_cast<std::make_unsigned_t<std::remove_cvref_t<decltype(text[0])>>>(text[fi++]));
    bool ok = false;
    switch (token.kind) {
      case Kind::Char:
        ok = c == token.c;
        break;
      case Kind::AnyChar:
        ok = true;
        break;
      case Kind::Within:
        ok = in_ranges(token, c);
        break;
      case Kind::Except:
        ok = !in_ranges(token, c);
        break;
      default:
        break;
    }
    if (!ok) return Result::SubPatternDoesntMatch;
  }
  return fi == text.size() ? Result::Match : Result::SubPatternDoesntMatch;
}

}  // namespace

std::string GlobPatternError::message() const {
  return fmt::format("Pattern syntax error near position {}: {}", pos, msg);
}

std::expected<GlobPattern, GlobPatternError> GlobPattern::compile(std::string_view pattern) {
  const std::u32string chars = platform::text::decode_utf8_lossy(pattern);
  GlobPattern out;
  out.text_ = std::string(pattern);
  auto& tokens = out.tokens_;
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i];
    if (c == U'?') {
      tokens.push_back({Kind::AnyChar});
      ++i;
    } else if (c == U'*') {
      const std::size_t start = i;
      while (i < chars.size() && chars[i] == U'*') ++i;
      const std::size_t count = i - start;
      if (count > 2) return std::unexpected(GlobPatternError{start + 2, kErrorWildcards});
      if (count == 1) {
        tokens.push_back({Kind::AnySequence});
        continue;
      }
      // `**` must be a whole component: at the start or after '/', and before '/' or the end.
      if (start != 0 && chars[start - 1] != U'/')
        return std::unexpected(GlobPatternError{start - 1, kErrorRecursive});
      if (i < chars.size() && chars[i] != U'/')
        return std::unexpected(GlobPatternError{i, kErrorRecursive});
      if (i < chars.size()) ++i;  // the separator belongs to the recursive sequence
      if (tokens.empty() || tokens.back().kind != Kind::AnyRecursiveSequence)
        tokens.push_back({Kind::AnyRecursiveSequence});
      out.recursive_ = true;
    } else if (c == U'[') {
      // A `]` right after the opening bracket (or after `[!`) is a member, not the end.
      if (i + 4 <= chars.size() && chars[i + 1] == U'!') {
        const auto close = std::u32string_view(chars).find(U']', i + 3);
        if (close != std::u32string_view::npos) {
          tokens.push_back({Kind::Except, 0,
                            class_ranges(std::u32string_view(chars).substr(i + 2, close - i - 2))});
          i = close + 1;
          continue;
        }
      } else if (i + 3 <= chars.size() && chars[i + 1] != U'!') {
        const auto close = std::u32string_view(chars).find(U']', i + 2);
        if (close != std::u32string_view::npos) {
          tokens.push_back({Kind::Within, 0,
                            class_ranges(std::u32string_view(chars).substr(i + 1, close - i - 1))});
          i = close + 1;
          continue;
        }
      }
      return std::unexpected(GlobPatternError{i, kErrorRange});
    } else {
      tokens.push_back({Kind::Char, c});
      ++i;
    }
  }
  out.literal_ = std::all_of(tokens.begin(), tokens.end(),
                             [](const Token& t) { return t.kind == Kind::Char; });
  return out;
}

bool GlobPattern::matches(std::string_view text) const {
  // Paths are mostly ASCII: their bytes are their characters, and nothing needs decoding.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; }))
    return match_from(tokens_, 0, text, 0) == Result::Match;
  const std::u32string chars = platform::text::decode_utf8_lossy(text);
  return match_from(tokens_, 0, std::u32string_view(chars), 0) == Result::Match;
}

namespace {

// `name` in the directory `dir`, joined as every expansion joins them: the working directory is
// the empty text, and no separator is doubled.
std::string join(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (!dir.empty() && !dir.ends_with('/')) out += '/';
  out += name;
  return out;
}

struct Listing {
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::pair<std::string, unsigned char>> entries;  // name, d_type; in byte order
};

}  // namespace

struct GlobListings::Impl {
  std::unordered_map<std::string, std::shared_ptr<const Listing>> listings;
  /// Directories whose whole tree of real directories has been read ahead.
  std::vector<std::string> read_ahead;
};

GlobListings::GlobListings() : impl_(std::make_unique<Impl>()) {}
GlobListings::~GlobListings() = default;

namespace {

// The listing of the open directory `fd`: its identity and its entries in byte order, read with
// getdents64 straight into a buffer of the caller's. Empty on failure.
std::shared_ptr<Listing> read_open_directory(int fd, std::vector<char>& buffer) {
  auto out = std::make_shared<Listing>();
  struct stat st;
  if (::fstat(fd, &st) != 0) return nullptr;
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
    if (n < 0) return nullptr;
    if (n == 0) break;
    for (long at = 0; at < n;) {
      // The layout of struct linux_dirent64: inode, offset, record length, type, name.
      const char* record = buffer.data() + at;
      unsigned short length = 0;
      std::memcpy(&length, record + 16, sizeof length);
      const auto type = static_cast<unsigned char>(record[18]);
      const std::string_view name(record + 19);
      if (name != "." && name != "..") out->entries.emplace_back(std::string(name), type);
      at += length;
    }
  }
  std::sort(out->entries.begin(), out->entries.end());
  return out;
}

// Work spread over several threads walking one tree. Each thread works down a stack of its own,
// without locking, and hands half of it to the shared one only when another thread has run out
// of work; the walk ends when every thread waits and nothing is left.
template <class Item>
class SharedStack {
 public:
  // How many threads `run` uses at most: this one and up to seven more.
  static unsigned threads() {
    return 1 + std::min(7u, std::max(1u, std::thread::hardware_concurrency()) - 1);
  }

  // Calls `step(thread, item, local)` for `first` and for every item the steps push on `local`,
  // where `thread` numbers the calling thread (0 is this one).
  template <class Step>
  void run(Item first, const Step& step) {
    pending_.push_back(std::move(first));
    const unsigned count = threads();
    {
      std::lock_guard lock(mutex_);
      running_ = count;
    }
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < count; ++i) {
      try {
        helpers.emplace_back([this, i, &step] { work(i, step); });
      } catch (const std::system_error&) {
        // No thread to be had: the others, and this one, do its share.
        std::lock_guard lock(mutex_);
        --running_;
      }
    }
    work(0, step);
    for (auto& t : helpers) t.join();
  }

 private:
  template <class Step>
  void work(unsigned thread, const Step& step) {
    std::vector<Item> local;
    for (;;) {
      if (local.empty() && !take(local)) break;
      Item item = std::move(local.back());
      local.pop_back();
      step(thread, std::move(item), local);
      if (idle_.load(std::memory_order_relaxed) > 0 && local.size() > 1) share(local);
    }
  }

  // Waits for shared work; false once every thread waits and none is left.
  bool take(std::vector<Item>& local) {
    std::unique_lock lock(mutex_);
    ++idle_;
    changed_.wait(lock, [&] { return !pending_.empty() || idle_ == running_; });
    if (pending_.empty()) {
      changed_.notify_all();
      return false;
    }
    --idle_;
    local.push_back(std::move(pending_.back()));
    pending_.pop_back();
    return true;
  }

  void share(std::vector<Item>& local) {
    // The oldest items are the highest in the tree: the most work to hand over.
    const std::size_t half = local.size() / 2;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < half; ++i) pending_.push_back(std::move(local[i]));
    local.erase(local.begin(), local.begin() + static_cast<std::ptrdiff_t>(half));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Item> pending_;
  std::size_t running_ = 1;
  std::atomic<std::size_t> idle_{0};
};

// Reads ahead, on several threads, the listings of every directory below an open directory that
// is reached through real directories only (links, and entries of unknown type, are left to the
// walk itself, which follows them under its own rules). Each listing is kept under the path the
// walk will ask for: the parent's path joined with the name. A directory that cannot be read is
// left out, so that the walk reads it again and reports why.
class ReadAhead {
 public:
  explicit ReadAhead(std::unordered_map<std::string, std::shared_ptr<const Listing>>& into)
      : into_(into) {}

  void run(std::string path, Fd dir) {
    std::vector<Thread> threads(SharedStack<Item>::threads());
    SharedStack<Item>().run({std::move(path), nullptr, std::make_shared<Fd>(std::move(dir)), {}},
                            [&](unsigned thread, Item item, std::vector<Item>& local) {
                              read(std::move(item), threads[thread], local);
                            });
    for (auto& thread : threads)
      for (auto& [path, listing] : thread.found) into_.emplace(std::move(path), std::move(listing));
  }

 private:
  struct Item {
    std::string path;
    // The open parent and the name in it, or (for the first) the directory itself.
    std::shared_ptr<const Fd> parent;
    std::shared_ptr<const Fd> self;
    std::string name;
  };

  // What one thread reads into, and what it has read.
  struct Thread {
    std::vector<char> buffer = std::vector<char>(32 * 1024);
    std::vector<std::pair<std::string, std::shared_ptr<const Listing>>> found;
  };

  static void read(Item item, Thread& thread, std::vector<Item>& local) {
    std::shared_ptr<const Fd> dir = std::move(item.self);
    if (!dir) {
      Fd opened(::openat(item.parent->get(), item.name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!opened) return;
      dir = std::make_shared<const Fd>(std::move(opened));
    }
    item.parent.reset();
    std::shared_ptr<Listing> listing = read_open_directory(dir->get(), thread.buffer);
    if (!listing) return;
    for (const auto& [name, type] : listing->entries) {
      if (type != DT_DIR) continue;
      // Joined as the walk joins names, so that it finds the listing under its own path.
      local.push_back({join(item.path, name), dir, nullptr, name});
    }
    thread.found.emplace_back(std::move(item.path), std::move(listing));
  }

  std::unordered_map<std::string, std::shared_ptr<const Listing>>& into_;
};

class Expander {
 public:
  Expander(std::vector<GlobPattern> parts, bool require_dir, const GlobExpandOptions& options,
           const std::function<void(std::string, bool)>& on_match,
           const std::function<void(const GlobEntryError&)>& on_error)
      : parts_(std::move(parts)),
        require_dir_(require_dir),
        confine_(options.confine_to),
        listings_(options.listings != nullptr ? options.listings : &own_listings_),
        on_match_(on_match),
        on_error_(on_error) {
    while (confine_.size() > 1 && confine_.ends_with('/')) confine_.pop_back();
  }

  void run(std::string start) {
    if (!confine_.empty()) {
      root_ = Fd(::open(confine_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!root_) return;
    }
    visit(std::move(start), DT_DIR, 0);
  }

 private:
  // `path` relative to the confining directory, or nullopt when it does not lie under it.
  std::optional<std::string> relative(const std::string& path) const {
    if (path == confine_) return std::string(".");
    if (path.size() > confine_.size() && path.starts_with(confine_) &&
        (path[confine_.size()] == '/' || confine_ == "/"))
      return path.substr(confine_ == "/" ? 1 : confine_.size() + 1);
    return std::nullopt;
  }

  // Opens `path` following links (inside the confining directory only, when there is one).
  Fd open_path(const std::string& path, int flags) const {
    const std::string where = path.empty() ? std::string(".") : path;
    if (confine_.empty()) return Fd(::open(where.c_str(), flags | O_CLOEXEC));
    auto rel = relative(where);
    if (!rel) return Fd();
    auto fd = open_following_beneath(root_.get(), *rel, flags);
    if (!fd) {
      errno = fd.error().value();
      return Fd();
    }
    return std::move(*fd);
  }

  std::optional<struct stat> stat_follow(const std::string& path) const {
    struct stat st;
    if (confine_.empty()) {
      if (::stat(path.empty() ? "." : path.c_str(), &st) != 0) return std::nullopt;
      return st;
    }
    Fd fd = open_path(path, O_PATH);
    if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    return st;
  }

  bool is_dir(const std::string& path, unsigned char type) const {
    if (type == DT_DIR) return true;
    if (type != DT_LNK && type != DT_UNKNOWN) return false;
    auto st = stat_follow(path);
    return st && S_ISDIR(st->st_mode);
  }

  std::shared_ptr<const Listing> list(const std::string& path) const {
    auto& kept = listings_->impl().listings;
    if (auto it = kept.find(path); it != kept.end()) return it->second;
    auto fresh = read_listing(path);
    if (fresh) kept.emplace(path, fresh);
    return fresh;
  }

  // Before a `**` walks the tree below `path`, its directories are read on several threads: the
  // walk then finds every listing it needs already read.
  void read_ahead(const std::string& path) {
    auto& impl = listings_->impl();
    if (std::find(impl.read_ahead.begin(), impl.read_ahead.end(), path) != impl.read_ahead.end())
      return;
    impl.read_ahead.push_back(path);
    if (impl.listings.contains(path)) return;
    Fd dir = open_path(path, O_RDONLY | O_DIRECTORY);
    if (!dir) return;
    ReadAhead(impl.listings).run(path, std::move(dir));
  }

  std::shared_ptr<const Listing> read_listing(const std::string& path) const {
    Fd fd = open_path(path, O_RDONLY | O_DIRECTORY);
    if (!fd) {
      on_error_(GlobEntryError("listing", path.empty() ? "." : path, last_error()));
      return nullptr;
    }
    auto out = std::make_shared<Listing>();
    struct stat st;
    if (::fstat(fd.get(), &st) == 0) {
      out->dev = st.st_dev;
      out->ino = st.st_ino;
    }
    DIR* dir = ::fdopendir(fd.release());
    if (dir == nullptr) {
      on_error_(GlobEntryError("listing", path, last_error()));
      return nullptr;
    }
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") out->entries.emplace_back(std::string(name), e->d_type);
      errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) {
      on_error_(GlobEntryError("listing", path, std::error_code(err, std::generic_category())));
      return nullptr;
    }
    std::sort(out->entries.begin(), out->entries.end());
    return out;
  }

  void emit(std::string path, unsigned char type) {
    if (require_dir_ && !is_dir(path, type)) return;
    bool regular = type == DT_REG;
    if (type == DT_LNK || type == DT_UNKNOWN) {
      auto st = stat_follow(path);
      regular = st && S_ISREG(st->st_mode);
    }
    on_match_(std::move(path), regular);
  }

  static unsigned char type_of(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return DT_REG;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    return DT_CHR;  // anything else: neither a directory nor a regular file
  }

  // `path` has matched the components before `idx`.
  void visit(std::string path, unsigned char type, std::size_t idx) {
    if (idx == parts_.size()) return emit(std::move(path), type);
    if (parts_[idx].is_recursive()) {
      std::size_t next = idx;
      while (next + 1 < parts_.size() && parts_[next + 1].is_recursive()) ++next;
      if (is_dir(path, type)) descend(path, next);
      return;
    }
    const GlobPattern& part = parts_[idx];
    if (part.is_literal()) {
      // A name without wildcards needs no listing: it exists or it does not.
      std::string next = join(path, part.text());
      auto st = stat_follow(next);
      if (!st) return;
      return visit(std::move(next), type_of(*st), idx + 1);
    }
    if (!is_dir(path, type)) return;
    auto listing = list(path);
    if (listing) match_entries(path, *listing, idx);
  }

  void match_entries(const std::string& path, const Listing& listing, std::size_t idx) {
    const GlobPattern& part = parts_[idx];
    for (const auto& [name, type] : listing.entries) {
      if (!platform::text::is_valid_utf8(name)) continue;
      if (part.matches(name)) visit(join(path, name), type, idx + 1);
    }
  }

  // `path` is a directory reached through the `**` at `rec`: it and every directory below it
  // stand for the `**`.
  void descend(const std::string& path, std::size_t rec) {
    if (chain_.empty()) read_ahead(path);
    auto listing = list(path);
    if (!listing) return;
    const std::pair<dev_t, ino_t> id{listing->dev, listing->ino};
    // A directory that is its own ancestor (through a link) would never end.
    if (std::find(chain_.begin(), chain_.end(), id) != chain_.end()) return;
    chain_.push_back(id);
    if (rec + 1 == parts_.size()) {
      emit(path.empty() ? std::string(".") : path, DT_DIR);
    } else if (parts_[rec + 1].is_literal()) {
      visit(path, DT_DIR, rec + 1);
    } else {
      match_entries(path, *listing, rec + 1);
    }
    for (const auto& [name, type] : listing->entries) {
      // Only what may be a directory gets a path: most entries are files.
      if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) continue;
      std::string child = join(path, name);
      if (is_dir(child, type)) descend(child, rec);
    }
    chain_.pop_back();
  }

  std::vector<GlobPattern> parts_;
  bool require_dir_;
  std::string confine_;
  GlobListings own_listings_;
  GlobListings* listings_;
  Fd root_;
  const std::function<void(std::string, bool)>& on_match_;
  const std::function<void(const GlobEntryError&)>& on_error_;
  std::vector<std::pair<dev_t, ino_t>> chain_;
};

}  // namespace

namespace {

// A pattern taken apart for expansion: the directory the walk starts from, and one compiled
// pattern per component after it.
struct SplitPattern {
  std::string start;
  std::vector<GlobPattern> parts;
  // A trailing separator asks for directories only.
  bool require_dir = false;
};

// Takes `pattern` apart; nullopt when it leaves the confining directory and so matches nothing.
std::expected<std::optional<SplitPattern>, GlobPatternError> split_pattern(std::string_view pattern,
                                                                           std::string confine) {
  if (auto whole = GlobPattern::compile(pattern); !whole) return std::unexpected(whole.error());
  SplitPattern out;
  std::string_view rest = pattern;
  while (confine.size() > 1 && confine.ends_with('/')) confine.pop_back();
  if (!confine.empty()) {
    // The confining directory is the pattern's leading text; the walk starts there, and a
    // pattern that leaves it matches nothing.
    if (rest == confine) return std::nullopt;
    if (!rest.starts_with(confine) || (confine != "/" && rest[confine.size()] != '/'))
      return std::nullopt;
    out.start = confine;
    rest.remove_prefix(confine.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
  } else if (rest.starts_with('/')) {
    out.start.push_back('/');
    while (rest.starts_with('/')) rest.remove_prefix(1);
  }
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t end = rest.find('/', i);
    if (end == std::string_view::npos) end = rest.size();
    // Empty components ("a//b") add nothing to a path.
    if (end > i) {
      auto part = GlobPattern::compile(rest.substr(i, end - i));
      if (!part) return std::unexpected(part.error());
      out.parts.push_back(std::move(*part));
    }
    i = end + 1;
  }
  out.require_dir = pattern.ends_with('/');
  return out;
}

}  // namespace

std::expected<void, GlobPatternError> expand_glob(
    std::string_view pattern, const GlobExpandOptions& options,
    const std::function<void(std::string path, bool regular_file)>& on_match,
    const std::function<void(const GlobEntryError& error)>& on_error) {
  auto split = split_pattern(pattern, options.confine_to);
  if (!split) return std::unexpected(split.error());
  if (!*split) return {};
  auto& [start, parts, require_dir] = **split;
  if (parts.empty()) {
    // The pattern names the root or the working directory itself.
    if (!start.empty()) on_match(start, false);
    return {};
  }
  Expander(std::move(parts), require_dir, options, on_match, on_error).run(std::move(start));
  return {};
}

namespace {

// The walk that a group of patterns `D/**/L1`, `D/**/L2`, ... shares: every directory below D
// (links followed, none that is its own ancestor) is read once, and its names are matched
// against L1, L2, ... Threads take directories from one another as in `ReadAhead`; each builds
// the paths of what it keeps and records the subdirectories in name order, so that the lists
// joined in tree order come out in path order without sorting.
class SharedWalk {
 public:
  struct Last {
    std::size_t pattern;
    const GlobPattern* glob;
  };

  SharedWalk(std::string below, std::vector<Last> lasts, const GlobFileSearch::Keep& keep)
      : below_(std::move(below)), lasts_(std::move(lasts)), keep_(keep) {}

  void run(std::vector<std::filesystem::path>& out) {
    // The start follows links wherever they lead, as the expansion's own look-ups do.
    Fd root(::open(below_.empty() ? "." : below_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return;
    threads_ = std::vector<Thread>(SharedStack<Item>::threads());
    Node& top = threads_[0].nodes.emplace_back();
    top.path = below_;
    SharedStack<Item>().run({&top, std::make_shared<const Fd>(std::move(root)), true},
                            [&](unsigned thread, Item item, std::vector<Item>& local) {
                              read(std::move(item), thread, local);
                            });
    std::size_t total = out.size();
    for (const Thread& t : threads_) total += t.files.size();
    out.reserve(total);
    collect(top, out);
  }

 private:
  // One directory reached by the walk. The thread that reads it keeps its files and
  // subdirectories, side by side in its own lists.
  struct Node {
    const Node* parent = nullptr;
    std::string path;
    // Where its own name starts in `path`.
    std::size_t name_at = 0;
    // Reached as a directory entry, not through a link.
    bool plain_directory = true;
    // Its identity, known from its parent's listing (or the stat of the link to it) for all but
    // the start: asking for it again costs one call per directory.
    bool identified = false;
    dev_t dev = 0;
    ino_t ino = 0;
    unsigned thread = 0;
    std::size_t files_from = 0, files_to = 0;
    std::size_t children_from = 0, children_to = 0;
  };

  struct Item {
    Node* node;
    // The open parent, or (for the start) the directory itself.
    std::shared_ptr<const Fd> dir;
    bool opened = false;
  };

  // One name of a listing, its type as listed and its inode.
  struct Entry {
    std::string_view name;
    unsigned char type;
    ino_t ino;

    bool operator<(const Entry& other) const { return name < other.name; }
  };

  // What one thread makes: its nodes, the files kept in name order directory by directory, and
  // the subdirectories, each with the number of its directory's files whose names come before;
  // and what it reads into.
  struct Thread {
    std::deque<Node> nodes;
    std::vector<std::filesystem::path> files;
    std::vector<std::pair<std::size_t, Node*>> children;
    std::vector<char> records = std::vector<char>(32 * 1024);
    std::vector<Entry> entries;
  };

  // Reads the entries of the open directory `fd` into the thread's list, in name order. False
  // when it cannot be read.
  static bool read_entries(int fd, Thread& thread) {
    std::vector<char>& records = thread.records;
    std::size_t used = 0;
    for (;;) {
      if (records.size() - used < 16 * 1024) records.resize(records.size() * 2);
      const long n = ::syscall(SYS_getdents64, fd, records.data() + used, records.size() - used);
      if (n < 0) return false;
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    thread.entries.clear();
    for (std::size_t at = 0; at < used;) {
      // The layout of struct linux_dirent64: inode, offset, record length, type, name.
      const char* record = records.data() + at;
      unsigned short length = 0;
      std::memcpy(&length, record + 16, sizeof length);
      std::uint64_t ino = 0;
      std::memcpy(&ino, record, sizeof ino);
      const std::string_view name(record + 19);
      if (name != "." && name != "..")
        thread.entries.push_back(
            {name, static_cast<unsigned char>(record[18]), static_cast<ino_t>(ino)});
      at += length;
    }
    std::sort(thread.entries.begin(), thread.entries.end());
    return true;
  }

  static bool matches_last(const GlobPattern& glob, std::string_view name) {
    // Names that are not valid UTF-8 match only a literal component.
    if (glob.is_literal()) return name == glob.text();
    return platform::text::is_valid_utf8(name) && glob.matches(name);
  }

  void read(Item item, unsigned index, std::vector<Item>& local) {
    Thread& thread = threads_[index];
    Node& node = *item.node;
    std::shared_ptr<const Fd> dir = std::move(item.dir);
    // A directory that is its own ancestor (through a link) would never end. A plain directory
    // is known by its parent's device and its listed inode: at a mount point that is the inode
    // below the mount, and a loop made by mounts still ends where it reaches that point again.
    auto own_ancestor = [&] {
      for (const Node* up = node.parent; up != nullptr; up = up->parent)
        if (up->dev == node.dev && up->ino == node.ino) return true;
      return false;
    };
    if (node.identified && own_ancestor()) return;
    if (!item.opened) {
      const std::string name = node.path.substr(node.name_at);
      Fd opened(
          ::openat(dir->get(), name.c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC | (node.plain_directory ? O_NOFOLLOW : 0)));
      if (!opened) return;
      dir = std::make_shared<const Fd>(std::move(opened));
    }
    if (!node.identified) {
      struct stat st;
      if (::fstat(dir->get(), &st) != 0) return;
      node.dev = st.st_dev;
      node.ino = st.st_ino;
      node.identified = true;
      if (own_ancestor()) return;
    }
    if (!read_entries(dir->get(), thread)) return;
    node.thread = index;
    node.files_from = thread.files.size();
    node.children_from = thread.children.size();
    for (const auto& [name, listed, listed_ino] : thread.entries) {
      unsigned char type = listed;
      dev_t dev = node.dev;
      ino_t ino = listed_ino;
      if (type == DT_LNK || type == DT_UNKNOWN) {
        struct stat target;
        if (::fstatat(dir->get(), std::string(name).c_str(), &target, 0) != 0) continue;
        type = S_ISDIR(target.st_mode) ? DT_DIR : S_ISREG(target.st_mode) ? DT_REG : DT_CHR;
        dev = target.st_dev;
        ino = target.st_ino;
      }
      if (type == DT_DIR) {
        Node& child = thread.nodes.emplace_back();
        child.parent = &node;
        child.path = join(node.path, name);
        child.name_at = child.path.size() - name.size();
        child.plain_directory = listed == DT_DIR;
        child.identified = true;
        child.dev = dev;
        child.ino = ino;
        thread.children.emplace_back(thread.files.size() - node.files_from, &child);
        local.push_back({&child, dir, false});
        continue;
      }
      if (type != DT_REG) continue;
      std::optional<std::string> path;
      for (const Last& last : lasts_) {
        if (!matches_last(*last.glob, name)) continue;
        if (!path) path = join(node.path, name);
        if (keep_(last.pattern, *path)) {
          thread.files.emplace_back(std::move(*path));
          break;
        }
      }
    }
    node.files_to = thread.files.size();
    node.children_to = thread.children.size();
  }

  // Appends the files below `node` in tree order, which is path order.
  void collect(const Node& node, std::vector<std::filesystem::path>& out) {
    Thread& thread = threads_[node.thread];
    std::size_t next = node.files_from;
    for (std::size_t c = node.children_from; c < node.children_to; ++c) {
      const auto [before, child] = thread.children[c];
      for (; next < node.files_from + before; ++next) out.push_back(std::move(thread.files[next]));
      collect(*child, out);
    }
    for (; next < node.files_to; ++next) out.push_back(std::move(thread.files[next]));
  }

  std::string below_;
  std::vector<Last> lasts_;
  const GlobFileSearch::Keep& keep_;
  std::vector<Thread> threads_;
};

}  // namespace

std::expected<void, GlobPatternError> GlobFileSearch::add(std::string_view pattern) {
  auto split = split_pattern(pattern, {});
  if (!split) return std::unexpected(split.error());
  Pattern out;
  out.text = std::string(pattern);
  auto& parts = (*split)->parts;
  const std::size_t n = parts.size();
  // Literal leading components, one `**`, and a last component that is not one.
  const bool walks = !(*split)->require_dir && n >= 2 && parts[n - 2].is_recursive() &&
                     !parts[n - 1].is_recursive() &&
                     std::all_of(parts.begin(), parts.end() - 2,
                                 [](const GlobPattern& p) { return p.is_literal(); });
  if (walks) {
    out.walks = true;
    out.below = std::move((*split)->start);
    for (std::size_t i = 0; i + 2 < n; ++i) out.below = join(out.below, parts[i].text());
    out.last = std::move(parts[n - 1]);
  }
  patterns_.push_back(std::move(out));
  return {};
}

GlobFileSearch::Found GlobFileSearch::run(const Keep& keep) const {
  Found out;
  GlobListings listings;
  std::size_t lists = 0;
  bool walked = false;
  for (std::size_t i = 0; i < patterns_.size(); ++lists) {
    const Pattern& first = patterns_[i];
    if (!first.walks) {
      expand_glob(
          first.text, {.confine_to = {}, .listings = &listings},
          [&](std::string path, bool regular_file) {
            if (regular_file && keep(i, path)) out.paths.emplace_back(std::move(path));
          },
          [](const GlobEntryError&) {});
      ++i;
      continue;
    }
    // Only neighbours share a walk: the lists then follow one another in the patterns' order.
    std::vector<SharedWalk::Last> lasts;
    std::size_t j = i;
    for (; j < patterns_.size() && patterns_[j].walks && patterns_[j].below == first.below; ++j)
      lasts.push_back({j, &*patterns_[j].last});
    SharedWalk(first.below, std::move(lasts), keep).run(out.paths);
    walked = true;
    i = j;
  }
  out.in_path_order = lists == 0 || (lists == 1 && walked);
  return out;
}

std::expected<std::vector<std::string>, GlobPatternError> glob_paths(std::string_view pattern) {
  std::vector<std::string> out;
  auto ok = expand_glob(
      pattern, {}, [&](std::string path, bool) { out.push_back(std::move(path)); },
      [](const GlobEntryError&) {});
  if (!ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace platform::fs
