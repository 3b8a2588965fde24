#include "trov-core/file_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/fs/whole_file.hpp"
#include "platform/text/rust_debug.hpp"
#include "platform/text/unicode.hpp"
#include "trov-core/internal/patterns.hpp"
#include "trov-core/names.hpp"

namespace trov_core {
namespace {

using internal::Pattern;
using mapping::TrovSymbol;
namespace fs = std::filesystem;

TrovError read_error(const fs::path& path, std::string_view cause) {
  return TrovError::FileSystem{
      fmt::format("Failed to read file {}: {}", platform::text::debug_quote(path.string()), cause)};
}

// The whole file as UTF-8 text (`read_source`).
std::expected<std::string, TrovError> read_text(const fs::path& path) {
  auto read = read_source(path);
  if (!read) return std::unexpected(read_error(path, platform::system_error_text(read.error())));
  return std::move(*read);
}

std::expected<std::vector<TrovSymbol>, TrovError> dependencies_of(std::string_view text) {
  return dependency_symbols(scan_units(text));
}

std::expected<std::vector<TrovSymbol>, TrovError> provided_of(std::string_view text) {
  FileUnits units = scan_units(text);
  std::vector<TrovSymbol> out;
  for (UnitKind kind : {UnitKind::Package, UnitKind::Entity}) {
    for (UnitName& unit : units.declared) {
      if (unit.kind != kind) continue;
      out.push_back(kind == UnitKind::Package ? TrovSymbol::package_named(std::move(unit.name))
                                              : TrovSymbol::entity_named(std::move(unit.name)));
    }
  }
  return out;
}

// Looks `path` up in `map`, or computes its value from the file's text and stores it.
template <class V, class F>
FileCache::Borrowed<V> cached(PathMap<V>& map, const fs::path& path, F compute) {
  if (auto it = map.find(path); it != map.end()) return std::cref(it->second);
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text).error());
  std::expected<V, TrovError> value = compute(*text);
  if (!value) return std::unexpected(std::move(value).error());
  auto [it, inserted] = map.emplace(path, std::move(*value));
  return std::cref(it->second);
}

// The components of a path that `same_path` counts, one at a time: "/" for the root, then the
// names, without empty and non-leading "." components.
class ComponentCursor {
 public:
  explicit ComponentCursor(std::string_view path) : path_(path) {}

  std::optional<std::string_view> next() {
    if (pos_ == 0 && leading_ && !path_.empty() && path_.front() == '/') {
      leading_ = false;
      pos_ = 1;
      return std::string_view("/");
    }
    while (pos_ <= path_.size()) {
      std::size_t end = path_.find('/', pos_);
      if (end == std::string_view::npos) end = path_.size();
      std::string_view component = path_.substr(pos_, end - pos_);
      pos_ = end + 1;
      if (component.empty()) continue;
      const bool was_leading = leading_;
      leading_ = false;
      if (component != "." || was_leading) return component;
    }
    return std::nullopt;
  }

 private:
  std::string_view path_;
  std::size_t pos_ = 0;
  bool leading_ = true;
};

// Calls `f` with each component of `path` that `same_path` counts.
template <class F>
void for_each_component(std::string_view path, F f) {
  ComponentCursor cursor(path);
  while (auto component = cursor.next()) f(*component);
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  // The components of `a` are met one by one while those of `b` are walked.
  ComponentCursor left(a.native());
  bool equal = true;
  for_each_component(b.native(), [&](std::string_view c) {
    if (equal && left.next() != std::optional<std::string_view>(c)) equal = false;
  });
  return equal && !left.next();
}

std::size_t PathHash::operator()(const fs::path& path) const noexcept {
  // FNV-1a over the components, each followed by a separator byte.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for_each_component(path.native(), [&](std::string_view c) {
    for (char ch : c) {
      h ^= static_cast<unsigned char>(ch);
      h *= 0x100000001b3ull;
    }
    h ^= 0xff;
    h *= 0x100000001b3ull;
  });
  return static_cast<std::size_t>(h);
}

std::string source_text(std::string bytes) {
  if (source_encoding(bytes) == SourceEncoding::Utf8) return bytes;
  return platform::text::latin1_to_utf8(bytes);
}

SourceEncoding source_encoding(std::string_view bytes) {
  return platform::text::is_valid_utf8(bytes) ? SourceEncoding::Utf8 : SourceEncoding::Latin1;
}

