#include "trov-core/internal/walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>
#include <unordered_set>

#include "trov-core/collection.hpp"
#include "trov-core/internal/obsolescence.hpp"
#include "trov-core/names.hpp"

namespace trov_core::internal {

Id Choices::pick(Key key, Id nearest) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const std::pair<Key, Id>& e, Key k) { return e.first < k; });
  return it != entries_.end() && it->first == key ? it->second : nearest;
}

bool Choices::fixes(Key key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const std::pair<Key, Id>& e, Key k) { return e.first < k; });
  return it != entries_.end() && it->first == key;
}

Choices Choices::with(Key key, Id copy) const {
  Choices out = *this;
  auto it = std::lower_bound(out.entries_.begin(), out.entries_.end(), key,
                             [](const std::pair<Key, Id>& e, Key k) { return e.first < k; });
  if (it != out.entries_.end() && it->first == key) {
    it->second = copy;
  } else {
    out.entries_.emplace(it, key, copy);
  }
  return out;
}

Choices Choices::with(const std::vector<std::pair<Key, Id>>& moves) const {
  Choices out;
  out.entries_.reserve(entries_.size() + moves.size());
  auto mine = entries_.begin();
  auto theirs = moves.begin();
  while (mine != entries_.end() || theirs != moves.end()) {
    if (theirs == moves.end() || (mine != entries_.end() && mine->first < theirs->first)) {
      out.entries_.push_back(*mine++);
    } else {
      if (mine != entries_.end() && mine->first == theirs->first) ++mine;
      out.entries_.push_back(*theirs++);
    }
  }
  return out;
}

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Whether the run uses a unit it needs, or only needs it present for another to be analysed; and
// whether it uses it whatever else the search chooses (`Surely`: reached from the bench through
// units each with one copy, or a copy the choices fix).
enum class Use : std::uint8_t { No, Yes, Surely };

bool is_work(std::string_view library) { return library == "work"; }

bool declares_component(const DeclaredUnit& unit, std::string_view name) {
  return std::any_of(unit.components.begin(), unit.components.end(),
                     [&](const std::string& component) { return same_name(component, name); });
}

// Where an architecture is elaborated from: none, or the block configuration of a configuration
// declaration that binds its instances.
struct Context {
  Id file = kNone;
  std::uint32_t unit = kNone;
  std::int32_t block = -1;
  bool operator==(const Context&) const = default;
};

// What an instance elaborates, once its binding is known.
struct Target {
  Binding::Kind kind = Binding::Kind::Entity;  // Entity or Configuration
  std::string name;
  std::string architecture;
  Context context;  // the block configuration its architecture is elaborated with
};

struct Elaboration {
  UnitAt at;
  Context context;
  bool operator==(const Elaboration&) const = default;
};

struct ElaborationHash {
  std::size_t operator()(const Elaboration& e) const noexcept {
    std::size_t h = e.at.file;
    h = h * 1'000'003 + e.at.unit;
    h = h * 1'000'003 + e.context.file;
    h = h * 1'000'003 + e.context.unit;
    return h * 31 + static_cast<std::size_t>(e.context.block + 1);
  }
};

// One walk's working state.
class Walking {
 public:
  Walking(Candidates& candidates, const Choices& choices, Walk& out,
          const std::vector<bool>* settled)
      : c_(candidates),
        choices_(choices),
        w_(out),
        taken_(candidates.size(), false),
        settled_(settled) {}

  std::expected<void, TrovError> run(std::string_view entity) {
    taken_[c_.root()] = true;
    auto root_units = c_.units(c_.root());
    if (!root_units) return std::unexpected(std::move(root_units).error());
    if (!entity.empty()) {
      for (const DeclaredUnit& unit : root_units->get().declared) {
        if (unit.kind != UnitKind::Entity || !same_name(unit.name, entity)) continue;
        // The bench's entity is elaborated by its name: bound as an instance naming nothing.
        if (auto done = elaborate_default(unit.name, {}, c_.root(), true); !done) return done;
      }
    } else {
      // Nothing is elaborated: what the root declares is what the run is for.
      const std::vector<Key> keys = c_.declared_keys(c_.root());
      for (Key key : keys) {
        if (auto needed = need(key, c_.root(), Use::Surely); !needed) return needed;
      }
    }
    if (auto visited = visit(c_.root()); !visited) return visited;
    for (;;) {
      if (!stack_.empty()) {
        const Id next = stack_.back();
        stack_.pop_back();
        if (auto visited = visit(next); !visited) return visited;
      } else if (!to_use_.empty()) {
        const Slot next = to_use_.back();
        to_use_.pop_back();
        if (auto done = use(next); !done) return done;
      } else if (!queue_.empty()) {
        const Elaboration next = queue_.back();
        queue_.pop_back();
        if (auto done = elaborate(next); !done) return done;
      } else {
        break;
      }
    }
    return {};
  }

 private:
  // Takes a file: it is visited (its references followed) in the order of a stack, last taken
  // first, as a depth-first walk of what the root needs.
  void take(Id id) {
    if (taken_[id]) return;
    taken_[id] = true;
    if (!settled(id)) stack_.push_back(id);
  }

  // A file whose needs an earlier walk took in full (`Walker::pass_over`).
  bool settled(Id id) const {
    return settled_ != nullptr && id < settled_->size() && (*settled_)[id];
  }

  void ask(Slot slot, Id asker) {
    std::vector<Id>& askers = w_.asked_by[slot];
    if (std::find(askers.begin(), askers.end(), asker) == askers.end()) askers.push_back(asker);
  }

  void choose(Key key, Id id, Id asker) {
    const Slot slot = c_.info(key).slot;
    auto [it, inserted] = w_.chosen.emplace(slot, Chosen{id, key});
    ask(slot, asker);
    if (!inserted) return;
    w_.chosen_order.push_back(slot);
    take(id);
  }

  // The whole file is analysed: whatever any of its units names from `work` is needed, some copy
  // of it analysed before. A unit the file declares before the one naming it is the copy that one
  // means when it is analysed: it is needed from elsewhere only where the run uses a unit naming
  // it (`use`).
  std::expected<void, TrovError> visit(Id id) {
    w_.files.push_back(id);
    auto read = c_.units(id);
    if (!read) return std::unexpected(std::move(read).error());
    const FileUnits& units = read->get();
    const std::vector<Key>& keys = c_.reference_keys(id);
    std::vector<bool> needed(units.references.size(), false);
    auto need_from_before = [&](std::uint32_t index) -> std::expected<void, TrovError> {
      if (needed[index] || !is_work(units.references[index].library)) return {};
      needed[index] = true;
      // Where the search chose a copy for such needs apart, that file is analysed for them.
      const Key support = keys[index] | kSupport;
      if (choices_.fixes(support)) {
        take(choices_.pick(support, kNone));
        return {};
      }
      return need(keys[index], id, Use::No);
    };
    std::vector<bool> named(units.references.size(), false);
    for (std::uint32_t unit = 0; unit < units.declared.size(); ++unit) {
      for (std::uint32_t index : units.declared[unit].uses) {
        named[index] = true;
        if (c_.declares_before(id, c_.info(keys[index]).slot, unit)) continue;
        if (auto done = need_from_before(index); !done) return done;
      }
    }
    // A reference no unit holds (none the scan makes) is needed all the same.
    for (std::uint32_t index = 0; index < units.references.size(); ++index) {
      if (named[index]) continue;
      if (auto done = need_from_before(index); !done) return done;
    }
    return {};
  }

  // The run uses the unit taken for `slot`: so does it everything that unit names, its copy as the
  // order has it even where the unit's own file declares another, and a package's body.
  //
  // A unit the run surely uses, naming one its own file declares, needs that file's copy: taken
  // from elsewhere, it would replace the one the unit was analysed against. That move is one
  // every standing choice makes, so it is made here at once (`Walk::forced`), and a chain of such
  // units costs one walk, not one walk each.
  std::expected<void, TrovError> use(Slot slot) {
    const Chosen& taken = w_.chosen.at(slot);
    const DeclaredUnit* unit = c_.declared_in(taken.file, taken.key);
    if (unit == nullptr) return {};
    auto read = c_.units(taken.file);
    if (!read) return std::unexpected(std::move(read).error());
    const std::vector<UnitName>& references = read->get().references;
    const std::vector<Key> keys = c_.reference_keys(taken.file);
    const Id file = taken.file;
    const Use use = sure_.contains(slot) ? Use::Surely : Use::Yes;
    const auto at = static_cast<std::uint32_t>(unit - read->get().declared.data());
    for (std::uint32_t index : unit->uses) {
      if (!is_work(references[index].library)) continue;
      const bool own = c_.declares_before(file, c_.info(keys[index]).slot, at);
      const Id surely_own = use == Use::Surely && own ? file : kNone;
      if (auto needed = need(keys[index], file, use, surely_own); !needed) return needed;
    }
    if (unit->kind == UnitKind::Package) {
      const std::string name = unit->name;
      const Slot body = c_.info(c_.key(UnitKind::PackageBody, name)).slot;
      if (w_.chosen.contains(body)) mark(body, use);
    }
    return {};
  }

