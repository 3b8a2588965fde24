#include "trov-core/file_cache.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/fs/whole_file.hpp"
#include "platform/text/rust_debug.hpp"
#include "platform/text/unicode.hpp"
#include "trov-core/internal/patterns.hpp"

namespace trov_core {
namespace {

using internal::Pattern;
using mapping::TrovSymbol;
namespace fs = std::filesystem;

TrovError read_error(const fs::path& path, std::string_view cause) {
  return TrovError::FileSystem{
      fmt::format("Failed to read file {}: {}", platform::text::debug_quote(path.string()), cause)};
}

// The whole file as UTF-8 text.
std::expected<std::string, TrovError> read_text(const fs::path& path) {
  auto read = platform::fs::read_whole_file(path);
  if (!read) return std::unexpected(read_error(path, platform::system_error_text(read.error())));
  std::string text = std::move(*read);
  if (!platform::text::is_valid_utf8(text)) {
    return std::unexpected(read_error(path, "stream did not contain valid UTF-8"));
  }
  return text;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::expected<std::vector<TrovSymbol>, TrovError> dependencies_of(std::string_view text) {
  std::vector<TrovSymbol> out;
  std::unordered_set<std::string> keys;
  auto uses = internal::capture_all(Pattern::Use, text);
  if (!uses) return std::unexpected(std::move(uses).error());
  for (std::string& name : *uses) {
    if (keys.insert("pkg:" + platform::text::to_lowercase(name)).second) {
      out.push_back(TrovSymbol::package_named(std::move(name)));
    }
  }
  // Direct instantiations first, so that an entity both instantiated and declared as a component
  // keeps the direct reference.
  for (Pattern p : {Pattern::Instantiation, Pattern::Component}) {
    auto names = internal::capture_all(p, text);
    if (!names) return std::unexpected(std::move(names).error());
    for (std::string& name : *names) {
      if (keys.insert("ent:" + platform::text::to_lowercase(name)).second) {
        out.push_back(TrovSymbol::entity_named(std::move(name)));
        std::get<mapping::SymbolKind::Entity>(out.back().kind.value).component_only =
            p == Pattern::Component;
      }
    }
  }
  return out;
}

std::expected<std::vector<TrovSymbol>, TrovError> provided_of(std::string_view text) {
  std::vector<TrovSymbol> out;
  auto packages = internal::capture_all(Pattern::Package, text);
  if (!packages) return std::unexpected(std::move(packages).error());
  for (std::string& name : *packages) out.push_back(TrovSymbol::package_named(std::move(name)));
  auto entities = internal::capture_all(Pattern::Entity, text);
  if (!entities) return std::unexpected(std::move(entities).error());
  for (std::string& name : *entities) out.push_back(TrovSymbol::entity_named(std::move(name)));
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

// Calls `f` with each component of `path` that `same_path` counts: "/" for the root, then the
// names, without empty and non-leading "." components.
template <class F>
void for_each_component(std::string_view path, F f) {
  std::size_t i = 0;
  bool leading = true;
  if (!path.empty() && path.front() == '/') {
    f(std::string_view("/"));
    leading = false;
  }
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view component = path.substr(i, j - i);
    if (!component.empty()) {
      if (component != "." || leading) f(component);
      leading = false;
    }
    i = j + 1;
  }
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  std::vector<std::string_view> left;
  for_each_component(a.native(), [&](std::string_view c) { left.push_back(c); });
  std::size_t k = 0;
  bool equal = true;
  for_each_component(b.native(), [&](std::string_view c) {
    if (!equal) return;
    if (k >= left.size() || left[k] != c) {
      equal = false;
      return;
    }
    ++k;
  });
  return equal && k == left.size();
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

std::expected<std::vector<fs::path>, TrovError> find_referenced_files(
    const fs::path& root, const std::vector<fs::path>& candidates, FileCache& cache) {
  // Instead of scanning the candidates from the start for every dependency, the candidates are
  // read in order, once, into an index of what each provides (the first provider of a name
  // wins). A dependency not yet in the index continues the scan where it stopped. This reads
  // exactly the candidates a scan from the start would read, and fails on the same file.
  std::unordered_map<std::string, std::size_t> index;  // kind + ASCII-lowered name -> candidate
  std::size_t scanned = 0;
  auto key_of = [](const TrovSymbol& s) {
    return (s.kind.is_package() ? "p:" : "e:") + ascii_lowercase(s.name);
  };

  std::vector<fs::path> result;
  std::unordered_set<fs::path, PathHash, PathEqual> visited;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path current = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(current).second) continue;
    if (!same_path(current, root)) result.push_back(current);

    auto deps = cache.get_dependencies(current);
    if (!deps) return std::unexpected(std::move(deps).error());
    for (const TrovSymbol& dep : deps->get()) {
      if (!dep.kind.is_package() && !dep.kind.is_entity()) continue;
      std::string key = key_of(dep);
      auto found = index.find(key);
      while (found == index.end() && scanned < candidates.size()) {
        auto provided = cache.get_provided_symbols(candidates[scanned]);
        if (!provided) return std::unexpected(std::move(provided).error());
        for (const TrovSymbol& p : provided->get()) {
          if (p.kind.is_package() || p.kind.is_entity()) index.emplace(key_of(p), scanned);
        }
        ++scanned;
        found = index.find(key);
      }
      if (found == index.end()) continue;
      const fs::path& match = candidates[found->second];
      if (!visited.contains(match)) stack.push_back(match);
    }
  }
  return result;
}

}  // namespace trov_core