std::expected<std::optional<std::string>, TrovError> name_as_read_in(std::string_view name,
                                                                     const fs::path& path) {
  auto bytes = platform::fs::read_regular_file(path);
  if (!bytes) return std::unexpected(read_error(path, platform::system_error_text(bytes.error())));
  if (source_encoding(*bytes) == SourceEncoding::Utf8) return std::string(name);
  return name_in_latin1(name);
}

std::expected<std::string, std::error_code> read_source(const fs::path& path) {
  auto bytes = platform::fs::read_regular_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  return source_text(std::move(*bytes));
}

std::expected<std::vector<std::string>, TrovError> parse_entities(std::string_view text) {
  if (!platform::text::is_valid_utf8(text)) {
    std::string clean = platform::text::to_utf8_lossy(text);
    return internal::capture_all(Pattern::Entity, clean);
  }
  return internal::capture_all(Pattern::Entity, text);
}

FileCache::Borrowed<std::vector<std::string>> FileCache::get_entities(const fs::path& path) {
  return cached(entities, path, [](std::string_view text) { return parse_entities(text); });
}

FileCache::Borrowed<std::vector<TrovSymbol>> FileCache::get_dependencies(const fs::path& path) {
  return cached(dependencies, path, dependencies_of);
}

FileCache::Borrowed<std::vector<TrovSymbol>> FileCache::get_provided_symbols(const fs::path& path) {
  return cached(provided_symbols, path, provided_of);
}

FileCache::Borrowed<FileUnits> FileCache::get_units(const fs::path& path) {
  if (auto it = units.find(path); it != units.end()) return std::cref(it->second);
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text).error());
  std::vector<platform::vhdl::Diagnostic> ignored;  // what does not lex is simply not a name
  Scan scan{std::move(*text), {}};
  scan.tokens = platform::vhdl::tokenize(scan.text, platform::vhdl::Standard::Vhdl2008, ignored);
  auto [it, inserted] = units.emplace(path, scan_units(scan.text, scan.tokens));
  const std::size_t bytes = scan.text.size() + scan.tokens.size() * sizeof(platform::vhdl::Token);
  if (scan_bytes_ + bytes <= kKeptScanBytes && !scans_.contains(path)) {
    scan_bytes_ += bytes;
    scans_.emplace(path, std::move(scan));
  }
  return std::cref(it->second);
}

std::optional<FileCache::Scan> FileCache::take_scan(const fs::path& path) {
  auto it = scans_.find(path);
  if (it == scans_.end()) return std::nullopt;
  Scan scan = std::move(it->second);
  scans_.erase(it);
  scan_bytes_ -= scan.text.size() + scan.tokens.size() * sizeof(platform::vhdl::Token);
  return scan;
}

FileCache::Borrowed<FileUnits> FileCache::get_units(
    const fs::path& path, std::string_view text, const std::vector<platform::vhdl::Token>& tokens) {
  if (auto it = units.find(path); it != units.end()) return std::cref(it->second);
  if (!platform::text::is_valid_utf8(text)) {
    return std::unexpected(read_error(path, "stream did not contain valid UTF-8"));
  }
  auto [it, inserted] = units.emplace(path, scan_units(text, tokens));
  return std::cref(it->second);
}

std::vector<TrovSymbol> dependency_symbols(const FileUnits& units) {
  std::vector<TrovSymbol> out;
  std::unordered_set<std::string> keys;
  auto from_work = [](const UnitName& unit) { return unit.library == "work"; };
  for (const UnitName& unit : units.references) {
    if (unit.kind != UnitKind::Package || !from_work(unit)) continue;
    if (keys.insert("pkg:" + platform::text::to_lowercase(unit.name)).second) {
      out.push_back(TrovSymbol::package_named(unit.name));
    }
  }
  // Units needed for analysis first, so that an entity both instantiated and declared as a
  // component keeps the direct reference.
  for (Need need : {Need::Analysis, Need::Component}) {
    for (const UnitName& unit : units.references) {
      if (unit.kind != UnitKind::Entity || unit.need != need) continue;
      if (need == Need::Analysis && !from_work(unit)) continue;
      if (keys.insert("ent:" + platform::text::to_lowercase(unit.name)).second) {
        out.push_back(TrovSymbol::entity_named(unit.name));
        std::get<mapping::SymbolKind::Entity>(out.back().kind.value).component_only =
            need == Need::Component;
      }
    }
  }
  return out;
}

