// File: trov-lib/vhdl_ls.cpp
#include "trov-lib/vhdl_ls.hpp"

#include <dirent.h>

#include <cstdlib>

#include "platform/text/unicode.hpp"
#include "trov-lib/internal/walk.hpp"
#include "trov-lib/path_order.hpp"
#include "trov-lib/project_dir.hpp"
#include "trov-lib/vhdl_sources.hpp"
#include "trov-lib/workspace.hpp"

namespace trov_lib {

namespace {

using trov_core::TrovError;
using Paths = std::vector<std::filesystem::path>;

// A non-blank, valid UTF-8 `TROV_ACTIVE_VARIANT` wins, trimmed; otherwise the workspace's default
// variant is used. A workspace config that fails to load counts as having no variant, so no error
// is reported from here.
std::optional<std::string> active_variant(const std::filesystem::path& root) {
  if (const char* env = std::getenv("TROV_ACTIVE_VARIANT");
      env != nullptr && platform::text::is_valid_utf8(env)) {
    const std::string_view trimmed = platform::text::trim_unicode_white_space(env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  auto config = load_workspace_config(root);
  if (!config || config->workspace.variants.empty()) return std::nullopt;
  auto chosen = config->workspace.default_variant();
  if (!chosen || *chosen == nullptr) return std::nullopt;
  return (*chosen)->name;
}

// Inside a project's sources directory only block-design wrappers below the design's own `hdl`
// and the stubs of IP cores stand for what Vivado synthesises from netlists; other VHDL files
// there are taken as they are.
bool project_source_wanted(const std::filesystem::path& file) {
  std::string text = platform::text::to_utf8_lossy(file.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  // A file name that is not UTF-8 becomes empty and so fails each suffix test below.
  const std::string name = platform::text::is_valid_utf8(file.filename().native())
                               ? file.filename().native()
                               : std::string();
  constexpr std::string_view kBd = "/sources_1/bd/";
  if (auto at = text.find(kBd); at != std::string::npos) {
    std::string_view after = std::string_view(text).substr(at + kBd.size());
    // Cutting at a second marker leaves only the text between the two:
    // `a/sources_1/bd/b/hdl/b_wrapper.vhd` shrinks to `a`, which has no slash and falls through to
    // the IP test.
    if (auto second = after.find(kBd); second != std::string_view::npos)
      after = after.substr(0, second);
    // For `.../sources_1/bd/top/hdl/top_wrapper.vhd`, `after` is `top/hdl/top_wrapper.vhd`;
    // dropping the design's folder leaves `hdl/top_wrapper.vhd`, which is kept. `top/ip/x/x.vhd`
    // is dropped.
    if (auto slash = after.find('/'); slash != std::string_view::npos)
      return after.substr(slash + 1).starts_with("hdl/") && name.ends_with("_wrapper.vhd");
  }
  if (text.find("/sources_1/ip/") != std::string::npos)
    return name.ends_with("_stub.vhd") || name.ends_with("_stub.vhdl");
  return true;
}

// A projects directory that cannot be opened yields an empty list, while a failed walk inside one
// project fails the whole call.
std::expected<Paths, TrovError> project_sources(const std::filesystem::path& root) {
  Paths kept;
  const std::filesystem::path projects = trov_project_dir(root);
  DIR* d = ::opendir(projects.c_str());
  if (d == nullptr) return kept;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    // An entry `adc` is looked up as `adc/adc.gen/sources_1`; entries without that directory are
    // skipped.
    const std::filesystem::path sources =
        projects / name / (platform::text::to_utf8_lossy(name) + ".gen") / "sources_1";
    if (!internal::is_directory(sources)) continue;
    Paths found;
    if (auto ok = find_vhdl_files_impl(sources, found, true); !ok)
      return std::unexpected(std::move(ok).error());
    for (auto& f : found)
      if (project_source_wanted(f)) kept.push_back(std::move(f));
  }
  // `readdir` promises no order, so sorting keeps the result independent of the file system.
  sort_paths(kept);
  return kept;
}

void add_library(trov_core::VhdlLsConfig& config, const std::string& name, Paths files,
                 std::optional<bool> external) {
  // An empty list creates no library entry at all.
  if (files.empty()) return;
  config.libraries[name] = trov_core::VhdlLsLibrary{std::move(files), std::nullopt, external};
}

}  // namespace

std::expected<trov_core::VhdlLsConfig, TrovError> render_vhdl_ls_config(
    const std::filesystem::path& root, std::optional<std::string> variant, bool include_bench) {
  // An explicit variant takes precedence; after this it may still be none.
  if (!variant) variant = active_variant(root);

  trov_core::VhdlLsConfig config;
  config.standard = "2019";

  auto design = vhdl_design_sources_for_variant(root, variant);
  if (!design) return std::unexpected(std::move(design).error());
  if (include_bench) {
    auto bench = vhdl_bench_sources(root);
    if (!bench) return std::unexpected(std::move(bench).error());
    // Bench files share `defaultlib` with the design, so they must be appended before the list is
    // moved out below.
    design->insert(design->end(), bench->begin(), bench->end());
  }
  add_library(config, "defaultlib", std::move(*design), std::nullopt);

  auto ip = vhdl_ip_sources(root);
  if (!ip) return std::unexpected(std::move(ip).error());
  add_library(config, "ip", std::move(*ip), std::nullopt);

  auto project = project_sources(root);
  if (!project) return std::unexpected(std::move(project).error());
  add_library(config, "xil_defaultlib", std::move(*project), true);

  auto deps = vhdl_dependency_sources_ext(root, true, false);
  if (!deps) return std::unexpected(std::move(deps).error());
  for (auto& source : *deps) {
    // Dependencies come last because `add_library` assigns the whole entry and would discard files
    // already merged under that name. A dependency in an existing library, say `ip`, adds its
    // files there and leaves that entry's `external` flag as it was; only newly created libraries
    // are marked external.
    auto [it, added] = config.libraries.try_emplace(source.library);
    if (added) it->second.external = true;
    it->second.files.push_back(std::move(source.path));
  }
  return config;
}

}  // namespace trov_lib
