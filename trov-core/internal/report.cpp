#include "trov-core/internal/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "trov-core/names.hpp"

namespace trov_core::internal {
namespace {

namespace fs = std::filesystem;

// What the run takes `file` for; with `contested` given as taken from `from`, whatever the walk
// took it from.
std::string needs_text(Candidates& c, const Walk& walk, Id file, Key contested = Conflict::kNoUnit,
                       Id from = 0) {
  if (file == c.root()) return "the bench";
  std::string out;
  auto read = c.units(file);
  if (!read) return out;
  const std::vector<Key>& keys = c.declared_keys(file);
  const std::vector<DeclaredUnit>& declared = read->get().declared;
  for (std::size_t i = 0; i < declared.size(); ++i) {
    const bool kept = keys[i] == contested ? file == from : walk.keeps(file, keys[i], c);
    if (!kept) continue;
    if (!out.empty()) out += ", ";
    out += unit_text(declared[i]);
  }
  return out;
}

// The first `most` of `names`, then how many more there are: "a, b, c and 2 more".
std::string named_list(const std::vector<std::string>& names, std::size_t most) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < most; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > most) out += fmt::format(" and {} more", names.size() - most);
  return out;
}

// What keeps the user's copy `unit` (declared in `file`) out where the run takes the one in
// `taken`, and what the user can do, as the end of a warning; empty where neither is one of these:
// a unit the run analyses has its only copy in `taken` and is built on the copy there (replaced,
// it would leave that unit obsolete), or the package needs a body and the only ones lie beside
// other copies of it, written for those.
std::string why_left_out(Candidates& c, const Walk& walk, Id file, const DeclaredUnit& unit,
                         Id taken) {
  const Slot slot = c.slot(unit);
  auto read = c.units(taken);
  if (!read) return {};
  const std::vector<DeclaredUnit>& declared = read->get().declared;
  const std::vector<Key> keys = c.declared_keys(taken);
  const std::vector<Key> references = c.reference_keys(taken);
  for (std::uint32_t i = 0; i < declared.size(); ++i) {
    // The copy's own body or architectures complete it; they do not keep it out.
    const bool completes =
        (declared[i].kind == UnitKind::PackageBody || declared[i].kind == UnitKind::Architecture) &&
        same_name(declared[i].name, unit.name);
    if (completes || c.info(keys[i]).slot == slot || !walk.keeps(taken, keys[i], c)) continue;
    auto copies = c.declaring(keys[i]);
    if (!copies || copies->get().size() != 1) continue;
    const bool built_on =
        std::any_of(declared[i].uses.begin(), declared[i].uses.end(), [&](std::uint32_t index) {
          return c.info(references[index]).slot == slot && c.declares_before(taken, slot, i);
        });
    if (!built_on) continue;
    return fmt::format(", on which {}, declared only there, is built: to run yours, copy {} too",
                       unit_text(declared[i]), unit_text(declared[i]));
  }
  if (unit.kind == UnitKind::Package && unit.needs_body) {
    const Key body = c.key(UnitKind::PackageBody, unit.name);
    if (c.declared_in(file, body) != nullptr) return {};
    auto bodies = c.declaring(body, Candidates::Unreadable::PassOver);
    if (!bodies || bodies->get().empty()) return {};
    const Key package = c.key(UnitKind::Package, unit.name);
    for (Id id : bodies->get()) {
      if (c.declared_in(id, package) == nullptr) return {};
    }
    return ", whose body, the only one, is written for that copy: to run yours, copy the body too";
  }
  return {};
}

// Why a copy is left out: a file the simulator cannot analyse is no copy at all; any other would
// replace the copy taken, and for the user's copy the warning says what keeps it out.
std::string left_out_line(Candidates& c, const Walk& walk, Id file, const DeclaredUnit& unit,
                          Id taken) {
  if (const std::string* library = c.missing_library(file)) {
    return fmt::format(
        "not analysing {}: it names library {}, which the simulator will not find; its {} is "
        "taken from {}",
        c.path(file).string(), *library, unit_text(unit), c.path(taken).string());
  }
  return fmt::format("not analysing {}: its {} would replace the one declared in {}{}",
                     c.path(file).string(), unit_text(unit), c.path(taken).string(),
                     c.under_bench(file) ? why_left_out(c, walk, file, unit, taken) : "");
}