namespace {

bool is_ascii_word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The words of `text` that follow `entity`, `package`, `body`, `context`, `configuration` or
// `of` (comments between them skipped), in their compared form (`name_key`): every name under
// which the text can declare a design unit, or complete one (`architecture a of e`,
// `configuration c of e`, `package body p`), is among them, with many other words besides. Far
// cheaper than the tokens: nothing is kept but these words. Words end where the lexer ends an
// identifier (letters beyond ASCII belong to them, a no-break space does not); strings,
// character literals and comments are skipped as the lexer skips them, so that `--` in a string
// ends nothing. Runs keep these words (`KeptWords`) under the tag `kDeclaringWordsScanner`: a
// change of what is noted here must change the tag, or a run would believe words an older scan
// noted.
constexpr std::string_view kDeclaringWordsScanner = "declaring words 1";

void declaring_words(std::string_view text, std::vector<std::string>& out) {
  const std::size_t n = text.size();
  auto at = [&](std::size_t i) { return i < n ? static_cast<unsigned char>(text[i]) : 0u; };
  bool after_keyword = false;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = at(i);
    if (c == '-' && at(i + 1) == '-') {
      i = text.find('\n', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (c == '/' && at(i + 1) == '*') {
      i = text.find("*/", i + 2);
      if (i == std::string_view::npos) break;
      i += 2;
      continue;
    }
    if (c == '"' || c == '\\') {
      // A string or an extended identifier: to its closing mark (a doubled one is part of it),
      // never past the line. An extended identifier is a name as it stands.
      std::size_t close = i + 1;
      while (close < n && at(close) != '\n') {
        if (at(close) == c && at(close + 1) != c) break;
        close += at(close) == c ? 2 : 1;
      }
      if (c == '\\' && after_keyword && close < n && at(close) == c) {
        out.emplace_back(text.substr(i, close + 1 - i));
      }
      i = close + 1;
      after_keyword = false;
      continue;
    }
    if (c == '\'' && at(i + 2) == '\'') {  // a character literal, '"' and '-' among them
      i += 3;
      after_keyword = false;
      continue;
    }
    // The lexer's no-break space: U+00A0 in UTF-8, or a Latin-1 0xa0 after an ASCII character.
    const bool no_break_space =
        (c == 0xc2 && at(i + 1) == 0xa0) || (c == 0xa0 && i > 0 && at(i - 1) < 0x80);
    if (no_break_space || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
        c == '\f') {
      i += c == 0xc2 ? 2 : 1;
      continue;
    }
    if (!is_ascii_word_char(c) && c < 0x80) {
      after_keyword = false;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n) {
      const unsigned char w = at(end);
      if (w == 0xc2 && at(end + 1) == 0xa0) break;
      if (w == 0xa0 && end > i && at(end - 1) < 0x80) break;
      if (w < 0x80 && !is_ascii_word_char(w)) break;
      ++end;
    }
    const std::string_view word = text.substr(i, end - i);
    if (after_keyword) out.push_back(name_key(word));
    after_keyword =
        word.size() <= 13 &&
        (same_name(word, "entity") || same_name(word, "package") || same_name(word, "body") ||
         same_name(word, "context") || same_name(word, "configuration") || same_name(word, "of"));
    i = end;
  }
}

// Which candidates declare the units a file names, found as a scan from the first candidate would
// find them: the first declaring candidate wins, and a candidate that cannot be read before it
// fails the look-up. Bodies, architectures and configurations are looked for in every candidate;
// there an unreadable one is passed over.
//
// A bench needs a handful of files of a workspace of any size, so the candidates are not all
// tokenized: one cheap look at each text notes the words that can name what it declares
// (`declaring_words`), and only the candidates noted under a name are scanned for their units.
// Candidates whose units the cache already holds are indexed by them.
class CandidateIndex {
 public:
  CandidateIndex(const std::vector<fs::path>& candidates, FileCache& cache, KeptWords& kept)
      : candidates_(candidates), cache_(cache), kept_(kept) {}

  // The first candidate declaring the unit `key` (named `name`, its primary unit's name for a
  // body or an architecture) that `accept` takes, called with the candidate's index and units
  // for each declaring candidate in order until it answers true; none if it takes none.
  template <class Accept>
  std::expected<std::optional<std::size_t>, TrovError> find(const std::string& key,
                                                            std::string_view name, Accept accept) {
    for (std::size_t index : maybe_declaring(name, Unreadable::Consult)) {
      auto units = cache_.get_units(candidates_[index]);
      if (!units) return std::unexpected(std::move(units).error());
      for (const UnitName& unit : units->get().declared) {
        if (unit_key(unit.kind, unit.name, unit.architecture) != key) continue;
        if (accept(index, units->get())) return index;
        break;
      }
    }
    return std::nullopt;
  }

  // The candidates that complete the primary unit `name` of `kind` (a package's bodies; an
  // entity's architectures and configurations), in candidate order.
  const std::vector<std::size_t>& completing(UnitKind kind, std::string_view name) {
    const std::string key = unit_key(kind, name);
    if (auto it = completing_.find(key); it != completing_.end()) return it->second;
    std::vector<std::size_t> found;
    for (std::size_t index : maybe_declaring(name, Unreadable::PassOver)) {
      auto units = cache_.get_units(candidates_[index]);
      if (!units) continue;
      for (const UnitName& unit : units->get().declared) {
        const bool completes =
            kind == UnitKind::Package
                ? unit.kind == UnitKind::PackageBody && same_name(unit.name, name)
                : (unit.kind == UnitKind::Architecture && same_name(unit.name, name)) ||
                      (unit.kind == UnitKind::Configuration && same_name(unit.of, name));
        if (completes) {
          found.push_back(index);
          break;
        }
      }
    }
    return completing_.emplace(key, std::move(found)).first->second;
  }

  // In candidate order: the readable candidates that may declare or complete a unit whose name
  // has the compared form `key_name`.
  std::vector<std::size_t> maybe_declaring_readable(std::string_view key_name) {
    return maybe_declaring(key_name, Unreadable::PassOver);
  }

 private:
  enum class Unreadable : bool { PassOver, Consult };

  // In candidate order: the candidates that may declare or complete a unit called `name`, and
  // (to consult) those that could not be read.
  std::vector<std::size_t> maybe_declaring(std::string_view name, Unreadable unreadable) {
    look_ahead();
    std::vector<std::size_t> out;
    static const std::vector<std::size_t> none;
    auto it = words_.find(name_key(name));
    const std::vector<std::size_t>& named = it == words_.end() ? none : it->second;
    if (unreadable == Unreadable::PassOver) return named;
    std::merge(named.begin(), named.end(), unreadable_list_.begin(), unreadable_list_.end(),
               std::back_inserter(out));
    return out;
  }

  void note(std::string word, std::size_t index) {
    std::vector<std::size_t>& list = words_[std::move(word)];
    if (list.empty() || list.back() != index) list.push_back(index);
  }

  // One cheap look at every candidate, the first time one is needed.
  void look_ahead() {
    if (looked_) return;
    looked_ = true;
    const KeptWords::Scanner scanner{kDeclaringWordsScanner,
                                     [](std::string_view text, std::vector<std::string>& out) {
                                       if (platform::text::is_valid_utf8(text)) {
                                         declaring_words(text, out);
                                       } else {
                                         declaring_words(platform::text::latin1_to_utf8(text), out);
                                       }
                                       return true;
                                     }};
    // Each file declares about one name of its own: sized once, the table is never rebuilt.
    words_.reserve(candidates_.size() + 16);
    for (std::size_t index = 0; index < candidates_.size(); ++index) {
      const fs::path& path = candidates_[index];
      if (auto known = cache_.units.find(path); known != cache_.units.end()) {
        for (const UnitName& unit : known->second.declared) {
          note(name_key(unit.name), index);
          if (!unit.of.empty()) note(name_key(unit.of), index);
        }
        continue;
      }
      // A file that cannot be read here fails (or is passed over) where it is consulted: the
      // cache reads it again then and gives the error with its text.
      auto words = kept_.words_of(path, scanner);
      if (!words) {
        unreadable_list_.push_back(index);
        continue;
      }
      for (std::string& word : *words) note(std::move(word), index);
    }
  }

  const std::vector<fs::path>& candidates_;
  FileCache& cache_;
  KeptWords& kept_;
  bool looked_ = false;
  std::vector<std::size_t> unreadable_list_;
  std::unordered_map<std::string, std::vector<std::size_t>> words_;  // word -> candidates
  std::unordered_map<std::string, std::vector<std::size_t>> completing_;
};

}  // namespace

std::string unit_text(const UnitName& unit) {
  // Indexed by UnitKind.
  static constexpr std::string_view kKinds[] = {"package", "entity",       "configuration",
                                                "context", "package body", "architecture"};
  if (unit.kind == UnitKind::Architecture) {
    return fmt::format("architecture {} of {}", unit.architecture, unit.name);
  }
  return fmt::format("{} {}", kKinds[static_cast<std::size_t>(unit.kind)], unit.name);
}

std::string left_out_text(const LeftOut& left_out) {
  return fmt::format("not analysing {}: its {} would replace the one declared in {}",
                     left_out.file.string(), unit_text(left_out.unit), left_out.chosen.string());
}

std::expected<std::vector<fs::path>, TrovError> find_referenced_files(
    const fs::path& root, const std::vector<fs::path>& candidates, FileCache& cache) {
  // An empty store saved nowhere: every candidate is read.
  KeptWords none;
  return find_referenced_files(root, candidates, cache, none);
}

std::expected<std::vector<fs::path>, TrovError> find_referenced_files(
    const fs::path& root, const std::vector<fs::path>& candidates, FileCache& cache,
    KeptWords& kept) {
  std::vector<LeftOut> ignored;
  return find_referenced_files(root, candidates, cache, kept, ignored);
}

std::expected<std::vector<fs::path>, TrovError> find_referenced_files(
    const fs::path& root, const std::vector<fs::path>& candidates, FileCache& cache,
    KeptWords& kept, std::vector<LeftOut>& left_out) {
  std::vector<Replaced> replaced;
  return find_referenced_files(root, candidates, cache, kept, left_out, replaced);
}

namespace {

using PathSet = std::unordered_set<fs::path, PathHash, PathEqual>;

// One collection with the choices made so far: `pinned` units come from the file named (the file
// they came from first was needed for nothing else), `excluded` files are never taken. What it
// finds either stands, or shows a clash that another choice settles (`retry`).
class Collection {
 public:
  Collection(const fs::path& root, const std::vector<fs::path>& candidates, FileCache& cache,
             CandidateIndex& index, const std::unordered_map<std::string, fs::path>& pinned,
             const PathSet& excluded)
      : root_(root),
        candidates_(candidates),
        cache_(cache),
        index_(index),
        excluded_(excluded),
        provider_(pinned) {}

