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

}  // namespace

std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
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

std::string relative_text(const std::filesystem::path& root, const std::filesystem::path& path) {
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

void sort_paths(std::vector<std::filesystem::path>& paths) {
  std::stable_sort(paths.begin(), paths.end(),
                   [](const auto& a, const auto& b) { return compare_paths(a, b) < 0; });
}

void sort_unique_paths(std::vector<std::filesystem::path>& paths) {
  sort_paths(paths);
  paths.erase(std::unique(paths.begin(), paths.end(),
                          [](const auto& a, const auto& b) { return compare_paths(a, b) == 0; }),
              paths.end());
}

}  // namespace trov_lib
