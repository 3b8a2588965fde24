#include "trov-core/collection.hpp"

#include <fmt/format.h>

#include <algorithm>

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
