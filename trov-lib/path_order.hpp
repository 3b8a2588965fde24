// File: trov-lib/path_order.hpp
// The order of path lists: component by component, each component compared as a byte string,
// so that a/b sorts before a-b. Two paths are equal when their component sequences are.
#pragma once

#include <compare>
#include <filesystem>
#include <vector>

namespace trov_lib {

/// Compares two paths component by component; a path that is a leading part of another sorts
/// first.
std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b);

/// Sorts stably in path order.
void sort_paths(std::vector<std::filesystem::path>& paths);

/// Sorts stably in path order and drops adjacent duplicates.
void sort_unique_paths(std::vector<std::filesystem::path>& paths);

}  // namespace trov_lib
