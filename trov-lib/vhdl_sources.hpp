// File: trov-lib/vhdl_sources.hpp
// The VHDL files of a workspace that the tools are given: design files under `hdl` filtered by
// variant, IP files under `target/ip`, bench files under `bench`, and every dependency's files
// tagged with the library they belong to. Reads only; paths are the root joined with the names
// met, never canonicalized.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trov-core/error.hpp"
#include "trov-lib/path_order.hpp"
#include "trov-lib/workspace.hpp"

namespace trov_lib {

/// One dependency VHDL file and the library it is compiled into (the dependency's name with every
/// '-' made '_').
struct VhdlDepSource {
  std::string library;
  std::filesystem::path path;

  bool operator==(const VhdlDepSource&) const = default;
};

/// Which variant claims which design file (the first claim wins).
class VariantOwnership {
 public:
  /// Records `variant` as the owner of `path` unless it has one.
  void claim(const std::filesystem::path& path, const std::string& variant);
  /// The owning variant's name, or none.
  std::optional<std::string_view> owner_of(const std::filesystem::path& path) const;

 private:
  std::map<std::filesystem::path, std::string, PathLess> owners_;
};

/// Appends the VHDL files (by extension alone) of `dir` in listing order, entering directories
/// (links followed) only when `recursive`. Errors: FileSystem "Failed to read directory: <os
/// error>", "Failed to read directory entry: <os error>".
std::expected<void, trov_core::TrovError> find_vhdl_files_impl(
    const std::filesystem::path& dir, std::vector<std::filesystem::path>& out, bool recursive);

/// The VHDL files of `dir` in walk order, without those whose text relative to `dir` an exclusion
/// pattern matches (patterns that do not compile are ignored).
std::expected<std::vector<std::filesystem::path>, trov_core::TrovError> find_vhdl_files(
    const std::filesystem::path& dir, bool recursive, const std::vector<std::string>& exclude);

/// The VHDL files under `root`/target/ip but not under its `bd` or `xci`, in path order.
std::expected<std::vector<std::filesystem::path>, trov_core::TrovError> vhdl_ip_sources(
    const std::filesystem::path& root);

/// The VHDL files under `root`/bench but not under `bench/target`, in path order.
std::expected<std::vector<std::filesystem::path>, trov_core::TrovError> vhdl_bench_sources(
    const std::filesystem::path& root);

/// The design files under `root`/hdl that `variant` sees, in path order: those no variant's
/// `exclusive` patterns claim, and those `variant` claims. Errors: the walk's, and FileSystem
/// "variant `<name>` exclusive pattern is not valid UTF-8: <path>", "variant `<name>` invalid glob
/// `<entry>`: <pattern error>".
std::expected<std::vector<std::filesystem::path>, trov_core::TrovError>
vhdl_design_sources_for_variant(const std::filesystem::path& root,
                                std::optional<std::string_view> variant);

/// The files one dependency contributes from its directory `dir`, in path order without
/// duplicates: a git dependency's whole cache directory, a path dependency's `src` entries.
std::expected<std::vector<std::filesystem::path>, trov_core::TrovError> enumerate_dep_vhdl_files(
    const std::filesystem::path& dir, const Dependency& dep);

/// The VHDL files of every dependency reachable from the workspace, sorted by library and then
/// path. Git dependencies are found through the root's `trov.lock` (those missing from it are left
/// out); the root's test dependencies count with `include_test_deps`; `sim_only` dependencies and
/// all only they declare are left out with `skip_sim_only`.
std::expected<std::vector<VhdlDepSource>, trov_core::TrovError> vhdl_dependency_sources_ext(
    const std::filesystem::path& root, bool include_test_deps, bool skip_sim_only);

}  // namespace trov_lib
