// File: trov-core/graph.hpp
// The graph of the files a run analyses, and its strongly connected components.
#pragma once

#include <cstdint>
#include <vector>

namespace trov_core {

/// The files of a run as a graph: for each file (a node, numbered from 0), the files that must be
/// analysed before it. The collection draws it once for the files it takes: its search finds
/// the cycles with `strongly_connected`, and the ordering sorts the files by it.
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

}  // namespace trov_core
