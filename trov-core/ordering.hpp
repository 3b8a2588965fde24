// File: trov-core/ordering.hpp
// Orders VHDL files so that each comes after the files declaring the design units it names or
// completes, and fills the run's RecordProcessor with the symbols declared in them.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "trov-core/error.hpp"
#include "trov-core/file_cache.hpp"
#include "trov-core/record_processor.hpp"

namespace trov_core {

/// Replaces `files` by the same paths in dependency order for analysis into `library`: each file
/// after the files declaring what it needs for analysis (the units it names from `work` or from
/// `library`, a body's package, an architecture's or a configuration's entity, the architectures
/// a configuration configures, a generic package and its body where it is instantiated). Names
/// are compared as VHDL compares them. Every file is parsed once (with the processor's standard)
/// and its constants, records, enumeration types and tagged names are added to `processor`; the
/// units come from `cache`. On failure `files` is unchanged: Io when the parser cannot read a
/// file, FileSystem when the cache cannot, Dependency "Got circular dependency" for a cycle of
/// such needs. A unit named only by a component orders the files unless it would close a cycle;
/// then it is dropped. A record element the symbol model cannot describe is no failure here: it
/// is stored marked (mapping::FieldData::unsupported) for the generator to reject.
std::expected<void, TrovError> sort_files_by_dependencies(RecordProcessor& processor,
                                                          std::vector<std::filesystem::path>& files,
                                                          FileCache& cache,
                                                          std::string_view library);

/// The same, with `replaced` naming pairs of listed files that declare units of the same names:
/// each `by` is analysed after its `file`, and the units it declares are the ones that what
/// names them is ordered after, so that its declarations stand.
std::expected<void, TrovError> sort_files_by_dependencies(RecordProcessor& processor,
                                                          std::vector<std::filesystem::path>& files,
                                                          FileCache& cache,
                                                          std::string_view library,
                                                          const std::vector<Replaced>& replaced);

/// The same for the design library, analysed as `work`.
std::expected<void, TrovError> sort_files_by_dependencies(RecordProcessor& processor,
                                                          std::vector<std::filesystem::path>& files,
                                                          FileCache& cache);

/// What analysing the design file `root` into `work` takes: the candidates it needs
/// (`find_referenced_files`) and `root` itself, ordered together. A root's own units are thereby
/// analysed before the architectures, configurations and bodies collected for them and after
/// what they need, wherever each lives; `root` is listed last, so that its units win over
/// candidates declaring the same names. Errors as the two steps give them; a cycle that only a
/// component would close is none (as in the ordering).
std::expected<std::vector<std::filesystem::path>, TrovError> files_to_analyse(
    RecordProcessor& processor, const std::filesystem::path& root,
    const std::vector<std::filesystem::path>& candidates, FileCache& cache);
/// The same, the collection keeping the words it reads in the caller's store `kept`.
std::expected<std::vector<std::filesystem::path>, TrovError> files_to_analyse(
    RecordProcessor& processor, const std::filesystem::path& root,
    const std::vector<std::filesystem::path>& candidates, FileCache& cache, KeptWords& kept);
/// The same, with the candidates the collection left out appended to `left_out`. Where the
/// collection takes two files that declare a unit of the same name, the one it takes the unit
/// from is analysed after the other.
std::expected<std::vector<std::filesystem::path>, TrovError> files_to_analyse(
    RecordProcessor& processor, const std::filesystem::path& root,
    const std::vector<std::filesystem::path>& candidates, FileCache& cache, KeptWords& kept,
    std::vector<LeftOut>& left_out);

}  // namespace trov_core
