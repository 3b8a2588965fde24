/*
 * Walks the graph depth first and cuts a component off `stack` each time a node's `low` equals its
 * `index`. With edges 0→1 and 1→0, node 1 gets low 0 and index 1, so it closes nothing; node 0
 * then pops both as one component.
 */
#include "trov-core/graph.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace trov_core {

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
      // Both names refer into `calls`: `next++` advances the stored position, and neither may be
      // used once `emplace_back` has run, since it can move the elements. The `continue` sees to
      // that.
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
      // `v` refers to the element about to be popped, so its value is copied first; the parent
      // then takes over the lowest index its child reached.
      const std::uint32_t done = v;
      calls.pop_back();
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
    }
  }
  return out;
}

}  // namespace trov_core