  // The run uses the unit taken for `slot`; surely, where it reached it surely and the unit has
  // no other copy to take (one copy, the root's, or one the choices or this walk fixed).
  void mark(Slot slot, Use use) {
    if (use == Use::No) return;
    const bool fresh = w_.used.insert(slot).second;
    bool surer = false;
    if (use == Use::Surely && !sure_.contains(slot) && only_copy(slot)) {
      surer = sure_.insert(slot).second;
    }
    if ((fresh || surer) && !settled(w_.chosen.at(slot).file)) to_use_.push_back(slot);
  }

  // `a` and `b` both need their own copy of the unit of `key`. Of several such, the one first by
  // the unit's name and the files' paths is kept, so that no order of clauses decides.
  void contradict(Key key, Id a, Id b) {
    if (c_.nearer(b, a)) std::swap(a, b);
    const std::vector<Key>& declared = c_.declared_keys(b);
    const auto unit = static_cast<std::uint32_t>(std::find(declared.begin(), declared.end(), key) -
                                                 declared.begin());
    const Loss loss{b, a, key, unit};
    auto text = [&](const Loss& l) {
      const KeyInfo& info = c_.info(l.key);
      return std::tuple(unit_key(info.kind, info.name, info.architecture), c_.path(l.taken),
                        c_.path(l.file));
    };
    if (!w_.contradiction || text(loss) < text(*w_.contradiction)) w_.contradiction = loss;
  }

  bool only_copy(Slot slot) {
    const Chosen& taken = w_.chosen.at(slot);
    if (taken.file == c_.root() || choices_.fixes(taken.key) || forced_.contains(slot)) {
      return true;
    }
    // A body follows its package's copy.
    if (c_.info(taken.key).kind == UnitKind::PackageBody) {
      const std::string name = c_.info(taken.key).name;
      return sure_.contains(c_.info(c_.key(UnitKind::Package, name)).slot);
    }
    auto copies = c_.declaring(taken.key);
    return copies && copies->get().size() == 1;
  }

  // Takes the copy of the unit of `key` (a reference, or what an instance binds) and what
  // completes it: the copy the choices name, else the nearest. A body or an architecture completes
  // its package's or entity's copy instead. With `Use::Yes` the run uses it.
  std::expected<void, TrovError> need(Key key, Id asker, Use use, Id own = kNone) {
    const KeyInfo& unit = c_.info(key);
    const Slot slot = unit.slot;
    if (w_.chosen.contains(slot)) {
      ask(slot, asker);
      mark(slot, use);
      const Chosen taken = w_.chosen.at(slot);
      if (own != kNone && taken.key == key && c_.declared_in(own, key) != nullptr &&
          demand(key, own) && taken.file != own && !choices_.fixes(key)) {
        if (auto late = force_late(key, own); !late) return late;
      }
      return {};
    }
    // A body goes with its package, an architecture with its entity: those come first.
    if (unit.kind == UnitKind::PackageBody || unit.kind == UnitKind::Architecture) {
      const UnitKind primary =
          unit.kind == UnitKind::PackageBody ? UnitKind::Package : UnitKind::Entity;
      const std::string name = unit.name;  // `unit` may move as keys are added
      const Key primary_key = c_.key(primary, name);
      if (auto needed = need(primary_key, asker, use); !needed) return needed;
      // A body is never chosen on its own: its package's copy decided whether it has one.
      if (c_.info(key).kind == UnitKind::PackageBody) return {};
      if (w_.chosen.contains(slot)) {
        ask(slot, asker);
        mark(slot, use);
        return {};
      }
      // An architecture is a unit of its own: its nearest copy by where it lies from the
      // entity's copy, or the one the choices name.
      const Chosen* entity = w_.choice(c_.info(primary_key).slot);
      const Id entity_file =
          entity != nullptr && entity->key == primary_key ? entity->file : Candidates::kNoFile;
      auto copies = c_.copies(key, entity_file);
      if (!copies) return std::unexpected(std::move(copies).error());
      if (copies->empty()) {
        note_missing(key, asker);
        return {};
      }
      choose(key, choices_.pick(key, copies->front()), asker);
      mark(slot, use);
      return {};
    }
    auto found = c_.declaring(key);
    if (!found) return std::unexpected(std::move(found).error());
    // A use clause names a unit of any kind (`use work.ent;`): where no package has the name,
    // the entity, configuration or context that has it is the one named.
    if (found->get().empty() && c_.info(key).kind == UnitKind::Package) {
      const std::string name = c_.info(key).name;
      for (UnitKind kind : {UnitKind::Entity, UnitKind::Configuration, UnitKind::Context}) {
        const Key other = c_.key(kind, name);
        auto declared = c_.declaring(other);
        if (!declared) return std::unexpected(std::move(declared).error());
        if (!declared->get().empty()) return need(other, asker, use, own);
      }
    }
    // Another library's, or missing: analysis says so, unless a file left out declares it.
    if (found->get().empty()) {
      note_missing(key, asker);
      return {};
    }
    const Id nearest = found->get().front();
    Id copy = choices_.pick(key, nearest);
    if (own != kNone && !choices_.fixes(key) && c_.declared_in(own, key) != nullptr) {
      demand(key, own);
      copy = own;
      forced_.insert(slot);
      list_forced(key, own);
    }
    choose(key, copy, asker);
    if (c_.info(key).kind == UnitKind::Package) {
      if (auto completed = complete_package(key, w_.chosen.at(slot).file); !completed) {
        return completed;
      }
    }
    mark(slot, use);
    return {};
  }

  // A unit the run surely uses names the unit of `key` that its own file `own` declares before it:
  // every standing choice takes that copy. Two such demands for different files of one unit leave
  // no choice standing (`contradict`), in whichever order they come; false then.
  bool demand(Key key, Id own) {
    auto [it, fresh] = demands_.emplace(c_.info(key).slot, own);
    if (fresh || it->second == own) return true;
    contradict(key, it->second, own);
    return false;
  }
  // A copy every standing choice takes, for the search to add to its choices, once.
  void list_forced(Key key, Id file) {
    if (listed_.insert(c_.info(key).slot).second) w_.forced.emplace_back(key, file);
  }

  // A unit the run surely uses, in `own`, demands the copy its file declares of the unit of `key`,
  // whose slot this walk took from elsewhere before it got here: a move every standing choice
  // makes, which the search makes on the next walk (`Walk::forced`). What that copy names is
  // surely used too, where it has one copy, is fixed, or is declared before it in its own file
  // (another such demand), and so on down: every move that follows is found here over the units
  // alone, so that a chain of them costs the search two walks, not one each.
  std::expected<void, TrovError> force_late(Key key, Id own) {
    std::vector<std::pair<Id, Key>> work{{own, key}};
    while (!work.empty()) {
      const auto [file, unit] = work.back();
      work.pop_back();
      const Slot slot = c_.info(unit).slot;
      if (!followed_.insert(slot).second) continue;
      if (demands_.contains(slot) && demands_.at(slot) == file) {
        const Chosen* taken = w_.choice(slot);
        if (taken == nullptr || taken->file != file) list_forced(unit, file);
      }
      // A package's body follows its copy, and is surely used with it.
      if (c_.info(unit).kind == UnitKind::Package) {
        auto body = body_of(unit, file);
        if (!body) return std::unexpected(std::move(body).error());
        const std::string name = c_.info(unit).name;
        if (*body != kNone) work.emplace_back(*body, c_.key(UnitKind::PackageBody, name));
      }
      auto read = c_.units(file);
      if (!read) return std::unexpected(std::move(read).error());
      const std::vector<Key> declared = c_.declared_keys(file);
      const auto at = static_cast<std::uint32_t>(std::find(declared.begin(), declared.end(), unit) -
                                                 declared.begin());
      if (at == declared.size()) continue;
      const std::vector<Key> keys = c_.reference_keys(file);
      const std::vector<UnitName>& references = read->get().references;
      for (std::uint32_t index : read->get().declared[at].uses) {
        if (!is_work(references[index].library)) continue;
        const Slot named = c_.info(keys[index]).slot;
        if (followed_.contains(named)) continue;
        if (c_.declares_before(file, named, at)) {
          const Key mine = c_.key(*c_.declared_in_slot(file, named));
          if (!choices_.fixes(mine) && demand(mine, file)) work.emplace_back(file, mine);
          continue;
        }
        // Surely used further only where no other copy can be taken: one fixed, or its only one.
        if (choices_.fixes(keys[index])) {
          work.emplace_back(choices_.pick(keys[index], kNone), keys[index]);
          continue;
        }
        auto copies = c_.declaring(keys[index]);
        if (!copies) return std::unexpected(std::move(copies).error());
        if (copies->get().size() == 1) work.emplace_back(copies->get().front(), keys[index]);
      }
    }
    return {};
  }