  // Collects what the root needs with the choices made so far.
  std::expected<void, TrovError> run() {
    auto root_units = cache_.get_units(root_);
    if (!root_units) return std::unexpected(std::move(root_units).error());
    // The root's units are the bench's own: nothing replaces them, and its entity is the one run.
    for (const UnitName& unit : root_units->get().declared) {
      provider_.insert_or_assign(key_of(unit), root_);
      if (unit.kind == UnitKind::Entity) use(unit);
    }
    take(root_, root_units->get());
    while (!stack_.empty()) {
      fs::path current = std::move(stack_.back());
      stack_.pop_back();
      if (!visited_.insert(current).second) continue;
      if (!same_path(current, root_)) result_.push_back(current);
      auto units = cache_.get_units(current);
      if (!units) return std::unexpected(std::move(units).error());
      if (auto followed = follow(units->get()); !followed) return followed;
    }
    return {};
  }

  // After `run`: settles each clash over a used unit between two taken files. Either a new
  // choice to try (`retry()`), or the pairs to order, or the refusal.
  std::expected<void, TrovError> settle() {
    for (const fs::path& file : taken_order_) {
      const FileUnits& units = *taken_units_.at(file);
      for (const UnitName& unit : units.declared) {
        if (!used(unit)) continue;
        const std::string key = key_of(unit);
        auto it = provider_.find(key);
        if (it == provider_.end() || same_path(it->second, file)) continue;
        const fs::path chosen = it->second;
        // A file excluded before is only taken again because nothing else declares what it was
        // taken for: it is needed, and so each retry excludes a file not excluded before.
        if (!excluded_.contains(file) && !provides_needed(file, key)) {
          // Taken only to complete a unit, and what the run needs of it comes from elsewhere.
          retry_excluded_ = file;
          return {};
        }
        if (!same_path(chosen, root_) && !excluded_.contains(chosen) &&
            !provides_needed(chosen, key)) {
          // The file the unit came from is needed for nothing else: the unit comes from the
          // file that is.
          retry_excluded_ = chosen;
          retry_pin_ = {key, file};
          return {};
        }
        if (!orderable(file, chosen, key)) {
          return std::unexpected(TrovError::Testbench{fmt::format(
              "{} is declared in both {} (needed for {}) and {} (needed for {}); analysed into "
              "one library, one replaces the other, and no order of analysis keeps the one taken",
              unit_text(unit), chosen.string(), needs_text(chosen), file.string(),
              needs_text(file))});
        }
        std::vector<fs::path>& before = order_edges_[chosen];
        if (std::none_of(before.begin(), before.end(),
                         [&](const fs::path& p) { return same_path(p, file); })) {
          before.push_back(file);
          replaced_.push_back(Replaced{file, chosen});
        }
      }
    }
    return {};
  }

