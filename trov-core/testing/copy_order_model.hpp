// File: trov-core/testing/copy_order_model.hpp
// A plain model of a small workspace (its files and the design units each declares, uses and
// instantiates) and a brute force over it of which copies a bench run takes: every combination of
// copies, every order of analysis under GHDL's rules, and the order of preference among the
// outcomes that stand. The copy-order test holds the collection to it; it shares no code with the
// collection, only the key a unit is found by.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "trov-core/units.hpp"

namespace trov_core::testing::copy_order {

// ---- the workspace ------------------------------------------------------------------------------

inline constexpr int kPackages = 4;  // p0..p3
inline constexpr int kEntities = 3;  // e0..e2, each with one architecture `rtl`

/// What one unit of `work` holds ("slot"): a package, an entity, an architecture of one, and the
/// bench's entity `t_tb` and architecture `sim`. Two units of one slot replace each other.
inline constexpr int kSlots = 2 * kEntities + kPackages + 2;
inline constexpr int package_slot(int i) { return i; }
inline constexpr int entity_slot(int i) { return kPackages + i; }
inline constexpr int architecture_slot(int i) { return kPackages + kEntities + i; }
inline constexpr int kBenchEntity = kPackages + 2 * kEntities;
inline constexpr int kBenchArchitecture = kBenchEntity + 1;

inline bool is_architecture(int slot) {
  return slot == kBenchArchitecture ||
         (slot >= architecture_slot(0) && slot < architecture_slot(kEntities));
}

/// The slot's kind, name and (architectures) own name, as the collection's keys take them.
struct SlotName {
  UnitKind kind;
  std::string name;
  std::string architecture;
};
inline SlotName slot_name(int slot) {
  if (slot == kBenchEntity) return {UnitKind::Entity, "t_tb", ""};
  if (slot == kBenchArchitecture) return {UnitKind::Architecture, "t_tb", "sim"};
  if (slot < kPackages) return {UnitKind::Package, "p" + std::to_string(slot), ""};
  if (slot < architecture_slot(0)) {
    return {UnitKind::Entity, "e" + std::to_string(slot - entity_slot(0)), ""};
  }
  return {UnitKind::Architecture, "e" + std::to_string(slot - architecture_slot(0)), "rtl"};
}
/// "p1", "e0", "e0(rtl)": how the test's messages name a slot.
inline std::string slot_text(int slot) {
  SlotName n = slot_name(slot);
  return n.kind == UnitKind::Architecture ? n.name + "(" + n.architecture + ")" : n.name;
}

/// An instance in an architecture: `entity work.eJ` or `entity work.eJ(rtl)`.
struct Instance {
  int entity = 0;
  bool names_architecture = false;
};

/// One copy of a unit as a file declares it.
struct Unit {
  int slot = 0;
  /// Distinct for every copy: the bench's total shows which copy a real run took.
  int value = 0;
  std::vector<int> uses;            // packages (by index) its use clauses name, as written
  std::vector<Instance> instances;  // an architecture's instances, as written
};

/// The slots a unit names from `work` for analysis: its packages, an architecture's entity and
/// the entities its instances name.
inline std::vector<int> named(const Unit& unit) {
  std::vector<int> out;
  for (int p : unit.uses) out.push_back(package_slot(p));
  if (unit.slot == kBenchArchitecture) out.push_back(kBenchEntity);
  if (unit.slot != kBenchArchitecture && is_architecture(unit.slot)) {
    out.push_back(entity_slot(unit.slot - architecture_slot(0)));
  }
  for (const Instance& i : unit.instances) out.push_back(entity_slot(i.entity));
  return out;
}
/// The slots an elaborated architecture binds: the architecture of every entity it instantiates.
/// Every entity has the one architecture `rtl`, so the plain form binds the same slot as the
/// named one (the architecture of the entity analysed last is the version of that slot).
inline std::vector<int> bound(const Unit& unit) {
  std::vector<int> out;
  for (const Instance& i : unit.instances) out.push_back(architecture_slot(i.entity));
  return out;
}

struct File {
  std::string path;  // relative to the workspace, with '/'
  std::vector<Unit> units;
  /// Not empty: the file begins with a library clause naming this library, which the simulator
  /// does not find, so it cannot be analysed.
  std::string missing_library;

