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

bool lies_in(const std::vector<std::string_view>& dir, const std::vector<std::string_view>& tree) {
  return !tree.empty() && common_prefix(dir, tree) == tree.size();
}

}  // namespace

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
  if (folder_rule_ && origin_.size() > bench_.size()) own_folder_ = origin_[bench_.size()];
  levels_.assign(size(), kUnknownLevel);
  root_copies_.assign(files.size(), false);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!same_path(files[i], root)) continue;
    root_copies_[i] = true;
    root_copy_list_.push_back(i);
  }
  units_.assign(size(), nullptr);
  file_keys_.resize(size());
}

void Candidates::set_root(const fs::path& root) {
  root_path_ = root;
  // The root's copies among the candidates are found by path, so that a run over every file of a
  // design as a root does not compare every candidate's path for each.
  if (by_path_.empty()) {
    by_path_.reserve(files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i) by_path_[files_[i]].push_back(i);
  }
  for (std::size_t i : root_copy_list_) root_copies_[i] = false;
  root_copy_list_.clear();
  if (auto copies = by_path_.find(root); copies != by_path_.end()) {
    for (std::size_t i : copies->second) root_copies_[i] = true;
    root_copy_list_ = copies->second;
  }
  units_[root_] = nullptr;
  file_keys_[root_] = FileKeys{};
  // What was found declaring a unit counted the old root among the files.
  declaring_.clear();
  architectures_.clear();
}

fs::path Candidates::resolved(Id id) const {
  const fs::path& file = path(id);
  return file.is_absolute() ? file : ranking_.workspace / file;
}

bool Candidates::is_root_copy(Id id) const { return id != root_ && root_copies_[id]; }

std::expected<std::reference_wrapper<const FileUnits>, TrovError> Candidates::units(Id id) {
  if (units_[id] != nullptr) return std::cref(*units_[id]);
  auto got = cache_.get_units(path(id));
  if (!got) return std::unexpected(std::move(got).error());
  units_[id] = &got->get();
  return got;
}

Key Candidates::key(UnitKind kind, std::string_view name, std::string_view architecture) {
  std::string text = unit_key(kind, name, architecture);
  if (auto it = key_ids_.find(text); it != key_ids_.end()) return it->second;
  std::string library = library_key(kind, name, architecture);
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
  return keys;
}

const std::vector<Key>& Candidates::declared_keys(Id id) { return file_keys(id).declared; }

const std::vector<Key>& Candidates::reference_keys(Id id) { return file_keys(id).references; }

const DeclaredUnit* Candidates::declared_in(Id id, Key wanted) {
  const std::vector<Key>& keys = declared_keys(id);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == wanted) return &units_[id]->declared[i];
  }
  return nullptr;
}

const DeclaredUnit* Candidates::declared_in_slot(Id id, Slot wanted) {
  const std::vector<Key>& keys = declared_keys(id);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (info(keys[i]).slot == wanted) return &units_[id]->declared[i];
  }
  return nullptr;
}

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
      for (const DeclaredUnit& unit : known->second.declared) {
        note(name_key(unit.name), index);
        if (!unit.of.empty()) note(name_key(unit.of), index);
      }
      continue;
    }
    // A file that cannot be read here fails (or is passed over) where it is consulted: the cache
    // reads it again then and gives the error with its text.
    auto words = kept_.words_of(path, scanner);
    if (!words) {
      unreadable_.push_back(index);
      continue;
    }
    for (std::string& word : *words) note(std::move(word), index);
  }
}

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

Level Candidates::level(Id id, Folders folders) {
  if (id == root_) return 0;
  if (folders == Folders::Apart && levels_[id] != kUnknownLevel) return levels_[id];
  const fs::path file = resolved(id);
  const std::string parent = file.parent_path().native();
  const std::vector<std::string_view> dir = components(parent);
  Level level = 0;
  if (common_prefix(dir, workspace_) != workspace_.size()) {
    level = kOutside;
  } else if (folders == Folders::Apart && folder_rule_ && lies_in(dir, bench_) &&
             dir.size() > bench_.size() && dir[bench_.size()] != own_folder_) {
    level = kOtherBench;
  } else {
    level = static_cast<Level>(origin_.size() - common_prefix(dir, origin_) + 1);
  }
  if (folders == Folders::Apart) levels_[id] = level;
  return level;
}

