// File: trov-lib/path_order.hpp
// The order of path lists: component by component, each component compared as a byte string,
// so that a/b sorts before a-b. Two paths are equal when their component sequences are.
#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trov_lib {

/// Compares two paths component by component; a path that is a leading part of another sorts
/// first.
std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b);

/// `compare_paths` done component by component in every case (the reference for its fast path).
std::strong_ordering compare_components(const std::filesystem::path& a,
                                        const std::filesystem::path& b);

/// Orders paths as `compare_paths` does, for ordered containers.
struct PathLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return compare_paths(a, b) < 0;
  }
};

/// `path` relative to `base` when the components of `base` lead it (joined by '/', empty for
/// `base` itself); otherwise `path` unchanged. The bytes are returned as they are.
std::string relative_text(const std::filesystem::path& base, const std::filesystem::path& path);

/// `relative_text` on texts, for the common case only: the rest of `path` after `base` and one
/// separator when `base` is plain (no doubled separator, no "." component, no trailing
/// separator) and the rest is too; otherwise none, and `relative_text` must answer.
std::optional<std::string_view> plain_relative_text(std::string_view base, std::string_view path);

/// Sorts stably in path order.
void sort_paths(std::vector<std::filesystem::path>& paths);

/// Sorts stably in path order and drops adjacent duplicates.
void sort_unique_paths(std::vector<std::filesystem::path>& paths);

}  // namespace trov_lib