  /// The index in `units` of the unit of `slot`, or -1.
  int unit_of(int slot) const {
    for (std::size_t i = 0; i < units.size(); ++i) {
      if (units[i].slot == slot) return static_cast<int>(i);
    }
    return -1;
  }
};

inline constexpr int kOtherBench = 1000;  // the level of another bench's folder

struct Workspace {
  std::vector<File> files;  // files[0] is the bench's: bench/x/t_tb.vhd or bench/t_tb.vhd
  bool bench_in_folder = true;
  bool other_bench = false;  // bench/y/y_tb.vhd declares the bench y_tb

  /// How near the file lies to the bench: 0 for its own file, then its folder's tree, then
  /// `bench`'s (with `bench/common`, and `bench/x` where the bench lies directly in `bench`), then
  /// `hdl`; another bench's folder after every other file of the workspace.
  int level(int file) const {
    if (file == 0) return 0;
    const std::string& p = files[file].path;
    auto under = [&](std::string_view dir) {
      return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
    };
    if (under("bench/y")) return kOtherBench;
    if (bench_in_folder) {
      if (under("bench/x")) return 1;
      return under("bench") ? 2 : 3;
    }
    return under("bench") ? 1 : 2;
  }
  /// The user's levels are 0 up to this one (`bench`'s tree), inclusive.
  int last_user_level() const { return bench_in_folder ? 2 : 1; }
  bool user_file(int file) const { return level(file) <= last_user_level(); }

  /// The files declaring `slot`, in file order.
  std::vector<int> declaring(int slot) const {
    std::vector<int> out;
    for (std::size_t f = 0; f < files.size(); ++f) {
      if (files[f].unit_of(slot) >= 0) out.push_back(static_cast<int>(f));
    }
    return out;
  }
};

// ---- GHDL's rules -------------------------------------------------------------------------------

/// What analysing a unit needs of the units it names. The simulators' rule: each is in `work` and
/// up to date. A named unit analysed against a version that has been replaced since is "obsoleted
/// by" that unit (GHDL; nvc: its dependency's checksum changed), and so is one that names such a
/// unit, however far down; naming or elaborating one fails. The looser rule, presence alone (a
/// version its own names have since left behind included), is a fault the test must notice.
enum class Analysis : bool { NeedsPresence, NeedsUpToDate };

/// For each used slot, the file its unit is taken from; -1 for a slot the run does not use.
struct Outcome {
  std::array<int, kSlots> taken;
  Outcome() { taken.fill(-1); }
  friend auto operator<=>(const Outcome&, const Outcome&) = default;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

/// Analyses files into one library, each whole and its units in file order, and elaborates the
/// bench at the end. Versions are interned, so that states reached by several orders compare
/// equal.
class Library {
 public:
  Library(const Workspace& ws, Analysis rules) : ws_(ws), rules_(rules) {}

  /// The version (an index into the interned versions) each slot holds; -1 for none.
  using Work = std::array<std::int16_t, kSlots>;
  static Work empty() {
    Work w;
    w.fill(-1);
    return w;
  }

  /// Analyses `file` into `work`; false (and `work` left half done) where a unit cannot be
  /// analysed.
  bool analyse(int file, Work& work) {
    const File& f = ws_.files[file];
    for (std::size_t u = 0; u < f.units.size(); ++u) {
      std::vector<std::pair<int, int>> seen;
      for (int slot : named(f.units[u])) {
        const int version = work[slot];
        if (version < 0) return false;
        if (rules_ == Analysis::NeedsUpToDate && !up_to_date(version, work)) return false;
        seen.emplace_back(slot, version);
      }
      work[f.units[u].slot] = static_cast<std::int16_t>(intern(file, static_cast<int>(u), seen));
    }
    return true;
  }

  /// The outcome of elaborating the bench from `work`: every used unit present and still built
  /// on the versions it saw. None where that fails.
  std::optional<Outcome> elaborate(const Work& work) const {
    std::vector<int> used = {kBenchEntity, kBenchArchitecture};
    std::array<bool, kSlots> is_used{};
    is_used[kBenchEntity] = is_used[kBenchArchitecture] = true;
    for (std::size_t i = 0; i < used.size(); ++i) {
      const int version = work[used[i]];
      if (version < 0) return std::nullopt;
      const Unit& unit = unit_of(version);
      std::vector<int> next = named(unit);
      // Only an architecture that runs binds: every used architecture is the one that runs.
      for (int slot : bound(unit)) next.push_back(slot);
      for (int slot : next) {
        if (!is_used[slot]) {
          is_used[slot] = true;
          used.push_back(slot);
        }
      }
    }
    Outcome out;
    for (int slot : used) {
      for (const auto& [named_slot, version] : versions_[work[slot]].seen) {
        if (work[named_slot] != version) return std::nullopt;
      }
      out.taken[slot] = versions_[work[slot]].file;
    }
    return out;
  }

