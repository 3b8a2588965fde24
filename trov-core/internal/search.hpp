// File: trov-core/internal/search.hpp
// The third stage of a collection: the choice of copies that stands. Every unit is taken from its
// nearest copy first; where that leaves conflicts, a move no standing choice can do without (a
// unit left with one copy that can stand) is made at once, for every such conflict together, and
// what is left is searched, conflicts that share no file and no unit whose move could touch both
// apart from each other.
#pragma once

#include <cstddef>
#include <expected>

#include "trov-core/error.hpp"
#include "trov-core/internal/candidates.hpp"
#include "trov-core/internal/walk.hpp"

namespace trov_core::internal {

/// The most choices the search walks for one group of conflicts that depend on each other.
inline constexpr std::size_t kMaxCombinations = 4096;

/// A choice of copies that stands, the walk it gives and that walk's analysis.
struct Standing {
  Choices choices;
  Walk walk;
  Analysis analysis;
};

/// The choice that keeps the units nearest the bench and stands: a unit leaves a nearer level
/// only when no choice keeps it there, then as few units as possible leave their nearest copy,
/// then as few copies as possible are passed over; choices equal in all three by the names of
/// their units and files, so that the order of use clauses and of files never decides. Fails
/// with the refusal of the choice that came nearest to standing where none stands, with a
/// message of its own where a group of conflicts passes `kMaxCombinations`, and with the first
/// read error of a needed candidate.
std::expected<Standing, TrovError> search(Candidates& candidates, Walker& walker);

}  // namespace trov_core::internal
