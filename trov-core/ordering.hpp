// File: trov-core/ordering.hpp
// Orders VHDL files so that each comes after the files whose packages it uses or whose entities
// it instantiates, and fills the run's RecordProcessor with the symbols declared in them.
#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "trov-core/error.hpp"
#include "trov-core/file_cache.hpp"
#include "trov-core/record_processor.hpp"

namespace trov_core {

/// Replaces `files` by the same paths in dependency order. Every file is parsed once (with the
/// processor's standard) and its constants, records, enumeration types and tagged names are added
/// to `processor`; dependencies come from `cache`. On failure `files` is unchanged: Io when the
/// parser cannot read a file, FileSystem when the cache cannot, Dependency "Got circular
/// dependency" for a cycle of use clauses and instantiations. A reference made only by a component
/// declaration orders the files unless it would close a cycle; then it is dropped. A record element
/// the symbol model cannot describe is no failure here: it is stored marked
/// (mapping::FieldData::unsupported) for the generator to reject.
std::expected<void, TrovError> sort_files_by_dependencies(RecordProcessor& processor,
                                                          std::vector<std::filesystem::path>& files,
                                                          FileCache& cache);

}  // namespace trov_core