 private:
  struct Version {
    int file;
    int unit;
    std::vector<std::pair<int, int>> seen;  // (slot, version) of every slot the unit named
  };

  const Unit& unit_of(int version) const {
    return ws_.files[versions_[version].file].units[versions_[version].unit];
  }

  bool up_to_date(int version, const Work& work) const {
    for (const auto& [slot, seen] : versions_[version].seen) {
      if (work[slot] != seen || !up_to_date(seen, work)) return false;
    }
    return true;
  }

  int intern(int file, int unit, const std::vector<std::pair<int, int>>& seen) {
    std::string key = std::to_string(file) + ":" + std::to_string(unit);
    for (const auto& [slot, version] : seen) {
      key += "," + std::to_string(slot) + "=" + std::to_string(version);
    }
    auto [it, added] = index_.emplace(key, static_cast<int>(versions_.size()));
    if (added) versions_.push_back(Version{file, unit, seen});
    return it->second;
  }

  const Workspace& ws_;
  Analysis rules_;
  std::vector<Version> versions_;
  std::unordered_map<std::string, int> index_;
};

/// Analyses `order` and elaborates the bench as GHDL would: a file naming a missing library fails.
inline std::optional<Outcome> run(const Workspace& ws, const std::vector<int>& order,
                                  Analysis rules) {
  Library library(ws, rules);
  Library::Work work = Library::empty();
  for (int file : order) {
    if (!ws.files[file].missing_library.empty()) return std::nullopt;
    if (!library.analyse(file, work)) return std::nullopt;
  }
  return library.elaborate(work);
}

/// The bench's total for an outcome: each unit's value plus those of the constants it uses; an
/// architecture adds its entity's and its instances' outputs.
inline long total(const Workspace& ws, const Outcome& outcome) {
  auto unit = [&](int slot) -> const Unit& {
    const File& f = ws.files[outcome.taken[slot]];
    return f.units[f.unit_of(slot)];
  };
  auto value = [&](auto& self, int slot) -> long {
    const Unit& u = unit(slot);
    long sum = u.value;
    for (int p : u.uses) sum += self(self, package_slot(p));
    if (is_architecture(slot) && slot != kBenchArchitecture) {
      sum += self(self, entity_slot(slot - architecture_slot(0)));
    }
    for (const Instance& i : u.instances) sum += self(self, architecture_slot(i.entity));
    return sum;
  };
  return value(value, kBenchArchitecture);
}

// ---- which choices exist ------------------------------------------------------------------------

/// A standing outcome, with an order of analysis that gives it.
struct Standing {
  Outcome outcome;
  std::vector<int> order;  // one analysing no file that names a missing library where one does
  bool clean = false;      // some order giving it analyses no file naming a missing library
  std::set<std::string> libraries;  // the missing libraries that the other orders analyse
};

struct Choices {
  std::vector<Standing> standing;  // by outcome
  /// Slots that every combination needs and that no copy can be analysed for.
  std::vector<int> always_missing;
  std::size_t combinations = 0;  // combinations of copies of the needed slots
  std::size_t sets = 0;          // distinct sets of files they analyse
};

/// Whether a user's copy that cannot be analysed is a copy all the same (the run then fails
/// naming its library when the best outcome analyses it) or none at all.
enum class KeepUsersCopies : bool { No, Yes };

/// Every outcome that some combination of copies and some order of its files gives, and that
/// stands. A copy that cannot be analysed is no copy at all, except a user's when `keep` says so:
/// it is then analysed as if the library were there, and the orders that analyse it are unclean.
inline Choices standing_outcomes(const Workspace& ws, Analysis rules, KeepUsersCopies keep) {
  const int files = static_cast<int>(ws.files.size());
  std::vector<bool> copy(files);
  for (int f = 0; f < files; ++f) {
    copy[f] =
        ws.files[f].missing_library.empty() || (keep == KeepUsersCopies::Yes && ws.user_file(f));
  }
  std::array<std::vector<int>, kSlots> copies;
  for (int slot = 0; slot < kSlots; ++slot) {
    for (int f : ws.declaring(slot)) {
      if (copy[f]) copies[slot].push_back(f);
    }
  }

  // The combinations, one needed slot at a time: only what S or the run needs is chosen, so
  // that combinations differing in slots nothing needs are not walked twice.
  Choices out;
  std::set<std::uint32_t> sets;
  std::uint32_t always_missing = ~0u;
  std::array<int, kSlots> chosen;
  chosen.fill(-1);
  chosen[kBenchEntity] = chosen[kBenchArchitecture] = 0;
  auto expand = [&](auto& self) -> void {
    std::uint32_t needed = 0;
    // Every unit of every file of S needs what it names and its file does not declare before it.
    for (int f = 0; f < files; ++f) {
      bool in_s = f == 0;
      for (int slot = 0; slot < kSlots && !in_s; ++slot) in_s = chosen[slot] == f;
      if (!in_s) continue;
      const File& file = ws.files[f];
      for (std::size_t u = 0; u < file.units.size(); ++u) {
        for (int slot : named(file.units[u])) {
          bool before = false;
          for (std::size_t earlier = 0; earlier < u; ++earlier) {
            before = before || file.units[earlier].slot == slot;
          }
          if (!before) needed |= 1u << slot;
        }
      }
    }
    // Every used unit brings the chosen copy of what it names and binds.
    std::vector<int> used = {kBenchEntity, kBenchArchitecture};
    std::uint32_t is_used = (1u << kBenchEntity) | (1u << kBenchArchitecture);
    for (std::size_t i = 0; i < used.size(); ++i) {
      const int f = chosen[used[i]];
      if (f < 0) continue;
      const Unit& unit = ws.files[f].units[ws.files[f].unit_of(used[i])];
      std::vector<int> next = named(unit);
      for (int slot : bound(unit)) next.push_back(slot);
      for (int slot : next) {
        needed |= 1u << slot;
        if (!(is_used & (1u << slot))) {
          is_used |= 1u << slot;
          used.push_back(slot);
        }
      }
    }
    std::uint32_t missing = 0;
    for (int slot = 0; slot < kSlots; ++slot) {
      if (!(needed & (1u << slot)) || chosen[slot] >= 0) continue;
      if (copies[slot].empty()) {
        missing |= 1u << slot;
        continue;
      }
      for (int f : copies[slot]) {
        chosen[slot] = f;
        self(self);
      }
      chosen[slot] = -1;
      return;
    }
    ++out.combinations;
    always_missing &= missing;
    // A slot needed with no copy fails the analysis of the file needing it, or the elaboration.
    if (missing != 0) return;
    std::uint32_t s = 1;
    for (int slot = 0; slot < kSlots; ++slot) {
      if (chosen[slot] >= 0) s |= 1u << chosen[slot];
    }
    sets.insert(s);
  };
  expand(expand);
  out.sets = sets.size();
  for (int slot = 0; slot < kSlots; ++slot) {
    if (always_missing != ~0u && (always_missing & (1u << slot))) {
      out.always_missing.push_back(slot);
    }
  }

  // Every order of every S, depth first; a state (files analysed, what `work` holds) reached by
  // another order before is not walked again.
  std::map<Outcome, Standing> found;
  for (std::uint32_t s : sets) {
    std::vector<int> members;
    for (int f = 0; f < files; ++f) {
      if (s & (1u << f)) members.push_back(f);
    }
    bool clean = true;
    std::set<std::string> libraries;
    for (int f : members) {
      if (!ws.files[f].missing_library.empty()) {
        clean = false;
        libraries.insert(ws.files[f].missing_library);
      }
    }
    Library library(ws, rules);
    std::unordered_set<std::string> visited;
    std::vector<int> order;
    auto walk = [&](auto& self, std::uint32_t done, const Library::Work& work) -> void {
      if (order.size() == members.size()) {
        std::optional<Outcome> outcome = library.elaborate(work);
        if (!outcome) return;
        auto [it, added] = found.try_emplace(*outcome);
        Standing& st = it->second;
        if (added) {
          st.outcome = *outcome;
          st.order = order;
        }
        if (clean && !st.clean) st.order = order;
        st.clean = st.clean || clean;
        st.libraries.insert(libraries.begin(), libraries.end());
        return;
      }
      for (std::size_t m = 0; m < members.size(); ++m) {
        if (done & (1u << m)) continue;
        Library::Work next = work;
        if (!library.analyse(members[m], next)) continue;
        std::string key(sizeof(std::uint32_t) + sizeof(next), '\0');
        const std::uint32_t now = done | (1u << m);
        std::memcpy(key.data(), &now, sizeof now);
        std::memcpy(key.data() + sizeof now, next.data(), sizeof next);
        if (!visited.insert(key).second) continue;
        order.push_back(members[m]);
        self(self, now, next);
        order.pop_back();
      }
    };
    walk(walk, 0, Library::empty());
  }
  for (auto& [outcome, standing] : found) {
    if (standing.clean) standing.libraries.clear();
    out.standing.push_back(std::move(standing));
  }
  return out;
}

// ---- the order of preference --------------------------------------------------------------------

enum class Criterion { Levels, Moved, Ranks, Names };
inline const char* criterion_text(Criterion c) {
  static const char* const kTexts[] = {"levels", "moved", "ranks", "names"};
  return kTexts[static_cast<int>(c)];
}

/// How outcomes are compared: the model's order, or one of the faults the test must notice.
struct Preference {
  std::array<Criterion, 4> order = {Criterion::Levels, Criterion::Moved, Criterion::Ranks,
                                    Criterion::Names};
  enum class Filter {
    /// A copy outside the user's levels that cannot be analysed is no copy at all.
    BeforeLevels,
    /// Fault: such a copy still counts for where a unit's nearest copy lies.
    AfterLevels,
    /// Fault: the user's copies that cannot be analysed are dropped too, and silently replaced.
    AlsoUsersCopies,
  };
  Filter filter = Filter::BeforeLevels;
  /// Copies equally near rank by their paths (component by component), or (fault) in the order
  /// of the candidates, given as file indices.
  std::vector<int> tie_order = {};
  /// An entity's architecture ranks by where it lies from the entity's copy taken (the user's
  /// first, then those written for that copy, then the nearer to it), or (fault) by its level as
  /// any other unit does.
  enum class Architectures { ByEntitysCopy, ByLevel };
  Architectures architectures = Architectures::ByEntitysCopy;
};

/// How far the file at `to` lies from the one at `from` (paths with '/'), compared in order: 0 for
/// the same file, else 1; whether `to` alone lies in another bench's folder; how many directories
/// up from `from`'s the two meet; how many down from there to `to`'s.
inline std::array<int, 4> distance(const std::string& from, const std::string& to,
                                   bool to_other_bench) {
  if (from == to) return {0, 0, 0, 0};
  auto dirs = [](const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', start)) {
      out.push_back(path.substr(start, slash - start));
      start = slash + 1;
    }
    return out;
  };
  const std::vector<std::string> a = dirs(from), b = dirs(to);
  std::size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  return {1, to_other_bench, static_cast<int>(a.size() - common),
          static_cast<int>(b.size() - common)};
}

/// The outcome preferred among the standing ones, and why.
class Judge {
 public:
  Judge(const Workspace& ws, Preference preference) : ws_(ws), pref_(std::move(preference)) {
    const bool keep_users = pref_.filter != Preference::Filter::AlsoUsersCopies;
    for (int slot = 0; slot < kSlots; ++slot) {
      std::vector<int> all = ws.declaring(slot);
      sort_copies(all);
      std::vector<int> kept;
      for (int f : all) {
        if (ws.files[f].missing_library.empty() || (keep_users && ws.user_file(f))) {
          kept.push_back(f);
        }
      }
      copies_[slot] = kept;
      nearest_for_levels_[slot] = pref_.filter == Preference::Filter::AfterLevels
                                      ? (all.empty() ? -1 : all[0])
                                      : (kept.empty() ? -1 : kept[0]);
    }
  }

