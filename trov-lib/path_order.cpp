// File: trov-lib/path_order.cpp
#include "trov-lib/path_order.hpp"

#include <algorithm>
#include <string_view>

namespace trov_lib {

namespace {

// The components of a path as compared: separators collapsed, "." inside the path and a
// trailing separator dropped.
std::vector<std::string_view> components(const std::filesystem::path& path) {
  std::vector<std::string_view> out;
  std::string_view s = path.native();
  if (s.starts_with('/')) out.emplace_back("/");
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    std::size_t end = s.find('/', i);
    if (end == std::string_view::npos) end = s.size();
    std::string_view part = s.substr(i, end - i);
    const bool leading = out.empty();
    if (!part.empty() && (part != "." || leading)) out.push_back(part);
    i = end;
  }
  return out;
}

}  // namespace

std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto ca = components(a);
  const auto cb = components(b);
  // string_view compares bytes as unsigned values.
  return std::lexicographical_compare_three_way(ca.begin(), ca.end(), cb.begin(), cb.end());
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