  // Every candidate not taken that declares a unit the run uses from another file, in the order
  // met: those skipped while looking for a unit first, then the others in candidate order.
  void report_left_out(std::vector<LeftOut>& out) {
    PathSet said;
    for (LeftOut& skipped : skipped_) {
      if (visited_.contains(skipped.file) || !said.insert(skipped.file).second) continue;
      out.push_back(std::move(skipped));
    }
    std::vector<std::size_t> declaring;
    for (const std::string& name : used_names_) {
      for (std::size_t index : index_.maybe_declaring_readable(name)) declaring.push_back(index);
    }
    std::sort(declaring.begin(), declaring.end());
    declaring.erase(std::unique(declaring.begin(), declaring.end()), declaring.end());
    for (std::size_t index : declaring) {
      const fs::path& file = candidates_[index];
      if (visited_.contains(file) || said.contains(file) || same_path(file, root_)) continue;
      auto units = cache_.get_units(file);
      if (!units) continue;
      if (auto clash = clash_of(file, units->get())) {
        said.insert(file);
        out.push_back(std::move(*clash));
      }
    }
  }

  bool retry() const { return retry_excluded_.has_value(); }
  const std::optional<fs::path>& retry_excluded() const { return retry_excluded_; }
  const std::optional<std::pair<std::string, fs::path>>& retry_pin() const { return retry_pin_; }
  std::vector<fs::path>& result() { return result_; }
  std::vector<Replaced>& replaced() { return replaced_; }