  /// The sorted copies of `slot` (files outside the user's levels that cannot be analysed are
  /// none).
  const std::vector<int>& copies(int slot) const { return copies_[slot]; }

  /// Negative where `a` is preferred, positive where `b` is, zero where they are one outcome;
  /// `decided` is set to the criterion that told them apart.
  int compare(const Outcome& a, const Outcome& b, Criterion* decided = nullptr) const {
    for (Criterion c : pref_.order) {
      const int r = compare_by(c, a, b);
      if (r != 0) {
        if (decided) *decided = c;
        return r;
      }
    }
    return 0;
  }

 private:
  void sort_copies(std::vector<int>& files) const {
    auto tie = [&](int f) {
      auto it = std::find(pref_.tie_order.begin(), pref_.tie_order.end(), f);
      return it - pref_.tie_order.begin();
    };
    std::sort(files.begin(), files.end(), [&](int a, int b) {
      const int la = ws_.level(a), lb = ws_.level(b);
      if (la != lb) return la < lb;
      if (!pref_.tie_order.empty()) return tie(a) < tie(b);
      return path_less(ws_.files[a].path, ws_.files[b].path);
    });
  }

  static bool path_less(const std::string& a, const std::string& b) {
    return std::filesystem::path(a).compare(std::filesystem::path(b)) < 0;
  }