bool Candidates::nearer(Id a, Id b) {
  const Level la = level(a);
  const Level lb = level(b);
  if (la != lb) return la < lb;
  // The root ranks before every candidate.
  return (a == root_ ? -1 : static_cast<std::int64_t>(a)) <
         (b == root_ ? -1 : static_cast<std::int64_t>(b));
}

bool Candidates::users(Id id, Folders folders) {
  return id == root_ || (origin_.size() > workspace_.size() && level(id, folders) <= 1);
}

bool Candidates::under_bench(Id id) const {
  return lies_in(components(resolved(id).native()), bench_);
}

std::vector<Id> Candidates::nearest_to(Id file, std::vector<Id> files) {
  const std::string directory = resolved(file).parent_path().native();
  const std::vector<std::string_view> origin = components(directory);
  std::vector<std::uint64_t> ranks;
  ranks.reserve(files.size());
  for (Id id : files) {
    // Other benches' folders come after every other directory, however near they lie.
    const bool other = level(id) == kOtherBench;
    const std::string parent = resolved(id).parent_path().native();
    const std::vector<std::string_view> dir = components(parent);
    const std::uint64_t distance = origin.size() - common_prefix(dir, origin);
    ranks.push_back((std::uint64_t{other} << 32) | distance);
  }
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return ranks[a] < ranks[b]; });
  std::vector<Id> out;
  out.reserve(files.size());
  for (std::size_t i : order) out.push_back(files[i]);
  return out;
}

std::expected<std::reference_wrapper<const std::vector<Id>>, TrovError> Candidates::declaring(
    Key wanted, Unreadable unreadable) {
  const std::uint64_t cached = (std::uint64_t{wanted} << 1) | (unreadable == Unreadable::Consult);
  if (auto it = declaring_.find(cached); it != declaring_.end()) return std::cref(it->second);
  const KeyInfo& unit = keys_[wanted];
  std::vector<Id> order;
  for (std::size_t index : maybe_declaring(unit.name, unreadable)) {
    if (!root_copies_[index]) order.push_back(static_cast<Id>(index));
  }
  order.push_back(root_);
  std::stable_sort(order.begin(), order.end(), [&](Id a, Id b) { return nearer(a, b); });
  std::vector<Id> found;
  for (Id id : order) {
    auto read = units(id);
    if (!read) {
      if (found.empty()) return std::unexpected(std::move(read).error());
      continue;
    }
    const std::vector<Key>& keys = declared_keys(id);
    if (std::find(keys.begin(), keys.end(), wanted) != keys.end()) found.push_back(id);
  }
  return std::cref(declaring_.emplace(cached, std::move(found)).first->second);
}

const std::vector<Id>& Candidates::architectures_of(std::string_view name) {
  const std::string entity = name_key(name);
  if (auto it = architectures_.find(entity); it != architectures_.end()) return it->second;
  std::vector<Id> found;
  auto consider = [&](Id id) {
    auto read = units(id);
    if (!read) return;
    for (const DeclaredUnit& unit : read->get().declared) {
      if (unit.kind == UnitKind::Architecture && same_name(unit.name, name)) {
        found.push_back(id);
        return;
      }
    }
  };
  for (std::size_t index : maybe_declaring(name, Unreadable::PassOver)) {
    if (!root_copies_[index]) consider(static_cast<Id>(index));
  }
  consider(root_);
  std::stable_sort(found.begin(), found.end(), [&](Id a, Id b) { return nearer(a, b); });
  return architectures_.emplace(entity, std::move(found)).first->second;
}

}  // namespace trov_core::internal