  // A unit nothing the run can analyse declares, but files left out do (another bench's, or files
  // naming a library the simulator will not find): a conflict the search may get round by taking
  // what needs it elsewhere, and where it cannot, the run fails naming those files and why they
  // were left out, rather than leave the simulator to say the unit is missing.
  void note_missing(Key key, Id asker) {
    if (c_.unanalysable(key).empty() && c_.other_benches_declaring(key).empty()) return;
    add_missing(key, asker);
  }
  void add_missing(Key key, Id asker) {
    for (auto& [missing, askers] : w_.missing) {
      if (missing != key) continue;
      if (std::find(askers.begin(), askers.end(), asker) == askers.end()) askers.push_back(asker);
      return;
    }
    w_.missing.emplace_back(key, std::vector<Id>{asker});
  }

  bool declares_package(Id file, Key package) {
    const DeclaredUnit* unit = c_.declared_in(file, package);
    return unit != nullptr && unit->kind == UnitKind::Package;
  }

  // The body of the package of `package`, whose copy is taken from `id`. A declaration with no
  // subprogram, deferred constant or protected type (a package instance among them) is complete:
  // it brings only a body its own file holds, analysed with it anyway. Otherwise the body is
  // ranked from the copy as an architecture is from its entity's (`Candidates::Place`); a file
  // declaring another copy of the package never gives the body, which was written for that copy.
  std::expected<void, TrovError> complete_package(Key package, Id id) {
    const std::string name = c_.info(package).name;
    const Key body = c_.key(UnitKind::PackageBody, name);
    if (w_.chosen.contains(c_.info(body).slot)) return {};
    auto found = body_of(package, id);
    if (!found) return std::unexpected(std::move(found).error());
    if (*found != kNone) {
      choose(body, *found, id);
      return {};
    }
    const DeclaredUnit* declaration = c_.declared_in(id, package);
    if (declaration == nullptr || !declaration->needs_body) return {};
    auto bodies = c_.declaring(body, Candidates::Unreadable::PassOver);
    if (!bodies) return std::unexpected(std::move(bodies).error());
    if (bodies->get().empty()) {
      note_missing(body, id);
    } else {
      // Every body there is was written for another copy of the package, in its file: this copy
      // cannot stand where a copy with a body can.
      add_missing(body, id);
    }
    return {};
  }
  // The file the body of the package of `package` is taken from, its copy taken from `id`; none
  // where it has none to take. Ranked from the copy as an architecture is from its entity's: the
  // user's first, then those written for this copy, the nearer to it the sooner (its own file
  // first). A body follows its package: it is never chosen on its own.
  std::expected<Id, TrovError> body_of(Key package, Id id) {
    const std::string name = c_.info(package).name;
    const Key body = c_.key(UnitKind::PackageBody, name);
    const bool own = c_.declared_in(id, body) != nullptr;
    const DeclaredUnit* declaration = c_.declared_in(id, package);
    if (declaration == nullptr || !declaration->needs_body) return own ? id : kNone;
    auto found = c_.declaring(body, Candidates::Unreadable::PassOver);
    if (!found) return std::unexpected(std::move(found).error());
    std::vector<Id> bodies;
    for (Id file : found->get()) {
      if (file == id || !declares_package(file, package)) bodies.push_back(file);
    }
    if (bodies.empty()) return kNone;
    return c_.by_place(bodies, package, id).front().second;
  }

  // The entity `name` bound by default (an instance naming no architecture, or the bench's entity
  // elaborated by its name): the architectures it can run are taken once, and elaborated with
  // `context`.
  std::expected<void, TrovError> elaborate_default(const std::string& name, Context context,
                                                   Id asker, bool bench = false) {
    const Key entity = c_.key(UnitKind::Entity, name);
    if (auto needed = need(entity, asker, bench ? Use::Surely : Use::Yes); !needed) return needed;
    const Slot slot = c_.info(entity).slot;
    const Chosen* taken = w_.choice(slot);
    if (taken == nullptr || taken->key != entity) return {};  // missing, or not an entity here
    auto known = w_.by_default.find(slot);
    if (known == w_.by_default.end()) {
      auto brought = bring_architectures(name, taken->file, asker, bench);
      if (!brought) return std::unexpected(std::move(brought).error());
      known = w_.by_default.emplace(slot, std::move(*brought)).first;
    }
    const std::vector<Key> architectures = known->second;
    for (const UnitAt& at : running(architectures)) {
      if (bench) w_.bench_architectures.push_back(at);
      elaborate_at(at, context);
    }
    return {};
  }

  // Of the architectures taken for a binding by default, the ones that can run: the simulator
  // runs the one analysed last, which is the last one declared where they all come from one file;
  // from several files (the bench's own test cases) the order decides, so each can.
  std::vector<UnitAt> running(const std::vector<Key>& architectures) {
    std::vector<UnitAt> out;
    for (Key key : architectures) {
      if (std::optional<UnitAt> at = taken_unit(key)) out.push_back(*at);
    }
    if (out.size() > 1 && std::all_of(out.begin(), out.end(), [&](const UnitAt& at) {
          return at.file == out.front().file;
        })) {
      const UnitAt last = *std::max_element(
          out.begin(), out.end(), [](const UnitAt& a, const UnitAt& b) { return a.unit < b.unit; });
      out.assign(1, last);
    }
    return out;
  }

  // Whether `file` declares a configuration that binds an instance to an architecture of entity
  // `entity` declared in that file.
  bool configures_own_architecture(Id file, std::string_view entity) {
    auto read = c_.units(file);
    if (!read) return false;
    const std::vector<DeclaredUnit>& declared = read->get().declared;
    auto declares = [&](std::string_view architecture) {
      return std::any_of(declared.begin(), declared.end(), [&](const DeclaredUnit& unit) {
        return unit.kind == UnitKind::Architecture && same_name(unit.name, entity) &&
               same_name(unit.architecture, architecture);
      });
    };
    for (const DeclaredUnit& unit : declared) {
      if (unit.kind != UnitKind::Configuration) continue;
      for (const BlockConfiguration& block : unit.blocks) {
        for (const ComponentConfiguration& component : block.components) {
          const Binding& binding = component.binding;
          if (binding.kind == Binding::Kind::Entity && is_work(binding.library) &&
              same_name(binding.name, entity) && declares(binding.architecture)) {
            return true;
          }
        }
      }
    }
    return false;
  }

