/*
 * Finds which candidate files declare a wanted unit, and orders them by how near they lie to the
 * ranking's origin. A scan for declaring words narrows the candidates by name; the files left are
 * read through the cache, and their units become numeric keys that are compared instead of texts.
 * Folders give each file a level, by which copies are sorted. The root takes the id after the last
 * candidate, so the same tables serve both. Lists once found are kept until `set_root` puts
 * another root in place and clears them.
 */
#include "trov-core/internal/candidates.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "trov-core/declaring_words.hpp"
#include "trov-core/names.hpp"

namespace trov_core::internal {
namespace {

namespace fs = std::filesystem;

std::size_t common_prefix(const std::vector<std::string_view>& a,
                          const std::vector<std::string_view>& b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// A directory lies in itself. An empty `tree` holds nothing, so without a bench directory no file
// counts as lying in one.
bool lies_in(const std::vector<std::string_view>& dir, const std::vector<std::string_view>& tree) {
  return !tree.empty() && common_prefix(dir, tree) == tree.size();
}

// A bench's entity is named `*_tb`, letter case aside.
bool is_bench_entity(std::string_view name) {
  // The size test asks for something before the suffix: a bare `_tb` is no bench.
  const std::string key = name_key(name);
  return !is_extended_identifier(name) && key.size() > 3 && key.ends_with("_tb");
}

}  // namespace

// Splits a path into views of `path`, whose text must outlive the result. "/a/./b//" gives "/",
// "a", "b"; a "." is kept only as the first component, so "./a" gives ".", "a" and stays different
// from "a".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.push_back("/");
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(pos, end - pos);
    pos = end + 1;
    if (component.empty() || (component == "." && !out.empty())) continue;
    out.push_back(component);
  }
  return out;
}

// The component lists are views into the strings of `ranking`, so its paths must outlive this
// object and stay unchanged.
Candidates::Candidates(const fs::path& root, const std::vector<fs::path>& files,
                       const Ranking& ranking, FileCache& cache, KeptWords& kept)
    : root_path_(root),
      files_(files),
      ranking_(ranking),
      cache_(cache),
      kept_(kept),
      root_(static_cast<Id>(files.size())),
      origin_(components(ranking.origin.native())),
      workspace_(components(ranking.workspace.native())),
      bench_(ranking.bench.empty() ? std::vector<std::string_view>{}
                                   : components(ranking.bench.native())) {
  // A folder directly under the bench directory belongs to the benches inside it: for a bench
  // elsewhere it is another bench's, or shared by others. Only a bench inside the bench directory
  // has folders of its own there.
  folder_rule_ = lies_in(origin_, bench_);
  // For a bench lying directly in the bench directory there is no such component, and nothing is
  // assigned.
  if (folder_rule_ && origin_.size() > bench_.size()) own_folder_ = origin_[bench_.size()];
  // The user's files reach out to the bench directory's tree; for a root elsewhere in the
  // workspace, its own folder's.
  if (folder_rule_) {
    // With the bench directory /w/tb and the origin /w/tb/x this is 4 - 3 + 1 = 2: files under
    // /w/tb/x have level 1 and those directly in /w/tb level 2, while a file in /w has level 3 and
    // is no longer the user's.
    user_levels_ = static_cast<Level>(origin_.size() - bench_.size() + 1);
  } else if (origin_.size() > workspace_.size() && lies_in(origin_, workspace_)) {
    user_levels_ = 1;
  }
  // A folder of the bench directory holds a bench when a file declaring one lies in it.
  for (const fs::path& other : ranking.other_benches) {
    const fs::path parent = (other.is_absolute() ? other : ranking.workspace / other).parent_path();
    const std::vector<std::string_view> dir = components(parent.native());
    if (lies_in(dir, bench_) && dir.size() > bench_.size()) {
      bench_folders_.emplace_back(dir[bench_.size()]);
    }
  }
  // Sorted for the binary search in `level`; several benches in one folder leave one entry.
  std::sort(bench_folders_.begin(), bench_folders_.end());
  bench_folders_.erase(std::unique(bench_folders_.begin(), bench_folders_.end()),
                       bench_folders_.end());
  levels_.assign(size(), kUnknownLevel);
  analysable_.assign(size(), kUnknown);
  missing_.assign(size(), nullptr);
  root_copies_.assign(files.size(), false);
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A candidate that is the root under the same path is marked and later skipped, so that the
    // file is counted once, as the root.
    if (!same_path(files[i], root)) continue;
    root_copies_[i] = true;
    root_copy_list_.push_back(i);
  }
  units_.assign(size(), nullptr);
  file_keys_.resize(size());
}

