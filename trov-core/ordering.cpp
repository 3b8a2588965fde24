#include "trov-core/ordering.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text/unicode.hpp"
#include "platform/vhdl/parser.hpp"
#include "trov-core/names.hpp"
#include "trov-core/units.hpp"
#include "trov-core/visitor.hpp"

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

// Orders `files` for analysis into `library`, with a collection's choices when there is one.
std::expected<void, TrovError> sort_files(RecordProcessor& processor, std::vector<fs::path>& files,
                                          FileCache& cache, std::string_view library,
                                          const Collection* collection);

}  // namespace

Components strongly_connected(const AnalysisGraph& graph) {
  const auto n = static_cast<std::uint32_t>(graph.size());
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  Components out;
  out.of.assign(n, kNone);
  out.order.reserve(n);
  std::vector<std::uint32_t> index(n, kNone), low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<std::uint32_t> stack;
  // The walk's own stack of (node, next edge): deep chains must not recurse.
  std::vector<std::pair<std::uint32_t, std::size_t>> calls;
  std::uint32_t counter = 0;
  std::uint32_t components = 0;
  for (std::uint32_t start = 0; start < n; ++start) {
    if (index[start] != kNone) continue;
    calls.emplace_back(start, 0);
    index[start] = low[start] = counter++;
    stack.push_back(start);
    on_stack[start] = true;
    while (!calls.empty()) {
      auto& [v, next] = calls.back();
      if (next < graph[v].size()) {
        const std::uint32_t w = graph[v][next++];
        if (w == v) out.cyclic = true;
        if (index[w] == kNone) {
          index[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = true;
          calls.emplace_back(w, 0);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      if (low[v] == index[v]) {
        std::uint32_t w;
        std::size_t size = 0;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          out.of[w] = components;
          out.order.push_back(w);
          ++size;
        } while (w != v);
        if (size > 1) out.cyclic = true;
        ++components;
      }
      const std::uint32_t done = v;
      calls.pop_back();
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
    }
  }
  return out;
}

std::expected<void, TrovError> sort_files_by_dependencies(RecordProcessor& processor,
                                                          std::vector<fs::path>& files,
                                                          FileCache& cache) {
  return sort_files_by_dependencies(processor, files, cache, "work");
}

std::expected<void, TrovError> sort_files_by_dependencies(RecordProcessor& processor,
                                                          std::vector<fs::path>& files,
                                                          FileCache& cache,
                                                          std::string_view library) {
  return sort_files(processor, files, cache, library, nullptr);
}

std::expected<void, TrovError> sort_files_by_dependencies(RecordProcessor& processor,
                                                          std::vector<fs::path>& files,
                                                          FileCache& cache,
                                                          const Collection& collection) {
  return sort_files(processor, files, cache, "work", &collection);
}

namespace {

std::expected<void, TrovError> sort_files(RecordProcessor& processor, std::vector<fs::path>& files,
                                          FileCache& cache, std::string_view library,
                                          const Collection* collection) {
  const std::string own_library = name_key(library);
  // The graph: one node per entry of the list; a path listed twice is found at its later node.
  Graph graph;
  PathMap<std::uint32_t> index;
  graph.nodes.reserve(files.size());
  graph.edges.resize(files.size());
  for (const fs::path& file : files) {
    auto node = static_cast<std::uint32_t>(graph.nodes.size());
    graph.nodes.push_back(file);
    index.insert_or_assign(file, node);
  }
  // The node each entry's edges belong to: the last entry of its path.
  std::vector<std::uint32_t> owner(files.size());
  for (std::uint32_t node = 0; node < files.size(); ++node) owner[node] = index.at(files[node]);
  std::vector<const FileUnits*> file_units(files.size());
  std::unordered_map<std::string, std::uint32_t> unit_node;  // lookup key -> declaring file

  // Pass 1: parse every file for its symbols; find the design units it declares.
  for (std::uint32_t node = 0; node < files.size(); ++node) {
    const fs::path& file = files[node];
    // One read and one scan of the text serve both the parser and the units; a collection just
    // before may have left them in the cache. VHDL-2019 reserves two more words than the cache's
    // scan, so its files are scanned again.
    std::vector<vhdl::Diagnostic> diagnostics;  // syntax errors are not the ordering's concern
    const vhdl::Standard standard = parser_standard(processor.standard);
    std::optional<FileCache::Scan> scan = cache.take_scan(file);
    if (!scan || standard != vhdl::Standard::Vhdl2008) {
      auto source = read_source(file);
      if (!source) return std::unexpected(TrovError::Io{source.error()});
      scan.emplace();
      scan->text = std::move(*source);
      scan->tokens = vhdl::tokenize(scan->text, standard, diagnostics);
    }
    auto units = cache.get_units(file, scan->text, scan->tokens);
    if (!units) return std::unexpected(std::move(units).error());
    file_units[node] = &units->get();
    vhdl::DesignFile design =
        vhdl::parse_design_tokens(scan->text, std::move(scan->tokens), standard, diagnostics);
    scan.reset();

    // The tree is dropped after the walk: the symbols take its parts rather than copy them.
    mapping::TrovSymbolFinder finder(processor.tag_attribute, mapping::Trees::Take);
    visitor::walk_design_file(finder, design);

    std::string text = path_text(file);
    // Constants, records and enumerations move into the store (a package of many records holds
    // megabytes of them); packages, which the loop below reads, stay.
    for (TrovSymbol& symbol : finder.symbols) {
      if (symbol.kind.is_constant() || symbol.kind.is_record() || symbol.kind.is_enum()) {
        processor.symbol_files.insert_or_assign(symbol.name, text);
        std::string name = symbol.name;
        processor.symbols.insert_or_assign(std::move(name), std::move(symbol));
      }
    }
    for (const std::string& name : finder.tagged) processor.tagged.insert(name);

    for (const TrovSymbol& symbol : finder.symbols) {
      if (!symbol.kind.is_package()) continue;
      mapping::FileData& data = processor.file_data[text];
      data.add_defined_pkg(symbol.name);
      for (const TrovSymbol& dep : dependency_symbols(units->get())) {
        if (dep.kind.is_package()) data.used_packages.push_back(dep.name);
      }
    }
    const std::uint32_t declaring = owner[node];
    for (const UnitName& unit : units->get().declared) {
      unit_node.insert_or_assign(library_key(unit.kind, unit.name, unit.architecture), declaring);
    }
  }

  // A collection's choices: the units named are the copies it took, and a file declaring another
  // copy of one comes before the file it is taken from.
  if (collection != nullptr) {
    for (const auto& [key, provider] : collection->providers) {
      if (auto it = index.find(provider); it != index.end())
        unit_node.insert_or_assign(key, it->second);
    }
    for (const auto& [earlier, later] : collection->before) {
      auto first = index.find(earlier);
      auto then = index.find(later);
      if (first == index.end() || then == index.end()) continue;
      graph.edges[then->second].push_back(first->second);
    }
  }

  // Pass 2: each file's edges to the files declaring what it names. Units named only by
  // components are kept apart: they order the files where they can, but never make a cycle.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> component_edges;
  for (std::uint32_t node = 0; node < files.size(); ++node) {
    const std::uint32_t from = owner[node];
    if (from != node) continue;  // the later entry of a path listed twice has the edges
    for_each_ordering_reference(*file_units[node], own_library,
                                [&](const std::string& key, const UnitName& unit) {
                                  auto it = unit_node.find(key);
                                  if (it == unit_node.end() || it->second == from) return;
                                  if (unit.need == Need::Component) {
                                    component_edges.emplace_back(from, it->second);
                                  } else {
                                    graph.edges[from].push_back(it->second);
                                  }
                                });
  }

  // A cycle among what analysis needs is an error whatever the components add.
  auto order = dependencies_first(graph);
  if (!order) return std::unexpected(order.error());
  // The simulator binds an entity to its architecture analysed last: another architecture a file
  // brings goes before those the collection took for the entity, where that closes no cycle
  // (the run checks what it could not order). Before the components, which only order files.
  if (collection != nullptr && !collection->bindings.empty()) {
    bool reordered = false;
    for (const Collection::Binding& binding : collection->bindings) {
      auto other = index.find(binding.file);
      if (other == index.end()) continue;
      for (const fs::path& chosen : binding.chosen) {
        auto then = index.find(chosen);
        if (then == index.end() || then->second == other->second) continue;
        if (reaches(graph, other->second, then->second)) continue;
        graph.edges[then->second].push_back(other->second);
        reordered = true;
      }
    }
    if (reordered) order = dependencies_first(graph);
    if (!order) return std::unexpected(order.error());
  }
  // A component edge that agrees with that order closes no cycle; the others are checked one by
  // one, after those, since each may leave the order behind.
  std::vector<std::uint32_t> position(graph.nodes.size());
  for (std::uint32_t i = 0; i < order->size(); ++i) position[(*order)[i]] = i;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> against_order;
  for (auto [from, to] : component_edges) {
    if (position[to] < position[from]) {
      graph.edges[from].push_back(to);
    } else {
      against_order.emplace_back(from, to);
    }
  }
  for (auto [from, to] : against_order) {
    if (!reaches(graph, to, from)) graph.edges[from].push_back(to);
  }
  if (!against_order.empty()) {
    order = dependencies_first(graph);
    if (!order) return std::unexpected(std::move(order).error());
  }

  std::vector<fs::path> sorted;
  sorted.reserve(order->size());
  for (std::uint32_t node : *order) sorted.push_back(std::move(graph.nodes[node]));
  files = std::move(sorted);
  return {};
}

}  // namespace

std::expected<std::vector<fs::path>, TrovError> files_to_analyse(
    RecordProcessor& processor, const fs::path& root, const std::vector<fs::path>& candidates,
    FileCache& cache) {
  KeptWords none;
  auto collection = collect(root, {}, candidates, Ranking::in_candidate_order(), cache, none);
  if (!collection) return std::unexpected(std::move(collection).error());
  std::vector<fs::path> files = collection->files;
  if (auto sorted = sort_files_by_dependencies(processor, files, cache, *collection); !sorted) {
    return std::unexpected(std::move(sorted).error());
  }
  return files;
}

}  // namespace trov_core
