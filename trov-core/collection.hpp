// File: trov-core/collection.hpp
// What a run analyses into `work` for one root file (a bench, or the entity a mixed-signal bench
// simulates): the files it needs, and for every unit it uses the one file that unit is taken from
// where several declare it. Four stages, each in a file of its own under internal/: an index of
// the candidates that reads only the files whose declaring words can name what is looked for
// (candidates); the walk of what the run takes for a given choice of copies, where a file is
// analysed whole but only what the run elaborates binds further entities (walk); the search for
// the choice that stands, first by the order of preference `collect` states (search); and what
// the run is told (report), the graph that orders the files among it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "trov-core/error.hpp"
#include "trov-core/file_cache.hpp"
#include "trov-core/graph.hpp"
#include "trov-core/kept_words.hpp"
#include "trov-core/units.hpp"

namespace trov_core {

/// The libraries the simulator finds besides `work`: a file whose library clauses name another
/// one cannot be analysed, so its copies never stand where another copy does.
class Libraries {
 public:
  /// Nothing is known to be missing: in doubt, every copy can be analysed.
  static Libraries any() { return Libraries(); }
  /// `work`, the standard libraries and `names` (compared as VHDL compares names), nothing else.
  static Libraries only(std::vector<std::string> names);
  /// Whether the simulator finds the library `name` (a logical name as a library clause gives it).
  bool finds(std::string_view name) const;

 private:
  Libraries() = default;
  bool any_ = true;
  std::vector<std::string> names_;  // lower case, sorted
};

/// Where the copies of a unit are ranked from. A copy in the root file is nearest; then come the
/// files in the tree of `origin` (the bench's own folder), then those in the tree of its parent,
/// and so on outward; files outside `workspace` (dependencies) come last. A folder directly under
/// `bench` that holds a bench belongs to its benches: for a bench elsewhere its files rank after
/// every other file of the workspace, and are never that bench's own; a folder that holds none
/// is part of `bench`'s tree for every bench. Copies equally near rank by their paths.
struct Ranking {
  std::filesystem::path origin;
  /// Relative candidates lie here (it is also the directory they are read from).
  std::filesystem::path workspace;
  /// The user's benches: a file under it that declares a unit the run takes from elsewhere is
  /// always named in the warnings. Empty for none.
  std::filesystem::path bench;
  /// The files left out of the candidates because they declare another bench: the folders holding
  /// them are those benches', and a unit only they declare is named with them when it is missing.
  std::vector<std::filesystem::path> other_benches = {};
  /// The libraries the simulator finds.
  Libraries libraries = Libraries::any();
  /// Copies equally near rank by their paths, or in the order of the candidates.
  enum class Ties : bool { ByPath, InCandidateOrder };
  Ties ties = Ties::ByPath;