  // The architectures of entity `name` (its copy taken from `entity_file`) that an instance
  // binding it by default can run: those of the first place (above). Never every architecture of
  // the entity: a board's architecture, or the other benches of one entity, break runs that never
  // use them; nor a model another bench names outside this bench's folder. Where files equally
  // near hold different architectures, none named, the first by path gives them, and the run says
  // so; a harness's test cases, each beside the configuration naming it, are all taken. The bench's
  // own entity has its architectures anywhere under the bench directory, since no other bench has
  // any.
  std::expected<std::vector<Key>, TrovError> bring_architectures(const std::string& name,
                                                                 Id entity_file, Id asker,
                                                                 bool bench) {
    std::vector<Key> keys;
    const auto folders = bench ? Candidates::Folders::Together : Candidates::Folders::Apart;
    std::vector<Id> files;
    for (Id file : c_.architectures_of(name)) {
      if (bench || !c_.another_benchs_model(file, name)) files.push_back(file);
    }
    if (files.empty()) {
      // Only files that cannot be analysed hold one: the first of them names what is missing.
      for (Id file : c_.unanalysable_architectures_of(name)) {
        auto read = c_.units(file);
        if (!read) continue;
        for (const DeclaredUnit& unit : read->get().declared) {
          if (unit.kind != UnitKind::Architecture || !same_name(unit.name, name)) continue;
          const Key key = c_.key(unit);
          if (auto copies = c_.declaring(key); !copies) return std::unexpected(copies.error());
          note_missing(key, asker);
          return keys;
        }
      }
      return keys;
    }
    const Key entity = c_.key(UnitKind::Entity, name);
    const std::vector<std::pair<Candidates::Place, Id>> placed =
        c_.by_place(files, entity, entity_file, folders);
    std::vector<Id> set;
    for (const auto& [where, file] : placed) {
      if (where == placed.front().first) set.push_back(file);
    }
    // The architectures the set's files declare, each file's in order.
    auto architectures = [&](Id file) {
      std::vector<std::pair<Key, const DeclaredUnit*>> out;
      auto in_file = c_.units(file);
      if (!in_file) return out;
      const std::vector<DeclaredUnit>& declared = in_file->get().declared;
      const std::vector<Key>& declared_keys = c_.declared_keys(file);
      for (std::size_t i = 0; i < declared.size(); ++i) {
        if (declared[i].kind == UnitKind::Architecture && same_name(declared[i].name, name)) {
          out.emplace_back(declared_keys[i], &declared[i]);
        }
      }
      return out;
    };
    // Copies of one architecture are copies, chosen by the same order and named where passed
    // over; architectures of different names equally near are a choice the run makes aloud.
    std::vector<Key> distinct;
    for (Id file : set) {
      for (const auto& [key, unit] : architectures(file)) {
        if (std::find(distinct.begin(), distinct.end(), key) == distinct.end()) {
          distinct.push_back(key);
        }
      }
    }
    const bool harness = !bench && std::all_of(set.begin(), set.end(), [&](Id file) {
      return configures_own_architecture(file, name);
    });
    if (set.size() > 1 && distinct.size() > 1 && !harness) {
      ArchitectureTie tie{name, {}, set.front(), bench};
      for (Id file : set) {
        for (const auto& [key, unit] : architectures(file)) {
          tie.choices.emplace_back(file, unit->architecture);
        }
      }
      w_.ties.push_back(std::move(tie));
      set.resize(1);
    }
    for (Id file : set) {
      for (const auto& [key, unit] : architectures(file)) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(key);
        const Slot slot = c_.info(key).slot;
        if (!w_.chosen.contains(slot)) choose(key, choices_.pick(key, file), asker);
        ask(slot, asker);
        mark(slot, bench ? Use::Surely : Use::Yes);
      }
    }
    return keys;
  }

  // Where the run takes the unit of `key` from, as that file declares it; none where it takes
  // no copy of it (missing, or another unit of its name).
  std::optional<UnitAt> taken_unit(Key key) {
    const Chosen* taken = w_.choice(c_.info(key).slot);
    if (taken == nullptr || taken->key != key) return std::nullopt;
    const std::vector<Key>& declared = c_.declared_keys(taken->file);
    auto at = std::find(declared.begin(), declared.end(), key);
    if (at == declared.end()) return std::nullopt;
    return UnitAt{taken->file, static_cast<std::uint32_t>(at - declared.begin())};
  }

  // The entity `name` bound to its architecture `architecture`.
  std::expected<void, TrovError> elaborate_named(const std::string& name,
                                                 const std::string& architecture, Context context,
                                                 Id asker) {
    const Key key = c_.key(UnitKind::Architecture, name, architecture);
    if (auto needed = need(key, asker, Use::Yes); !needed) return needed;
    if (std::optional<UnitAt> at = taken_unit(key)) elaborate_at(*at, context);
    return {};
  }

  // The configuration `name`: its entity bound to the architecture its block configuration names,
  // whose instances it binds.
  std::expected<void, TrovError> elaborate_configuration(const std::string& name, Id asker) {
    const Key key = c_.key(UnitKind::Configuration, name);
    if (auto needed = need(key, asker, Use::Yes); !needed) return needed;
    const std::optional<UnitAt> at = taken_unit(key);
    if (!at) return {};
    auto read = c_.units(at->file);
    if (!read) return {};
    const DeclaredUnit& configuration = read->get().declared[at->unit];
    if (configuration.blocks.empty()) return elaborate_default(configuration.of, {}, at->file);
    return elaborate_named(configuration.of, configuration.blocks.front().architecture,
                           Context{at->file, at->unit, 0}, at->file);
  }

  void elaborate_at(UnitAt at, Context context) {
    if (!elaborations_.insert(Elaboration{at, context}).second) return;
    queue_.push_back(Elaboration{at, context});
  }

  // The entity declaration of an architecture, where the run takes one, and its file: what it
  // declares and makes visible is visible in the architecture too.
  std::pair<const DeclaredUnit*, Id> entity_of(const DeclaredUnit& architecture) {
    const Chosen* taken = w_.choice(c_.info(c_.key(UnitKind::Entity, architecture.name)).slot);
    if (taken == nullptr) return {nullptr, kNone};
    const DeclaredUnit* entity = c_.declared_in(taken->file, taken->key);
    if (entity == nullptr || entity->kind != UnitKind::Entity) return {nullptr, kNone};
    return {entity, taken->file};
  }

  // Whether a `work` package that `unit` (declared in `file`) uses declares the component `name`;
  // and whether it uses a package of another library, which may.
  struct Declaration {
    bool in_work = false;
    bool elsewhere = false;
  };
  void find_declaration(const DeclaredUnit& unit, Id file, std::string_view name, Declaration& out,
                        int depth = 0) {
    auto read = c_.units(file);
    if (!read) return;
    const std::vector<UnitName>& references = read->get().references;
    for (std::uint32_t index : unit.uses) {
      const UnitName& reference = references[index];
      // A context reference makes visible what the context's own clauses do.
      if (reference.kind == UnitKind::Context && is_work(reference.library) && depth < 8) {
        const Chosen* taken = w_.choice(c_.info(c_.key(UnitKind::Context, reference.name)).slot);
        if (taken == nullptr) continue;
        if (const DeclaredUnit* context = c_.declared_in(taken->file, taken->key)) {
          find_declaration(*context, taken->file, name, out, depth + 1);
        }
        continue;
      }
      if (reference.kind != UnitKind::Package) continue;
      if (!is_work(reference.library)) {
        out.elsewhere = true;
        continue;
      }
      const Chosen* taken = w_.choice(c_.info(c_.key(UnitKind::Package, reference.name)).slot);
      if (taken == nullptr) continue;
      const DeclaredUnit* package = c_.declared_in(taken->file, taken->key);
      if (package != nullptr && declares_component(*package, name)) out.in_work = true;
    }
  }

  // The entity a component instance binds by default, in `work`; none where it binds another
  // library's, or where `label : name;` is a procedure call. An entity of its name directly
  // visible first (`use work.all`), else the library holding the component's declaration: `work`
  // for one in the unit or its entity, or in a `work` package they use; another library's where
  // only a package of another library can declare it. A declaration found nowhere is taken as
  // `work`'s, as the simulator would look there.
  std::optional<Target> default_binding(const Instance& instance, const DeclaredUnit& unit, Id file,
                                        const DeclaredUnit* entity, Id entity_file) {
    const std::string& name = instance.component;
    const bool declared =
        instance.declared_here || (entity != nullptr && declares_component(*entity, name));
    Declaration found;
    if (!declared) {
      find_declaration(unit, file, name, found);
      if (entity != nullptr) find_declaration(*entity, entity_file, name, found);
    }
    if (instance.maybe_call && !declared && !found.in_work) return std::nullopt;
    // `use work.all`, or `use work.e;` naming the entity itself, makes it directly visible.
    auto visible_in_work = [&](const DeclaredUnit* u, Id in) {
      if (u == nullptr) return false;
      if (std::find(u->all_visible.begin(), u->all_visible.end(), "work") != u->all_visible.end()) {
        return true;
      }
      auto read = c_.units(in);
      if (!read) return false;
      const std::vector<UnitName>& references = read->get().references;
      return std::any_of(u->uses.begin(), u->uses.end(), [&](std::uint32_t index) {
        return is_work(references[index].library) && same_name(references[index].name, name);
      });
    };
    if (!declared && !found.in_work && found.elsewhere && !visible_in_work(&unit, file) &&
        !visible_in_work(entity, entity_file)) {
      return std::nullopt;
    }
    return Target{Binding::Kind::Entity, name, {}, {}};
  }

  // The component configuration of the block configuration `context` that binds `instance`: by
  // its label, else `all`, else `others`.
  const ComponentConfiguration* configured(const Instance& instance, Context context) {
    if (context.file == kNone) return nullptr;
    auto read = c_.units(context.file);
    if (!read) return nullptr;
    const DeclaredUnit& configuration = read->get().declared[context.unit];
    if (context.block < 0 ||
        static_cast<std::size_t>(context.block) >= configuration.blocks.size()) {
      return nullptr;
    }
    const BlockConfiguration& block = configuration.blocks[context.block];
    const ComponentConfiguration* all = nullptr;
    const ComponentConfiguration* others = nullptr;
    for (const ComponentConfiguration& candidate : block.components) {
      if (!same_name(candidate.component, instance.component)) continue;
      for (const std::string& label : candidate.labels) {
        if (same_name(label, instance.label)) return &candidate;
      }
      if (candidate.labels.empty() && !candidate.others && all == nullptr) all = &candidate;
      if (candidate.others && others == nullptr) others = &candidate;
    }
    return all != nullptr ? all : others;
  }

  // What `instance` of `unit` (in `file`) elaborates, as its binding names it.
  std::optional<Target> resolve(const Instance& instance, const DeclaredUnit& unit, Id file,
                                Context context) {
    auto named = [](const Binding& binding, Context inner) -> std::optional<Target> {
      if (binding.kind == Binding::Kind::Open || binding.kind == Binding::Kind::Default ||
          !is_work(binding.library)) {
        return std::nullopt;
      }
      return Target{binding.kind, binding.name, binding.architecture, inner};
    };
    if (instance.component.empty()) return named(instance.binding, {});
    // A configuration specification binds first; a configuration declaration cannot bind an
    // instance a specification bound.
    if (instance.binding.kind != Binding::Kind::Default) return named(instance.binding, {});
    Context inner;
    if (const ComponentConfiguration* configuration = configured(instance, context)) {
      if (configuration->block >= 0)
        inner = Context{context.file, context.unit, configuration->block};
      if (configuration->binding.kind != Binding::Kind::Default) {
        return named(configuration->binding, inner);
      }
    }
    const auto [entity, entity_file] = entity_of(unit);
    auto target = default_binding(instance, unit, file, entity, entity_file);
    if (target) target->context = inner;
    return target;
  }

  std::expected<void, TrovError> elaborate(const Elaboration& item) {
    auto read = c_.units(item.at.file);
    if (!read) return std::unexpected(std::move(read).error());
    const DeclaredUnit& unit = read->get().declared[item.at.unit];
    std::vector<Key> binds;
    for (const Instance& instance : unit.instances) {
      std::optional<Target> target = resolve(instance, unit, item.at.file, item.context);
      if (!target) continue;
      std::expected<void, TrovError> done;
      if (target->kind == Binding::Kind::Configuration) {
        binds.push_back(c_.key(UnitKind::Configuration, target->name));
        done = elaborate_configuration(target->name, item.at.file);
      } else if (target->architecture.empty()) {
        binds.push_back(c_.key(UnitKind::Entity, target->name));
        done = elaborate_default(target->name, target->context, item.at.file);
      } else {
        binds.push_back(c_.key(UnitKind::Entity, target->name));
        binds.push_back(c_.key(UnitKind::Architecture, target->name, target->architecture));
        done = elaborate_named(target->name, target->architecture, target->context, item.at.file);
      }
      if (!done) return done;
    }
    std::vector<Key>& known = w_.elaborated[Walk::at(item.at)];
    for (Key key : binds) {
      if (std::find(known.begin(), known.end(), key) == known.end()) known.push_back(key);
    }
    return {};
  }

  Candidates& c_;
  const Choices& choices_;
  Walk& w_;
  std::vector<bool> taken_;
  const std::vector<bool>* settled_;
  std::vector<Id> stack_;
  std::vector<Elaboration> queue_;
  std::vector<Slot> to_use_;         // slots newly used, whose units' names are still to follow
  std::unordered_set<Slot> sure_;    // the slots the run surely uses
  std::unordered_set<Slot> forced_;  // the slots this walk took from the own file of a sure unit
  // For each slot a unit the run surely uses demands from its own file, that file; the slots
  // listed in `Walk::forced`; and those `force_late` followed.
  std::unordered_map<Slot, Id> demands_;
  std::unordered_set<Slot> listed_;
  std::unordered_set<Slot> followed_;
  std::unordered_set<Elaboration, ElaborationHash> elaborations_;
};

}  // namespace

