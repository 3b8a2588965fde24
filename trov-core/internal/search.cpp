#include "trov-core/internal/search.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "trov-core/internal/report.hpp"
#include "trov-core/ordering.hpp"

namespace trov_core::internal {
namespace {

struct Move {
  Key key;
  Id copy;
  bool operator==(const Move&) const = default;
};

// How far a choice keeps the units from their nearest copies. `left` holds, for each unit taken
// from a copy farther than its nearest one, the level of that nearest copy (ascending); `moved`
// counts the units not taken from their nearest copy, farther or not; `ranks` adds up how many
// copies were passed over for each.
struct Cost {
  std::vector<Level> left;
  std::uint32_t moved = 0;
  std::uint64_t ranks = 0;
};

// Whether `a` keeps the units nearer than `b`: fewer units leave the nearest level where the two
// differ first (a unit gives up a nearer level only when nothing else can), then fewer units leave
// their nearest copy at all, then fewer copies are passed over.
bool better(const Cost& a, const Cost& b) {
  constexpr Level kEnd = std::numeric_limits<Level>::max();
  for (std::size_t i = 0;; ++i) {
    const Level la = i < a.left.size() ? a.left[i] : kEnd;
    const Level lb = i < b.left.size() ? b.left[i] : kEnd;
    if (la != lb) return la > lb;
    if (la == kEnd) break;
  }
  if (a.moved != b.moved) return a.moved < b.moved;
  return a.ranks < b.ranks;
}

using Filter = std::function<bool(const Conflict&)>;

// A choice's moves by name: each unit taken elsewhere than its nearest copy, and that file.
using Moves = std::vector<std::pair<std::string, std::filesystem::path>>;

// Between two choices equal in cost, the one holding the first move by name that the other does
// not hold: a tie the names of units and files break, never the order they were met in. Taken
// apart for groups of conflicts that share no unit, the first of each group make the first of all.
bool first_by_names(const Moves& a, const Moves& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      ++i;
      ++j;
      continue;
    }
    return a[i] < b[j];
  }
  return i < a.size();
}

std::uint64_t identity(const Conflict& conflict) {
  return (std::uint64_t{conflict.loss.key} << 32) | conflict.loss.file;
}

// The moves that may resolve the conflicts of one walk. A conflict goes only where the losing
// file keeps the unit it loses (the unit is taken from that file: for a unit the file's own units
// use, the only copy that helps), or where the file is no longer taken, or no longer keeps what
// uses the unit: one of the units the file is needed for moves to another copy, or one of the
// units that bring those in, however far up the chain of needs. A unit the choices already fixed
// stays where it is; a body moves with its package and an architecture with its entity.
class Resolver {
 public:
  Resolver(Candidates& candidates, const Walk& walk, const Choices& choices)
      : c_(candidates), walk_(walk), choices_(choices) {
    for (const auto& [slot, chosen] : walk.chosen) from_[chosen.file].push_back(slot);
  }

  // Every move for `conflict`, in no particular order.
  std::vector<Move> all(const Conflict& conflict) {
    std::vector<Move> out = lost_unit(conflict);
    supports(conflict, out, std::numeric_limits<std::size_t>::max());
    std::unordered_set<Id> seen;
    std::vector<Id> queue;
    for (Id file : conflict.involved) {
      if (file != c_.root() && seen.insert(file).second) queue.push_back(file);
    }
    while (!queue.empty()) {
      const Id file = queue.back();
      queue.pop_back();
      own_moves(file, out, std::numeric_limits<std::size_t>::max());
      for (Id asker : askers(file)) {
        if (asker != c_.root() && seen.insert(asker).second) queue.push_back(asker);
      }
    }
    return out;
  }

