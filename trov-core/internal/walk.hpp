// File: trov-core/internal/walk.hpp
// The second stage of a collection: for a given choice of copies, what the run takes. A file is
// analysed whole, so everything any of its units names for analysis is needed; only what the run
// elaborates (the bench, the architectures taken for the entities it binds, the blocks and
// generate statements inside them) binds further entities, through its instances. The walk is a
// function of the choices it is given; the search (search.hpp) picks them.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "trov-core/error.hpp"
#include "trov-core/internal/candidates.hpp"
#include "trov-core/ordering.hpp"

namespace trov_core::internal {

/// Marks a choice's key as a support: `key | kSupport` names the copy of the unit of `key` that the
/// units the run does not use are analysed against, where that is not the copy the run uses (an
/// older copy analysed first, then replaced). Interned keys never reach this bit.
inline constexpr Key kSupport = 0x8000'0000;

/// The copies the search chose away from the nearest: for some units, the file to take each from,
/// and for some, the file whose copy the units the run does not use are analysed against. Kept
/// sorted by key.
class Choices {
 public:
  /// The file to take `key` from, or `nearest` where no choice names it.
  Id pick(Key key, Id nearest) const;
  bool fixes(Key key) const;
  /// The same choices with `key` taken from `copy` (replacing an earlier choice of it).
  Choices with(Key key, Id copy) const;
  /// The same choices with each of `moves` (sorted by key, each key once) made.
  Choices with(const std::vector<std::pair<Key, Id>>& moves) const;
  const std::vector<std::pair<Key, Id>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<Key, Id>> entries_;
};

/// A copy a file declares of a unit the run uses and takes from another file: analysed first, it
/// is replaced by the one taken.
struct Loss {
  Id file;
  Id taken;
  Key key;             // the unit as `file` declares it
  std::uint32_t unit;  // its index in the file's declared units
};

/// A unit as a file declares it: an elaborated architecture, or a unit an order fails at.
struct UnitAt {
  Id file;
  std::uint32_t unit;
  bool operator==(const UnitAt&) const = default;
};

/// What cannot stand: a loss where a unit the run uses from the losing file names the copy it
/// loses (`Uses`), or where the order the loss asks for closes a cycle with what the files need
/// for analysis (`Cycle`); or files that need each other for analysis, as taken, with no loss
/// among them (`Needs`, whose `loss` names no unit: its key is `kNoUnit`); or two files whose
/// units the run surely uses each needing their own copy of one unit (`Contested`, the loss as if
/// the nearer copy were taken); or a unit needed that only files left out declare, or a body that
/// only files declaring another copy of its package hold, written for that copy (`Missing`, the
/// loss naming the unit and the first file asking for it); or an order in which a unit names one
/// analysed against a copy replaced since (`Obsolete`: the loss is the copy replaced and the copy
/// replacing it, `stale` the unit built on it, `user` the unit naming that one, none where the
/// run elaborates it).
struct Conflict {
  enum class Kind : std::uint8_t { Uses, Cycle, Needs, Contested, Missing, Obsolete };
  static constexpr Key kNoUnit = std::numeric_limits<Key>::max();
  Kind kind = Kind::Uses;
  Loss loss;
  /// The files whose units the run might take elsewhere so that the conflict goes: the losing
  /// file, or every file of the cycle but the root.
  std::vector<Id> involved;
  /// For a cycle: the units files of the cycle need some copy of, for units the run does not use
  /// (by the key named): another copy analysed before them may break it.
  std::vector<std::pair<Id, Key>> loose;
  /// For `Obsolete`: the unit built on the copy replaced, and the unit naming it.
  std::optional<UnitAt> stale;
  std::optional<UnitAt> user;
};

/// The unit a file takes for a slot.
struct Chosen {
  Id file;
  Key key;
};

/// Architectures of an entity bound by default (or of the bench's own), equally near, in several
/// files: the run takes those of one file, the first by the order, and says so.
struct ArchitectureTie {
  std::string entity;                               // as its first architecture names it
  std::vector<std::pair<Id, std::string>> choices;  // each file and its architecture, in order
  Id taken;                                         // the file whose architecture runs
  bool bench = false;                               // the bench's own entity
};

/// What a run takes for one choice of copies.
struct Walk {
  /// The files taken, in the order visited: the root first, then depth first as needed, the file
  /// taken last visited first.
  std::vector<Id> files;
  /// For each slot the run needs, the copy taken; and the slots in the order first needed. A file
  /// is analysed whole, so a slot is needed as soon as any unit of a taken file names it.
  std::unordered_map<Slot, Chosen> chosen;
  std::vector<Slot> chosen_order;
  /// The slots the run uses: the bench's entity and architecture, what a used unit names, the
  /// architectures used instances bind and a used package's body. Only these must stand: the
  /// other units of a taken file are analysed and may be replaced or go out of date.
  std::unordered_set<Slot> used;
  /// For each slot, the files whose units asked for it (the root included), each once.
  std::unordered_map<Slot, std::vector<Id>> asked_by;
  /// For each entity an instance binds by default (by its slot), the architectures taken for that.
  std::unordered_map<Slot, std::vector<Key>> by_default;
  /// The units elaborated (by `at`), each with the units its instances bind: entities,
  /// architectures and configurations.
  std::unordered_map<std::uint64_t, std::vector<Key>> elaborated;
  static std::uint64_t at(UnitAt unit) { return (std::uint64_t{unit.file} << 32) | unit.unit; }
  /// The architectures of the bench's entity elaborated: the last is the one that runs.
  std::vector<UnitAt> bench_architectures;
  /// Entities whose architectures bound by default lay equally near in several files.
  std::vector<ArchitectureTie> ties;
  /// Copies every standing choice takes, which the walk took at once: a unit the run surely uses
  /// names one its own file declares. The search adds them to its choices.
  std::vector<std::pair<Key, Id>> forced;
  /// Units needed that only files left out declare (or, for a body, only files declaring another
  /// copy of its package), each with the files asking for it.
  std::vector<std::pair<Key, std::vector<Id>>> missing;
  /// Two files whose units the run surely uses each need their own copy of one unit: no choice
  /// with these stands. The loss names the file the nearer copy is in as the one taken from.
  std::optional<Loss> contradiction;