// Levels, keys and the candidates' units do not hang on the root and are kept. The origin stays
// the one given to the constructor, so nearness is still measured from there.
void Candidates::set_root(const fs::path& root) {
  root_path_ = root;
  // The root's copies among the candidates are found by path, so that a run over every file of a
  // design as a root does not compare every candidate's path for each.
  if (by_path_.empty()) {
    by_path_.reserve(files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i) by_path_[files_[i]].push_back(i);
  }
  // Only the marks set for the last root are taken back, which costs as much as it had copies, not
  // as there are candidates.
  for (std::size_t i : root_copy_list_) root_copies_[i] = false;
  root_copy_list_.clear();
  if (auto copies = by_path_.find(root); copies != by_path_.end()) {
    for (std::size_t i : copies->second) root_copies_[i] = true;
    root_copy_list_ = copies->second;
  }
  // The new root uses the same id as the old one, so what was learned under that id must go.
  units_[root_] = nullptr;
  file_keys_[root_] = FileKeys{};
  analysable_[root_] = kUnknown;
  missing_[root_] = nullptr;
  // What was found declaring a unit counted the old root among the files.
  declaring_.clear();
  unanalysable_.clear();
  architectures_.clear();
  unanalysable_architectures_.clear();
}

// What the collection did not need of the texts read is not held through the run that follows.
Candidates::~Candidates() { cache_.drop_kept_texts(); }

fs::path Candidates::resolved(Id id) const {
  const fs::path& file = path(id);
  return file.is_absolute() ? file : ranking_.workspace / file;
}

// `root_copies_` has one entry for each candidate and none for the root, so the id must be tested
// before the index is used.
bool Candidates::is_root_copy(Id id) const { return id != root_ && root_copies_[id]; }

// Keeps a pointer to what the cache returned, so the cache's entry must stay in place while this
// object is used. A failure is not stored: the next call asks the cache again.
std::expected<std::reference_wrapper<const FileUnits>, TrovError> Candidates::units(Id id) {
  if (units_[id] != nullptr) return std::cref(*units_[id]);
  auto got = cache_.get_units(path(id));
  if (!got) return std::unexpected(std::move(got).error());
  units_[id] = &got->get();
  return got;
}

// Gives equal units the same number. The slot comes from a second text, `library_key`, so units
// with different keys can share one. A new key may move the elements of `keys_`: a reference to a
// `KeyInfo` must not be used after another call.
Key Candidates::key(UnitKind kind, std::string_view name, std::string_view architecture) {
  std::string text = unit_key(kind, name, architecture);
  if (auto it = key_ids_.find(text); it != key_ids_.end()) return it->second;
  std::string library = library_key(kind, name, architecture);
  // The size is taken before the insertion, so slots are numbered from 0 without gaps; a slot
  // already known keeps its number.
  auto [slot, fresh] =
      slot_ids_.try_emplace(std::move(library), static_cast<Slot>(slot_ids_.size()));
  const Key id = static_cast<Key>(keys_.size());
  keys_.push_back(KeyInfo{kind, std::string(name), std::string(architecture), slot->second});
  key_ids_.emplace(std::move(text), id);
  return id;
}