 private:
  static std::string key_of(const UnitName& unit) {
    return library_key(unit.kind, unit.name, unit.architecture);
  }

  void use(const UnitName& unit) {
    if (used_keys_.insert(library_key(unit.kind, unit.name, unit.architecture)).second) {
      used_names_.push_back(name_key(unit.name));
    }
  }

  // Whether the run uses the unit `unit` declares: something names it, or it completes an entity
  // or a package that is used (its architectures and bodies).
  bool used(const UnitName& unit) const {
    if (used_keys_.contains(key_of(unit))) return true;
    if (unit.kind == UnitKind::PackageBody || unit.kind == UnitKind::Architecture) {
      return used_keys_.contains(library_key(UnitKind::Package, unit.name));
    }
    return false;
  }

  // The first unit of `units` (declared in `file`) that the run uses and takes from another file.
  std::optional<LeftOut> clash_of(const fs::path& file, const FileUnits& units) const {
    for (const UnitName& unit : units.declared) {
      if (!used(unit)) continue;
      auto it = provider_.find(key_of(unit));
      if (it != provider_.end() && !same_path(it->second, file)) {
        return LeftOut{file, it->second, unit};
      }
    }
    return std::nullopt;
  }

  // Whether the run needs `file` for a unit other than `except`: one it is the file of that is
  // named, the body of a used package, or an architecture of a used entity that no other taken
  // file gives an architecture of (another architecture of an entity that has one is no need:
  // only a configuration naming it would make it one).
  bool provides_needed(const fs::path& file, const std::string& except) const {
    const FileUnits& units = *taken_units_.at(file);
    for (const UnitName& unit : units.declared) {
      const std::string key = key_of(unit);
      if (key == except || !used(unit)) continue;
      auto it = provider_.find(key);
      if (it == provider_.end() || !same_path(it->second, file)) continue;
      if (unit.kind != UnitKind::Architecture || used_keys_.contains(key)) return true;
      if (!architecture_elsewhere(unit.name, file)) return true;
    }
    return false;
  }

  // Whether a taken file other than `file` is the file of an architecture of entity `entity`.
  bool architecture_elsewhere(std::string_view entity, const fs::path& file) const {
    for (const auto& [other, units] : taken_units_) {
      if (same_path(other, file)) continue;
      for (const UnitName& unit : units->declared) {
        if (unit.kind != UnitKind::Architecture || !same_name(unit.name, entity)) continue;
        auto it = provider_.find(key_of(unit));
        if (it != provider_.end() && same_path(it->second, other)) return true;
      }
    }
    return false;
  }

