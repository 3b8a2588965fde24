// File: trov-lib/vhdl_ls.hpp
// The VHDL library configuration of a workspace, built in memory: the design's files
// ("defaultlib"), the generated IP files ("ip"), the Vivado project's block-design wrappers and
// IP stubs ("xil_defaultlib") and one library per dependency.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "trov-core/error.hpp"
#include "trov-core/vhdl_ls.hpp"

namespace trov_lib {

/// Renders the library configuration of the workspace at `root` for `variant` (when none is
/// given: `TROV_ACTIVE_VARIANT` trimmed, else the workspace's default variant, else none), with
/// the bench files added to "defaultlib" when `include_bench`. Libraries without files are left
/// out. Errors: those of source discovery, returned unchanged.
std::expected<trov_core::VhdlLsConfig, trov_core::TrovError> render_vhdl_ls_config(
    const std::filesystem::path& root, std::optional<std::string> variant, bool include_bench);

}  // namespace trov_lib