const Candidates::FileKeys& Candidates::file_keys(Id id) {
  FileKeys& keys = file_keys_[id];
  if (keys.made) return keys;
  auto read = units(id);
  if (!read) return keys;  // tried again next time: the error is the caller's to report
  keys.made = true;
  for (const DeclaredUnit& unit : read->get().declared) keys.declared.push_back(key(unit));
  for (const UnitName& unit : read->get().references) keys.references.push_back(key(unit));
  // Pairs each unit's slot with its position in the file. Slots 5, 2, 5 become (2,1), (5,0), (5,2)
  // once sorted, so a search for slot 5 meets position 0 first.
  for (std::uint32_t i = 0; i < keys.declared.size(); ++i) {
    keys.first_in_slot.emplace_back(info(keys.declared[i]).slot, i);
  }
  // Stable: of several units in one slot, the first stays first.
  std::stable_sort(keys.first_in_slot.begin(), keys.first_in_slot.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return keys;
}

// Looks only at the first unit in the slot, which is enough: if that one does not come before
// `unit`, no later one does. For an unreadable file the list is empty and the answer is false.
bool Candidates::declares_before(Id id, Slot slot, std::uint32_t unit) {
  const std::vector<std::pair<Slot, std::uint32_t>>& first = file_keys(id).first_in_slot;
  auto it =
      std::lower_bound(first.begin(), first.end(), slot,
                       [](const std::pair<Slot, std::uint32_t>& e, Slot s) { return e.first < s; });
  return it != first.end() && it->first == slot && it->second < unit;
}

const std::vector<Key>& Candidates::declared_keys(Id id) { return file_keys(id).declared; }

const std::vector<Key>& Candidates::reference_keys(Id id) { return file_keys(id).references; }

// `keys[i]` belongs to `declared[i]`, as `file_keys` builds both in one order. A file that could
// not be read has no keys, so the null pointer in `units_` is not reached.
const DeclaredUnit* Candidates::declared_in(Id id, Key wanted) {
  const std::vector<Key>& keys = declared_keys(id);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == wanted) return &units_[id]->declared[i];
  }
  return nullptr;
}

// Compares slots instead of keys, so the unit returned may have another key than the one the
// caller had in mind; the first in the file's order is taken.
const DeclaredUnit* Candidates::declared_in_slot(Id id, Slot wanted) {
  const std::vector<Key>& keys = declared_keys(id);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (info(keys[i]).slot == wanted) return &units_[id]->declared[i];
  }
  return nullptr;
}

// The indexes arrive in rising order, one file at a time, so comparing with the last entry is
// enough to keep a list sorted and free of repeats. `maybe_declaring` merges these lists and needs
// that order.
void Candidates::note(std::string word, std::size_t index) {
  std::vector<std::size_t>& list = words_[std::move(word)];
  if (list.empty() || list.back() != index) list.push_back(index);
}

// One cheap look at every candidate, the first time one is needed: its declaring words, or the
// units the cache already holds.
void Candidates::look_ahead() {
  if (looked_) return;
  looked_ = true;
  const KeptWords::Scanner& scanner = declaring_words_scanner();
  // Each file declares about one name of its own: sized once, the table is never rebuilt.
  words_.reserve(files_.size() + 16);
  for (std::size_t index = 0; index < files_.size(); ++index) {
    const fs::path& path = files_[index];
    if (auto known = cache_.units.find(path); known != cache_.units.end()) {
      // A unit with an `of` is noted under that name as well, so that a search for either name
      // comes upon the file.
      for (const DeclaredUnit& unit : known->second.declared) {
        note(name_key(unit.name), index);
        if (!unit.of.empty()) note(name_key(unit.of), index);
      }
      continue;
    }
    // A file that cannot be read here fails (or is passed over) where it is consulted: the cache
    // reads it again then and gives the error with its text.
    // A file read now is read again if it is needed: the cache keeps a large one's text for it.
    std::string read;
    auto words = kept_.words_of(path, scanner, &read);
    if (!words) {
      unreadable_.push_back(index);
      continue;
    }
    if (!read.empty()) cache_.keep_text(path, std::move(read));
    for (std::string& word : *words) note(std::move(word), index);
  }
}