// Whether `id` declares an entity that neither the run nor any file it analyses declares, or an
// architecture of one: a file about a design unit nothing here has (a vendor's module bundling its
// own copy of a package, or of a stage of its own), whose other copies are none of the run's
// business. A copy of a file the run analyses, declaring the same entities, is no such file.
bool about_another_design(Candidates& c, const Walk& walk, const std::vector<bool>& taken_files,
                          Id id) {
  auto read = c.units(id);
  if (!read) return false;
  for (const DeclaredUnit& unit : read->get().declared) {
    if (unit.kind != UnitKind::Entity && unit.kind != UnitKind::Architecture) continue;
    const Key entity = c.key(UnitKind::Entity, unit.name);
    if (walk.choice(c.info(entity).slot) != nullptr) continue;
    auto copies = c.declaring(entity, Candidates::Unreadable::PassOver);
    const bool analysed = copies && std::any_of(copies->get().begin(), copies->get().end(),
                                                [&](Id file) { return taken_files[file]; });
    if (!analysed) return true;
  }
  return false;
}

// The files of the copies of used units the run does not take from them, as lines; each file once
// (a package's copy and its body's in one file are one line). Neither another bench's folder nor
// a file about another design is named.
std::vector<std::string> warnings(Candidates& c, const Walk& walk) {
  std::vector<std::string> out;
  std::unordered_set<Id> said;
  std::vector<bool> taken_files(c.size(), false);
  for (Id file : walk.files) taken_files[file] = true;
  for (Slot slot : walk.chosen_order) {
    // A unit the run does not use is only there for another to be analysed: which copy of it is
    // analysed does not matter.
    if (!walk.used.contains(slot)) continue;
    const Chosen& chosen = walk.chosen.at(slot);
    const DeclaredUnit* unit = c.declared_in(chosen.file, chosen.key);
    if (unit == nullptr) continue;
    std::vector<std::pair<Id, const DeclaredUnit*>> left_out;
    for (std::size_t index : c.maybe_declaring(unit->name, Candidates::Unreadable::PassOver)) {
      const auto id = static_cast<Id>(index);
      if (id == chosen.file || c.is_root_copy(id) || said.contains(id)) continue;
      const DeclaredUnit* copy = c.declared_in_slot(id, slot);
      if (copy == nullptr) continue;
      said.insert(id);
      if (!taken_files[id] &&
          (c.level(id) == kOtherBench || about_another_design(c, walk, taken_files, id))) {
        continue;
      }
      if (taken_files[id]) {
        if (c.under_bench(id)) {
          out.push_back(fmt::format(
              "{} is analysed for what else it declares; its {} is replaced by the one declared "
              "in {}",
              c.path(id).string(), unit_text(*copy), c.path(chosen.file).string()));
        }
        continue;
      }
      if (c.under_bench(id)) {
        out.push_back(left_out_line(c, walk, id, *copy, chosen.file));
        continue;
      }
      left_out.emplace_back(id, copy);
    }
    if (left_out.size() == 1) {
      out.push_back(
          left_out_line(c, walk, left_out.front().first, *left_out.front().second, chosen.file));
    } else if (left_out.size() > 1) {
      std::vector<std::string> files;
      for (const auto& [id, copy] : left_out) files.push_back(c.path(id).string());
      out.push_back(fmt::format("not analysing {} other files declaring {}, taken from {}: {}",
                                left_out.size(), unit_text(*unit), c.path(chosen.file).string(),
                                named_list(files, 3)));
    }
  }
  // Where architectures bound by default lay equally near in several files, the run took one.
  for (const ArchitectureTie& tie : walk.ties) {
    std::vector<std::string> places;
    std::string runs;
    std::string other;
    for (const auto& [file, architecture] : tie.choices) {
      places.push_back(fmt::format("{} ({})", c.path(file).string(), architecture));
      // Of several in the file taken, the last declared runs.
      if (file == tie.taken) {
        runs = architecture;
      } else if (other.empty()) {
        other = architecture;
      }
    }
    std::string list;
    for (std::size_t i = 0; i < places.size(); ++i) {
      if (i > 0) list += i + 1 == places.size() ? " and " : ", ";
      list += places[i];
    }
    // Nothing instantiates the bench: its own file is where one runs from.
    const std::string choose =
        tie.bench ? fmt::format("put it in {}", c.path(c.root()).string())
                  : fmt::format("name it, as in entity work.{}({})", tie.entity, other);
    out.push_back(
        fmt::format("architectures of entity {} lie equally near in {}; {} in {} runs: "
                    "to run another, {}",
                    tie.entity, list, runs, c.path(tie.taken).string(), choose));
  }
  return out;
}

