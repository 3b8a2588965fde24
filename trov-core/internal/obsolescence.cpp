/*
 * Replays an order of analysis against a model of the library in which each analysed unit appends
 * an entry to `versions_`, its index being its version number, while `current_` says which version
 * a slot holds now. `analyse` links each version to those it names, and a later replacement
 * follows these links to mark what was built on the old version. Replaced entries stay in place,
 * since links refer to them by index. During a trial each change is logged, so that `rollback` can
 * undo it.
 */
#include "trov-core/internal/obsolescence.hpp"

namespace trov_core::internal {

void LibraryState::set_current(std::uint32_t slot, std::uint32_t version) {
  auto [it, added] = current_.try_emplace(slot, version);
  if (logging_) log_.push_back(Change{Change::Kind::Current, slot, added ? kNone : it->second});
  if (!added) it->second = version;
}

// Trials do not nest: beginning another clears the log, and the earlier changes can no longer be
// undone.
void LibraryState::begin_trial() {
  logging_ = true;
  trial_files_ = files_;
  log_.clear();
}

void LibraryState::commit() {
  logging_ = false;
  log_.clear();
}

void LibraryState::rollback() {
  while (!log_.empty()) {
    const Change change = log_.back();
    log_.pop_back();
    switch (change.kind) {
      case Change::Kind::Added:
        // Whatever was logged later is already undone, so the version added is the last entry and
        // no link leads to it.
        versions_.pop_back();
        break;
      case Change::Kind::Dependent:
        versions_[change.a].dependents.pop_back();
        break;
      case Change::Kind::Current:
        if (change.b == kNone) {
          current_.erase(change.a);
        } else {
          current_[change.a] = change.b;
        }
        break;
      case Change::Kind::Obsoleted:
        versions_[change.a].obsolete = false;
        break;
    }
  }
  files_ = trial_files_;
  logging_ = false;
}

// Ask before `commit` or `rollback`, as both empty the log.
std::vector<std::uint32_t> LibraryState::obsoleted_in_trial() const {
  std::vector<std::uint32_t> out;
  for (const Change& change : log_) {
    if (change.kind != Change::Kind::Obsoleted) continue;
    const Version& version = versions_[change.a];
    // A version made obsolete may itself have been replaced later in the trial; its slot then
    // holds a fresh one and is not reported.
    auto it = current_.find(version.slot);
    if (it != current_.end() && it->second == change.a) out.push_back(version.slot);
  }
  return out;
}

std::optional<ObsoleteUse> LibraryState::analyse(const std::vector<CheckedUnit>& units) {
  const std::uint32_t file = files_++;
  for (std::uint32_t u = 0; u < units.size(); ++u) {
    const CheckedUnit& unit = units[u];
    const UnitPlace here{file, u};
    // What it names must be up to date.
    for (std::uint32_t slot : unit.names) {
      if (slot == unit.slot) continue;
      auto it = current_.find(slot);
      if (it == current_.end()) continue;
      const Version& named = versions_[it->second];
      if (named.obsolete) return ObsoleteUse{here, named.at, named.replaced, named.by};
    }
    const auto version = static_cast<std::uint32_t>(versions_.size());
    versions_.push_back(Version{here, unit.slot, false, {}, {}, {}});
    if (logging_) log_.push_back(Change{Change::Kind::Added, version, 0});
    for (std::uint32_t slot : unit.names) {
      // A link from the version about to be replaced would let the walk below mark this new
      // version obsolete.
      if (slot == unit.slot) continue;
      auto it = current_.find(slot);
      if (it == current_.end()) continue;
      versions_[it->second].dependents.push_back(version);
      if (logging_) log_.push_back(Change{Change::Kind::Dependent, it->second, 0});
    }
    // The unit it replaces leaves every unit built on it obsolete, however far up.
    auto replaced = current_.find(unit.slot);
    if (replaced != current_.end()) {
      const UnitPlace was = versions_[replaced->second].at;
      std::vector<std::uint32_t> stack = versions_[replaced->second].dependents;
      while (!stack.empty()) {
        const std::uint32_t next = stack.back();
        stack.pop_back();
        Version& dependent = versions_[next];
        // Its dependents were marked with it and it can gain no more, since naming it fails; the
        // first cause is kept.
        if (dependent.obsolete) continue;
        dependent.obsolete = true;
        dependent.replaced = was;
        dependent.by = here;
        if (logging_) log_.push_back(Change{Change::Kind::Obsoleted, next, 0});
        stack.insert(stack.end(), dependent.dependents.begin(), dependent.dependents.end());
      }
    }
    set_current(unit.slot, version);
  }
  return std::nullopt;
}

std::optional<ObsoleteUse> LibraryState::elaborate(const std::vector<std::uint32_t>& slots) const {
  for (std::uint32_t slot : slots) {
    auto it = current_.find(slot);
    if (it == current_.end()) continue;
    const Version& unit = versions_[it->second];
    if (unit.obsolete) return ObsoleteUse{std::nullopt, unit.at, unit.replaced, unit.by};
  }
  return std::nullopt;
}

// With files declaring slot 1, then slot 2 naming 1, then slot 1 again, elaborating slot 2 fails:
// file 1 is stale, file 0 replaced, by file 2.
std::optional<ObsoleteUse> first_obsolete_use(const std::vector<std::vector<CheckedUnit>>& files,
                                              const std::vector<std::uint32_t>& elaborated) {
  LibraryState library;
  for (const std::vector<CheckedUnit>& units : files) {
    if (auto failed = library.analyse(units)) return failed;
  }
  return library.elaborate(elaborated);
}

}  // namespace trov_core::internal
