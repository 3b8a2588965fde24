// File: trov-lib/ip_stubs.hpp
// Black-box VHDL stubs for the IP cores of the on-disk Vivado project: each core's instantiation
// template (`.vho`) gives an entity with the core's generics and ports and an empty architecture,
// so that a static VHDL check can resolve instantiations of cores delivered as netlists.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "trov-core/error.hpp"

namespace trov_lib {

/// `text` without VHDL line comments: each line cut at its first "--"; lines end as VHDL ends them
/// (CR, LF, CR LF, VT or FF: `platform::vhdl::line_end_length`) and are joined with "\n", without
/// one after the last.
std::string strip_vhdl_line_comments(std::string_view text);

/// The stub text for one instantiation template, or none when the template holds no usable
/// component declaration.
std::optional<std::string> ip_stub_from_template(std::string_view template_text);

/// Writes "<stem>_stub.vhdl" beside every "<stem>.vho" of every IP directory of every project
/// under `root`/target/trov-project, and answers how many it wrote (a stub that already holds the
/// text is left alone and not counted). Every failure skips what it concerns; no error is ever
/// returned. Stubs are written through a new file renamed into place in an IP directory opened
/// without following links, so a link at a stub path is replaced, never written through.
std::expected<std::size_t, trov_core::TrovError> write_ip_stubs_from_templates(
    const std::filesystem::path& root);

}  // namespace trov_lib