std::expected<Walk, TrovError> Walker::walk(const Choices& choices) {
  Walk out;
  Walking walking(candidates_, choices, out, settled_);
  if (auto done = walking.run(entity_); !done) return std::unexpected(std::move(done).error());
  return out;
}

namespace {

// A unit the run does not use needs some copy of what it names analysed before it: one of the
// files of `supporters` (nodes) before the file `node`.
struct Group {
  std::uint32_t node;
  std::vector<std::uint32_t> supporters;
};

// For each slot, the nodes of the taken files declaring a unit in it.
using SlotNodes = std::unordered_map<Slot, std::vector<std::uint32_t>>;

// The units of `file` as the check of an order sees them: each unit's slot and the slots it names
// from `work`.
std::vector<CheckedUnit> checked_units(Candidates& c, Id file) {
  std::vector<CheckedUnit> out;
  auto read = c.units(file);
  if (!read) return out;
  const FileUnits& units = read->get();
  const std::vector<Key>& declared = c.declared_keys(file);
  const std::vector<Key>& references = c.reference_keys(file);
  out.reserve(declared.size());
  for (std::uint32_t i = 0; i < declared.size(); ++i) {
    CheckedUnit unit{c.info(declared[i]).slot, {}};
    for (std::uint32_t index : units.declared[i].uses) {
      if (is_work(units.references[index].library)) {
        unit.names.push_back(c.info(references[index]).slot);
      }
    }
    out.push_back(std::move(unit));
  }
  return out;
}

// For each unit of a file, the slots it names that the file does not declare before it, each
// once per file: those it takes from other files.
std::vector<Slot> named_elsewhere(const std::vector<CheckedUnit>& units) {
  std::vector<Slot> out;
  for (std::size_t u = 0; u < units.size(); ++u) {
    for (Slot slot : units[u].names) {
      bool own = false;
      for (std::size_t before = 0; before < u && !own; ++before) own = units[before].slot == slot;
      if (!own && std::find(out.begin(), out.end(), slot) == out.end()) out.push_back(slot);
    }
  }
  return out;
}

// An order of the taken files, and where it fails the simulator's check.
struct Ordered {
  std::vector<std::uint32_t> order;  // the nodes placed, in order
  std::vector<bool> placed;
  std::vector<std::uint32_t> met_by;            // for each group, the node that went first
  std::vector<std::vector<CheckedUnit>> units;  // per node
  // The first unit that names an obsolete one, or an obsolete unit the run uses, in the order
  // (its places are positions in `order`).
  std::optional<ObsoleteUse> obsolete;
};

// An order: a file goes once what it follows has gone and each of its groups has one file gone.
// Placing a file only ever lets others go, so where this places every file an order of what the
// files need exists, and where it does not, none does. Of the files that can go, one whose units
// then name no unit still to be replaced goes first (another copy of what it names, in a file not
// yet placed, would leave it obsolete), and each goes only where the simulator's check lets it:
// none of its units names an obsolete unit. One that would leave obsolete a unit that a file still
// to come names waits while another can go. Where no file that can go passes, one goes all the
// same and the order fails there.
Ordered order_files(Candidates& c, const Walk& walk, const AnalysisGraph& graph,
                    const std::vector<Group>& groups, const SlotNodes& declaring) {
  const auto count = static_cast<std::uint32_t>(walk.files.size());
  Ordered out;
  out.placed.assign(count, false);
  out.met_by.assign(groups.size(), kNone);
  out.units.resize(count);
  for (std::uint32_t at = 0; at < count; ++at) out.units[at] = checked_units(c, walk.files[at]);

  std::vector<std::uint32_t> waiting(count, 0);  // files it follows not yet placed
  std::vector<std::uint32_t> unmet(count, 0);    // its groups with no file placed
  std::vector<std::vector<std::uint32_t>> followers(count);
  std::vector<std::vector<std::uint32_t>> supports(count);  // the groups a file is in
  for (std::uint32_t at = 0; at < count; ++at) {
    for (std::uint32_t before : graph[at]) {
      if (before == at) continue;
      ++waiting[at];
      followers[before].push_back(at);
    }
  }
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    ++unmet[groups[g].node];
    for (std::uint32_t supporter : groups[g].supporters) supports[supporter].push_back(g);
  }