// The result is a first selection, not an answer: a word found does not prove a declaration, so
// callers still check the units. Under `Consult` the unreadable files join, since nothing is known
// of their content: named {1, 4} and unreadable {2} give {1, 2, 4}.
std::vector<std::size_t> Candidates::maybe_declaring(std::string_view name, Unreadable unreadable) {
  look_ahead();
  static const std::vector<std::size_t> none;
  auto it = words_.find(name_key(name));
  const std::vector<std::size_t>& named = it == words_.end() ? none : it->second;
  if (unreadable == Unreadable::PassOver) return named;
  std::vector<std::size_t> out;
  std::merge(named.begin(), named.end(), unreadable_.begin(), unreadable_.end(),
             std::back_inserter(out));
  return out;
}

// Smaller is nearer. Inside the workspace the level counts the folders to climb from the origin,
// plus one: from /w/a/b, a file in /w/a/b/c has 4 - 4 + 1 = 1 and one in /w/a/x has 4 - 3 + 1 = 2.
// Only levels for `Folders::Apart` are stored, because the other way of counting can give the same
// file another level.
Level Candidates::level(Id id, Folders folders) {
  if (id == root_) return 0;
  if (folders == Folders::Apart && levels_[id] != kUnknownLevel) return levels_[id];
  const fs::path file = resolved(id);
  // Needs a name of its own: `dir` holds views into this string.
  const std::string parent = file.parent_path().native();
  const std::vector<std::string_view> dir = components(parent);
  Level level = 0;
  // The whole workspace must be a prefix of the directory. An empty workspace is a prefix of
  // everything, so then no file is outside.
  if (common_prefix(dir, workspace_) != workspace_.size()) {
    level = kOutside;
  } else if (folders == Folders::Apart && folder_rule_ && lies_in(dir, bench_) &&
             dir.size() > bench_.size() && dir[bench_.size()] != own_folder_ &&
             std::binary_search(bench_folders_.begin(), bench_folders_.end(), dir[bench_.size()])) {
    // Reached only for a folder that holds a bench and is not this bench's own. A folder without a
    // bench is ranked by distance like others.
    level = kOtherBench;
  } else {
    level = static_cast<Level>(origin_.size() - common_prefix(dir, origin_) + 1);
  }
  if (folders == Folders::Apart) levels_[id] = level;
  return level;
}

// A strict order for sorting: level first, then the root, then the path if the ranking asks for
// it, and at last the id. Two different ids therefore never tie, and the result does not depend on
// the order in which the files were gathered.
bool Candidates::nearer(Id a, Id b) {
  const Level la = level(a);
  const Level lb = level(b);
  if (la != lb) return la < lb;
  // The root ranks before every candidate.
  if (a == root_ || b == root_) return a == root_ && b != root_;
  if (ranking_.ties == Ranking::Ties::ByPath) {
    const int order = path(a).compare(path(b));
    if (order != 0) return order < 0;
  }
  return a < b;
}

bool Candidates::users(Id id, Folders folders) {
  return id == root_ || level(id, folders) <= user_levels_;
}

// Gives the first library the ranking cannot find, as a pointer into the cached units. Null means
// that none is missing or that the file could not be read, and either answer is kept; callers here
// read the units first and so can tell the two apart.
const std::string* Candidates::missing_library(Id id) {
  if (analysable_[id] == kUnknown) {
    analysable_[id] = 1;
    if (auto read = units(id)) {
      for (const std::string& library : read->get().libraries) {
        if (ranking_.libraries.finds(library)) continue;
        missing_[id] = &library;
        analysable_[id] = 0;
        break;
      }
    }
  }
  return missing_[id];
}

bool Candidates::under_bench(Id id) const {
  return lies_in(components(resolved(id).native()), bench_);
}

