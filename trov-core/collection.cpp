#include "trov-core/collection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "trov-core/internal/candidates.hpp"
#include "trov-core/internal/report.hpp"
#include "trov-core/internal/search.hpp"
#include "trov-core/internal/walk.hpp"
#include "trov-core/names.hpp"

namespace trov_core {
namespace {

namespace fs = std::filesystem;
using internal::Candidates;
using internal::Id;

std::expected<Collection, TrovError> collect_from(Candidates& candidates, std::string_view entity) {
  internal::Walker walker(candidates, entity);
  auto standing = internal::search(candidates, walker);
  if (!standing) return std::unexpected(std::move(standing).error());
  // Only the user's files that cannot be analysed are still copies: the run never passes over
  // the user's work for another copy, it says why that work cannot run.
  for (Id id : standing->walk.files) {
    if (const std::string* library = candidates.missing_library(id)) {
      return std::unexpected(TrovError::Testbench{
          fmt::format("cannot analyse {}: it names library {}, which the simulator will not find",
                      candidates.path(id).string(), *library)});
    }
  }
  return internal::collection(candidates, standing->walk, std::move(standing->analysis), entity);
}

// The files of a collection but its root.
std::vector<fs::path> files_but_root(Collection collected, const fs::path& root) {
  std::vector<fs::path> out;
  for (fs::path& file : collected.files) {
    if (!same_path(file, root)) out.push_back(std::move(file));
  }
  return out;
}

// The candidate (by index) that declares the entity `name` nearest the origin: only the candidates
// whose declaring words hold the name are read, and their units decide. Candidates that do not
// exist are passed over; another that cannot be read fails the look-up when it ranks before the
// file found.
std::expected<std::optional<Id>, TrovError> nearest_declaring_entity(std::string_view name,
                                                                     Candidates& candidates) {
  std::vector<std::pair<internal::Level, Id>> ranked;
  for (std::size_t i : candidates.maybe_declaring(name, Candidates::Unreadable::Consult)) {
    ranked.emplace_back(candidates.level(static_cast<Id>(i)), static_cast<Id>(i));
  }
  std::sort(ranked.begin(), ranked.end());
  for (const auto& [level, id] : ranked) {
    auto units = candidates.units(id);
    if (!units) {
      std::error_code ec;
      if (!fs::exists(candidates.path(id), ec) && !ec) continue;
      return std::unexpected(std::move(units).error());
    }
    for (const DeclaredUnit& unit : units->get().declared) {
      if (unit.kind == UnitKind::Entity && same_name(unit.name, name)) return id;
    }
  }
  return std::nullopt;
}

// The files declaring a unit in `slot` (its units named `name`), each declaring there `key` once
// and nothing else; none where a file declares another unit there or cannot be read.
std::optional<std::vector<Id>> copies_of(Candidates& c, internal::Slot slot, std::string_view name,
                                         internal::Key key) {
  std::vector<Id> out;
  auto consider = [&](Id file) {
    auto read = c.units(file);
    if (!read) return false;
    std::size_t here = 0;
    for (internal::Key declared : c.declared_keys(file)) {
      if (c.info(declared).slot != slot) continue;
      if (declared != key) return false;
      ++here;
    }
    if (here > 1) return false;
    if (here == 1) out.push_back(file);
    return true;
  };
  for (std::size_t i : c.maybe_declaring(name, Candidates::Unreadable::Consult)) {
    if (c.is_root_copy(static_cast<Id>(i))) continue;
    if (!consider(static_cast<Id>(i))) return std::nullopt;
  }
  if (!consider(c.root())) return std::nullopt;
  return out;
}

// Whether `id` comes first among `copies` in the candidates' order (the root by its first place
// among them): the copy a collection from any other root takes, since the candidates rank in
// their order.
bool first_copy(Candidates& c, const std::vector<Id>& copies, Id id) {
  auto place = [&](Id file) -> std::optional<std::size_t> {
    if (file != c.root()) return file;
    const std::vector<std::size_t>& copies = c.root_copies();
    if (copies.empty()) return std::nullopt;
    return *std::min_element(copies.begin(), copies.end());
  };
  const std::optional<std::size_t> mine = place(id);
  if (!mine) return false;
  return std::all_of(copies.begin(), copies.end(), [&](Id other) {
    const std::optional<std::size_t> theirs = place(other);
    return theirs && *theirs >= *mine;
  });
}

// Whether every collection that takes the unit of `key` takes it from `id`, whichever root it
// starts from, and takes no other copy of it: `id` is the only file declaring a unit in its slot;
// or, where several declare the same one unit there, a primary unit's first copy among the
// candidates (the walk that visits any other copy is never settled: `alone_in_slots`), or a body
// where each copy lies beside a copy of its package, which takes it with the package's copy.
// Architectures with several copies rank from their entity's copy: no walk taking one is settled.
bool taken_by_every_root(Candidates& c, internal::Slot slot, internal::Key key, Id id) {
  const std::optional<std::vector<Id>> copies = copies_of(c, slot, c.info(key).name, key);
  if (!copies || std::find(copies->begin(), copies->end(), id) == copies->end()) return false;
  if (copies->size() == 1) return true;
  switch (c.info(key).kind) {
    case UnitKind::Architecture:
      return false;
    case UnitKind::PackageBody: {
      const internal::Key package = c.key(UnitKind::Package, c.info(key).name);
      return std::all_of(copies->begin(), copies->end(),
                         [&](Id file) { return c.declared_in(file, package) != nullptr; });
    }
    default:
      return first_copy(c, *copies, id);
  }
}

// Whether `file` declares no unit that another file declares too, but as that unit's first copy
// (a body beside its package's copy): a walk that visits a copy any collection passes over may
// lose a unit to it, whichever root it starts from.
bool alone_in_slots(Candidates& c, Id file) {
  const std::vector<internal::Key> declared = c.declared_keys(file);
  for (internal::Key key : declared) {
    const internal::KeyInfo info = c.info(key);
    if (!taken_by_every_root(c, info.slot, key, file)) return false;
  }
  return true;
}

// Whether the walk of the root, made passing over `settled` files, is the whole of what the
// root's collection takes and lists its files in the collection's order, and whether what each
// file it visited reaches is the same for every later root. So it is where every unit the walk
// takes is the copy any root takes and no file it visits holds a copy some root passes over
// (`taken_by_every_root`: no choice for the search, no loss, and no root's copy other than the
// first), no file but the root needs a unit it declares itself only later (which no order of
// analysis gives it), no files need each other, and no file declares a package whose body
// lies elsewhere and then names it again: a unit using it would take that body only once the walk
// follows what the used units name, after everything else. The root is spared the last two as
// the root, not as a file another root takes: `root_settles` says whether it passes them too.
bool stands_alone(Candidates& c, const internal::Walk& walk, const std::vector<bool>& settled,
                  bool& root_settles) {
  root_settles = true;
  // What only the root may do; false for another file.
  auto as_root = [&](Id file) {
    if (file != c.root()) return false;
    root_settles = false;
    return true;
  };
  if (!walk.missing.empty() || walk.contradiction || !walk.ties.empty()) return false;
  for (const auto& [slot, chosen] : walk.chosen) {
    if (!taken_by_every_root(c, slot, chosen.key, chosen.file)) return false;
  }
  std::unordered_map<Id, std::uint32_t> node;
  for (std::uint32_t i = 0; i < walk.files.size(); ++i) node.emplace(walk.files[i], i);
  AnalysisGraph graph(walk.files.size());
  for (std::uint32_t at = 0; at < walk.files.size(); ++at) {
    const Id file = walk.files[at];
    auto read = c.units(file);
    if (!read || !alone_in_slots(c, file)) return false;
    const FileUnits& units = read->get();
    const std::vector<internal::Key>& references = c.reference_keys(file);
    std::vector<bool> named(units.references.size(), false);
    // What analysing the file needs from before it: an edge to the copy taken.
    auto needs = [&](std::uint32_t index) {
      const internal::Slot slot = c.info(references[index]).slot;
      if (c.declared_in_slot(file, slot) != nullptr && !as_root(file)) return false;
      const internal::Chosen* taken = walk.choice(slot);
      if (taken == nullptr || taken->file == file) return true;
      if (taken->file < settled.size() && settled[taken->file]) return true;
      auto to = node.find(taken->file);
      if (to == node.end()) return false;
      graph[at].push_back(to->second);
      return true;
    };
    for (std::uint32_t unit = 0; unit < units.declared.size(); ++unit) {
      for (std::uint32_t index : units.declared[unit].uses) {
        named[index] = true;
        if (units.references[index].library != "work") continue;
        const internal::Slot slot = c.info(references[index]).slot;
        if (!c.declares_before(file, slot, unit)) {
          if (!needs(index)) return false;
          continue;
        }
        const DeclaredUnit* own = c.declared_in_slot(file, slot);
        if (own != nullptr && own->kind == UnitKind::Package && own->needs_body &&
            c.declared_in(file, c.key(UnitKind::PackageBody, own->name)) == nullptr &&
            !as_root(file)) {
          return false;
        }
      }
    }
    for (std::uint32_t index = 0; index < units.references.size(); ++index) {
      if (!named[index] && units.references[index].library == "work" && !needs(index)) {
        return false;
      }
    }
  }
  return !strongly_connected(graph).cyclic;
}

}  // namespace

Libraries Libraries::only(std::vector<std::string> names) {
  // What every installation of the simulator holds, and the library a file is analysed into.
  for (std::string_view standard : {"work", "std", "ieee", "nvc", "synopsys"}) {
    names.emplace_back(standard);
  }
  for (std::string& name : names) name = name_key(name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  Libraries out;
  out.any_ = false;
  out.names_ = std::move(names);
  return out;
}

bool Libraries::finds(std::string_view name) const {
  return any_ || std::binary_search(names_.begin(), names_.end(), name_key(name));
}

std::expected<std::vector<fs::path>, TrovError> find_referenced_union(
    const std::vector<fs::path>& roots, const std::vector<fs::path>& candidates, FileCache& cache) {
  KeptWords none;
  const Ranking ranking = Ranking::in_candidate_order();
  Candidates index(fs::path(), candidates, ranking, cache, none);
  std::vector<fs::path> out;
  PathMap<bool> listed;
  auto list = [&](const fs::path& file) {
    if (listed.emplace(file, true).second) out.push_back(file);
  };
  // The candidates whose needs are taken in full, with all they reach (and the root's slot).
  std::vector<bool> settled(index.size(), false);
  internal::Walker walker(index, {});
  walker.pass_over(&settled);
  for (const fs::path& root : roots) {
    index.set_root(root);
    list(root);
    auto walk = walker.walk(internal::Choices{});
    bool root_settles = false;
    if (walk && stands_alone(index, *walk, settled, root_settles)) {
      // Taken by another root, the root's file brings no more than it did as the root, unless
      // it is spared as the root what it is not as another file: then a file reaching it (a body
      // of its package) stays unsettled with it.
      for (Id id : walk->files) {
        if (id == index.root()) continue;
        settled[id] = root_settles;
        if (!same_path(index.path(id), root)) list(index.path(id));
      }
      if (root_settles) {
        for (std::size_t copy : index.root_copies()) settled[copy] = true;
      }
      continue;
    }
    // Copies to choose among, or conflicts: the root is collected whole, as alone.
    auto collected = collect_from(index, {});
    if (!collected) return std::unexpected(std::move(collected).error());
    for (const fs::path& file : files_but_root(std::move(*collected), root)) list(file);
  }
  return out;
}

std::string unit_text(const UnitName& unit) {
  // Indexed by UnitKind.
  static constexpr std::string_view kKinds[] = {"package", "entity",       "configuration",
                                                "context", "package body", "architecture"};
  if (unit.kind == UnitKind::Architecture) {
    return fmt::format("architecture {} of {}", unit.architecture, unit.name);
  }
  return fmt::format("{} {}", kKinds[static_cast<std::size_t>(unit.kind)], unit.name);
}

std::expected<Collection, TrovError> collect(const fs::path& root, std::string_view entity,
                                             const std::vector<fs::path>& candidates,
                                             const Ranking& ranking, FileCache& cache,
                                             KeptWords& kept) {
  Candidates index(root, candidates, ranking, cache, kept);
  return collect_from(index, entity);
}

std::expected<std::optional<Collection>, TrovError> collect_entity(
    std::string_view entity, const std::vector<fs::path>& candidates, const Ranking& ranking,
    FileCache& cache, KeptWords& kept) {
  // The entity's file is found through the index that then collects what it needs, so that no
  // candidate is looked at twice.
  Candidates index(fs::path(), candidates, ranking, cache, kept);
  auto found = nearest_declaring_entity(entity, index);
  if (!found) return std::unexpected(std::move(found).error());
  if (!*found) return std::nullopt;
  // The root is one of the candidates; the collection passes over the candidate it is.
  index.set_root(candidates[**found]);
  auto collected = collect_from(index, entity);
  if (!collected) return std::unexpected(std::move(collected).error());
  return std::move(*collected);
}

std::expected<std::vector<fs::path>, TrovError> find_referenced_files(
    const fs::path& root, const std::vector<fs::path>& candidates, FileCache& cache) {
  // An empty store saved nowhere: every candidate is read.
  KeptWords none;
  auto collected = collect(root, {}, candidates, Ranking::in_candidate_order(), cache, none);
  if (!collected) return std::unexpected(std::move(collected).error());
  return files_but_root(std::move(*collected), root);
}

std::expected<std::vector<std::vector<fs::path>>, TrovError> find_referenced_files(
    const std::vector<fs::path>& roots, const std::vector<fs::path>& candidates, FileCache& cache) {
  // One index for every root: the candidates are looked at once, each root then reads only what
  // it needs of them.
  KeptWords none;
  const Ranking ranking = Ranking::in_candidate_order();
  Candidates index(fs::path(), candidates, ranking, cache, none);
  std::vector<std::vector<fs::path>> out;
  out.reserve(roots.size());
  for (const fs::path& root : roots) {
    index.set_root(root);
    auto collected = collect_from(index, {});
    if (!collected) return std::unexpected(std::move(collected).error());
    out.push_back(files_but_root(std::move(*collected), root));
  }
  return out;
}

}  // namespace trov_core