  // A file's risk: the slots it names of which files not yet placed, but itself, declare a copy.
  std::unordered_map<Slot, std::uint32_t> pending;  // the files declaring it not yet placed
  for (const auto& [slot, nodes] : declaring) {
    if (nodes.size() > 1) pending.emplace(slot, static_cast<std::uint32_t>(nodes.size()));
  }
  auto own = [&](std::uint32_t at, Slot slot) -> std::uint32_t {
    return c.declared_in_slot(walk.files[at], slot) != nullptr ? 1 : 0;
  };
  std::vector<std::vector<Slot>> names(count);  // what each file takes from other files
  for (std::uint32_t at = 0; at < count; ++at) names[at] = named_elsewhere(out.units[at]);
  SlotNodes naming;  // for the slots of `pending`, the files naming them
  std::vector<std::uint32_t> risk(count, 0);
  for (std::uint32_t at = 0; at < count; ++at) {
    for (Slot slot : names[at]) {
      auto it = pending.find(slot);
      if (it == pending.end()) continue;
      naming[slot].push_back(at);
      if (it->second > own(at, slot)) ++risk[at];
    }
  }

  std::vector<std::uint32_t> calm;   // files that can go and whose risk is none
  std::vector<std::uint32_t> risky;  // the other files that can go
  std::vector<std::uint32_t> deferred;
  auto ready = [&](std::uint32_t at) { (risk[at] == 0 ? calm : risky).push_back(at); };
  for (std::uint32_t at = 0; at < count; ++at) {
    if (waiting[at] == 0 && unmet[at] == 0) ready(at);
  }
  auto place = [&](std::uint32_t at) {
    out.placed[at] = true;
    out.order.push_back(at);
    for (std::uint32_t follower : followers[at]) {
      if (--waiting[follower] == 0 && unmet[follower] == 0) ready(follower);
    }
    for (std::uint32_t g : supports[at]) {
      if (out.met_by[g] != kNone) continue;
      out.met_by[g] = at;
      const std::uint32_t owner = groups[g].node;
      if (--unmet[owner] == 0 && waiting[owner] == 0) ready(owner);
    }
    std::vector<Slot> slots;
    for (const CheckedUnit& unit : out.units[at]) {
      if (std::find(slots.begin(), slots.end(), unit.slot) == slots.end())
        slots.push_back(unit.slot);
    }
    for (Slot slot : slots) {
      auto it = pending.find(slot);
      if (it == pending.end()) continue;
      --it->second;
      for (std::uint32_t other : naming[slot]) {
        if (out.placed[other] || it->second != own(other, slot)) continue;
        if (--risk[other] == 0 && waiting[other] == 0 && unmet[other] == 0) calm.push_back(other);
      }
    }
  };
  // How many files not yet placed name each slot: a file whose units would leave a unit of such a
  // slot obsolete goes after the others that can go.
  std::unordered_map<Slot, std::uint32_t> named_later;
  for (std::uint32_t at = 0; at < count; ++at) {
    for (Slot slot : names[at]) ++named_later[slot];
  }
  LibraryState library;
  enum class Fit : std::uint8_t { Passes, Hinders, Fails };
  // Analyses `at` where it passes the check and hinders no file still to come (or where `hinder`
  // allows it), and says how it fits.
  auto fit = [&](std::uint32_t at, bool hinder) {
    if (out.obsolete) return Fit::Passes;
    library.begin_trial();
    if (library.analyse(out.units[at])) {
      library.rollback();
      return Fit::Fails;
    }
    if (!hinder) {
      for (Slot slot : library.obsoleted_in_trial()) {
        auto it = named_later.find(slot);
        const std::uint32_t own_name =
            std::find(names[at].begin(), names[at].end(), slot) != names[at].end() ? 1 : 0;
        if (it != named_later.end() && it->second > own_name) {
          library.rollback();
          return Fit::Hinders;
        }
      }
    }
    library.commit();
    return Fit::Passes;
  };
  auto go = [&](std::uint32_t at) {
    for (Slot slot : names[at]) --named_later[slot];
    place(at);
  };
  std::vector<std::uint32_t> hindering;
  auto take_from = [&](std::vector<std::uint32_t>& files) {
    while (!files.empty()) {
      const std::uint32_t at = files.back();
      files.pop_back();
      if (out.placed[at]) continue;
      const Fit how = fit(at, false);
      if (how == Fit::Passes) {
        go(at);
        return true;
      }
      (how == Fit::Hinders ? hindering : deferred).push_back(at);
    }
    return false;
  };
  // Of the files set aside, the first that passes now (hindering none, else any).
  auto take_set_aside = [&](bool hinder) {
    for (std::vector<std::uint32_t>* files : {&hindering, &deferred}) {
      for (std::size_t i = 0; i < files->size(); ++i) {
        const std::uint32_t at = (*files)[i];
        if (out.placed[at] || fit(at, hinder) != Fit::Passes) continue;
        files->erase(files->begin() + static_cast<std::ptrdiff_t>(i));
        go(at);
        return true;
      }
    }
    return false;
  };
  for (;;) {
    if (take_from(calm) || take_from(risky)) continue;
    std::erase_if(hindering, [&](std::uint32_t at) { return out.placed[at]; });
    std::erase_if(deferred, [&](std::uint32_t at) { return out.placed[at]; });
    if (take_set_aside(false) || take_set_aside(true)) continue;
    deferred.insert(deferred.end(), hindering.begin(), hindering.end());
    hindering.clear();
    if (deferred.empty()) break;
    // Nothing that can go passes: the first goes all the same, and the order fails there.
    const std::uint32_t at = deferred.front();
    deferred.erase(deferred.begin());
    out.obsolete = library.analyse(out.units[at]);
    go(at);
  }
  if (!out.obsolete && out.order.size() == count) {
    out.obsolete = library.elaborate(std::vector<Slot>(walk.used.begin(), walk.used.end()));
  }
  return out;
}

// Where the greedy order fails the check, a few files are tried in every order the graph allows,
// up to a bound: placing a file early may hinder one placed later in ways the greedy order does
// not foresee (a unit it leaves obsolete, named only after another file). Whether an order
// exists then depends on no order of files or clauses.
constexpr std::size_t kEveryOrderUpTo = 12;  // files
constexpr std::size_t kOrdersTried = 2'000;  // files placed in all

void try_every_order(const Walk& walk, const AnalysisGraph& graph, const std::vector<Group>& groups,
                     Ordered& ordered) {
  const std::size_t count = ordered.units.size();
  if (!ordered.obsolete || ordered.order.size() != count || count > kEveryOrderUpTo) return;
  std::vector<std::vector<std::uint32_t>> groups_of(count);
  for (std::uint32_t g = 0; g < groups.size(); ++g) groups_of[groups[g].node].push_back(g);
  std::vector<bool> placed(count, false);
  auto can_go = [&](std::uint32_t at) {
    for (std::uint32_t before : graph[at]) {
      if (before != at && !placed[before]) return false;
    }
    for (std::uint32_t g : groups_of[at]) {
      const std::vector<std::uint32_t>& supporters = groups[g].supporters;
      if (std::none_of(supporters.begin(), supporters.end(),
                       [&](std::uint32_t supporter) { return placed[supporter]; })) {
        return false;
      }
    }
    return true;
  };
  const std::vector<Slot> used(walk.used.begin(), walk.used.end());
  std::vector<std::uint32_t> order;
  std::size_t tried = 0;
  auto passes = [&] {
    LibraryState library;
    for (std::uint32_t at : order) {
      if (library.analyse(ordered.units[at])) return false;
    }
    return order.size() < count || !library.elaborate(used);
  };
  auto next = [&](auto& self) -> bool {
    if (order.size() == count) return true;
    for (std::uint32_t at = 0; at < count; ++at) {
      if (placed[at] || !can_go(at) || tried == kOrdersTried) continue;
      ++tried;
      placed[at] = true;
      order.push_back(at);
      if (passes() && self(self)) return true;
      order.pop_back();
      placed[at] = false;
    }
    return false;
  };
  if (!next(next)) return;
  ordered.order = std::move(order);
  ordered.obsolete.reset();
  // Each group's file that goes first.
  std::vector<std::uint32_t> position(count);
  for (std::uint32_t i = 0; i < count; ++i) position[ordered.order[i]] = i;
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    std::uint32_t first = kNone;
    for (std::uint32_t supporter : groups[g].supporters) {
      if (first == kNone || position[supporter] < position[first]) first = supporter;
    }
    ordered.met_by[g] = first;
  }
}