// Runs once and gathers the architectures that other benches name, both from the bench files
// listed and from the candidates in other benches' folders.
void Candidates::read_other_benches() {
  if (read_others_) return;
  read_others_ = true;
  for (const fs::path& file : ranking_.other_benches) {
    const fs::path resolved = file.is_absolute() ? file : ranking_.workspace / file;
    auto read = cache_.get_units(resolved);
    // An unreadable bench stays in the list with a null pointer, which later loops pass over.
    other_units_.emplace_back(file, read ? &read->get() : nullptr);
  }
  // Only a binding that writes out its architecture counts: `entity work.leaf(rtl)` is noted,
  // `entity work.leaf` is not, since it does not say which architecture is meant.
  auto name = [&](const Binding& binding) {
    if (binding.kind != Binding::Kind::Entity || binding.architecture.empty()) return;
    if (binding.library != "work") return;
    named_architectures_.push_back(
        unit_key(UnitKind::Architecture, binding.name, binding.architecture));
  };
  auto names_in = [&](const FileUnits& units) {
    for (const DeclaredUnit& unit : units.declared) {
      for (const Instance& instance : unit.instances) name(instance.binding);
      for (const BlockConfiguration& block : unit.blocks) {
        for (const ComponentConfiguration& component : block.components) name(component.binding);
      }
    }
  };
  for (const auto& [file, units] : other_units_) {
    if (units != nullptr) names_in(*units);
  }
  // Another bench's folder holds what it instantiates too.
  for (Id id = 0; id < files_.size(); ++id) {
    if (root_copies_[id] || level(id) != kOtherBench) continue;
    if (auto read = units(id)) names_in(read->get());
  }
  // `another_benchs_model` searches this list by halves.
  std::sort(named_architectures_.begin(), named_architectures_.end());
}

// Compares texts, because the units of other benches are given no keys here. An empty name in a
// pair means that the file declares no entity.
std::vector<std::pair<fs::path, std::string>> Candidates::other_benches_declaring(Key key) {
  std::vector<std::pair<fs::path, std::string>> out;
  if (ranking_.other_benches.empty()) return out;
  read_other_benches();
  const KeyInfo& wanted = keys_[key];
  const std::string text = unit_key(wanted.kind, wanted.name, wanted.architecture);
  for (const auto& [file, units] : other_units_) {
    if (units == nullptr) continue;
    bool declares = false;
    std::string bench;
    for (const DeclaredUnit& unit : units->declared) {
      declares = declares || unit_key(unit.kind, unit.name, unit.architecture) == text;
      // The first entity stands in until one named like a bench is found: `util`, `top_tb`,
      // `extra` give `top_tb`. Of several such names the last is taken.
      if (unit.kind == UnitKind::Entity && (bench.empty() || is_bench_entity(unit.name))) {
        bench = unit.name;
      }
    }
    if (declares) out.emplace_back(file, bench);
  }
  return out;
}

// True when the file lies in the bench directory but outside this bench's folder, and each
// architecture of `entity` it declares is named by another bench. One that nobody names makes the
// answer false, and so does a file with no architecture of the entity, which is why `any` is kept.
bool Candidates::another_benchs_model(Id id, std::string_view entity) {
  if (id == root_ || !folder_rule_) return false;
  const fs::path parent = resolved(id).parent_path();
  const std::vector<std::string_view> dir = components(parent.native());
  if (!lies_in(dir, bench_)) return false;
  // This bench's folder: its own folder's tree, or the bench directory itself without its folders
  // for a bench lying directly in it (whose folder is then empty, as is a file's lying there).
  const std::string_view folder = dir.size() > bench_.size() ? dir[bench_.size()] : "";
  if (folder == own_folder_) return false;
  auto read = units(id);
  if (!read) return false;
  read_other_benches();
  bool any = false;
  for (const DeclaredUnit& unit : read->get().declared) {
    if (unit.kind != UnitKind::Architecture || !same_name(unit.name, entity)) continue;
    const std::string key = unit_key(unit.kind, unit.name, unit.architecture);
    if (!std::binary_search(named_architectures_.begin(), named_architectures_.end(), key)) {
      return false;
    }
    any = true;
  }
  return any;
}