  // The moves for `conflict`, or two of them where it has more: enough to tell a conflict no move
  // resolves, and one only a single move does. The moves above each file are worked out once for
  // the whole walk.
  std::vector<Move> few(const Conflict& conflict) {
    if (capped_.empty()) cap_ancestors();
    std::vector<Move> out = lost_unit(conflict);
    supports(conflict, out, kFew);
    for (Id file : conflict.involved) {
      if (file == c_.root()) continue;
      auto it = capped_.find(file);
      if (it == capped_.end()) continue;
      for (const Move& move : it->second) add(move, out, kFew);
      if (out.size() >= kFew) break;
    }
    return out;
  }

 private:
  static constexpr std::size_t kFew = 2;

  void add(const Move& move, std::vector<Move>& out, std::size_t cap) const {
    if (out.size() >= cap) return;
    if (std::find(out.begin(), out.end(), move) == out.end()) out.push_back(move);
  }

  // The unit a move takes elsewhere for `key`: a body its package.
  Key deciding(Key key) {
    const KeyInfo& unit = c_.info(key);
    if (unit.kind == UnitKind::PackageBody) {
      const std::string name = unit.name;
      return c_.key(UnitKind::Package, name);
    }
    return key;
  }

  // Every copy of `key` but the one taken, unless the choices fixed it.
  void others(Key key, std::vector<Move>& out, std::size_t cap) {
    if (choices_.fixes(key)) return;
    const Chosen* taken = walk_.choice(c_.info(key).slot);
    if (taken == nullptr || taken->key != key) return;
    auto copies = c_.declaring(key);
    if (!copies) return;
    for (Id copy : copies->get()) {
      if (copy != taken->file) add(Move{key, copy}, out, cap);
    }
  }

  // The lost unit taken from the losing file, for a file whose units use it or were built on it;
  // for a cycle, any of its other copies; for a cycle of needs alone, none.
  std::vector<Move> lost_unit(const Conflict& conflict) {
    std::vector<Move> out;
    const Loss& loss = conflict.loss;
    if (conflict.kind == Conflict::Kind::Needs || conflict.kind == Conflict::Kind::Missing ||
        conflict.kind == Conflict::Kind::Contested) {
      return out;
    }
    const Chosen* taken = walk_.choice(c_.info(loss.key).slot);
    if (taken == nullptr || taken->key != loss.key || choices_.fixes(loss.key)) return out;
    if (conflict.kind == Conflict::Kind::Uses || conflict.kind == Conflict::Kind::Obsolete) {
      out.push_back(Move{loss.key, loss.file});
    } else {
      others(loss.key, out, std::numeric_limits<std::size_t>::max());
    }
    return out;
  }

  // For a cycle, another copy of what a file of it needs for units the run does not use, analysed
  // before it: a file outside the cycle, not yet taken.
  void supports(const Conflict& conflict, std::vector<Move>& out, std::size_t cap) {
    if (conflict.loose.empty()) return;
    std::unordered_set<Id> taken(walk_.files.begin(), walk_.files.end());
    for (const auto& [file, key] : conflict.loose) {
      if (choices_.fixes(key | kSupport)) continue;
      auto copies = c_.declaring(key);
      if (!copies) continue;
      for (Id copy : copies->get()) {
        if (taken.contains(copy)) continue;
        add(Move{key | kSupport, copy}, out, cap);
        if (out.size() >= cap) return;
      }
    }
  }

  // The moves of the units `file` gives the run.
  void own_moves(Id file, std::vector<Move>& out, std::size_t cap) {
    auto it = from_.find(file);
    if (it == from_.end()) return;
    for (Slot slot : it->second) {
      others(deciding(walk_.chosen.at(slot).key), out, cap);
      if (out.size() >= cap) return;
    }
  }

  // The files whose units asked for a unit `file` gives the run.
  std::vector<Id> askers(Id file) {
    std::vector<Id> out;
    auto it = from_.find(file);
    if (it == from_.end()) return out;
    for (Slot slot : it->second) {
      auto asked = walk_.asked_by.find(slot);
      if (asked == walk_.asked_by.end()) continue;
      for (Id asker : asked->second) {
        if (asker != file) out.push_back(asker);
      }
    }
    return out;
  }