// The bench entity's architecture that runs: the last the walk elaborated of the ones it took for
// the bench's entity, as the order places them.
void top(Candidates& c, const Walk& walk, std::string_view bench_entity, Collection& out) {
  if (bench_entity.empty() || walk.bench_architectures.empty()) return;
  const UnitAt at = walk.bench_architectures.back();
  auto declared = c.units(at.file);
  if (!declared) return;
  out.top_architecture = declared->get().declared[at.unit].architecture;
  out.top_file = c.path(at.file);
}

// For each entity bound by default, the other architectures of it that taken files declare (a
// copy of a chosen one is no other: its file goes before the chosen one's as a loss).
std::vector<Collection::Binding> bindings(Candidates& c, const Walk& walk) {
  std::vector<Collection::Binding> out;
  for (Id file : walk.files) {
    auto declared = c.units(file);
    if (!declared) continue;
    const std::vector<Key>& keys = c.declared_keys(file);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const DeclaredUnit& unit = declared->get().declared[i];
      if (unit.kind != UnitKind::Architecture) continue;
      auto defaults = walk.by_default.find(c.info(c.key(UnitKind::Entity, unit.name)).slot);
      if (defaults == walk.by_default.end() || defaults->second.empty()) continue;
      const std::vector<Key>& chosen_keys = defaults->second;
      if (std::find(chosen_keys.begin(), chosen_keys.end(), keys[i]) != chosen_keys.end()) continue;
      Collection::Binding binding{unit.name, unit.architecture, c.path(file), {}};
      std::unordered_set<Id> seen;
      for (Key key : chosen_keys) {
        const Chosen* chosen = walk.choice(c.info(key).slot);
        if (chosen != nullptr && seen.insert(chosen->file).second) {
          binding.chosen.push_back(c.path(chosen->file));
        }
      }
      out.push_back(std::move(binding));
    }
  }
  return out;
}

}  // namespace

Collection collection(Candidates& c, const Walk& walk, Analysis analysis, std::string_view entity) {
  Collection out;
  out.root = c.path(c.root());
  out.files.reserve(walk.files.size());
  for (Id id : walk.files) out.files.push_back(c.path(id));
  out.graph = std::move(analysis.graph);
  out.soft = std::move(analysis.soft);
  out.order = std::move(analysis.order);
  for (const auto& [slot, chosen] : walk.chosen) {
    if (!walk.used.contains(slot)) continue;
    const KeyInfo& unit = c.info(chosen.key);
    out.providers.emplace(library_key(unit.kind, unit.name, unit.architecture),
                          c.path(chosen.file));
  }
  std::unordered_set<std::uint64_t> pairs;
  for (const Loss& loss : analysis.losses) {
    if (pairs.insert((std::uint64_t{loss.file} << 32) | loss.taken).second) {
      out.before.emplace_back(c.path(loss.file), c.path(loss.taken));
    }
  }
  out.bindings = bindings(c, walk);
  top(c, walk, entity, out);
  out.warnings = warnings(c, walk);
  return out;
}