// Packs three measures into one number, the weightiest highest: lying in another bench's folder,
// folders up, folders down. From /w/a/b to /w/a/c/d it is one up and two down, (1 << 24 | 2) + 1.
// The added 1 gives a different file in the same folder distance 1, so that 0 means the file
// itself.
std::uint64_t Candidates::distance(Id from, Id id) {
  if (from == id) return 0;
  const std::string there = resolved(from).parent_path().native();
  const std::string here = resolved(id).parent_path().native();
  const std::vector<std::string_view> origin = components(there);
  const std::vector<std::string_view> dir = components(here);
  const std::size_t common = common_prefix(dir, origin);
  const std::uint64_t other = level(id) == kOtherBench && level(from) != kOtherBench;
  return (other << 48 | std::uint64_t{origin.size() - common} << 24 | (dir.size() - common)) + 1;
}

// Rates a file as a partner for the entity in `entity_file`. Files that are not the user's share
// the largest level, so among them the other two measures decide.
Candidates::Place Candidates::place(Id file, Key entity, Id entity_file, Folders folders) {
  constexpr Level kNotUsers = std::numeric_limits<Level>::max();
  auto written_for_another = [&] {
    if (file == entity_file) return false;
    // A file that declares the entity itself goes with its own copy, not with the one in
    // `entity_file`.
    if (declared_in(file, entity) != nullptr) return true;
    // Measured from `file`, unlike the distance returned below: the question here is whether some
    // other copy of the entity lies closer to this file.
    const std::uint64_t own = distance(file, entity_file);
    auto nearer_copy = [&](const std::vector<Id>& copies) {
      return std::any_of(copies.begin(), copies.end(), [&](Id copy) {
        return copy != entity_file && distance(file, copy) < own;
      });
    };
    // `place` cannot report an error, so a failed search counts as finding no copy. `declaring`
    // must run before `unanalysable`, which only looks up what that search left out.
    auto copies = declaring(entity, Unreadable::PassOver);
    return (copies && nearer_copy(copies->get())) ||
           nearer_copy(unanalysable(entity, Unreadable::PassOver));
  };
  return Place{users(file, folders) ? level(file, folders) : kNotUsers, written_for_another(),
               distance(entity_file, file)};
}

std::vector<std::pair<Candidates::Place, Id>> Candidates::by_place(const std::vector<Id>& files,
                                                                   Key entity, Id entity_file,
                                                                   Folders folders) {
  // Each place is worked out once before sorting, as it may search and read files.
  std::vector<std::pair<Place, Id>> out;
  out.reserve(files.size());
  for (Id file : files) out.emplace_back(place(file, entity, entity_file, folders), file);
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return nearer(a.second, b.second);
  });
  return out;
}

std::expected<std::vector<Id>, TrovError> Candidates::copies(Key key, Id entity_file) {
  auto found = declaring(key);
  if (!found) return std::unexpected(std::move(found).error());
  std::vector<Id> out = found->get();
  // Only several architectures with a known entity file need the finer order; everything else
  // stays as `declaring` sorted it.
  if (entity_file == kNoFile || out.size() < 2 || info(key).kind != UnitKind::Architecture) {
    return out;
  }
  const std::string name = info(key).name;  // `key` may move as the entity's is added
  const Key entity = this->key(UnitKind::Entity, name);
  const std::vector<std::pair<Place, Id>> placed = by_place(out, entity, entity_file);
  for (std::size_t i = 0; i < placed.size(); ++i) out[i] = placed[i].second;
  return out;
}