  /// The copy taken for `slot`, or null.
  const Chosen* choice(Slot slot) const {
    auto it = chosen.find(slot);
    return it == chosen.end() ? nullptr : &it->second;
  }
  /// Whether `file` gives the run its unit of `key`.
  bool keeps(Id file, Key key, const Candidates& candidates) const {
    const Chosen* taken = choice(candidates.info(key).slot);
    return taken != nullptr && taken->file == file && taken->key == key;
  }
  /// Whether the run uses the unit of `key` that `file` declares.
  bool uses(Id file, Key key, const Candidates& candidates) const {
    return keeps(file, key, candidates) && used.contains(candidates.info(key).slot);
  }
};

/// The losses and conflicts of a walk, and the graph of its files that analysis orders.
struct Analysis {
  /// The copies taken files declare of used units that the run takes from other files.
  std::vector<Loss> losses;
  std::vector<Conflict> conflicts;
  /// One node per file of `Walk::files`, in that order: the files each must follow. A used unit
  /// is analysed after the copies taken of what it names; a file losing a used unit goes before
  /// the file it is taken from; a unit the run does not use needs some copy of each unit it names
  /// analysed before it, and where the walk stands the graph names the one an order found.
  AnalysisGraph graph;
  /// Pairs (node, node) the order keeps where it closes no cycle: an instance's file after the
  /// files of what it binds.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> soft;
  /// Where the walk stands: an order of its nodes that the simulator's check passes
  /// (`internal/obsolescence.hpp`), one the graph allows.
  std::vector<std::uint32_t> order;
};

/// Walks the run's needs for given choices. `entity` is the bench's entity, elaborated as the run
/// elaborates it; empty: nothing is elaborated, only what analysis needs is taken.
class Walker {
 public:
  Walker(Candidates& candidates, std::string_view entity)
      : candidates_(candidates), entity_(entity) {}

  /// What the run takes with `choices`. Fails with the first read error of a candidate ranked
  /// before the copy taken of a unit the run needs.
  std::expected<Walk, TrovError> walk(const Choices& choices);

  /// The losses and conflicts of `walk`, with the graph of its files.
  Analysis analyse(const Walk& walk);

  /// Files (by id, true for each) whose needs an earlier walk over the same candidates took in
  /// full, with everything they reach: a walk still takes such a file, but neither visits it nor
  /// follows the units it declares, so that it costs only what is new. Such a walk lists only the
  /// files it visits; null (the default) passes over nothing.
  void pass_over(const std::vector<bool>* settled) { settled_ = settled; }

 private:
  Candidates& candidates_;
  std::string entity_;
  const std::vector<bool>* settled_ = nullptr;
};

}  // namespace trov_core::internal