  std::string needs_text(const fs::path& file) const {
    if (same_path(file, root_)) return "the bench";
    std::string out;
    for (const UnitName& unit : taken_units_.at(file)->declared) {
      if (!used(unit)) continue;
      auto it = provider_.find(key_of(unit));
      if (it == provider_.end() || !same_path(it->second, file)) continue;
      if (!out.empty()) out += ", ";
      out += unit_text(unit);
    }
    return out;
  }

  // Whether `loser` can be analysed before `winner`, so that the unit `key` taken from `winner`
  // replaces the one `loser` declares and everything else of `loser` stays as analysed: `loser`
  // must not need `winner` (directly or through other taken files), and must not name the unit
  // itself, other than through its own units that lose theirs too or that nothing uses (an
  // architecture of the entity it loses).
  bool orderable(const fs::path& loser, const fs::path& winner, const std::string& key) const {
    const FileUnits& units = *taken_units_.at(loser);
    bool names_it = false;
    for (const UnitName& reference : units.references) {
      if (reference.library != "work" && reference.need != Need::Component) continue;
      if (library_key(reference.kind, reference.name, reference.architecture) == key) {
        names_it = true;
      }
    }
    if (names_it) {
      bool explained = false;
      for (const UnitName& unit : units.declared) {
        const bool completes =
            (unit.kind == UnitKind::Architecture || unit.kind == UnitKind::PackageBody)
                ? library_key(UnitKind::Package, unit.name) == key
                : unit.kind == UnitKind::Configuration &&
                      library_key(UnitKind::Package, unit.of) == key;
        if (!completes) continue;
        auto it = provider_.find(key_of(unit));
        if (!used(unit) || (it != provider_.end() && !same_path(it->second, loser))) {
          explained = true;
        }
      }
      if (!explained) return false;
    }
    // Does `loser` need `winner`, through what the taken files need for analysis?
    PathSet seen{loser};
    std::vector<fs::path> stack{loser};
    while (!stack.empty()) {
      fs::path file = std::move(stack.back());
      stack.pop_back();
      if (same_path(file, winner)) return false;
      for (const fs::path& next : needs_of(file)) {
        if (seen.insert(next).second) stack.push_back(next);
      }
    }
    return true;
  }

  // The taken files `file` needs analysed before it.
  std::vector<fs::path> needs_of(const fs::path& file) const {
    std::vector<fs::path> out;
    auto units = taken_units_.find(file);
    if (units == taken_units_.end()) return out;
    std::unordered_set<std::string> own;
    for (const UnitName& unit : units->second->declared) own.insert(key_of(unit));
    for (const UnitName& reference : units->second->references) {
      if (reference.library != "work" || reference.need != Need::Analysis) continue;
      const std::string key = library_key(reference.kind, reference.name, reference.architecture);
      if (own.contains(key)) continue;
      auto it = provider_.find(key);
      if (it != provider_.end() && taken_units_.contains(it->second)) out.push_back(it->second);
    }
    if (auto edges = order_edges_.find(file); edges != order_edges_.end()) {
      out.insert(out.end(), edges->second.begin(), edges->second.end());
    }
    return out;
  }

  // Takes `file`: its units are the run's unless another file gave them first.
  void take(const fs::path& file, const FileUnits& units) {
    if (!taken_units_.emplace(file, &units).second) return;
    taken_order_.push_back(file);
    for (const UnitName& unit : units.declared) provider_.try_emplace(key_of(unit), file);
    if (!visited_.contains(file)) stack_.push_back(file);
  }

  std::expected<void, TrovError> follow(const FileUnits& units) {
    std::unordered_set<std::string> own;  // units this file declares itself
    for (const UnitName& unit : units.declared) {
      own.insert(unit_key(unit.kind, unit.name, unit.architecture));
    }
    for (const UnitName& unit : units.references) {
      // The design is analysed as `work`: units from other libraries are not among its files.
      if (unit.library != "work" && unit.need != Need::Component) continue;
      use(unit);
      std::string key = unit_key(unit.kind, unit.name, unit.architecture);
      if (own.contains(key)) continue;
      if (auto found = provide(key, unit); !found) return found;
    }
    // A unit declared here is analysed only with what completes it.
    for (const UnitName& unit : units.declared) {
      if (unit.kind != UnitKind::Package && unit.kind != UnitKind::Entity) continue;
      for (std::size_t candidate : index_.completing(unit.kind, unit.name)) {
        const fs::path& file = candidates_[candidate];
        if (excluded_.contains(file)) continue;
        // Read while looking for what completes the unit: the cache holds its units.
        auto completing = cache_.get_units(file);
        if (!completing) continue;
        if (auto clash = clash_of(file, completing->get())) {
          skipped_.push_back(std::move(*clash));
          continue;
        }
        take(file, completing->get());
      }
    }
    return {};
  }

