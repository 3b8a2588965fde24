// File: trov-core/ordering.hpp
// Orders VHDL files so that each comes after the files declaring the design units it names or
// completes, and fills the run's RecordProcessor with the symbols declared in them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trov-core/collection.hpp"
#include "trov-core/error.hpp"
#include "trov-core/file_cache.hpp"
#include "trov-core/record_processor.hpp"
#include "trov-core/units.hpp"

namespace trov_core {

/// The files of a run as a graph: for each file (a node, numbered from 0), the files that must be
/// analysed before it. The collection and the ordering both draw it, and both find its cycles with
/// `strongly_connected`.
using AnalysisGraph = std::vector<std::vector<std::uint32_t>>;

/// The strongly connected components of `graph` (Tarjan's algorithm, without recursion, so that
/// deep chains of files do not exhaust the stack).
struct Components {
  /// For each node, the number of its component.
  std::vector<std::uint32_t> of;
  /// The nodes in the order the components complete: every node after the nodes it reaches,
  /// unless they share its component. Taken from node 0 onwards, each node's edges in their order.
  std::vector<std::uint32_t> order;
  /// Whether some component closes a cycle: two or more nodes, or a node with an edge to itself.
  bool cyclic = false;
};
Components strongly_connected(const AnalysisGraph& graph);

/// For each unit the file with `units` names from `library` (the library it is analysed into,
/// compared as a lower-case name; `work` always) or as a component, and does not declare itself:
/// `each(library_key, reference)`. These are the units whose files go before it (a component's
/// only where that closes no cycle).
template <typename Each>
void for_each_ordering_reference(const FileUnits& units, std::string_view library, Each&& each);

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

/// The same for the files of a collection, analysed as `work`: each file after the files it
/// needs the units of as the collection took them (`Collection::providers`), and after the files
/// `Collection::before` puts first, so that every declaration taken stands.
std::expected<void, TrovError> sort_files_by_dependencies(RecordProcessor& processor,
                                                          std::vector<std::filesystem::path>& files,
                                                          FileCache& cache,
                                                          const Collection& collection);

/// The same for the design library, analysed as `work`.
std::expected<void, TrovError> sort_files_by_dependencies(RecordProcessor& processor,
                                                          std::vector<std::filesystem::path>& files,
                                                          FileCache& cache);

/// What analysing the design file `root` into `work` takes: the collection for it (copies in
/// candidate order, every entity it declares being run) in the order of analysis, `root` among
/// them. Errors as the two steps give them; a cycle that only a component would close is none
/// (as in the ordering).
std::expected<std::vector<std::filesystem::path>, TrovError> files_to_analyse(
    RecordProcessor& processor, const std::filesystem::path& root,
    const std::vector<std::filesystem::path>& candidates, FileCache& cache);

template <typename Each>
void for_each_ordering_reference(const FileUnits& units, std::string_view library, Each&& each) {
  // A unit the file declares itself is the one its own references mean when it is analysed.
  std::vector<std::string> own;
  own.reserve(units.declared.size());
  for (const UnitName& unit : units.declared) {
    own.push_back(library_key(unit.kind, unit.name, unit.architecture));
  }
  std::sort(own.begin(), own.end());
  for (const UnitName& unit : units.references) {
    if (unit.need == Need::Analysis && unit.library != "work" && unit.library != library) continue;
    std::string key = library_key(unit.kind, unit.name, unit.architecture);
    if (std::binary_search(own.begin(), own.end(), key)) continue;
    each(std::move(key), unit);
  }
}

}  // namespace trov_core