std::expected<std::reference_wrapper<const std::vector<Id>>, TrovError> Candidates::declaring(
    Key wanted, Unreadable unreadable) {
  // The lowest bit tells the two modes apart: key 5 gives 11 with `Consult` and 10 without.
  // `unanalysable` builds the same number and must change along with this.
  const std::uint64_t cached = (std::uint64_t{wanted} << 1) | (unreadable == Unreadable::Consult);
  if (auto it = declaring_.find(cached); it != declaring_.end()) return std::cref(it->second);
  // Used up before the loop reads any file: the keys made there may move the element referred to.
  const KeyInfo& unit = keys_[wanted];
  std::vector<Id> order;
  for (std::size_t index : maybe_declaring(unit.name, unreadable)) {
    if (!root_copies_[index]) order.push_back(static_cast<Id>(index));
  }
  order.push_back(root_);
  std::stable_sort(order.begin(), order.end(), [&](Id a, Id b) { return nearer(a, b); });
  std::vector<Id> found;
  std::vector<Id> left_out;
  for (Id id : order) {
    auto read = units(id);
    if (!read) {
      // Files come nearest first. One that cannot be read before any copy is found might hold the
      // nearest, so it ends the search with an error that is not stored; after a copy it could
      // only rank behind and is skipped.
      if (found.empty()) return std::unexpected(std::move(read).error());
      continue;
    }
    const std::vector<Key>& keys = declared_keys(id);
    if (std::find(keys.begin(), keys.end(), wanted) == keys.end()) continue;
    // A copy whose file cannot be analysed never stands where another does; the user's own is
    // kept, so that the run fails naming the library instead of passing over the user's work.
    if (missing_library(id) != nullptr && !users(id)) {
      left_out.push_back(id);
      continue;
    }
    found.push_back(id);
  }
  unanalysable_[cached] = std::move(left_out);
  return std::cref(declaring_.emplace(cached, std::move(found)).first->second);
}

// Empty until `declaring` has succeeded for the same key and mode since the root was last set.
const std::vector<Id>& Candidates::unanalysable(Key key, Unreadable unreadable) {
  static const std::vector<Id> none;
  const std::uint64_t cached = (std::uint64_t{key} << 1) | (unreadable == Unreadable::Consult);
  auto it = unanalysable_.find(cached);
  return it == unanalysable_.end() ? none : it->second;
}

// Lists the files with any architecture of the entity, whatever its own name. Unlike `declaring`
// it passes over unreadable files without an error, so an empty list does not prove that there is
// none.
const std::vector<Id>& Candidates::architectures_of(std::string_view name) {
  const std::string entity = name_key(name);
  if (auto it = architectures_.find(entity); it != architectures_.end()) return it->second;
  std::vector<Id> found;
  std::vector<Id> left_out;
  auto consider = [&](Id id) {
    auto read = units(id);
    if (!read) return;
    for (const DeclaredUnit& unit : read->get().declared) {
      // An architecture's `name` is that of its entity. One match settles the file, so it enters a
      // list once even with several architectures.
      if (unit.kind == UnitKind::Architecture && same_name(unit.name, name)) {
        (missing_library(id) != nullptr && !users(id) ? left_out : found).push_back(id);
        return;
      }
    }
  };
  for (std::size_t index : maybe_declaring(name, Unreadable::PassOver)) {
    if (!root_copies_[index]) consider(static_cast<Id>(index));
  }
  consider(root_);
  std::stable_sort(found.begin(), found.end(), [&](Id a, Id b) { return nearer(a, b); });
  std::stable_sort(left_out.begin(), left_out.end(), [&](Id a, Id b) { return nearer(a, b); });
  unanalysable_architectures_[entity] = std::move(left_out);
  return architectures_.emplace(entity, std::move(found)).first->second;
}

const std::vector<Id>& Candidates::unanalysable_architectures_of(std::string_view name) {
  // Called for its effect: it fills both maps together, and `at` would throw without the entry.
  architectures_of(name);
  return unanalysable_architectures_.at(name_key(name));
}

}  // namespace trov_core::internal