TrovError unavailable(Candidates& c, Key key) {
  std::vector<std::string> files;
  for (Id id : c.unanalysable(key)) {
    files.push_back(fmt::format("{} names library {}, which the simulator will not find",
                                c.path(id).string(), *c.missing_library(id)));
  }
  for (const auto& [file, bench] : c.other_benches_declaring(key)) {
    files.push_back(fmt::format("{} declares another bench, {}, and is analysed for it alone",
                                file.string(), bench));
  }
  // A body written for another copy of its package, in that copy's file.
  if (c.info(key).kind == UnitKind::PackageBody && files.empty()) {
    auto bodies = c.declaring(key, Candidates::Unreadable::PassOver);
    for (Id id : bodies ? bodies->get() : std::vector<Id>{}) {
      files.push_back(
          fmt::format("{} declares it for its own copy of package {}: copy the body "
                      "beside the copy taken",
                      c.path(id).string(), c.info(key).name));
    }
  }
  std::string list;
  for (const std::string& file : files) {
    if (!list.empty()) list += "; ";
    list += file;
  }
  const KeyInfo& unit = c.info(key);
  return TrovError::Testbench{fmt::format(
      "{} is needed, but no file the run can analyse declares it: {}",
      unit_text(UnitName{unit.kind, unit.name, unit.architecture, {}, {}, {}, false}), list)};
}

TrovError refusal(Candidates& c, const Walk& walk, const Conflict& conflict) {
  if (conflict.kind == Conflict::Kind::Needs)
    return TrovError::Dependency{"Got circular dependency"};
  if (conflict.kind == Conflict::Kind::Missing) return unavailable(c, conflict.loss.key);
  const Loss& loss = conflict.loss;
  auto read = c.units(loss.file);
  const std::string unit =
      read ? unit_text(read->get().declared[loss.unit]) : unit_text(UnitName{});
  const Key contested = conflict.kind == Conflict::Kind::Contested ? loss.key : Conflict::kNoUnit;
  if (conflict.kind == Conflict::Kind::Obsolete && conflict.stale) {
    // The copy replaced is `loss.file`'s; what the order failed at was built on it.
    auto text_at = [&](const UnitAt& at) {
      auto units = c.units(at.file);
      return units ? unit_text(units->get().declared[at.unit]) : unit_text(UnitName{});
    };
    const std::string user =
        conflict.user ? fmt::format("{} needs it for {}", c.path(conflict.user->file).string(),
                                    text_at(*conflict.user))
                      : std::string("the run elaborates it");
    return TrovError::Testbench{fmt::format(
        "{} is declared in both {} (needed for {}) and {} (needed for {}); analysed into one "
        "library, one replaces the other, and no order of analysis keeps the one taken: {} in {} "
        "is built on the one replaced, and {}",
        unit, c.path(loss.taken).string(), needs_text(c, walk, loss.taken),
        c.path(loss.file).string(), needs_text(c, walk, loss.file), text_at(*conflict.stale),
        c.path(conflict.stale->file).string(), user)};
  }
  return TrovError::Testbench{fmt::format(
      "{} is declared in both {} (needed for {}) and {} (needed for {}); analysed into one "
      "library, one replaces the other, and no order of analysis keeps the one taken",
      unit, c.path(loss.taken).string(), needs_text(c, walk, loss.taken, contested, loss.taken),
      c.path(loss.file).string(), needs_text(c, walk, loss.file, contested, loss.taken))};
}

TrovError undecided(Candidates& c, std::vector<Key> units, std::size_t tried) {
  std::vector<std::string> names;
  for (Key key : units) {
    const KeyInfo& unit = c.info(key);
    names.push_back(
        unit_text(UnitName{unit.kind, unit.name, unit.architecture, {}, {}, {}, false}));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return TrovError::Testbench{fmt::format(
      "could not decide which copies of {} to take: several files declare each of them, and none "
      "of the {} combinations of copies tried, the most a run tries for conflicts that depend on "
      "each other, lets every copy taken stand",
      named_list(names, 8), tried)};
}

}  // namespace trov_core::internal
