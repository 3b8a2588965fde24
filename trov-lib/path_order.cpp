// File: trov-lib/path_order.cpp
#include "trov-lib/path_order.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace trov_lib {

namespace {

// Walks the components of a path as they are compared: separators collapsed, "." inside the path
// and a trailing separator dropped, a leading "/" a component of its own. Sorting compares paths
// many times over, so nothing is allocated.
class Components {
 public:
  explicit Components(std::string_view s) : s_(s) {}

  // The next component, or nullopt at the end.
  std::optional<std::string_view> next() {
    if (first_ && s_.starts_with('/')) {
      first_ = false;
      return std::string_view("/");
    }
    while (i_ < s_.size()) {
      while (i_ < s_.size() && s_[i_] == '/') ++i_;
      std::size_t end = s_.find('/', i_);
      if (end == std::string_view::npos) end = s_.size();
      const std::string_view part = s_.substr(i_, end - i_);
      const bool leading = first_;
      i_ = end;
      if (part.empty() || (part == "." && !leading)) continue;
      first_ = false;
      return part;
    }
    return std::nullopt;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  bool first_ = true;
};

// A path whose components are its text between single separators: then comparing components is
// comparing bytes with the separator ranked below every other byte.
bool plain(std::string_view s) {
  const std::size_t n = s.size();
  if (n > 1 && s[n - 1] == '/') return false;
  for (std::size_t i = s.find('/'); i != std::string_view::npos; i = s.find('/', i + 1)) {
    if (i + 1 < n && s[i + 1] == '/') return false;
    if (i + 1 < n && s[i + 1] == '.' && (i + 2 == n || s[i + 2] == '/')) return false;
  }
  return true;
}

// Byte comparison with the separator ranked below every other byte and the end below both.
std::strong_ordering compare_bytes(std::string_view x, std::string_view y) {
  const auto [i, j] = std::mismatch(x.begin(), x.end(), y.begin(), y.end());
  auto rank = [](auto it, auto end) -> int {
    if (it == end) return -1;
    const auto c = static_cast<unsigned char>(*it);
    return c == '/' ? 0 : c + 1;
  };
  return rank(i, x.end()) <=> rank(j, y.end());
}

}  // namespace

std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string_view x = a.native();
  const std::string_view y = b.native();
  // Lists are sorted with many comparisons of long, similar paths: the common case is decided on
  // the first differing byte. Absolute and relative paths are compared component by component.
  if (x.starts_with('/') == y.starts_with('/') && plain(x) && plain(y)) return compare_bytes(x, y);
  return compare_components(a, b);
}

std::strong_ordering compare_components(const std::filesystem::path& a,
                                        const std::filesystem::path& b) {
  Components ca(a.native());
  Components cb(b.native());
  for (;;) {
    const auto x = ca.next();
    const auto y = cb.next();
    if (!x || !y)
      return x ? std::strong_ordering::greater
               : (y ? std::strong_ordering::less : std::strong_ordering::equal);
    // string_view compares bytes as unsigned values.
    if (auto c = *x <=> *y; c != 0) return c;
  }
}

std::optional<std::string_view> plain_relative_text(std::string_view rt, std::string_view pt) {
  if (!rt.empty() && plain(rt) && !rt.ends_with('/') && pt.size() > rt.size() + 1 &&
      pt.starts_with(rt) && pt[rt.size()] == '/') {
    const std::string_view rest = pt.substr(rt.size() + 1);
    if (!rest.starts_with('/') && !rest.ends_with('/') && rest.find("//") == std::string_view::npos)
      return rest;
  }
  return std::nullopt;
}

std::string relative_text(const std::filesystem::path& root, const std::filesystem::path& path) {
  // The common case without splitting either path: `root` followed by a separator starts `path`.
  if (auto rest = plain_relative_text(root.native(), path.native())) return std::string(*rest);
  auto r = root.begin();
  auto p = path.begin();
  // A trailing separator shows as a last empty element; it does not count as a component.
  auto r_end = root.end();
  if (r != r_end && !root.empty() && std::prev(r_end)->empty()) --r_end;
  for (; r != r_end; ++r, ++p) {
    if (p == path.end() || *r != *p) return path.native();
  }
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out += '/';
    out += p->native();
  }
  return out;
}

namespace {

// Sorts `paths` in path order, keeping equal ones in their order. Answers whether every path was
// plain and all were absolute or all relative: then equal paths are paths with equal bytes.
bool sort_in_place(std::vector<std::filesystem::path>& paths) {
  const bool uniform = std::all_of(paths.begin(), paths.end(), [&](const std::filesystem::path& p) {
    return plain(p.native()) &&
           p.native().starts_with('/') == paths.front().native().starts_with('/');
  });
  // Lists often come in order already (a glob search gives its matches so): checking that costs
  // one comparison per path, sorting many more and a key each.
  if (uniform && std::adjacent_find(paths.begin(), paths.end(), [](const auto& a, const auto& b) {
                   return compare_bytes(a.native(), b.native()) > 0;
                 }) == paths.end())
    return true;
  std::vector<std::size_t> order(paths.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (uniform) {
    // The common case: with every separator made NUL (a byte no path holds), the path order is
    // the order of the bytes, which string comparison finds with memcmp.
    std::vector<std::string> keys;
    keys.reserve(paths.size());
    for (const auto& p : paths) {
      std::string key = p.native();
      std::replace(key.begin(), key.end(), '/', '\0');
      keys.push_back(std::move(key));
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  } else {
    // Whether each path can be compared by its bytes is found once, not at every comparison.
    std::vector<bool> plains;
    plains.reserve(paths.size());
    for (const auto& p : paths) plains.push_back(plain(p.native()));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const std::string_view x = paths[a].native(), y = paths[b].native();
      if (plains[a] && plains[b] && x.starts_with('/') == y.starts_with('/'))
        return compare_bytes(x, y) < 0;
      return compare_components(paths[a], paths[b]) < 0;
    });
  }
  std::vector<std::filesystem::path> sorted;
  sorted.reserve(paths.size());
  for (std::size_t i : order) sorted.push_back(std::move(paths[i]));
  paths = std::move(sorted);
  return uniform;
}

}  // namespace

void sort_paths(std::vector<std::filesystem::path>& paths) { sort_in_place(paths); }

void sort_unique_paths(std::vector<std::filesystem::path>& paths) {
  if (sort_in_place(paths)) {
    paths.erase(std::unique(paths.begin(), paths.end(),
                            [](const auto& a, const auto& b) { return a.native() == b.native(); }),
                paths.end());
    return;
  }
  paths.erase(std::unique(paths.begin(), paths.end(),
                          [](const auto& a, const auto& b) { return compare_paths(a, b) == 0; }),
              paths.end());
}

}  // namespace trov_lib