  // For every file of the walk, up to two moves among its own and those above it: the files
  // that ask for its units, in components of files asking for each other, each component after
  // those that ask for it.
  void cap_ancestors() {
    const std::vector<Id>& files = walk_.files;
    std::unordered_map<Id, std::uint32_t> node;
    for (std::uint32_t i = 0; i < files.size(); ++i) node.emplace(files[i], i);
    AnalysisGraph up(files.size());
    for (std::uint32_t i = 0; i < files.size(); ++i) {
      if (files[i] == c_.root()) continue;
      for (Id asker : askers(files[i])) {
        if (asker == c_.root()) continue;
        if (auto it = node.find(asker); it != node.end()) up[i].push_back(it->second);
      }
    }
    const Components components = strongly_connected(up);
    // Tarjan's order completes a component after every component it reaches: the askers first.
    std::vector<std::vector<Move>> of_component(files.size());
    std::size_t start = 0;
    while (start < components.order.size()) {
      const std::uint32_t component = components.of[components.order[start]];
      std::size_t end = start;
      while (end < components.order.size() && components.of[components.order[end]] == component) {
        ++end;
      }
      std::vector<Move>& moves = of_component[component];
      for (std::size_t i = start; i < end && moves.size() < kFew; ++i) {
        const std::uint32_t n = components.order[i];
        if (files[n] != c_.root()) own_moves(files[n], moves, kFew);
        for (std::uint32_t parent : up[n]) {
          if (components.of[parent] == component) continue;
          for (const Move& move : of_component[components.of[parent]]) add(move, moves, kFew);
        }
      }
      for (std::size_t i = start; i < end; ++i) {
        capped_.emplace(files[components.order[i]], moves);
      }
      start = end;
    }
  }

  Candidates& c_;
  const Walk& walk_;
  const Choices& choices_;
  std::unordered_map<Id, std::vector<Slot>> from_;  // file -> the slots taken from it
  std::unordered_map<Id, std::vector<Move>> capped_;
};

class Search {
 public:
  Search(Candidates& candidates, Walker& walker) : c_(candidates), walker_(walker) {}

  std::expected<Standing, TrovError> run() {
    const Filter all = [](const Conflict&) { return true; };
    return solve(Choices{}, all);
  }

 private:
  // A choice walked, with the forced moves its conflicts call for made.
  struct Node {
    Choices choices;
    Walk walk;
    Analysis analysis;
    std::vector<std::size_t> mine;  // the conflicts of the group searched, by index
    bool dead = false;              // a conflict no move resolves
  };

  // The refusal of the choice nearest to standing seen so far: the fewest conflicts, then the
  // choice keeping the units nearest, then the names.
  struct Nearest {
    std::size_t conflicts;
    Cost cost;
    std::string order;
    TrovError error;
  };

  // The best choice that stands from `base`, for the conflicts `filter` takes. Conflicts that share
  // no file and no unit whose move could touch two of them are decided apart; where they all hang
  // together through one unit's copy, each of its copies is tried, and the conflicts, apart once it
  // is fixed, are decided apart under each; what is left is searched whole.
  std::expected<Standing, TrovError> solve(const Choices& base, const Filter& filter) {
    auto first = evaluate(base, filter);
    if (!first) return std::unexpected(std::move(first).error());
    if (first->mine.empty()) return standing(std::move(*first));
    if (first->dead) return std::unexpected(nearest_->error);
    std::vector<std::vector<std::size_t>> groups = partition(*first, std::nullopt);
    if (groups.size() > 1) return apart(*first, groups, filter);
    if (std::optional<Key> hub = find_hub(*first)) return around(*first, *hub, filter);
    // One group: the refusal, where there is one, may be of the walk before any forced move.
    return search_group(first->choices, filter, Fresh::No);
  }

