#include "trov-core/ordering.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text/unicode.hpp"
#include "platform/vhdl/parser.hpp"
#include "trov-core/graph.hpp"
#include "trov-core/internal/obsolescence.hpp"
#include "trov-core/names.hpp"
#include "trov-core/units.hpp"

namespace trov_core {
namespace {

namespace fs = std::filesystem;
namespace vhdl = platform::vhdl;
using mapping::TrovSymbol;

vhdl::Standard parser_standard(VhdlStandard standard) {
  return standard == VhdlStandard::Vhdl2019 ? vhdl::Standard::Vhdl2019 : vhdl::Standard::Vhdl2008;
}

std::string path_text(const fs::path& path) {
  const std::string& native = path.native();
  return platform::text::is_valid_utf8(native) ? native : platform::text::to_utf8_lossy(native);
}

// The files to order with their graph: edges point from a file to the files it needs.
struct Graph {
  std::vector<fs::path> nodes;
  AnalysisGraph edges;
};

// An order in which every node follows the nodes its edges point to. Fails on a cycle.
std::expected<std::vector<std::uint32_t>, TrovError> dependencies_first(const Graph& graph) {
  Components components = strongly_connected(graph.edges);
  if (components.cyclic) return std::unexpected(TrovError::Dependency{"Got circular dependency"});
  return std::move(components.order);
}

// Whether `target` can be reached from `start` along the graph's edges (a node reaches itself).
bool reaches(const Graph& graph, std::uint32_t start, std::uint32_t target) {
  std::vector<bool> seen(graph.nodes.size(), false);
  std::vector<std::uint32_t> stack{start};
  seen[start] = true;
  while (!stack.empty()) {
    std::uint32_t node = stack.back();
    stack.pop_back();
    if (node == target) return true;
    for (std::uint32_t to : graph.edges[node]) {
      if (!seen[to]) {
        seen[to] = true;
        stack.push_back(to);
      }
    }
  }
  return false;
}

// The library keys of the units `units` declares, sorted: the ones its own references mean.
std::vector<std::string> own_library_keys(const FileUnits& units) {
  std::vector<std::string> own;
  own.reserve(units.declared.size());
  for (const UnitName& unit : units.declared) {
    own.push_back(library_key(unit.kind, unit.name, unit.architecture));
  }
  std::sort(own.begin(), own.end());
  return own;
}

// For each unit the file with `units` needs analysed before it, names from `work` or from
// `library` (the library it is analysed into, compared as a lower-case name) and does not declare
// itself (`own`, its `own_library_keys`): `each(library_key, reference)`. These are the units
// whose files go before it. A unit the file declares itself is the one its own references mean
// when it is analysed.
template <typename Each>
void for_each_ordering_reference(const FileUnits& units, const std::vector<std::string>& own,
                                 std::string_view library, Each&& each) {
  for (const UnitName& unit : units.references) {
    if (unit.library != "work" && unit.library != library) continue;
    std::string key = library_key(unit.kind, unit.name, unit.architecture);
    if (std::binary_search(own.begin(), own.end(), key)) continue;
    each(std::move(key), unit);
  }
}

// For each unit that elaborating the file's units binds, from `work` or from `library`, and that
// the file does not declare itself (`own`, its `own_library_keys`): the entity a component
// instance binds by default (the entity of the component's name), and the architecture an entity
// aspect names (of an instance, a configuration specification or a component configuration):
// `each(library_key, unit)`, each key once. Analysis needs none of them: they order the files
// only where that closes no cycle. Component declarations order nothing.
template <typename Each>
void for_each_elaboration_reference(const FileUnits& units, const std::vector<std::string>& own,
                                    std::string_view library, Each&& each) {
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

// Whether analysing the files of `units` in `order` into `work`, then elaborating the units of the
// library keys `elaborated`, passes the simulator's check (`internal/obsolescence.hpp`): no unit
// names one that a copy analysed since has left obsolete.
bool stands(const std::vector<const FileUnits*>& units, const std::vector<std::uint32_t>& order,
            const std::vector<std::string>& elaborated) {
  std::unordered_map<std::string, std::uint32_t> slots;
  auto slot = [&](std::string key) {
    return slots.emplace(std::move(key), static_cast<std::uint32_t>(slots.size())).first->second;
  };
  std::vector<std::vector<internal::CheckedUnit>> files;
  files.reserve(order.size());
  for (std::uint32_t node : order) {
    const FileUnits& file = *units[node];
    std::vector<internal::CheckedUnit> checked;
    checked.reserve(file.declared.size());
    for (const DeclaredUnit& unit : file.declared) {
      internal::CheckedUnit one{slot(library_key(unit.kind, unit.name, unit.architecture)), {}};
      for (std::uint32_t index : unit.uses) {
        const UnitName& named = file.references[index];
        if (named.library != "work") continue;
        one.names.push_back(slot(library_key(named.kind, named.name, named.architecture)));
      }
      checked.push_back(std::move(one));
    }
    files.push_back(std::move(checked));
  }
  std::vector<std::uint32_t> elaborated_slots;
  for (const std::string& key : elaborated) elaborated_slots.push_back(slot(key));
  return !internal::first_obsolete_use(files, elaborated_slots);
}

// Reads every file's symbols into the processor; gives each file's units.
std::expected<std::vector<const FileUnits*>, TrovError> read_symbols(
    RecordProcessor& processor, const std::vector<fs::path>& files, FileCache& cache);

// Orders the nodes of `graph`: each after the nodes its edges point to (a cycle fails), then, where
// they close no cycle, each binding's other architecture before the chosen ones (`before`: pairs
// (earlier, later)), then the `soft` pairs (later, earlier).
std::expected<std::vector<std::uint32_t>, TrovError> order_nodes(
    Graph& graph, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& before,
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& soft);

// The graph's nodes in that order.
std::expected<std::vector<fs::path>, TrovError> ordered_files(
    Graph& graph, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& before,
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& soft) {
  auto order = order_nodes(graph, before, soft);
  if (!order) return std::unexpected(std::move(order).error());
  std::vector<fs::path> sorted;
  sorted.reserve(order->size());
  for (std::uint32_t node : *order) sorted.push_back(std::move(graph.nodes[node]));
  return sorted;
}

}  // namespace

std::expected<void, TrovError> sort_files_by_dependencies(RecordProcessor& processor,
                                                          std::vector<fs::path>& files,
                                                          FileCache& cache) {
  return sort_files_by_dependencies(processor, files, cache, "work");
}

std::expected<void, TrovError> sort_files_by_dependencies(RecordProcessor& processor,
                                                          std::vector<fs::path>& files,
                                                          FileCache& cache,
                                                          std::string_view library) {
  auto file_units = read_symbols(processor, files, cache);
  if (!file_units) return std::unexpected(std::move(file_units).error());
  const std::string own_library = name_key(library);
  // The graph: one node per entry of the list; a path listed twice is found at its later node,
  // which has the edges.
  Graph graph;
  PathMap<std::uint32_t> index;
  graph.nodes = files;
  graph.edges.resize(files.size());
  for (std::uint32_t node = 0; node < files.size(); ++node) {
    index.insert_or_assign(files[node], node);
  }
  std::unordered_map<std::string, std::uint32_t> unit_node;  // library key -> declaring file
  for (std::uint32_t node = 0; node < files.size(); ++node) {
    const std::uint32_t declaring = index.at(files[node]);
    for (const UnitName& unit : (*file_units)[node]->declared) {
      unit_node.insert_or_assign(library_key(unit.kind, unit.name, unit.architecture), declaring);
    }
  }
  // Each file's edges to the files declaring what it names; what its instances bind orders the
  // files only where that closes no cycle.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> soft;
  for (std::uint32_t node = 0; node < files.size(); ++node) {
    if (index.at(files[node]) != node) continue;
    const FileUnits& units = *(*file_units)[node];
    const std::vector<std::string> own = own_library_keys(units);
    for_each_ordering_reference(units, own, own_library,
                                [&](const std::string& key, const UnitName&) {
                                  auto it = unit_node.find(key);
                                  if (it == unit_node.end() || it->second == node) return;
                                  graph.edges[node].push_back(it->second);
                                });
    for_each_elaboration_reference(units, own, own_library,
                                   [&](const std::string& key, const UnitName&) {
                                     auto it = unit_node.find(key);
                                     if (it == unit_node.end() || it->second == node) return;
                                     soft.emplace_back(node, it->second);
                                   });
  }
  auto sorted = ordered_files(graph, {}, soft);
  if (!sorted) return std::unexpected(std::move(sorted).error());
  files = std::move(*sorted);
  return {};
}

std::expected<std::vector<fs::path>, TrovError> sort_files_by_dependencies(
    RecordProcessor& processor, const Collection& collection, FileCache& cache) {
  const std::vector<fs::path>& files = collection.files;
  auto file_units = read_symbols(processor, files, cache);
  if (!file_units) return std::unexpected(std::move(file_units).error());
  // The collection's graph: one node per file, at its index in `files`.
  Graph graph;
  graph.nodes = files;
  graph.edges.resize(files.size());
  for (std::uint32_t i = 0; i < collection.graph.size() && i < files.size(); ++i) {
    for (std::uint32_t j : collection.graph[i]) {
      if (j < files.size() && j != i) graph.edges[i].push_back(j);
    }
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> soft;
  for (const auto& [later, earlier] : collection.soft) {
    if (later < files.size() && earlier < files.size()) soft.emplace_back(later, earlier);
  }
  // The simulator binds an entity to its architecture analysed last: another architecture a file
  // brings goes before those the collection took for the entity, where that closes no cycle (the
  // run checks what it could not order). The bindings name files by path.
  PathMap<std::uint32_t> index;
  if (!collection.bindings.empty()) {
    for (std::uint32_t node = 0; node < files.size(); ++node) {
      index.insert_or_assign(files[node], node);
    }
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> before;
  for (const Collection::Binding& binding : collection.bindings) {
    auto other = index.find(binding.file);
    if (other == index.end()) continue;
    for (const fs::path& chosen : binding.chosen) {
      auto then = index.find(chosen);
      if (then != index.end() && then->second != other->second) {
        before.emplace_back(other->second, then->second);
      }
    }
  }
  auto order = order_nodes(graph, before, soft);
  if (!order) return std::unexpected(std::move(order).error());
  // What the bindings and instances ask for may leave a unit analysed against one replaced since:
  // the order the collection checked stands then.
  if (collection.order.size() == files.size()) {
    std::vector<std::string> elaborated;
    elaborated.reserve(collection.providers.size());
    for (const auto& [key, file] : collection.providers) elaborated.push_back(key);
    if (!stands(*file_units, *order, elaborated)) order = collection.order;
  }
  std::vector<fs::path> sorted;
  sorted.reserve(order->size());
  for (std::uint32_t node : *order) sorted.push_back(files[node]);
  return sorted;
}

namespace {

std::expected<std::vector<const FileUnits*>, TrovError> read_symbols(
    RecordProcessor& processor, const std::vector<fs::path>& files, FileCache& cache) {
  std::vector<const FileUnits*> file_units(files.size());
  const vhdl::Standard standard = parser_standard(processor.standard);
  // The symbols the cache found with VHDL-2008's reserved words and the usual tag serve the
  // processor as they are; VHDL-2019 reserves two more words, and another tag marks other names.
  const bool cached_serve =
      standard == vhdl::Standard::Vhdl2008 && processor.tag_attribute == mapping::kTagAttribute;
  for (std::uint32_t node = 0; node < files.size(); ++node) {
    const fs::path& file = files[node];
    // One read, one lexing and one parse of the file serve both its units and its symbols: a
    // collection just before may have left the symbols in the cache.
    std::optional<mapping::FileSymbols> found = cache.take_symbols(file);
    if (!cached_serve) found.reset();
    if (found) {
      auto kept = cache.get_units(file);  // kept beside the symbols: nothing is read
      if (!kept) return std::unexpected(std::move(kept).error());
      file_units[node] = &kept->get();
    } else {
      auto source = read_source(file);
      if (!source) return std::unexpected(TrovError::Io{source.error()});
      auto scanned = cache.get_units(file, *source, cached_serve ? &found : nullptr);
      if (!scanned) return std::unexpected(std::move(scanned).error());
      file_units[node] = &scanned->get();
      if (!found) {
        std::vector<vhdl::Diagnostic> diagnostics;  // syntax errors are not the ordering's concern
        std::vector<vhdl::Token> tokens;
        vhdl::DesignFile design = vhdl::parse_design_text(*source, standard, diagnostics,
                                                          vhdl::DeclaredValues::Shape, tokens);
        // The tree is dropped after: the symbols take its parts rather than copy them.
        found = mapping::take_file_symbols(design, processor.tag_attribute);
      }
    }
    const FileUnits& units = *file_units[node];

    std::string text = path_text(file);
    // Constants, records and enumerations move into the store (a package of many records holds
    // megabytes of them); packages, which the loop below reads, stay.
    for (TrovSymbol& symbol : found->symbols) {
      if (symbol.kind.is_constant() || symbol.kind.is_record() || symbol.kind.is_enum()) {
        processor.symbol_files.insert_or_assign(symbol.name, text);
        std::string name = symbol.name;
        processor.symbols.insert_or_assign(std::move(name), std::move(symbol));
      }
    }
    for (const std::string& name : found->tagged) processor.tagged.insert(name);

    for (const TrovSymbol& symbol : found->symbols) {
      if (!symbol.kind.is_package()) continue;
      mapping::FileData& data = processor.file_data[text];
      data.add_defined_pkg(symbol.name);
      for (const TrovSymbol& dep : dependency_symbols(units)) {
        if (dep.kind.is_package()) data.used_packages.push_back(dep.name);
      }
    }
  }
  return file_units;
}

std::expected<std::vector<std::uint32_t>, TrovError> order_nodes(
    Graph& graph, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& before,
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& soft) {
  // A cycle among what analysis needs is an error whatever the rest adds.
  auto order = dependencies_first(graph);
  if (!order) return order;
  bool reordered = false;
  for (auto [earlier, later] : before) {
    if (reaches(graph, earlier, later)) continue;
    graph.edges[later].push_back(earlier);
    reordered = true;
  }
  if (reordered) {
    order = dependencies_first(graph);
    if (!order) return order;
  }
  // A soft pair that agrees with that order closes no cycle; the others are checked one by one,
  // after those, since each may leave the order behind.
  std::vector<std::uint32_t> position(graph.nodes.size());
  for (std::uint32_t i = 0; i < order->size(); ++i) position[(*order)[i]] = i;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> against_order;
  for (auto [from, to] : soft) {
    if (from == to) continue;
    if (position[to] < position[from]) {
      graph.edges[from].push_back(to);
    } else {
      against_order.emplace_back(from, to);
    }
  }
  for (auto [from, to] : against_order) {
    if (!reaches(graph, to, from)) graph.edges[from].push_back(to);
  }
  if (!against_order.empty()) order = dependencies_first(graph);
  return order;
}

}  // namespace

}  // namespace trov_core
