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
#include "trov-core/graph.hpp"
#include "trov-core/record_processor.hpp"
#include "trov-core/units.hpp"

namespace trov_core {

/// Replaces `files` by the same paths in dependency order for analysis into `library`: each file
/// after the files declaring what it needs for analysis (the units it names from `work` or from
/// `library`, a body's package, an architecture's or a configuration's entity, the architectures
/// a configuration configures, a generic package and its body where it is instantiated). Names
/// are compared as VHDL compares them. Every file is parsed once (with the processor's standard)
/// and its constants, records, enumeration types and tagged names are added to `processor`; the
/// units come from `cache`. On failure `files` is unchanged: Io when the parser cannot read a
/// file, FileSystem when the cache cannot, Dependency "Got circular dependency" for a cycle of
/// such needs. What a file's instances bind orders the files unless it would close a cycle; then
/// it is dropped. A record element the symbol model cannot describe is no failure here: it is
/// stored marked (mapping::FieldData::unsupported) for the generator to reject.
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

/// For each unit the file with `units` needs analysed before it, names from `work` or from
/// `library` (the library it is analysed into, compared as a lower-case name) and does not declare
/// itself: `each(library_key, reference)`. These are the units whose files go before it.
template <typename Each>
void for_each_ordering_reference(const FileUnits& units, std::string_view library, Each&& each);

/// For each unit that elaborating the file's units binds, from `work` or from `library`, and that
/// the file does not declare itself: the entity a component instance binds by default (the
/// entity of the component's name), and the architecture an entity aspect names (of an instance,
/// a configuration specification or a component configuration): `each(library_key, unit)`, each
/// key once. Analysis needs none of them: they order the files only where that closes no cycle.
/// Component declarations order nothing.
template <typename Each>
void for_each_elaboration_reference(const FileUnits& units, std::string_view library, Each&& each);

/// The library keys of the units `units` declares, sorted: the ones its own references mean.
std::vector<std::string> own_library_keys(const FileUnits& units);

template <typename Each>
void for_each_ordering_reference(const FileUnits& units, std::string_view library, Each&& each) {
  // A unit the file declares itself is the one its own references mean when it is analysed.
  const std::vector<std::string> own = own_library_keys(units);
  for (const UnitName& unit : units.references) {
    if (unit.library != "work" && unit.library != library) continue;
    std::string key = library_key(unit.kind, unit.name, unit.architecture);
    if (std::binary_search(own.begin(), own.end(), key)) continue;
    each(std::move(key), unit);
  }
}

template <typename Each>
void for_each_elaboration_reference(const FileUnits& units, std::string_view library, Each&& each) {
  const std::vector<std::string> own = own_library_keys(units);
  std::vector<std::string> seen;
  auto bound = [&](UnitName unit) {
    if (unit.library != "work" && unit.library != library) return;
    std::string key = library_key(unit.kind, unit.name, unit.architecture);
    if (std::binary_search(own.begin(), own.end(), key)) return;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
    seen.push_back(key);
    each(std::move(key), unit);
  };
  // `entity L.e(a)`: that architecture of the entity runs.
  auto architecture_of = [&](const Binding& binding) {
    if (binding.kind != Binding::Kind::Entity || binding.architecture.empty()) return;
    bound(UnitName{UnitKind::Architecture,
                   binding.name,
                   binding.architecture,
                   {},
                   binding.library,
                   {},
                   false});
  };
  for (const DeclaredUnit& declared : units.declared) {
    for (const Instance& instance : declared.instances) {
      if (instance.component.empty() || instance.binding.kind != Binding::Kind::Default) {
        architecture_of(instance.binding);
        continue;
      }
      // A component bound by default binds the entity of its name, in the library analysed.
      if (names_an_instance(instance)) {
        bound(UnitName{
            UnitKind::Entity, instance.component, {}, {}, std::string(library), {}, false});
      }
    }
    for (const BlockConfiguration& block : declared.blocks) {
      for (const ComponentConfiguration& component : block.components) {
        architecture_of(component.binding);
      }
    }
  }
}

}  // namespace trov_core