  // Each group apart, the others' conflicts left to them; then the choices together, which stand
  // unless a move of one group touched another's files after all.
  std::expected<Standing, TrovError> apart(const Node& first,
                                           const std::vector<std::vector<std::size_t>>& groups,
                                           const Filter& filter) {
    std::vector<std::pair<Key, Id>> moves;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      std::unordered_set<std::uint64_t> theirs;
      for (std::size_t h = 0; h < groups.size(); ++h) {
        if (h == g) continue;
        for (std::size_t i : groups[h]) theirs.insert(identity(first.analysis.conflicts[i]));
      }
      const Filter mine = [theirs, &filter](const Conflict& c) {
        return filter(c) && !theirs.contains(identity(c));
      };
      // A group's refusal is the nearest of its own choices.
      nearest_.reset();
      auto found = solve(first.choices, mine);
      if (!found) return std::unexpected(std::move(found).error());
      for (const auto& entry : found->choices.entries()) {
        if (!first.choices.fixes(entry.first)) moves.push_back(entry);
      }
    }
    Choices together = first.choices;
    for (const auto& [key, copy] : moves) together = together.with(key, copy);
    auto joined = evaluate(together, filter);
    if (!joined) return std::unexpected(std::move(joined).error());
    if (joined->mine.empty()) return standing(std::move(*joined));
    return search_group(first.choices, filter, Fresh::Yes);
  }

  // A unit whose moves resolve several of the conflicts and that alone holds them in one group:
  // once its copy is fixed, they fall apart. The one in most conflicts, then the first by name;
  // else a unit of few copies in every conflict; none where no such unit exists.
  std::optional<Key> find_hub(const Node& node) {
    if (node.mine.size() < 2) return std::nullopt;
    Resolver resolver(c_, node.walk, node.choices);
    std::unordered_map<Key, std::size_t> in;
    for (std::size_t i : node.mine) {
      std::vector<Key> keys;
      for (const Move& move : resolver.all(node.analysis.conflicts[i])) keys.push_back(move.key);
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      for (Key key : keys) ++in[key];
    }
    std::vector<std::pair<std::size_t, Key>> shared;
    for (const auto& [key, conflicts] : in) {
      if (conflicts > 1 && (key & kSupport) == 0) shared.emplace_back(conflicts, key);
    }
    std::sort(shared.begin(), shared.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      const KeyInfo& x = c_.info(a.second);
      const KeyInfo& y = c_.info(b.second);
      return unit_key(x.kind, x.name, x.architecture) < unit_key(y.kind, y.name, y.architecture);
    });
    // Trying each costs a partition of the conflicts: a few are enough to find the one that holds
    // them together where there is one.
    constexpr std::size_t kTried = 8;
    for (std::size_t i = 0; i < shared.size() && i < kTried; ++i) {
      if (partition(node, shared[i].second).size() > 1) return shared[i].second;
    }
    // No one unit holds them together alone. Where a unit of few copies lies in every conflict
    // (every one reached through two packages each declared twice), fixing it loses no choice and
    // leaves the rest to split under each of its copies, as the next such unit may in turn.
    constexpr std::size_t kFewCopies = 4;
    for (const auto& [conflicts, key] : shared) {
      if (conflicts < node.mine.size()) break;
      auto copies = c_.declaring(key);
      if (copies && copies->get().size() <= kFewCopies) return key;
    }
    return std::nullopt;
  }

  // The best choice with the unit of `hub` fixed to each of its copies in turn.
  std::expected<Standing, TrovError> around(const Node& first, Key hub, const Filter& filter) {
    auto copies = c_.declaring(hub);
    if (!copies) return std::unexpected(std::move(copies).error());
    const std::vector<Id> list = copies->get();
    std::optional<Standing> best;
    std::optional<Rank> best_rank;
    std::optional<TrovError> refused;
    for (Id copy : list) {
      auto found = solve(first.choices.with(hub, copy), filter);
      if (!found) {
        // Past the bound under one copy, the best of all is not known.
        if (undecided_) return std::unexpected(std::move(found).error());
        if (!refused) refused = std::move(found).error();
        continue;
      }
      Rank rank = rank_of(found->choices, found->walk);
      if (!best || ahead(rank, *best_rank)) {
        best = std::move(*found);
        best_rank = std::move(rank);
      }
    }
    if (best) return std::move(*best);
    return std::unexpected(std::move(*refused));
  }

  static Standing standing(Node node) {
    return Standing{std::move(node.choices), std::move(node.walk), std::move(node.analysis)};
  }

  // "unit key\0path\0", sorted, for each choice not in `base`: how choices are told apart and
  // ordered where their costs are equal.
  std::string text_of(const Choices& choices, const Choices* base = nullptr) {
    std::vector<std::string> parts;
    for (const auto& [key, copy] : choices.entries()) {
      if (base != nullptr && base->fixes(key) && base->pick(key, copy) == copy) continue;
      const KeyInfo& unit = c_.info(key & ~kSupport);
      std::string part = (key & kSupport) != 0 ? "support " : "";
      part += unit_key(unit.kind, unit.name, unit.architecture);
      part += '\0';
      part += c_.path(copy).native();
      part += '\0';
      parts.push_back(std::move(part));
    }
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const std::string& part : parts) out += part;
    return out;
  }

  // A conflict's name for ordering: its unit, then the losing file; for a cycle of needs alone,
  // its files.
  std::string text_of(const Conflict& conflict) {
    std::string out;
    if (conflict.kind == Conflict::Kind::Needs) {
      for (Id file : conflict.involved) {
        out += '\0';
        out += c_.path(file).native();
      }
      return out;
    }
    const KeyInfo& unit = c_.info(conflict.loss.key);
    out = unit_key(unit.kind, unit.name, unit.architecture);
    out += '\0';
    out += c_.path(conflict.loss.file).native();
    return out;
  }

  // The copies of `key` nearest first, as `walk` ranks them: an architecture's by where they lie
  // from its entity's copy taken. Without a walk that is not known, and an architecture has none
  // (so that the bound counts it as staying).
  std::vector<Id> ranked_copies(Key key, const Walk* walk) {
    if (c_.info(key).kind != UnitKind::Architecture) {
      auto copies = c_.declaring(key);
      return copies ? copies->get() : std::vector<Id>{};
    }
    if (walk == nullptr) return {};
    const std::string name = c_.info(key).name;
    const Chosen* entity = walk->choice(c_.info(c_.key(UnitKind::Entity, name)).slot);
    const Id entity_file = entity != nullptr && c_.info(entity->key).kind == UnitKind::Entity
                               ? entity->file
                               : Candidates::kNoFile;
    auto copies = c_.copies(key, entity_file);
    return copies ? std::move(*copies) : std::vector<Id>{};
  }

  // The cost of `choices`: the units taken elsewhere than their nearest copy. With `walk`,
  // counting only the units that walk uses; without, every choice, a bound no walk that keeps
  // these choices beats.
  Cost cost_of(const Choices& choices, const Walk* walk) {
    Cost cost;
    for (const auto& [key, copy] : choices.entries()) {
      // A copy analysed only for what the run does not use costs nothing.
      if ((key & kSupport) != 0) continue;
      const std::vector<Id> list = ranked_copies(key, walk);
      if (list.empty()) continue;
      const Id nearest = list.front();
      if (walk != nullptr) {
        const Slot slot = c_.info(key).slot;
        const Chosen* taken = walk->choice(slot);
        if (taken == nullptr || taken->key != key || !walk->used.contains(slot)) continue;
      }
      if (copy == nearest) continue;
      ++cost.moved;
      cost.ranks +=
          static_cast<std::uint64_t>(std::find(list.begin(), list.end(), copy) - list.begin());
      if (c_.level(copy) > c_.level(nearest)) cost.left.push_back(c_.level(nearest));
    }
    std::sort(cost.left.begin(), cost.left.end());
    return cost;
  }

  // The units `walk` uses and takes elsewhere than their nearest copy, each with the file taken,
  // in order: how standing choices equal in cost are told apart by names.
  Moves moves_of(const Choices& choices, const Walk& walk) {
    Moves out;
    for (const auto& [key, copy] : choices.entries()) {
      if ((key & kSupport) != 0) continue;
      const std::vector<Id> copies = ranked_copies(key, &walk);
      if (copies.empty() || copies.front() == copy) continue;
      const Slot slot = c_.info(key).slot;
      const Chosen* taken = walk.choice(slot);
      if (taken == nullptr || taken->key != key || !walk.used.contains(slot)) continue;
      const KeyInfo& unit = c_.info(key);
      out.emplace_back(unit_key(unit.kind, unit.name, unit.architecture), c_.path(copy));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // How a standing choice ranks: its cost, then its moves by name.
  struct Rank {
    Cost cost;
    Moves moves;
  };
  Rank rank_of(const Choices& choices, const Walk& walk) {
    return Rank{cost_of(choices, &walk), moves_of(choices, walk)};
  }
  static bool ahead(const Rank& a, const Rank& b) {
    if (better(a.cost, b.cost)) return true;
    if (better(b.cost, a.cost)) return false;
    return first_by_names(a.moves, b.moves);
  }

  void note_nearest(const Node& node) {
    if (node.mine.empty()) return;
    if (nearest_ && node.mine.size() > nearest_->conflicts) return;
    Cost cost = cost_of(node.choices, &node.walk);
    std::string order;
    if (nearest_ && node.mine.size() == nearest_->conflicts) {
      if (better(nearest_->cost, cost)) return;
      if (!better(cost, nearest_->cost)) {
        order = text_of(node.choices);
        if (nearest_->order <= order) return;
      }
    }
    if (order.empty()) order = text_of(node.choices);
    // The conflict named: a unit no file the run can analyse declares first, then two files that
    // both need their own copy of a unit (no choice can mend either), then the first by its
    // names, so that no order of files or clauses decides.
    auto rank = [](Conflict::Kind kind) {
      return kind == Conflict::Kind::Missing ? 0 : kind == Conflict::Kind::Contested ? 1 : 2;
    };
    const Conflict* named = nullptr;
    std::pair<int, std::string> named_key;
    for (std::size_t i : node.mine) {
      const Conflict& conflict = node.analysis.conflicts[i];
      std::pair<int, std::string> key(rank(conflict.kind), text_of(conflict));
      if (named == nullptr || key < named_key) {
        named = &conflict;
        named_key = std::move(key);
      }
    }
    nearest_.emplace(Nearest{node.mine.size(), std::move(cost), std::move(order),
                             refusal(c_, node.walk, *named)});
  }

  // Walks `choices`, then makes the moves that the conflicts `mine` takes can each be resolved by
  // alone, all of them together, and walks again, until none is left.
  std::expected<Node, TrovError> evaluate(Choices choices, const Filter& mine) {
    for (;;) {
      auto walk = walker_.walk(choices);
      if (!walk) return std::unexpected(std::move(walk).error());
      if (!walk->forced.empty()) {
        std::vector<std::pair<Key, Id>> forced = walk->forced;
        std::sort(forced.begin(), forced.end());
        choices = choices.with(forced);
        // Moves the walk found only after taking another copy: walked again with them made.
        const bool late = std::any_of(forced.begin(), forced.end(), [&](const auto& move) {
          const Chosen* taken = walk->choice(c_.info(move.first).slot);
          return taken == nullptr || taken->file != move.second;
        });
        if (late && !walk->contradiction) continue;
      }
      Node node{std::move(choices), std::move(*walk), {}, {}, false};
      node.analysis = walker_.analyse(node.walk);
      if (node.walk.contradiction) {
        // Whatever else is chosen, two files keep their own copies of one unit.
        node.analysis.conflicts.push_back(
            Conflict{Conflict::Kind::Contested, *node.walk.contradiction, {}, {}, {}, {}});
        node.mine.clear();
        for (std::size_t i = 0; i < node.analysis.conflicts.size(); ++i) {
          const Conflict& conflict = node.analysis.conflicts[i];
          if (conflict.kind == Conflict::Kind::Contested || mine(conflict)) node.mine.push_back(i);
        }
        note_nearest(node);
        node.dead = true;
        return node;
      }
      for (std::size_t i = 0; i < node.analysis.conflicts.size(); ++i) {
        if (mine(node.analysis.conflicts[i])) node.mine.push_back(i);
      }
      note_nearest(node);
      if (node.mine.empty()) return node;
      Resolver resolver(c_, node.walk, node.choices);
      std::vector<Move> forced;
      for (std::size_t i : node.mine) {
        std::vector<Move> moves = resolver.few(node.analysis.conflicts[i]);
        if (moves.empty()) {
          node.dead = true;
          return node;
        }
        if (moves.size() == 1) forced.push_back(moves.front());
      }
      if (forced.empty()) return node;
      std::sort(forced.begin(), forced.end(), [](const Move& a, const Move& b) {
        return a.key != b.key ? a.key < b.key : a.copy < b.copy;
      });
      forced.erase(std::unique(forced.begin(), forced.end()), forced.end());
      // Two conflicts that each leave one unit a single copy to stand in, and not the same one,
      // leave it none.
      for (std::size_t i = 1; i < forced.size(); ++i) {
        if (forced[i].key == forced[i - 1].key) {
          node.dead = true;
          return node;
        }
      }
      std::vector<std::pair<Key, Id>> moves;
      moves.reserve(forced.size());
      for (const Move& move : forced) moves.emplace_back(move.key, move.copy);
      choices = node.choices.with(moves);
    }
  }

  // The conflicts of `node` in groups that share no file and no unit whose move could touch two
  // groups, each group in the order of its first conflict's names.
  std::vector<std::vector<std::size_t>> partition(const Node& node, std::optional<Key> ignored) {
    const std::vector<std::size_t>& conflicts = node.mine;
    std::vector<std::size_t> parent(conflicts.size());
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
    auto find = [&](std::size_t i) {
      while (parent[i] != i) i = parent[i] = parent[parent[i]];
      return i;
    };
    std::unordered_map<std::uint64_t, std::size_t> owner;  // a key or file, and a conflict
    auto join = [&](std::uint64_t thing, std::size_t i) {
      auto [it, fresh] = owner.emplace(thing, i);
      if (!fresh) parent[find(i)] = find(it->second);
    };
    Resolver resolver(c_, node.walk, node.choices);
    for (std::size_t i = 0; i < conflicts.size(); ++i) {
      const Conflict& conflict = node.analysis.conflicts[conflicts[i]];
      for (const Move& move : resolver.all(conflict)) {
        if (move.key != ignored) join(std::uint64_t{move.key} << 1, i);
      }
      if (conflict.kind != Conflict::Kind::Needs) {
        join((std::uint64_t{conflict.loss.taken} << 1) | 1, i);
      }
      for (Id file : conflict.involved) join((std::uint64_t{file} << 1) | 1, i);
    }
    std::unordered_map<std::size_t, std::size_t> group_of;
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::string> first;
    for (std::size_t i = 0; i < conflicts.size(); ++i) {
      auto [it, fresh] = group_of.emplace(find(i), groups.size());
      if (fresh) {
        groups.emplace_back();
        first.push_back(text_of(node.analysis.conflicts[conflicts[i]]));
      }
      groups[it->second].push_back(conflicts[i]);
      first[it->second] =
          std::min(first[it->second], text_of(node.analysis.conflicts[conflicts[i]]));
    }
    std::vector<std::size_t> order(groups.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return first[a] < first[b]; });
    std::vector<std::vector<std::size_t>> out;
    for (std::size_t i : order) out.push_back(std::move(groups[i]));
    return out;
  }

  struct Pending {
    Cost estimate;
    std::string order;
    Choices choices;
  };
  struct Later {
    bool operator()(const Pending& a, const Pending& b) const {
      if (better(a.estimate, b.estimate)) return false;
      if (better(b.estimate, a.estimate)) return true;
      return a.order > b.order;
    }
  };

  // Best first from `base`, the conflicts `mine` takes branched on one at a time: for a conflict,
  // each move that may resolve it. The first choice standing that no choice left can beat wins.
  // Whether a group's refusal is to be the nearest of its own choices only.
  enum class Fresh : bool { No, Yes };

  std::expected<Standing, TrovError> search_group(const Choices& base, const Filter& mine,
                                                  Fresh fresh) {
    if (fresh == Fresh::Yes) nearest_.reset();
    std::priority_queue<Pending, std::vector<Pending>, Later> queue;
    std::unordered_set<std::string> seen;
    // A choice is estimated by the walk it comes from: a move of a unit that walk does not use (one
    // needed only for another unit's analysis) costs nothing, as it costs nothing where it stands.
    auto offer = [&](Choices choices, const Walk* from) {
      std::string order = text_of(choices, &base);
      if (!seen.insert(order).second) return;
      Cost estimate = cost_of(choices, from);
      queue.push(Pending{std::move(estimate), std::move(order), std::move(choices)});
    };
    offer(base, nullptr);
    std::optional<Node> best;
    std::optional<Rank> best_rank;
    std::size_t tried = 0;
    std::vector<Key> branched;
    while (!queue.empty()) {
      if (tried == kMaxCombinations) {
        undecided_ = true;
        return std::unexpected(undecided(c_, branched, tried));
      }
      Pending next = queue.top();
      queue.pop();
      // Nothing left to try can keep the units nearer than the choice found; one equally near
      // may still come first by name.
      if (best && better(best_rank->cost, next.estimate)) break;
      ++tried;
      auto node = evaluate(std::move(next.choices), mine);
      if (!node) return std::unexpected(std::move(node).error());
      if (node->mine.empty()) {
        Rank rank = rank_of(node->choices, node->walk);
        if (!best || ahead(rank, *best_rank)) {
          best = std::move(*node);
          best_rank = std::move(rank);
        }
        continue;
      }
      if (node->dead) continue;
      // The conflict with the fewest ways out, the first by its names among equals.
      Resolver resolver(c_, node->walk, node->choices);
      std::optional<std::vector<Move>> fewest;
      std::string fewest_text;
      for (std::size_t i : node->mine) {
        const Conflict& conflict = node->analysis.conflicts[i];
        std::vector<Move> moves = resolver.all(conflict);
        std::string text = text_of(conflict);
        if (!fewest || moves.size() < fewest->size() ||
            (moves.size() == fewest->size() && text < fewest_text)) {
          fewest = std::move(moves);
          fewest_text = std::move(text);
        }
      }
      for (const Move& move : *fewest) {
        const Key unit = move.key & ~kSupport;
        if (std::find(branched.begin(), branched.end(), unit) == branched.end()) {
          branched.push_back(unit);
        }
        offer(node->choices.with(move.key, move.copy), &node->walk);
      }
    }
    if (best) return standing(std::move(*best));
    return std::unexpected(nearest_->error);
  }

  Candidates& c_;
  Walker& walker_;
  std::optional<Nearest> nearest_;
  bool undecided_ = false;  // a group passed the bound
};

}  // namespace

std::expected<Standing, TrovError> search(Candidates& candidates, Walker& walker) {
  return Search(candidates, walker).run();
}

}  // namespace trov_core::internal
