// File: trov-core/internal/search.hpp
// The third stage of a collection: the choice of copies that stands, first by the order of
// preference (collection.hpp). Every unit is taken from its nearest copy first; where that leaves
// conflicts, a move no standing choice can do without is made at once, for every such conflict
// together, and what is left is searched best first: conflicts that share no file and no unit
// whose move could touch both apart from each other, and conflicts that hang together only
// through one unit once for each of its copies.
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

/// The choice that stands, first by the order of preference: a unit leaves a nearer level only
/// when no choice keeps it there (the user's levels first), then as few units as possible leave
/// their nearest copy, then as few copies as possible are passed over, counting only the units the
/// run uses; choices equal in all three by their moves' unit and file names, compared as sets, so
/// that the order of use clauses and of files never decides (copies that cannot be analysed are no
/// copies: `Candidates::declaring`). Fails with the refusal of the choice that came nearest to
/// standing where none stands, with a message of its own where a group of conflicts passes
/// `kMaxCombinations`, and with the first read error of a needed candidate.
std::expected<Standing, TrovError> search(Candidates& candidates, Walker& walker);

}  // namespace trov_core::internal