// The conflict of an order that fails the simulator's check: the copy replaced, which the unit
// named was built on, is the loss; the files of the unit naming it, of that unit and of both
// copies are those whose units the run may take elsewhere; another copy of the unit named,
// analysed before the file naming it, may do.
Conflict obsolete_conflict(Candidates& c, const Walk& walk, const Ordered& ordered) {
  const ObsoleteUse& use = *ordered.obsolete;
  auto file_at = [&](UnitPlace place) { return walk.files[ordered.order[place.file]]; };
  const Id replaced = file_at(use.replaced);
  const Id by = file_at(use.by);
  Conflict conflict{
      Conflict::Kind::Obsolete,
      Loss{replaced, by, c.declared_keys(replaced)[use.replaced.unit], use.replaced.unit},
      {},
      {},
      {},
      {}};
  const UnitAt stale{file_at(use.stale), use.stale.unit};
  conflict.stale = stale;
  std::vector<Id> files;
  if (use.user) {
    conflict.user = UnitAt{file_at(*use.user), use.user->unit};
    files.push_back(conflict.user->file);
    conflict.loose.emplace_back(conflict.user->file, c.declared_keys(stale.file)[stale.unit]);
  }
  for (Id file : {stale.file, replaced, by}) files.push_back(file);
  for (Id file : files) {
    if (file != c.root() && std::find(conflict.involved.begin(), conflict.involved.end(), file) ==
                                conflict.involved.end()) {
      conflict.involved.push_back(file);
    }
  }
  return conflict;
}

// Pins the order found where another order of the graph could analyse a unit against another copy
// of what it names: the copies of a slot declared in several taken files in their order, and each
// file naming such a slot where it stands among them. Every order of the graph then analyses each
// unit against the same copies as the order found.
void pin(const std::vector<std::uint32_t>& order,
         const std::vector<std::vector<CheckedUnit>>& units, const SlotNodes& declaring,
         AnalysisGraph& graph) {
  std::vector<std::uint32_t> position(order.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) position[order[i]] = i;
  for (const auto& [slot, nodes] : declaring) {
    if (nodes.size() < 2) continue;
    std::vector<std::uint32_t> copies = nodes;
    std::sort(copies.begin(), copies.end(),
              [&](std::uint32_t a, std::uint32_t b) { return position[a] < position[b]; });
    for (std::size_t i = 1; i < copies.size(); ++i) graph[copies[i]].push_back(copies[i - 1]);
  }
  for (std::uint32_t at = 0; at < order.size(); ++at) {
    for (Slot slot : named_elsewhere(units[at])) {
      auto it = declaring.find(slot);
      if (it == declaring.end() || it->second.size() < 2) continue;
      for (std::uint32_t copy : it->second) {
        if (copy == at) continue;
        if (position[copy] < position[at]) {
          graph[at].push_back(copy);
        } else {
          graph[copy].push_back(at);
        }
      }
    }
  }
  for (std::vector<std::uint32_t>& edges : graph) {
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  }
}

}  // namespace

namespace {

// One analysis of a walk, in the steps it decides in: which taken files declare each unit; the
// copies lost; the losses and the missing units that cannot stand; what each file must follow;
// the order that stands, where one does; else the cycles that keep one from standing.
class Analysing {
 public:
  Analysing(Candidates& candidates, const Walk& walk)
      : c_(candidates),
        walk_(walk),
        count_(static_cast<std::uint32_t>(walk.files.size())),
        node_(candidates.size(), kNone) {
    for (std::uint32_t i = 0; i < count_; ++i) node_[walk.files[i]] = i;
  }

  Analysis run() {
    index_declaring();
    find_losses();
    losses_that_cannot_stand();
    missing_units();
    draw_graph();
    if (!out_.conflicts.empty()) return std::move(out_);
    if (!order()) cycles();
    return std::move(out_);
  }

 private:
  // The taken files declaring each slot: those a unit the run does not use may be analysed after.
  void index_declaring() {
    for (Id file : walk_.files) {
      for (Key key : c_.declared_keys(file)) {
        std::vector<std::uint32_t>& files = declaring_[c_.info(key).slot];
        if (files.empty() || files.back() != node_[file]) files.push_back(node_[file]);
      }
    }
  }

  // Every copy a taken file declares of a used unit the run takes from another file.
  void find_losses() {
    for (Id file : walk_.files) {
      const std::vector<Key>& declared = c_.declared_keys(file);
      for (std::uint32_t i = 0; i < declared.size(); ++i) {
        const Slot slot = c_.info(declared[i]).slot;
        if (!walk_.used.contains(slot)) continue;
        const Chosen* taken = walk_.choice(slot);
        if (taken == nullptr || taken->file == file) continue;
        out_.losses.push_back(Loss{file, taken->file, declared[i], i});
      }
    }
  }

  bool once(const Loss& loss) {
    return said_.insert((std::uint64_t{loss.key} << 32) | loss.file).second;
  }

  // A loss cannot stand where a unit the run uses from the losing file names the unit lost: it was
  // analysed against the copy that is then replaced; nor where it binds it when elaborated, as a
  // component declared beside the entity was written for that entity's ports.
  void losses_that_cannot_stand() {
    auto binds_of = [&](Id file, std::uint32_t unit) -> const std::vector<Key>* {
      auto it = walk_.elaborated.find(Walk::at(UnitAt{file, unit}));
      return it == walk_.elaborated.end() ? nullptr : &it->second;
    };
    for (const Loss& loss : out_.losses) {
      auto read = c_.units(loss.file);
      if (!read) continue;
      const FileUnits& units = read->get();
      const Slot lost = c_.info(loss.key).slot;
      const std::vector<Key>& declared = c_.declared_keys(loss.file);
      const std::vector<Key>& references = c_.reference_keys(loss.file);
      bool uses = false;
      for (std::uint32_t i = 0; i < declared.size() && !uses; ++i) {
        if (!walk_.uses(loss.file, declared[i], c_)) continue;
        for (std::uint32_t index : units.declared[i].uses) {
          if (is_work(units.references[index].library) && c_.info(references[index]).slot == lost) {
            uses = true;
          }
        }
        if (const std::vector<Key>* binds = binds_of(loss.file, i)) {
          for (Key key : *binds) uses = uses || c_.info(key).slot == lost;
        }
      }
      if (uses && once(loss)) {
        out_.conflicts.push_back(Conflict{Conflict::Kind::Uses, loss, {loss.file}, {}, {}, {}});
      }
    }
  }

  // Units only files left out declare: a unit that needs one cannot stand.
  void missing_units() {
    for (const auto& [key, askers] : walk_.missing) {
      Conflict conflict{
          Conflict::Kind::Missing, Loss{askers.front(), askers.front(), key, 0}, {}, {}, {}, {}};
      for (Id asker : askers) {
        if (asker != c_.root()) conflict.involved.push_back(asker);
      }
      out_.conflicts.push_back(std::move(conflict));
    }
  }

  // What each file must follow. A unit the run uses follows the copies taken of what it names, so
  // that it stands; any other unit needs only some copy present, one of the taken files declaring
  // it (a group of which one must come first). A file losing a unit goes before the file it is
  // taken from; an instance's file after the files of what it binds, where that closes no cycle.
  void draw_graph() {
    out_.graph.resize(count_);
    for (Id file : walk_.files) draw_needs_of(file);
    for (const Loss& loss : out_.losses) out_.graph[node_[loss.taken]].push_back(node_[loss.file]);
    for (std::vector<std::uint32_t>& edges : out_.graph) {
      std::sort(edges.begin(), edges.end());
      edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    }
    for (const auto& [at, keys] : walk_.elaborated) {
      const auto file = static_cast<Id>(at >> 32);
      for (Key key : keys) {
        const Chosen* taken = walk_.choice(c_.info(key).slot);
        if (taken == nullptr || taken->file == file) continue;
        out_.soft.emplace_back(node_[file], node_[taken->file]);
      }
    }
  }

