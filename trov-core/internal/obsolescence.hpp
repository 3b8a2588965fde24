// File: trov-core/internal/obsolescence.hpp
// What analysing files one after the other into one library does to the units already there, as
// the simulators check it. Analysing a unit records the version of every unit it names; analysing
// another unit of a name replaces the one there, and every unit analysed against the replaced
// version, directly or through others, is obsolete from then on. Naming an obsolete unit fails the
// analysis of the unit naming it (GHDL: "p1 is obsoleted by p0"; nvc refuses to load a unit whose
// dependency's checksum changed), and so does elaborating one. The collection keeps only choices
// whose order passes this check, and the ordering checks the order it gives with it.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace trov_core::internal {

/// One unit as a file declares it: the place it takes in the library (units of one slot replace
/// each other) and the slots it names for analysis. A slot nothing holds yet is passed over:
/// that a named unit is missing is analysis's own failure, not this check's.
struct CheckedUnit {
  std::uint32_t slot = 0;
  std::vector<std::uint32_t> names;
};

/// A unit by the place of its file in the order of analysis and its index in that file.
struct UnitPlace {
  std::uint32_t file = 0;
  std::uint32_t unit = 0;
  bool operator==(const UnitPlace&) const = default;
};

/// Where the order fails: `user` names `stale` (or, with no `user`, the run elaborates it), which
/// was analysed against `replaced`, directly or through other units, before `by` replaced it.
struct ObsoleteUse {
  std::optional<UnitPlace> user;
  UnitPlace stale;
  UnitPlace replaced;
  UnitPlace by;
};

/// The library as files are analysed into it, in order. A file may be tried: where it fails the
/// check the library is left as it was before it.
class LibraryState {
 public:
  /// Analyses the next file of the order (its units in order): the first of its units that names
  /// an obsolete one, if any, the library then holding the file's units up to that one.
  std::optional<ObsoleteUse> analyse(const std::vector<CheckedUnit>& units);
  /// What follows, up to `commit` or `rollback`, is a trial: `rollback` leaves the library as it
  /// was before it.
  void begin_trial();
  void commit();
  void rollback();
  /// The slots whose units the trial left obsolete, still held by the library: naming any of them
  /// later fails.
  std::vector<std::uint32_t> obsoleted_in_trial() const;
  /// Where the units of `slots` that the library holds now cannot be elaborated: the first of them
  /// that is obsolete.
  std::optional<ObsoleteUse> elaborate(const std::vector<std::uint32_t>& slots) const;

 private:
  static constexpr std::uint32_t kNone = 0xffff'ffff;
  struct Version {
    UnitPlace at;
    std::uint32_t slot = 0;
    bool obsolete = false;
    UnitPlace replaced;
    UnitPlace by;
    std::vector<std::uint32_t> dependents;  // versions analysed against this one
  };
  // What a tried file changed, undone in reverse where it fails.
  struct Change {
    enum class Kind : std::uint8_t { Added, Dependent, Current, Obsoleted } kind;
    std::uint32_t a = 0;  // Dependent, Obsoleted: the version; Current: the slot
    std::uint32_t b = 0;  // Current: the version it held, or kNone
  };
  void set_current(std::uint32_t slot, std::uint32_t version);

  std::uint32_t files_ = 0;
  std::vector<Version> versions_;
  std::unordered_map<std::uint32_t, std::uint32_t> current_;  // slot -> version
  bool logging_ = false;
  std::uint32_t trial_files_ = 0;
  std::vector<Change> log_;
};

/// The first place where analysing `files` in order, then elaborating the units of `elaborated`,
/// fails the check; none where the order stands.
std::optional<ObsoleteUse> first_obsolete_use(const std::vector<std::vector<CheckedUnit>>& files,
                                              const std::vector<std::uint32_t>& elaborated);

}  // namespace trov_core::internal
