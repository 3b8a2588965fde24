// File: trov-core/collection.hpp
// What a run analyses into `work` for one root file (a bench, or the entity a mixed-signal bench
// simulates): the files it needs, and for every unit it uses the one file that unit is taken from
// where several declare it. One rule decides that, in one pass over an index of the candidates'
// declarations: the copy nearest the bench.
#pragma once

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
#include "trov-core/kept_words.hpp"
#include "trov-core/units.hpp"

namespace trov_core {

/// Where the copies of a unit are ranked from. A copy in the root file is nearest; then come the
/// files in the tree of `origin`, then those in the tree of its parent, and so on outward; files
/// outside `workspace` (dependencies) come last. Copies equally near keep the candidates' order.
struct Ranking {
  std::filesystem::path origin;
  /// Relative candidates lie here (it is also the directory they are read from).
  std::filesystem::path workspace;
  /// A file under this directory (the user's benches) that declares a unit the run takes from
  /// elsewhere is always named in the warnings.
  std::filesystem::path bench;

  /// Every candidate equally near: the first candidate that declares a unit is the copy taken.
  static Ranking in_candidate_order() { return Ranking{"/", "/", {}}; }
};

/// The result of one collection: what the ordering and the run take, deciding nothing themselves.
struct Collection {
  /// The root file, as given or (`collect_entity`) as found among the candidates.
  std::filesystem::path root;
  /// The files to analyse, the root among them, each once, in the order first needed.
  std::vector<std::filesystem::path> files;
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

/// Collects what analysing `root` takes, from `candidates` (read through `cache`, their declaring
/// words kept in `kept`). The bench's entity is `entity` (every entity `root` declares when
/// empty).
///
/// Every unit the run needs comes from the nearest declaration (`Ranking`). A package body and an
/// architecture go with the copy of their package or entity: from its own file, else from the
/// nearest file that declares one. A package declaring no subprogram, deferred constant or
/// protected type, and every package instance, needs no body; where one is needed it follows the
/// package's copy: the user's (in the bench's own tree), else the one in the copy's file, else the
/// body file nearest the declaration's, never one from a file declaring another copy. An entity
/// that an instance binds by default (`entity work.e`, a component instance, the bench's entity)
/// brings the user's architectures (the bench's file's, else those in its directory's tree), else
/// those in its own file, else those of the directory nearest its file that holds any, each from
/// its copy nearest the bench; an entity only ever bound to a named architecture brings just the
/// ones named. Never every architecture of the entity. A file the run needs that also declares
/// another copy of a chosen unit is analysed before the file the unit is taken from. Where no
/// order lets every chosen declaration stand (that file's own units use the unit, or it needs the
/// file that gives it), the other copies are tried; when none works the collection fails with
/// Testbench "{unit} is declared in both {A} (needed for {..}) and {B} (needed for {..});
/// analysed into one library, one replaces the other, and no order of analysis keeps the one
/// taken". A unit nothing uses never refuses a run nor warns.
///
/// Fails with the first read error of a candidate ranked before the copy taken of a unit the run
/// needs; elsewhere an unreadable candidate is passed over.
std::expected<Collection, TrovError> collect(const std::filesystem::path& root,
                                             std::string_view entity,
                                             const std::vector<std::filesystem::path>& candidates,
                                             const Ranking& ranking, FileCache& cache,
                                             KeptWords& kept);

/// `collect` for the entity `entity` alone: the root is the candidate nearest the origin that
/// declares it (as `nearest_entity_file` ranks them), found through the same index of the
/// candidates that then collects what it needs, so that no candidate is looked at twice. None when
/// no candidate declares it.
std::expected<std::optional<Collection>, TrovError> collect_entity(
    std::string_view entity, const std::vector<std::filesystem::path>& candidates,
    const Ranking& ranking, FileCache& cache, KeptWords& kept);

/// The candidates that `root` needs, directly or through other candidates, without the root:
/// `collect` with the copies in candidate order, every candidate read afresh.
std::expected<std::vector<std::filesystem::path>, TrovError> find_referenced_files(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& candidates,
    FileCache& cache);
/// The same, with the words read from candidate files kept between runs in `kept`, the caller's
/// store: a candidate whose words it confirms is not read.
std::expected<std::vector<std::filesystem::path>, TrovError> find_referenced_files(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& candidates,
    FileCache& cache, KeptWords& kept);

/// The first candidate declaring the entity `name` (compared as VHDL compares names) in the
/// order of `ranking`: relative candidates resolved against its workspace (and answered so),
/// candidates that do not exist passed over. Read as the collection reads candidates: their
/// declaring words first (`declaring_words_of`), then the tokens of those whose words hold the
/// name, so that comments and strings declare nothing. None when no candidate declares it; the
/// first read error of a candidate ranked before the one found otherwise.
std::expected<std::optional<std::filesystem::path>, TrovError> nearest_entity_file(
    std::string_view name, const std::vector<std::filesystem::path>& candidates,
    const Ranking& ranking, FileCache& cache);
/// The same with the declaring words kept in `kept`, the caller's store.
std::expected<std::optional<std::filesystem::path>, TrovError> nearest_entity_file(
    std::string_view name, const std::vector<std::filesystem::path>& candidates,
    const Ranking& ranking, FileCache& cache, KeptWords& kept);

/// The words under which the file at `path` can declare or complete a design unit, in their
/// compared form (`name_key`), as the collection's first look at a candidate notes them: every
/// name the file declares a unit under is among them (with other words besides), and no word of a
/// comment or string. Kept in `kept` with the file's identity, so that a file unchanged since a
/// run noted its words is not read. None when the file cannot be read or is not a regular file.
std::optional<std::vector<std::string>> declaring_words_of(const std::filesystem::path& path,
                                                           KeptWords& kept);

/// "package util", "entity h_tb", "architecture sim of h_tb": how messages name a declared unit.
std::string unit_text(const UnitName& unit);

}  // namespace trov_core
