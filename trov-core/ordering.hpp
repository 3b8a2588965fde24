// File: trov-core/ordering.hpp
// Orders VHDL files so that each comes after the files declaring the design units it names or
// completes, and fills the run's RecordProcessor with the symbols declared in them.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "trov-core/collection.hpp"
#include "trov-core/error.hpp"
#include "trov-core/file_cache.hpp"
#include "trov-core/record_processor.hpp"

namespace trov_core {

/// Replaces `files` by the same paths in dependency order for analysis into `library`: each file
/// after the files declaring what it needs for analysis (the units it names from `work` or from
/// `library`, a body's package, an architecture's or a configuration's entity, the architectures
/// a configuration configures, a generic package and its body where it is instantiated). Names
/// are compared as VHDL compares them. The constants, records, enumeration types and tagged
/// names of every file are added to `processor`: those the cache kept of the file
/// (`FileCache::take_symbols`) where they were found as the processor would find them (VHDL-2008,
/// its tag attribute), else from a parse of the file with the processor's standard, its declared
/// values read for their shape; the units come from `cache`. On failure `files` is unchanged: Io
/// when the parser cannot read a file, FileSystem when the cache cannot, Dependency "Got circular
/// dependency" for a cycle of such needs. What a file's instances bind orders the files unless it
/// would close a cycle; then it is dropped. A record element the symbol model cannot describe is no
/// failure here: it is stored marked (mapping::FieldData::unsupported) for the generator to reject.
std::expected<void, TrovError> sort_files_by_dependencies(RecordProcessor& processor,
                                                          std::vector<std::filesystem::path>& files,
                                                          FileCache& cache,
                                                          std::string_view library);

/// The files of a collection (`Collection::files`), analysed as `work`, in the order the
/// collection's graph (`Collection::graph`) gives: each file after the files it needs the units of
/// as the collection took them, and after the files declaring other copies of its units, so that
/// every declaration taken stands; then, where they close no cycle, the other architectures of an
/// entity bound by default before the ones taken (`Collection::bindings`) and what elaborated
/// instances bind before them (`Collection::soft`). Each file is parsed and its symbols added to
/// `processor` as above; it fails as above (Io, FileSystem, Dependency for a cycle of needs).
std::expected<std::vector<std::filesystem::path>, TrovError> sort_files_by_dependencies(
    RecordProcessor& processor, const Collection& collection, FileCache& cache);

/// The same for the design library, analysed as `work`.
std::expected<void, TrovError> sort_files_by_dependencies(RecordProcessor& processor,
                                                          std::vector<std::filesystem::path>& files,
                                                          FileCache& cache);

}  // namespace trov_core
