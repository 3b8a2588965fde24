#include "trov-core/internal/walk.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>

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
  Walking(Candidates& candidates, const Choices& choices, Walk& out)
      : c_(candidates), choices_(choices), w_(out), taken_(candidates.size(), false) {}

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
    }
    if (auto visited = visit(c_.root()); !visited) return visited;
    for (;;) {
      while (!stack_.empty()) {
        const Id next = stack_.back();
        stack_.pop_back();
        if (auto visited = visit(next); !visited) return visited;
      }
      if (!queue_.empty()) {
        const Elaboration next = queue_.back();
        queue_.pop_back();
        if (auto done = elaborate(next); !done) return done;
      } else if (!own_.empty()) {
        if (auto done = take_own(); !done) return done;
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
    stack_.push_back(id);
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

  // The whole file is analysed: whatever any of its units names from `work` is needed. A unit
  // the file declares itself is the one its own units mean; it waits until nothing else is left
  // (`take_own`), so that it is taken from elsewhere only for another file's needs.
  std::expected<void, TrovError> visit(Id id) {
    w_.files.push_back(id);
    auto read = c_.units(id);
    if (!read) return std::unexpected(std::move(read).error());
    const std::vector<UnitName>& references = read->get().references;
    const std::vector<Key>& keys = c_.reference_keys(id);
    for (std::size_t i = 0; i < references.size(); ++i) {
      if (!is_work(references[i].library)) continue;
      if (c_.declared_in_slot(id, c_.info(keys[i]).slot) != nullptr) {
        own_.emplace_back(keys[i], id);
        continue;
      }
      if (auto needed = need(keys[i], id); !needed) return needed;
    }
    return {};
  }

  // The units files declare and use themselves that no other file needed: each from the nearest
  // of those files (unless the choices say otherwise), the others losing theirs to it. Units of
  // different names do not depend on each other here, so the order they are taken in decides
  // nothing.
  std::expected<void, TrovError> take_own() {
    std::vector<std::pair<Key, Id>> pending;
    pending.swap(own_);
    std::sort(pending.begin(), pending.end());
    for (std::size_t i = 0; i < pending.size();) {
      const Key key = pending[i].first;
      std::size_t end = i;
      while (end < pending.size() && pending[end].first == key) ++end;
      Id nearest = pending[i].second;
      for (std::size_t j = i + 1; j < end; ++j) {
        if (c_.nearer(pending[j].second, nearest)) nearest = pending[j].second;
      }
      const Slot slot = c_.info(key).slot;
      if (!w_.chosen.contains(slot) && c_.declared_in(nearest, key) != nullptr) {
        w_.own_defaults.emplace(slot, nearest);
      }
      for (std::size_t j = i; j < end; ++j) {
        if (auto needed = need(key, pending[j].second, nearest); !needed) return needed;
      }
      i = end;
    }
    return {};
  }

  // Takes the copy of the unit of `key` (a reference, or what an instance binds) and what
  // completes it: the nearest copy, or `own`'s where that file declares it.
  std::expected<void, TrovError> need(Key key, Id asker, Id own = kNone) {
    const KeyInfo& unit = c_.info(key);
    const Slot slot = unit.slot;
    if (w_.chosen.contains(slot)) {
      ask(slot, asker);
      return {};
    }
    // A body goes with its package, an architecture with its entity: those come first.
    if (unit.kind == UnitKind::PackageBody || unit.kind == UnitKind::Architecture) {
      const UnitKind primary =
          unit.kind == UnitKind::PackageBody ? UnitKind::Package : UnitKind::Entity;
      const std::string name = unit.name;  // `unit` may move as keys are added
      if (auto needed = need(c_.key(primary, name), asker, own); !needed) return needed;
      // A body is never chosen on its own: its package's copy decided whether it has one.
      if (c_.info(key).kind == UnitKind::PackageBody) return {};
      if (w_.chosen.contains(slot)) {
        ask(slot, asker);
        return {};
      }
    }
    auto found = c_.declaring(key);
    if (!found) return std::unexpected(std::move(found).error());
    if (found->get().empty()) return {};  // another library's, or missing: analysis says so
    const bool declares_own = own != kNone && c_.declared_in(own, key) != nullptr;
    const Id id = choices_.pick(key, declares_own ? own : found->get().front());
    choose(key, id, asker);
    if (c_.info(key).kind == UnitKind::Package) return complete_package(key, id);
    return {};
  }

  bool declares_package(Id file, Key package) {
    const DeclaredUnit* unit = c_.declared_in(file, package);
    return unit != nullptr && unit->kind == UnitKind::Package;
  }

  // The body of the package of `package`, whose copy is taken from `id`. A declaration with no
  // subprogram, deferred constant or protected type (a package instance among them) is complete:
  // it brings only a body its own file holds, analysed with it anyway. Otherwise the user's body
  // comes first (one in the bench's own folder), else the one in the copy's own file, else the
  // body file nearest the declaration's file; a file declaring another copy of the package never
  // gives the body, which would have been written for that copy.
  std::expected<void, TrovError> complete_package(Key package, Id id) {
    const std::string name = c_.info(package).name;
    const Key body = c_.key(UnitKind::PackageBody, name);
    if (w_.chosen.contains(c_.info(body).slot)) return {};
    const bool own = c_.declared_in(id, body) != nullptr;
    const DeclaredUnit* declaration = c_.declared_in(id, package);
    if (declaration == nullptr || !declaration->needs_body) {
      if (own) choose(body, id, id);
      return {};
    }
    auto found = c_.declaring(body, Candidates::Unreadable::PassOver);
    if (!found) return std::unexpected(std::move(found).error());
    std::vector<Id> bodies;
    for (Id file : found->get()) {
      if (file == id || !declares_package(file, package)) bodies.push_back(file);
    }
    // Nearest to the bench first: the first of the user's is the user's nearest.
    if (!bodies.empty() && c_.users(bodies.front())) {
      choose(body, bodies.front(), id);
    } else if (own) {
      choose(body, id, id);
    } else if (!bodies.empty()) {
      choose(body, c_.nearest_to(id, std::move(bodies)).front(), id);
    }
    return {};
  }

  // The entity `name` bound by default (an instance naming no architecture, or the bench's entity
  // elaborated by its name): the architectures it can run are taken once, and elaborated with
  // `context`.
  std::expected<void, TrovError> elaborate_default(const std::string& name, Context context,
                                                   Id asker, bool bench = false) {
    const Key entity = c_.key(UnitKind::Entity, name);
    if (auto needed = need(entity, asker); !needed) return needed;
    const Slot slot = c_.info(entity).slot;
    const Chosen* taken = w_.choice(slot);
    if (taken == nullptr || taken->key != entity) return {};  // missing, or not an entity here
    auto known = w_.by_default.find(slot);
    if (known == w_.by_default.end()) {
      std::vector<Key> brought = bring_architectures(name, taken->file, asker, bench);
      known = w_.by_default.emplace(slot, std::move(brought)).first;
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
  // from several files the order decides, so each can.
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

  // The architectures of entity `name` (its copy taken from `entity_file`) that an instance
  // binding it by default can run: the user's (those of the bench's own file, else of the bench's
  // own folder), else those in the entity's file, else those of the directory nearest the
  // entity's file that holds any (a harness's test cases beside its controller). Never every
  // architecture of the entity: a board's architecture, or the other benches of one entity, break
  // runs that never use them. Each is a unit of its own, taken from its copy nearest the bench (a
  // file of the set where equally near). The bench's own entity has its architectures anywhere
  // under the bench directory, since no other bench has any.
  std::vector<Key> bring_architectures(const std::string& name, Id entity_file, Id asker,
                                       bool bench) {
    std::vector<Key> keys;
    const auto folders = bench ? Candidates::Folders::Together : Candidates::Folders::Apart;
    std::vector<Id> files = c_.architectures_of(name);
    if (files.empty()) return keys;
    if (bench) {
      std::stable_sort(files.begin(), files.end(),
                       [&](Id a, Id b) { return c_.level(a, folders) < c_.level(b, folders); });
    }
    std::vector<Id> set;
    if (c_.users(files.front(), folders)) {
      for (Id file : files) {
        if (c_.level(file, folders) == c_.level(files.front(), folders)) set.push_back(file);
      }
    } else if (std::find(files.begin(), files.end(), entity_file) != files.end()) {
      set.push_back(entity_file);
    } else {
      const std::vector<Id> near = c_.nearest_to(entity_file, files);
      const std::filesystem::path directory = c_.resolved(near.front()).parent_path();
      for (Id file : near) {
        if (same_path(c_.resolved(file).parent_path(), directory)) set.push_back(file);
      }
    }
    for (Id file : set) {
      auto in_file = c_.units(file);
      if (!in_file) continue;
      const std::vector<DeclaredUnit>& declared = in_file->get().declared;
      const std::vector<Key> declared_keys = c_.declared_keys(file);
      for (std::size_t i = 0; i < declared.size(); ++i) {
        const DeclaredUnit& unit = declared[i];
        if (unit.kind != UnitKind::Architecture || !same_name(unit.name, name)) continue;
        const Key key = declared_keys[i];
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(key);
        const Slot slot = c_.info(key).slot;
        if (w_.chosen.contains(slot)) {
          ask(slot, asker);
          continue;
        }
        Id copy = file;
        auto found = c_.declaring(key, Candidates::Unreadable::PassOver);
        if (found && !found->get().empty() && c_.level(found->get().front()) < c_.level(file)) {
          copy = found->get().front();
        }
        choose(key, choices_.pick(key, copy), asker);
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
    if (auto needed = need(key, asker); !needed) return needed;
    if (std::optional<UnitAt> at = taken_unit(key)) elaborate_at(*at, context);
    return {};
  }

  // The configuration `name`: its entity bound to the architecture its block configuration names,
  // whose instances it binds.
  std::expected<void, TrovError> elaborate_configuration(const std::string& name, Id asker) {
    const Key key = c_.key(UnitKind::Configuration, name);
    if (auto needed = need(key, asker); !needed) return needed;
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
    auto all_work = [](const DeclaredUnit* u) {
      return u != nullptr && std::find(u->all_visible.begin(), u->all_visible.end(), "work") !=
                                 u->all_visible.end();
    };
    if (!declared && !found.in_work && found.elsewhere && !all_work(&unit) && !all_work(entity)) {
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
  std::vector<Id> stack_;
  std::vector<Elaboration> queue_;
  std::vector<std::pair<Key, Id>> own_;  // units files use of their own, and the files
  std::unordered_set<Elaboration, ElaborationHash> elaborations_;
};

}  // namespace

std::expected<Walk, TrovError> Walker::walk(const Choices& choices) {
  Walk out;
  Walking walking(candidates_, choices, out);
  if (auto done = walking.run(entity_); !done) return std::unexpected(std::move(done).error());
  return out;
}

Analysis Walker::analyse(const Walk& walk) {
  Candidates& c = candidates_;
  Analysis out;
  std::vector<std::uint32_t> node(c.size(), kNone);
  for (std::uint32_t i = 0; i < walk.files.size(); ++i) node[walk.files[i]] = i;

  // Every unit a taken file declares that the run takes from another file.
  for (Id file : walk.files) {
    const std::vector<Key>& declared = c.declared_keys(file);
    for (std::uint32_t i = 0; i < declared.size(); ++i) {
      const Chosen* taken = walk.choice(c.info(declared[i]).slot);
      if (taken == nullptr || taken->file == file) continue;
      out.losses.push_back(Loss{file, taken->file, declared[i], i});
    }
  }

  // The units an elaborated unit binds, by where it is declared.
  auto binds_of = [&](Id file, std::uint32_t unit) -> const std::vector<Key>* {
    auto it = walk.elaborated.find(Walk::at(UnitAt{file, unit}));
    return it == walk.elaborated.end() ? nullptr : &it->second;
  };

  // A loss cannot stand where a unit the losing file keeps uses the unit lost as its own file
  // means it: analysed against it, or bound to it when elaborated.
  std::unordered_set<std::uint64_t> said;
  auto once = [&](const Loss& loss) {
    return said.insert((std::uint64_t{loss.key} << 32) | loss.file).second;
  };
  for (const Loss& loss : out.losses) {
    auto read = c.units(loss.file);
    if (!read) continue;
    const FileUnits& units = read->get();
    const Slot lost = c.info(loss.key).slot;
    const std::vector<Key>& declared = c.declared_keys(loss.file);
    const std::vector<Key>& references = c.reference_keys(loss.file);
    bool uses = false;
    for (std::uint32_t i = 0; i < declared.size() && !uses; ++i) {
      if (!walk.keeps(loss.file, declared[i], c)) continue;
      for (std::uint32_t index : units.declared[i].uses) {
        if (is_work(units.references[index].library) && c.info(references[index]).slot == lost) {
          uses = true;
        }
      }
      if (const std::vector<Key>* binds = binds_of(loss.file, i)) {
        for (Key key : *binds) uses = uses || c.info(key).slot == lost;
      }
    }
    if (uses && once(loss))
      out.conflicts.push_back(Conflict{Conflict::Kind::Uses, loss, {loss.file}});
  }

  // The graph: each file to the files of what it needs for analysis, as taken, and to the files
  // that lose a unit to it.
  out.graph.resize(walk.files.size());
  for (Id file : walk.files) {
    auto read = c.units(file);
    if (!read) continue;
    const std::vector<UnitName>& references = read->get().references;
    const std::vector<Key>& keys = c.reference_keys(file);
    for (std::size_t i = 0; i < references.size(); ++i) {
      if (!is_work(references[i].library)) continue;
      const Slot slot = c.info(keys[i]).slot;
      const Chosen* taken = walk.choice(slot);
      if (taken == nullptr || taken->file == file) continue;
      // A unit the file declares itself is the one its own references mean when it is analysed.
      if (c.declared_in_slot(file, slot) != nullptr) continue;
      out.graph[node[file]].push_back(node[taken->file]);
    }
  }
  for (const Loss& loss : out.losses) out.graph[node[loss.taken]].push_back(node[loss.file]);
  for (const auto& [at, keys] : walk.elaborated) {
    const auto file = static_cast<Id>(at >> 32);
    for (Key key : keys) {
      const Chosen* taken = walk.choice(c.info(key).slot);
      if (taken == nullptr || taken->file == file) continue;
      out.soft.emplace_back(node[file], node[taken->file]);
    }
  }

  if (!out.conflicts.empty()) return out;
  const Components components = strongly_connected(out.graph);
  if (!components.cyclic) return out;
  // Each cycle is a conflict for every loss inside it; a cycle with none, of needs alone, is one
  // conflict, named by the first of its files by path.
  std::vector<std::vector<Id>> cycles(walk.files.size());
  for (Id file : walk.files) cycles[components.of[node[file]]].push_back(file);
  std::vector<bool> with_loss(walk.files.size(), false);
  for (const Loss& loss : out.losses) {
    const std::uint32_t cycle = components.of[node[loss.file]];
    if (components.of[node[loss.taken]] != cycle) continue;
    with_loss[cycle] = true;
    if (!once(loss)) continue;
    Conflict conflict{Conflict::Kind::Cycle, loss, {}};
    for (Id file : cycles[cycle]) {
      if (file != c.root()) conflict.involved.push_back(file);
    }
    out.conflicts.push_back(std::move(conflict));
  }
  for (std::uint32_t cycle = 0; cycle < cycles.size(); ++cycle) {
    if (cycles[cycle].size() < 2 || with_loss[cycle]) continue;
    Conflict conflict{Conflict::Kind::Needs, Loss{}, {}};
    for (Id file : cycles[cycle]) {
      if (file != c.root()) conflict.involved.push_back(file);
    }
    std::sort(conflict.involved.begin(), conflict.involved.end(),
              [&](Id a, Id b) { return c.path(a) < c.path(b); });
    conflict.loss =
        Loss{conflict.involved.front(), conflict.involved.front(), Conflict::kNoUnit, 0};
    out.conflicts.push_back(std::move(conflict));
  }
  return out;
}

}  // namespace trov_core::internal