  // Takes the file the unit `key` named by `unit` comes from, when a candidate declares it.
  std::expected<void, TrovError> provide(const std::string& key, const UnitName& unit) {
    const std::string held = library_key(unit.kind, unit.name, unit.architecture);
    if (auto it = provider_.find(held); it != provider_.end() && !excluded_.contains(it->second)) {
      // A file already taken, or the one a choice named: the unit is taken from there when it
      // declares it as named (a unit of another kind under that name is a clash of its own).
      auto declared = cache_.get_units(it->second);
      if (!declared) return std::unexpected(std::move(declared).error());
      for (const UnitName& unit_there : declared->get().declared) {
        if (unit_key(unit_there.kind, unit_there.name, unit_there.architecture) != key) continue;
        take(it->second, declared->get());
        return {};
      }
    }
    std::optional<std::size_t> first;
    std::optional<std::size_t> first_excluded;
    auto found = index_.find(key, unit.name, [&](std::size_t candidate, const FileUnits& declared) {
      const fs::path& file = candidates_[candidate];
      if (excluded_.contains(file)) {
        if (!first_excluded) first_excluded = candidate;
        return false;
      }
      if (!first) first = candidate;
      if (auto clash = clash_of(file, declared)) {
        skipped_.push_back(std::move(*clash));
        return false;
      }
      return true;
    });
    if (!found) return std::unexpected(std::move(found).error());
    // Only candidates that clash declare it: the unit is needed, so the first of them is taken
    // and the clash settled afterwards; a file an earlier choice left out, when nothing else
    // declares it.
    const std::optional<std::size_t> chosen = *found ? *found : first ? first : first_excluded;
    if (!chosen) return {};
    auto declared = cache_.get_units(candidates_[*chosen]);
    if (!declared) return std::unexpected(std::move(declared).error());
    take(candidates_[*chosen], declared->get());
    return {};
  }

  const fs::path& root_;
  const std::vector<fs::path>& candidates_;
  FileCache& cache_;
  CandidateIndex& index_;
  const PathSet& excluded_;
  std::unordered_map<std::string, fs::path> provider_;  // library key -> the file it comes from
  std::unordered_set<std::string> used_keys_;
  std::vector<std::string> used_names_;  // compared forms of the names of used keys
  PathMap<const FileUnits*> taken_units_;
  std::vector<fs::path> taken_order_;
  std::vector<fs::path> stack_;
  PathSet visited_;
  std::vector<fs::path> result_;
  std::vector<LeftOut> skipped_;
  std::vector<Replaced> replaced_;
  PathMap<std::vector<fs::path>> order_edges_;
  std::optional<fs::path> retry_excluded_;
  std::optional<std::pair<std::string, fs::path>> retry_pin_;
};

}  // namespace

std::expected<std::vector<fs::path>, TrovError> find_referenced_files(
    const fs::path& root, const std::vector<fs::path>& candidates, FileCache& cache,
    KeptWords& kept, std::vector<LeftOut>& left_out, std::vector<Replaced>& replaced) {
  CandidateIndex index(candidates, cache, kept);
  // Each retry excludes a file not excluded before, so the choices end.
  std::unordered_map<std::string, fs::path> pinned;
  PathSet excluded;
  for (;;) {
    Collection collection(root, candidates, cache, index, pinned, excluded);
    if (auto ran = collection.run(); !ran) return std::unexpected(std::move(ran).error());
    if (auto settled = collection.settle(); !settled) {
      return std::unexpected(std::move(settled).error());
    }
    if (collection.retry()) {
      excluded.insert(*collection.retry_excluded());
      if (const auto& pin = collection.retry_pin())
        pinned.insert_or_assign(pin->first, pin->second);
      continue;
    }
    collection.report_left_out(left_out);
    for (Replaced& pair : collection.replaced()) replaced.push_back(std::move(pair));
    return std::move(collection.result());
  }
}

}  // namespace trov_core
