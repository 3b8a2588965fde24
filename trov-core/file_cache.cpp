/*
 * Reads VHDL sources as UTF-8, parses them into design units, and keeps the results in maps keyed
 * by normalised path. A request checks its map first. On a miss, `get_units` takes a text left by
 * `keep_text` or reads the file, parses it once, and stores the units together with symbols that
 * `take_symbols` later moves out. Entity names are derived from those cached units, while
 * dependencies and provided symbols come from a read and scan of their own. The byte counters must
 * move in step with `texts_` and `symbols_`, and no lock guards any of this, so a cache serves one
 * thread at a time.
 */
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
#include "platform/vhdl/parser.hpp"
#include "trov-core/names.hpp"

namespace trov_core {
namespace {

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

// Cannot fail itself; the `expected` return type only fits what `cached` asks of its compute
// function.
std::expected<std::vector<TrovSymbol>, TrovError> dependencies_of(std::string_view text) {
  return dependency_symbols(scan_units(text));
}

std::expected<std::vector<TrovSymbol>, TrovError> provided_of(std::string_view text) {
  FileUnits units = scan_units(text);
  std::vector<TrovSymbol> out;
  // Two passes over the same units put packages ahead of entities. Moving the names out is fine
  // because a unit has one kind, so it matches in one pass at most and its emptied name is not
  // used again.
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
  // The reference handed out survives later insertions, since `unordered_map` never moves its
  // elements when it rehashes; erasing an entry would end it. Both failure returns come before the
  // `emplace`, so a file that could not be read is tried again on the next request.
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

  // `pos_` is the start of the next component, and a value past the end means the walk is over.
  // For "a//b/" it yields "a" (pos 2), skips an empty piece (pos 3), yields "b" (pos 5), skips the
  // empty tail (pos 6) and then returns none. An empty path yields nothing.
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
      // Remembered before it is cleared, because only the very first component may be a "." that
      // counts. A root clears the flag too, so "/./a" gives "/" and "a", while "./a" gives "." and
      // "a".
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
  // The walk over `b` catches a differing or extra component of `b`; this last call catches
  // components left over in `a`, as with "a/b" against "a".
  return equal && !left.next();
}

std::size_t PathHash::operator()(const fs::path& path) const noexcept {
  // FNV-1a over the components, each followed by a separator byte.
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Must walk the same components as `same_path`, or equal paths would hash apart and lookups
  // would miss. The separator keeps "ab/c" and "a/bc" from feeding in the same bytes.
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

// Plain ASCII is valid UTF-8 and passes through unchanged. A lone byte 0xB0, the Latin-1 degree
// sign, is not, so the whole text is converted and that byte becomes 0xC2 0xB0.
std::string source_text(std::string bytes) {
  if (source_encoding(bytes) == SourceEncoding::Utf8) return bytes;
  return platform::text::latin1_to_utf8(bytes);
}

SourceEncoding source_encoding(std::string_view bytes) {
  return platform::text::is_valid_utf8(bytes) ? SourceEncoding::Utf8 : SourceEncoding::Latin1;
}

std::expected<std::optional<std::string>, TrovError> name_as_read_in(std::string_view name,
                                                                     const fs::path& path) {
  // Reads the raw bytes instead of calling `read_source`, whose result is already UTF-8 and no
  // longer shows which encoding the file had.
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

std::vector<std::string> declared_entities(const FileUnits& units) {
  std::vector<std::string> out;
  for (const UnitName& unit : units.declared) {
    if (unit.kind == UnitKind::Entity) out.push_back(unit.name);
  }
  return out;
}

std::expected<std::vector<std::string>, TrovError> parse_entities(std::string_view text) {
  if (source_encoding(text) == SourceEncoding::Latin1) {
    return declared_entities(scan_units(source_text(std::string(text))));
  }
  return declared_entities(scan_units(text));
}

FileCache::Borrowed<std::vector<std::string>> FileCache::get_entities(const fs::path& path) {
  if (auto it = entities.find(path); it != entities.end()) return std::cref(it->second);
  // From the units the cache keeps anyway, so that a later look at the file's units reads nothing.
  auto units = get_units(path);
  if (!units) return std::unexpected(std::move(units).error());
  return std::cref(entities.emplace(path, declared_entities(units->get())).first->second);
}

FileCache::Borrowed<std::vector<TrovSymbol>> FileCache::get_dependencies(const fs::path& path) {
  return cached(dependencies, path, dependencies_of);
}

FileCache::Borrowed<std::vector<TrovSymbol>> FileCache::get_provided_symbols(const fs::path& path) {
  return cached(provided_symbols, path, provided_of);
}

void FileCache::keep_text(const fs::path& path, std::string bytes) {
  // A text that would pass the total is turned away and nothing is evicted for it: with 40 MiB
  // held, one of 30 MiB is refused, yet a later one of 10 MiB still fits.
  if (bytes.size() < kKeptTextMinimum || text_bytes_ + bytes.size() > kKeptTextBytes) return;
  // With units already cached, `get_units` would never collect the text. With a text already held,
  // `emplace` would store nothing while the counter still grew.
  if (units.contains(path) || texts_.contains(path)) return;
  text_bytes_ += bytes.size();
  texts_.emplace(path, std::move(bytes));
}

void FileCache::drop_kept_texts() {
  texts_.clear();
  text_bytes_ = 0;
}

FileCache::Borrowed<FileUnits> FileCache::get_units(const fs::path& path) {
  if (auto it = units.find(path); it != units.end()) return std::cref(it->second);
  if (auto kept = texts_.find(path); kept != texts_.end()) {
    std::string bytes = std::move(kept->second);
    texts_.erase(kept);
    // Subtracts the size that `keep_text` added, so it has to come before `source_text`, which can
    // lengthen a Latin-1 text.
    text_bytes_ -= bytes.size();
    const std::string text = source_text(std::move(bytes));
    return get_units(path, text);
  }
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text).error());
  return get_units(path, *text);
}

FileCache::Borrowed<FileUnits> FileCache::get_units(const fs::path& path, std::string_view text,
                                                    std::optional<mapping::FileSymbols>* symbols) {
  namespace vhdl = platform::vhdl;
  if (auto it = units.find(path); it != units.end()) return std::cref(it->second);
  if (!platform::text::is_valid_utf8(text)) {
    return std::unexpected(read_error(path, "stream did not contain valid UTF-8"));
  }
  std::vector<vhdl::Diagnostic> ignored;  // what does not lex or parse is simply not a unit
  mapping::FileSymbols found;
  const FileUnits* scanned = nullptr;
  {
    // The tokens and the tree live only here: what the run needs of them is the units and the
    // symbols, which hold little of it (a constant table's elements are never kept).
    std::vector<vhdl::Token> tokens;
    vhdl::DesignFile design = vhdl::parse_design_text(text, vhdl::Standard::Vhdl2008, ignored,
                                                      vhdl::DeclaredValues::Shape, tokens);
    // The pointer stays good after the block because the units live in the map; the tokens and the
    // tree are released at its end.
    scanned = &units.emplace(path, scan_units(text, tokens, design)).first->second;
    found = mapping::take_file_symbols(design, std::string(mapping::kTagAttribute));
  }
  // Symbols given to the caller are neither stored nor counted, so `take_symbols` has none for
  // this parse.
  if (symbols != nullptr) {
    *symbols = std::move(found);
    return std::cref(*scanned);
  }
  // `units` is public, so an entry could be removed and the file parsed again while its symbols
  // are still held. Counting them twice would leave `symbol_bytes_` too high for good.
  if (symbols_.contains(path)) return std::cref(*scanned);
  // The entry's own node and path count too.
  const std::size_t bytes =
      mapping::held_bytes(found) +
      mapping::heap_block_bytes(sizeof(void*) + sizeof(std::size_t) +
                                sizeof(std::pair<const fs::path, KeptSymbols>)) +
      (path.native().capacity() > 15 ? mapping::heap_block_bytes(path.native().capacity() + 1) : 0);
  // Symbols that do not fit are dropped without an error; the units are cached either way, and
  // `take_symbols` returns none.
  if (symbol_bytes_ + bytes <= kept_symbol_bytes_) {
    symbol_bytes_ += bytes;
    symbols_.emplace(path, KeptSymbols{std::move(found), bytes});
  }
  return std::cref(*scanned);
}

std::optional<mapping::FileSymbols> FileCache::take_symbols(const fs::path& path) {
  auto it = symbols_.find(path);
  if (it == symbols_.end()) return std::nullopt;
  KeptSymbols kept = std::move(it->second);
  symbols_.erase(it);
  // Uses the size recorded at insertion, so the counter falls by exactly what was added. The entry
  // is moved out before the erase destroys it.
  symbol_bytes_ -= kept.bytes;
  return std::move(kept.symbols);
}

std::vector<TrovSymbol> dependency_symbols(const FileUnits& units) {
  std::vector<TrovSymbol> out;
  // Keys are in lower case, so `Alu` and `ALU` give one symbol, spelled as first met. The "pkg:"
  // and "ent:" prefixes let a package and an entity of the same name both appear.
  std::unordered_set<std::string> keys;
  auto from_work = [](const UnitName& unit) { return unit.library == "work"; };
  for (const UnitName& unit : units.references) {
    if (unit.kind != UnitKind::Package || !from_work(unit)) continue;
    if (keys.insert("pkg:" + platform::text::to_lowercase(unit.name)).second) {
      out.push_back(TrovSymbol::package_named(unit.name));
    }
  }
  // The entities analysis needs (instantiated directly, or bound from `work`) first, so that an
  // entity both instantiated and named as a component keeps the direct reference; then the
  // components instances bind by default. A component only declared names nothing.
  auto entity = [&](const std::string& name, bool component_only) {
    if (!keys.insert("ent:" + platform::text::to_lowercase(name)).second) return;
    out.push_back(TrovSymbol::entity_named(name));
    std::get<mapping::SymbolKind::Entity>(out.back().kind.value).component_only = component_only;
  };
  for (const UnitName& unit : units.references) {
    if (unit.kind == UnitKind::Entity && from_work(unit)) entity(unit.name, false);
  }
  // Instances are looked at only after all direct references, since the first insertion of a key
  // decides `component_only`. Names are not compared with the file's own declarations, so an
  // entity declared and instantiated in one file can be listed as its dependency.
  for (const DeclaredUnit& unit : units.declared) {
    for (const Instance& instance : unit.instances) {
      if (!instance.component.empty() && instance.binding.kind == Binding::Kind::Default &&
          names_an_instance(instance)) {
        entity(instance.component, true);
      }
    }
  }
  return out;
}

}  // namespace trov_core