  /// Every candidate equally near: the first candidate that declares a unit is the copy taken.
  static Ranking in_candidate_order() {
    return Ranking{"/", "/", {}, {}, Libraries::any(), Ties::InCandidateOrder};
  }
};

/// The result of one collection: what the ordering and the run take, deciding nothing themselves.
struct Collection {
  /// The root file, as given or (`collect_entity`) as found among the candidates.
  std::filesystem::path root;
  /// The files to analyse, the root among them, each once, in the order first needed.
  std::vector<std::filesystem::path> files;
  /// For each node (the file of `files` at its index), the nodes of the files it must be analysed
  /// after: those declaring what it needs for analysis, as taken, and those declaring another copy
  /// of a unit taken from it, so that the declaration taken replaces theirs.
  AnalysisGraph graph;
  /// Pairs (node, node) the order keeps where that closes no cycle: a file holding an elaborated
  /// instance after the file of what it binds.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> soft;
  /// An order of the nodes that `graph` allows and the simulator accepts: no unit is analysed
  /// against a unit that a copy analysed later leaves obsolete, and none the run elaborates is
  /// obsolete. The ordering falls back on it where the order it prefers fails that check.
  std::vector<std::uint32_t> order;
  /// For each unit the run uses (by `library_key`), the file its declaration is taken from.
  std::unordered_map<std::string, std::filesystem::path> providers;
  /// Pairs (earlier, later) of files to analyse: `earlier` declares another copy of a unit taken
  /// from `later`, so it is analysed first and the declaration taken replaces its own.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> before;
  /// An architecture of an entity that some instance binds by default, declared in a file the run
  /// analyses for other units, beside the architectures the run takes for that binding: analysed
  /// after them it would be the one that runs, so the ordering puts it first where it can.
  struct Binding {
    std::string entity;
    std::string architecture;  // the other one's name, as `file` declares it
    std::filesystem::path file;
    std::vector<std::filesystem::path> chosen;  // the files of the architectures taken
  };
  std::vector<Binding> bindings;
  /// The architecture of the bench's entity that runs (its name as written), and its file; none
  /// when no file gives the entity one.
  std::optional<std::string> top_architecture;
  std::filesystem::path top_file;
  /// Lines for the user, without "warning: " and line end, on copies of used units the run does
  /// not take.
  std::vector<std::string> warnings;
};

/// Collects what analysing `root` and elaborating its entity `entity` takes, from `candidates`
/// (read through `cache`, their declaring words kept in `kept`). With `entity` empty nothing is
/// elaborated: the files are those analysis needs.
///
/// A file taken is analysed whole, so every unit it names for analysis is needed. A component
/// declaration needs nothing. What the run elaborates — the bench's entity, the architectures
/// taken for the entities bound, and their blocks and generate statements — binds further entities
/// through its instances: a configuration specification's or a configuration's binding where one
/// applies, else VHDL's default binding (an entity of that name made visible by `use work.all`,
/// else the one in the library holding the component's declaration; none for another library's);
/// `label : p;` is an instance only where a component `p` is declared for it, else a procedure
/// call.
///
/// Which copy: among the choices of copies that stand (in some order of analysis every unit the run
/// uses is the last of its name analysed, and no unit is analysed against one that a copy analysed
/// before it has left obsolete, nor is one the run elaborates obsolete: GHDL's and nvc's rule,
/// `internal/obsolescence.hpp`), the first by one order, which every
/// stage applies: (a) the user's copies (`Ranking`'s levels up to the bench directory's tree) are
/// never passed over while a choice keeping them stands; (b) outside them a file naming a library
/// the simulator will not find (`Libraries`) is no copy; (c) a unit leaves a nearer level only
/// where no choice keeps it there, then as few units as possible leave their nearest copy, then as
/// few copies as possible are passed over, counting only the units the run uses; (d) then the
/// names of units and files. The walk starts from every unit's nearest copy; the search
/// (`internal/search.hpp`) compares choices by (a)–(d).
///
/// An architecture is a unit of its own, its copy chosen by the same order. A package body
/// completes its package's copy: the user's, else the one in that copy's file, else the one
/// nearest it; never one from a file declaring another copy of the package. A package declaring no
/// subprogram, deferred constant or protected type, and every package instance, needs no body. An
/// entity bound by default brings the user's architectures, else those in its own file, else those
/// of the directory nearest its file that holds any, never a model another bench names outside this
/// bench's folder; where those lie in several files, none named by a configuration beside it, the
/// first by the order runs and a warning says so. A file the run needs that also declares another
/// copy of a used unit is analysed before the file the unit is taken from. Where no choice stands
/// the collection fails with Testbench "{unit} is declared in both {A} (needed for {..}) and {B}
/// (needed for {..}); analysed into one library, one replaces the other, and no order of analysis
/// keeps the one taken" (where every order fails at a unit built on the copy replaced, followed by
/// ": {unit} in {file} is built on the one replaced, and {file} needs it for {unit}"); where a
/// unit the run needs is declared only by files left out (another
/// bench's, or files that cannot be analysed), with Testbench "{unit} is needed, but no file the
/// run can analyse declares it: {..}"; where the choice taken analyses a user's file that cannot
/// be, with Testbench "cannot analyse {FILE}: it names library {L}, which the simulator will not
/// find". A unit nothing uses never refuses a run nor warns.
///
/// Fails with the first read error of a candidate ranked before the copy taken of a unit the run
/// needs; elsewhere an unreadable candidate is passed over.
std::expected<Collection, TrovError> collect(const std::filesystem::path& root,
                                             std::string_view entity,
                                             const std::vector<std::filesystem::path>& candidates,
                                             const Ranking& ranking, FileCache& cache,
                                             KeptWords& kept);

/// `collect` for the entity `entity` alone: the root is the candidate nearest the origin that
/// declares it, found through the same index of the candidates that then collects what it needs,
/// so that no candidate is looked at twice. None when no candidate declares it.
std::expected<std::optional<Collection>, TrovError> collect_entity(
    std::string_view entity, const std::vector<std::filesystem::path>& candidates,
    const Ranking& ranking, FileCache& cache, KeptWords& kept);

/// The candidates that analysing `root` needs, directly or through other candidates, without the
/// root: `collect` with nothing elaborated and the copies in candidate order, every candidate read
/// afresh.
std::expected<std::vector<std::filesystem::path>, TrovError> find_referenced_files(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& candidates,
    FileCache& cache);

/// For each of `roots`, in order, what `find_referenced_files(root, candidates, cache)` gives it,
/// from one index of the candidates made for all of them (a root may be a candidate itself):
/// every candidate is read and scanned once however many roots need it, so that the work follows
/// the design's size, not its size times the number of roots. Fails with the failure of the first
/// root whose collection fails.
std::expected<std::vector<std::vector<std::filesystem::path>>, TrovError> find_referenced_files(
    const std::vector<std::filesystem::path>& roots,
    const std::vector<std::filesystem::path>& candidates, FileCache& cache);

/// Each of `roots`, in order, followed by what `find_referenced_files(root, candidates, cache)`
/// gives it that no root before it brought, each path once: the union of the roots' needs, in
/// the order the collections of the roots one after another list them. One index of the
/// candidates serves every root, and a root walks only what no root before it settled: a file an
/// earlier collection took, where every copy it reaches is the only one of its unit and nothing
/// conflicts, brings the same files to every later root, so that the work follows the design's
/// size, not the sum of the roots' needs. A root whose needs reach copies that are not alone,
/// or conflicts, is collected whole, as alone. Fails with the failure of the first root whose
/// collection fails.
std::expected<std::vector<std::filesystem::path>, TrovError> find_referenced_union(
    const std::vector<std::filesystem::path>& roots,
    const std::vector<std::filesystem::path>& candidates, FileCache& cache);

/// "package util", "entity h_tb", "architecture sim of h_tb": how messages name a declared unit.
std::string unit_text(const UnitName& unit);

}  // namespace trov_core