  // The copies of `slot` in `files` as outcome `o` ranks them: an architecture of an entity by
  // where it lies from the entity's copy `o` takes, equal places by level and path; any other
  // unit as sorted.
  std::vector<int> ranked(const Outcome& o, int slot, std::vector<int> files) const {
    if (pref_.architectures == Preference::Architectures::ByLevel || !is_architecture(slot) ||
        slot == kBenchArchitecture) {
      return files;
    }
    const int entity = entity_slot(slot - architecture_slot(0));
    const int e = o.taken[entity];
    if (e < 0) return files;
    const std::vector<int> entity_copies = ws_.declaring(entity);
    auto far = [&](int from, int to) {
      const bool other = ws_.level(to) == kOtherBench && ws_.level(from) != kOtherBench;
      return distance(ws_.files[from].path, ws_.files[to].path, other);
    };
    auto place = [&](int f) {
      const int user = ws_.user_file(f) ? ws_.level(f) : std::numeric_limits<int>::max();
      bool elsewhere = false;
      for (int x : entity_copies) elsewhere = elsewhere || (x != e && far(f, x) < far(f, e));
      return std::tuple(user, elsewhere, far(e, f));
    };
    std::stable_sort(files.begin(), files.end(), [&](int a, int b) { return place(a) < place(b); });
    return files;
  }
  std::vector<int> copies_in(const Outcome& o, int slot) const {
    return ranked(o, slot, copies_[slot]);
  }
  int nearest_for_levels(const Outcome& o, int slot) const {
    if (!is_architecture(slot) || nearest_for_levels_[slot] < 0) return nearest_for_levels_[slot];
    std::vector<int> all = ws_.declaring(slot);
    sort_copies(all);
    if (pref_.filter != Preference::Filter::AfterLevels) all = copies_[slot];
    const std::vector<int> near = ranked(o, slot, all);
    return near.empty() ? -1 : near.front();
  }

