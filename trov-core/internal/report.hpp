// File: trov-core/internal/report.hpp
// The last stage of a collection: what it tells the run and the user. The files to analyse with
// the graph that orders them, the copies taken, the architectures that run, the warnings about
// copies left out, and the texts of a refusal.
#pragma once

#include <cstddef>
#include <vector>

#include "trov-core/collection.hpp"
#include "trov-core/error.hpp"
#include "trov-core/internal/candidates.hpp"
#include "trov-core/internal/walk.hpp"

namespace trov_core::internal {

/// The collection of a standing walk.
Collection collection(Candidates& candidates, const Walk& walk, Analysis analysis,
                      std::string_view entity);

/// The refusal for a conflict of `walk`: Testbench "{unit} is declared in both {A} (needed for
/// {..}) and {B} (needed for {..}); analysed into one library, one replaces the other, and no order
/// of analysis keeps the one taken", where an order fails at a unit built on the copy replaced
/// followed by ": {unit} in {file} is built on the one replaced, and {file} needs it for {unit}"
/// (or "and the run elaborates it"); for files that need each other, Dependency "Got circular
/// dependency".
TrovError refusal(Candidates& candidates, const Walk& walk, const Conflict& conflict);

/// The failure where a unit the run needs is declared only by files left out: Testbench "{unit}
/// is needed, but no file the run can analyse declares it: {file} names library {L}, which the
/// simulator will not find; {file} declares another bench, {b}, and is analysed for it alone".
TrovError unavailable(Candidates& candidates, Key key);

/// The failure where the search passed its bound (`tried` choices) for a group of conflicts:
/// Testbench "could not decide which copies of {units} to take: …", naming the units whose copies
/// it could not decide among and the bound.
TrovError undecided(Candidates& candidates, std::vector<Key> units, std::size_t tried);

}  // namespace trov_core::internal
