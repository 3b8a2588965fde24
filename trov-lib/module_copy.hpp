// File: trov-lib/module_copy.hpp
// Copies what a workspace needs out of a fetched checkout into the dependency's cache directory:
// the whole tree, or the VHDL files one `src` entry selects, minus the `exclude` matches. A
// checkout comes from outside, so its symbolic links are followed only while they stay inside it,
// and nothing is ever written through a link in the destination.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "trov-core/error.hpp"

namespace trov_lib {

/// Whether the copies may share the source's files: `Yes` for a source that is thrown away once
/// copied (a fetch's temporary checkout on the same file system), where a hard link to the file
/// opened stands for a copy of its contents and permission bits. Where a link cannot be made
/// (another file system, a target that exists), the file is copied.
enum class LinkFiles : bool { No, Yes };

/// Copies every regular file of `source` (links followed inside it) to the same relative place
/// under `dest`, with its permission bits, leaving out every `.git` entry and whatever `exclude`
/// matches (a matched directory with all below it). Errors: FileSystem "Failed to read directory
/// \"<dir>\": ...", "Failed to read directory entry: ...", "Failed to create directory \"<dir>\":
/// ...", "Failed to copy \"<from>\" to \"<to>\": ...".
std::expected<void, trov_core::TrovError> copy_module_tree(const std::filesystem::path& source,
                                                           const std::filesystem::path& dest,
                                                           const std::vector<std::string>& exclude,
                                                           LinkFiles link = LinkFiles::No);

/// Copies the VHDL files that the `src` entry `entry` selects in `source` (a directory: its files,
/// or all below it when `recursive`; a file; else a glob pattern) to `dest`, relative to the
/// directory, the file's parent or `source` respectively. Errors: FileSystem "src entry '<e>' is
/// outside the dependency" (absolute or with ".."), the copy and pattern errors, and Dependency
/// "No VHDL files matched pattern '<entry>'" when nothing was copied.
std::expected<void, trov_core::TrovError> copy_vhdl_files_glob(
    const std::filesystem::path& source, std::string_view entry, const std::filesystem::path& dest,
    bool recursive, const std::vector<std::string>& exclude, LinkFiles link = LinkFiles::No);

/// Copies the regular file `name` at the top of `source` (links followed inside it) to `dest`
/// under the same name; nothing when there is no such file. Errors: those of the tree copy.
std::expected<void, trov_core::TrovError> copy_top_file(const std::filesystem::path& source,
                                                        const std::string& name,
                                                        const std::filesystem::path& dest,
                                                        LinkFiles link = LinkFiles::No);

}  // namespace trov_lib