  int rank(const Outcome& o, int slot, int file) const {
    const std::vector<int> c = copies_in(o, slot);
    return static_cast<int>(std::find(c.begin(), c.end(), file) - c.begin());
  }
  bool moved(const Outcome& o, int slot) const {
    return o.taken[slot] >= 0 && o.taken[slot] != copies_in(o, slot).front();
  }

  int compare_by(Criterion c, const Outcome& a, const Outcome& b) const {
    switch (c) {
      case Criterion::Levels: {
        // Per level from the bench outward: the used units whose nearest copy lies there and
        // that are taken from farther out. Fewer wins at the first level where they differ.
        auto counts = [&](const Outcome& o) {
          std::map<int, int> per_level;
          for (int slot = 0; slot < kSlots; ++slot) {
            if (o.taken[slot] < 0) continue;
            const int nearest = ws_.level(nearest_for_levels(o, slot));
            per_level[nearest];
            if (ws_.level(o.taken[slot]) > nearest) ++per_level[nearest];
          }
          return per_level;
        };
        std::map<int, int> ca = counts(a), cb = counts(b);
        std::set<int> levels;
        for (const auto& [l, n] : ca) levels.insert(l);
        for (const auto& [l, n] : cb) levels.insert(l);
        for (int l : levels) {
          const int na = ca.contains(l) ? ca[l] : 0, nb = cb.contains(l) ? cb[l] : 0;
          if (na != nb) return na < nb ? -1 : 1;
        }
        return 0;
      }
      case Criterion::Moved: {
        int na = 0, nb = 0;
        for (int slot = 0; slot < kSlots; ++slot) {
          na += moved(a, slot);
          nb += moved(b, slot);
        }
        return na == nb ? 0 : (na < nb ? -1 : 1);
      }
      case Criterion::Ranks: {
        int na = 0, nb = 0;
        for (int slot = 0; slot < kSlots; ++slot) {
          if (a.taken[slot] >= 0) na += rank(a, slot, a.taken[slot]);
          if (b.taken[slot] >= 0) nb += rank(b, slot, b.taken[slot]);
        }
        return na == nb ? 0 : (na < nb ? -1 : 1);
      }
      case Criterion::Names: {
        // The outcome holding the smallest move (unit key, then path) the other lacks wins.
        using Move = std::pair<std::string, std::filesystem::path>;
        auto moves = [&](const Outcome& o) {
          std::set<Move> out;
          for (int slot = 0; slot < kSlots; ++slot) {
            if (!moved(o, slot)) continue;
            SlotName n = slot_name(slot);
            out.emplace(unit_key(n.kind, n.name, n.architecture), ws_.files[o.taken[slot]].path);
          }
          return out;
        };
        std::set<Move> ma = moves(a), mb = moves(b);
        std::optional<Move> smallest;
        bool in_a = false;
        for (const Move& m : ma) {
          if (!mb.contains(m) && (!smallest || m < *smallest)) smallest = m, in_a = true;
        }
        for (const Move& m : mb) {
          if (!ma.contains(m) && (!smallest || m < *smallest)) smallest = m, in_a = false;
        }
        if (!smallest) return 0;
        return in_a ? -1 : 1;
      }
    }
    return 0;
  }