  void draw_needs_of(Id file) {
    auto read = c_.units(file);
    if (!read) return;
    const FileUnits& units = read->get();
    const std::vector<Key>& declared = c_.declared_keys(file);
    const std::vector<Key>& references = c_.reference_keys(file);
    const std::uint32_t at = node_[file];
    std::vector<Slot> firm;
    std::vector<Slot> loose;
    std::vector<bool> named(units.references.size(), false);
    // Some copy of what `index` names, analysed before the file.
    auto from_before = [&](std::uint32_t index) {
      const Slot slot = c_.info(references[index]).slot;
      if (std::find(firm.begin(), firm.end(), slot) != firm.end()) return;
      if (std::find(loose.begin(), loose.end(), slot) != loose.end()) return;
      loose.push_back(slot);
      needs_.emplace_back(file, references[index]);
      std::vector<std::uint32_t> supporters;
      if (auto it = declaring_.find(slot); it != declaring_.end()) {
        for (std::uint32_t other : it->second) {
          if (other != at) supporters.push_back(other);
        }
      }
      if (supporters.empty()) {
        // Only the file itself declares it, after the unit naming it: the file cannot be
        // analysed unless another copy goes first, or the run does without the file. Declared
        // nowhere, analysis says the unit is missing.
        if (c_.declared_in_slot(file, slot) != nullptr && file != c_.root()) {
          out_.conflicts.push_back(Conflict{Conflict::Kind::Needs,
                                            Loss{file, file, Conflict::kNoUnit, 0},
                                            {file},
                                            {{file, references[index]}},
                                            {},
                                            {}});
        }
        return;
      }
      if (supporters.size() == 1) {
        out_.graph[at].push_back(supporters.front());
      } else {
        groups_.push_back(Group{at, std::move(supporters)});
      }
    };
    // The units the run uses first, so that what they name from the copies taken is firm.
    for (std::uint32_t i = 0; i < declared.size(); ++i) {
      if (!walk_.uses(file, declared[i], c_)) continue;
      for (std::uint32_t index : units.declared[i].uses) {
        named[index] = true;
        if (!is_work(units.references[index].library)) continue;
        const Slot slot = c_.info(references[index]).slot;
        // A unit the file declares before this one is the one it means when it is analysed.
        if (c_.declares_before(file, slot, i)) continue;
        const Chosen* taken = walk_.choice(slot);
        if (taken == nullptr) continue;
        if (taken->file == file) {
          // Declared only after it in its own file, the unit is replaced by that copy once
          // analysed against another: whatever is chosen, the unit the run uses is out of date.
          const Conflict late{
              Conflict::Kind::Needs, Loss{file, file, Conflict::kNoUnit, i}, {file}, {}, {}, {}};
          if (file != c_.root() && late_said_.insert((std::uint64_t{slot} << 32) | file).second) {
            out_.conflicts.push_back(late);
          }
          continue;
        }
        out_.graph[at].push_back(node_[taken->file]);
        firm.push_back(slot);
      }
    }
    for (std::uint32_t i = 0; i < declared.size(); ++i) {
      if (walk_.uses(file, declared[i], c_)) continue;
      for (std::uint32_t index : units.declared[i].uses) {
        named[index] = true;
        if (!is_work(units.references[index].library)) continue;
        if (c_.declares_before(file, c_.info(references[index]).slot, i)) continue;
        from_before(index);
      }
    }
    for (std::uint32_t index = 0; index < units.references.size(); ++index) {
      if (!named[index] && is_work(units.references[index].library)) from_before(index);
    }
  }

  // The order of analysis, where one places every file and leaves no named unit obsolete; false,
  // with the files placed in `ordered_`, where files are left over.
  bool order() {
    ordered_ = order_files(c_, walk_, out_.graph, groups_, declaring_);
    try_every_order(walk_, out_.graph, groups_, ordered_);
    if (ordered_.order.size() != count_) return false;
    if (ordered_.obsolete) {
      out_.conflicts.push_back(obsolete_conflict(c_, walk_, ordered_));
      return true;
    }
    // The order found names, for each group, the file that went first; and it is pinned where
    // another order could analyse a unit against another copy of what it names.
    for (std::uint32_t g = 0; g < groups_.size(); ++g) {
      out_.graph[groups_[g].node].push_back(ordered_.met_by[g]);
    }
    pin(ordered_.order, ordered_.units, declaring_, out_.graph);
    out_.order = std::move(ordered_.order);
    return true;
  }

  // The files left over hold a cycle: of what they must follow, and of the groups none of whose
  // files could go, through any of those files. Each cycle is a conflict for every loss inside
  // it; a cycle with none, of needs alone, is one conflict, named by the first of its files by
  // path.
  void cycles() {
    const std::vector<bool>& placed = ordered_.placed;
    const std::vector<std::uint32_t>& met_by = ordered_.met_by;
    AnalysisGraph stuck(count_);
    for (std::uint32_t at = 0; at < count_; ++at) {
      if (placed[at]) continue;
      for (std::uint32_t before : out_.graph[at]) {
        if (!placed[before]) stuck[at].push_back(before);
      }
    }
    for (std::uint32_t g = 0; g < groups_.size(); ++g) {
      if (met_by[g] != kNone) continue;
      for (std::uint32_t supporter : groups_[g].supporters) {
        stuck[groups_[g].node].push_back(supporter);
      }
    }
    const Components components = strongly_connected(stuck);
    std::vector<std::vector<Id>> cycles(count_);
    for (Id file : walk_.files) cycles[components.of[node_[file]]].push_back(file);
    std::vector<bool> cyclic(count_, false);
    for (std::uint32_t at = 0; at < count_; ++at) {
      for (std::uint32_t to : stuck[at]) {
        if (components.of[to] == components.of[at]) cyclic[components.of[at]] = true;
      }
    }
    auto loose_in = [&](const std::vector<Id>& files) {
      std::vector<std::pair<Id, Key>> out;
      for (const auto& [file, key] : needs_) {
        if (std::find(files.begin(), files.end(), file) != files.end()) out.emplace_back(file, key);
      }
      return out;
    };
    std::vector<bool> with_loss(count_, false);
    for (const Loss& loss : out_.losses) {
      const std::uint32_t cycle = components.of[node_[loss.file]];
      if (!cyclic[cycle] || components.of[node_[loss.taken]] != cycle) continue;
      with_loss[cycle] = true;
      if (!once(loss)) continue;
      Conflict conflict{Conflict::Kind::Cycle, loss, {}, {}, {}, {}};
      for (Id file : cycles[cycle]) {
        if (file != c_.root()) conflict.involved.push_back(file);
      }
      conflict.loose = loose_in(cycles[cycle]);
      out_.conflicts.push_back(std::move(conflict));
    }
    for (std::uint32_t cycle = 0; cycle < cycles.size(); ++cycle) {
      if (!cyclic[cycle] || with_loss[cycle]) continue;
      Conflict conflict{Conflict::Kind::Needs, Loss{}, {}, {}, {}, {}};
      for (Id file : cycles[cycle]) {
        if (file != c_.root()) conflict.involved.push_back(file);
      }
      if (conflict.involved.empty()) continue;
      conflict.loose = loose_in(cycles[cycle]);
      std::sort(conflict.involved.begin(), conflict.involved.end(),
                [&](Id a, Id b) { return c_.path(a) < c_.path(b); });
      conflict.loss =
          Loss{conflict.involved.front(), conflict.involved.front(), Conflict::kNoUnit, 0};
      out_.conflicts.push_back(std::move(conflict));
    }
  }

  Candidates& c_;
  const Walk& walk_;
  const std::uint32_t count_;
  std::vector<std::uint32_t> node_;  // each file's node, by its id
  Analysis out_;
  SlotNodes declaring_;
  std::unordered_set<std::uint64_t> said_;       // losses made conflicts, each once
  std::unordered_set<std::uint64_t> late_said_;  // units declared too late, each once
  std::vector<Group> groups_;
  std::vector<std::pair<Id, Key>> needs_;  // what the units the run does not use need
  Ordered ordered_;
};

}  // namespace

Analysis Walker::analyse(const Walk& walk) { return Analysing(candidates_, walk).run(); }

}  // namespace trov_core::internal