  const Workspace& ws_;
  Preference pref_;
  std::array<std::vector<int>, kSlots> copies_;
  std::array<int, kSlots> nearest_for_levels_;
};

/// What the run must do with a workspace.
struct Verdict {
  enum class Kind {
    Runs,            // `best` stands, analysing no file that names a missing library
    MissingLibrary,  // the best outcome analyses a user's file naming a missing library
    NoCopy,          // a needed unit has no copy that can be analysed
    NothingStands,
  };
  Kind kind = Kind::NothingStands;
  Standing best;
  std::set<std::string> libraries;  // MissingLibrary, NoCopy: the libraries named
  std::vector<int> no_copy;         // NoCopy: the units without a copy
  /// Per criterion, the standing outcomes that the best one is preferred to by it.
  std::array<int, 4> decided = {};
  std::size_t standing = 0;
};

inline Verdict judge(const Workspace& ws, const Choices& choices, const Preference& preference) {
  Verdict v;
  v.standing = choices.standing.size();
  if (choices.standing.empty()) {
    if (choices.always_missing.empty()) return v;
    v.kind = Verdict::Kind::NoCopy;
    v.no_copy = choices.always_missing;
    for (int slot : v.no_copy) {
      for (int f : ws.declaring(slot)) v.libraries.insert(ws.files[f].missing_library);
    }
    return v;
  }
  Judge judge(ws, preference);
  const Standing* best = &choices.standing.front();
  for (const Standing& s : choices.standing) {
    if (judge.compare(s.outcome, best->outcome) < 0) best = &s;
  }
  for (const Standing& s : choices.standing) {
    Criterion c{};
    if (judge.compare(best->outcome, s.outcome, &c) < 0) ++v.decided[static_cast<int>(c)];
  }
  v.best = *best;
  v.kind = best->clean ? Verdict::Kind::Runs : Verdict::Kind::MissingLibrary;
  v.libraries = best->libraries;
  return v;
}

inline Verdict judge(const Workspace& ws, const Preference& preference = {},
                     Analysis rules = Analysis::NeedsUpToDate) {
  const KeepUsersCopies keep = preference.filter == Preference::Filter::AlsoUsersCopies
                                   ? KeepUsersCopies::No
                                   : KeepUsersCopies::Yes;
  return judge(ws, standing_outcomes(ws, rules, keep), preference);
}

}  // namespace trov_core::testing::copy_order
