// File: trov-core/internal/candidates.hpp
// The first stage of a collection: the candidate files of one run, ranked by how near each lies to
// the bench, and the index that says which of them declare a unit, reading only the files whose
// declaring words can name it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "trov-core/collection.hpp"
#include "trov-core/error.hpp"
#include "trov-core/file_cache.hpp"
#include "trov-core/kept_words.hpp"
#include "trov-core/units.hpp"

namespace trov_core::internal {

/// A file of the run: a candidate's index, or the root (one past the last candidate).
using Id = std::uint32_t;

/// A unit of a kind and name (`unit_key`), interned for the run: what is looked up, needed and
/// moved to another copy.
using Key = std::uint32_t;

/// Where a library holds a unit (`library_key`), interned for the run: a package and an entity of
/// one name are two keys in one slot, and a file declaring either loses it where the run takes the
/// other's copy.
using Slot = std::uint32_t;

/// What a key stands for.
struct KeyInfo {
  UnitKind kind = UnitKind::Package;
  std::string name;
  std::string architecture;
  Slot slot = 0;
};

/// How near a file lies to the bench, smaller nearer: 0 for the root file, 1 for the bench's own
/// folder, then outward directory by directory (a folder of the bench directory holding no bench
/// is part of its tree); `kOtherBench` for a file in a folder of the bench directory that holds
/// other benches and not this one, `kOutside` for a file outside the workspace (a dependency's).
using Level = std::uint32_t;
inline constexpr Level kOutside = 0xffff'fffe;
inline constexpr Level kOtherBench = 0xffff'fff0;

/// The candidates of one collection, the root among them, and what they declare.
class Candidates {
 public:
  enum class Unreadable : bool { PassOver, Consult };

  Candidates(const std::filesystem::path& root, const std::vector<std::filesystem::path>& files,
             const Ranking& ranking, FileCache& cache, KeptWords& kept);
  /// Lets go of the texts the first look kept in the cache and no one took.
  ~Candidates();

  Id root() const { return root_; }
  /// Makes `root` the root file: for a look-up that found it among the candidates first, or the
  /// next of several roots collected from one index. What was found of the candidates' words
  /// stays; what was found declaring units, which counted the old root, is looked up again.
  void set_root(const std::filesystem::path& root);
  std::size_t size() const { return files_.size() + 1; }
  const std::filesystem::path& path(Id id) const { return id == root_ ? root_path_ : files_[id]; }
  /// The path as read: a relative candidate joined to the workspace.
  std::filesystem::path resolved(Id id) const;

  /// The units `id` declares and names, read once (the cache keeps them).
  std::expected<std::reference_wrapper<const FileUnits>, TrovError> units(Id id);
  /// The keys of the units `id` declares, in the order of `FileUnits::declared`, and of the units
  /// it names, in the order of `FileUnits::references`; empty when it cannot be read.
  const std::vector<Key>& declared_keys(Id id);
  const std::vector<Key>& reference_keys(Id id);
  /// The unit of `key` as `id` declares it; null when it declares none (or cannot be read).
  const DeclaredUnit* declared_in(Id id, Key key);
  /// The unit `id` declares that a library holds in `slot` (the one its own units mean by that
  /// name); null when it declares none (or cannot be read).
  const DeclaredUnit* declared_in_slot(Id id, Slot slot);
  /// Whether `id` declares a unit in `slot` before its declared unit `unit` (an index into
  /// `FileUnits::declared`): the copy that unit is analysed against, its file being analysed in
  /// order. A unit naming one its file declares only after it sees the copy analysed before.
  bool declares_before(Id id, Slot slot, std::uint32_t unit);

  /// The key of a unit, interned.
  Key key(UnitKind kind, std::string_view name, std::string_view architecture = {});
  Key key(const UnitName& unit) { return key(unit.kind, unit.name, unit.architecture); }
  const KeyInfo& info(Key key) const { return keys_[key]; }
  /// The slot of a unit a file declares.
  Slot slot(const UnitName& unit) { return info(key(unit)).slot; }

  /// The copies of the unit of `key`: the files declaring it, nearest first, but for files that
  /// cannot be analysed and are not the user's (`cannot_analyse`). Looking for a unit something
  /// names (`Consult`), a candidate that cannot be read and ranks before the first that declares
  /// it fails the look-up; looking for what completes a unit, it is passed over.
  std::expected<std::reference_wrapper<const std::vector<Id>>, TrovError> declaring(
      Key key, Unreadable unreadable = Unreadable::Consult);
  /// The files declaring the unit of `key` that are no copy of it because they cannot be analysed,
  /// nearest first (after `declaring` looked it up).
  const std::vector<Id>& unanalysable(Key key, Unreadable unreadable = Unreadable::Consult);
  /// The readable files that declare an architecture of entity `name` and can be analysed or are
  /// the user's, nearest first.
  const std::vector<Id>& architectures_of(std::string_view name);
  /// The files declaring an architecture of entity `name` that are no copy because they cannot be
  /// analysed, nearest first (after `architectures_of` looked them up).
  const std::vector<Id>& unanalysable_architectures_of(std::string_view name);

  /// The library a file's clauses name that the simulator will not find, or null: such a file
  /// cannot be analysed.
  const std::string* missing_library(Id id);
  /// The files left out of the candidates because they declare another bench that declare the
  /// unit of `key`, each with that bench's name.
  std::vector<std::pair<std::filesystem::path, std::string>> other_benches_declaring(Key key);
  /// Whether `file` is another bench's model of entity `entity`: it lies in the bench directory
  /// outside this bench's folder, and every architecture of the entity it declares is one another
  /// bench names explicitly (`entity work.e(a)`). Such an architecture never binds by default here.
  bool another_benchs_model(Id file, std::string_view entity);
  /// The candidates (by index, in candidate order) that may declare or complete a unit named
  /// `name`; with `Consult`, those that could not be read besides.
  std::vector<std::size_t> maybe_declaring(std::string_view name, Unreadable unreadable);

  /// How the folders of the bench directory count: each other bench's own (`Apart`), or all of
  /// them the bench's, as for the architectures of the bench's own entity, which no other bench
  /// has (`Together`).
  enum class Folders : bool { Apart, Together };
  Level level(Id id, Folders folders = Folders::Apart);
  /// Nearer first; equally near by path (or in candidate order, as the ranking says), the root
  /// before every candidate.
  bool nearer(Id a, Id b);
  /// Where an architecture of an entity (or a body of a package) stands among the others, the
  /// entity's copy taken from `entity_file`, smaller first: the user's copies nearest the bench
  /// before the rest; then those written for that copy before those lying nearer another copy of
  /// the entity, which were written for that one (a current entity's architecture beside the
  /// deprecated pair the run takes); then by how near they lie to the entity's copy, its own file
  /// first. Equal places are equally near: the order of the copies decides.
  struct Place {
    Level user = 0;
    bool elsewhere = false;
    std::uint64_t distance = 0;
    auto operator<=>(const Place&) const = default;
  };
  Place place(Id file, Key entity, Id entity_file, Folders folders = Folders::Apart);
  /// `files` (each declaring an architecture of the entity of `entity`) by their places, equal
  /// places nearer first.
  std::vector<std::pair<Place, Id>> by_place(const std::vector<Id>& files, Key entity,
                                             Id entity_file, Folders folders = Folders::Apart);
  /// The copies of the unit of `key` as a run ranks them with the copy of its entity taken from
  /// `entity_file` (`kNoFile` for none): an architecture's by place, any other unit's as
  /// `declaring` gives them.
  static constexpr Id kNoFile = 0xffff'ffff;
  std::expected<std::vector<Id>, TrovError> copies(Key key, Id entity_file);
  /// How far `id` lies from `from` (an architecture from its entity's copy), smaller nearer: 0 in
  /// that very file; then by how many directories up from `from`'s the two meet, then by how many
  /// down from there to `id`'s (the directory itself, then its folders, then its siblings'); other
  /// benches' folders after every other directory.
  std::uint64_t distance(Id from, Id id);
  /// Whether a file is the user's own for this run: the root, or one in the bench's folder's tree
  /// or an enclosing tree up to the bench directory (its level is at most `user_levels`).
  bool users(Id id, Folders folders = Folders::Apart);
  /// The farthest level of the user's files: the bench directory's tree; 0 (the root alone) for a
  /// root outside it.
  Level user_levels() const { return user_levels_; }
  /// Whether the file lies under the bench directory (the user's benches).
  bool under_bench(Id id) const;
  /// Whether `id` is a candidate that is the root file itself (passed over as a candidate).
  bool is_root_copy(Id id) const;
  /// The candidates that are the root file itself, by index.
  const std::vector<std::size_t>& root_copies() const { return root_copy_list_; }

 private:
  void look_ahead();
  void note(std::string word, std::size_t index);

  std::filesystem::path root_path_;
  const std::vector<std::filesystem::path>& files_;
  const Ranking& ranking_;
  FileCache& cache_;
  KeptWords& kept_;
  const Id root_;
  std::vector<std::string_view> origin_;
  std::vector<std::string_view> workspace_;
  std::vector<std::string_view> bench_;
  // Whether the bench lies in the bench directory, so that its folders there are told apart; the
  // bench's own folder (its first component there), empty for a bench directly in it; and the
  // folders there that hold other benches.
  bool folder_rule_ = false;
  std::string_view own_folder_;
  std::vector<std::string> bench_folders_;
  Level user_levels_ = 0;
  static constexpr std::uint8_t kUnknown = 2;
  std::vector<std::uint8_t> analysable_;  // per file: 0, 1 or kUnknown
  std::vector<const std::string*> missing_;
  static constexpr Level kUnknownLevel = 0xffff'ffff;
  std::vector<Level> levels_;
  std::vector<bool> root_copies_;
  std::vector<std::size_t> root_copy_list_;    // where root_copies_ is set
  PathMap<std::vector<std::size_t>> by_path_;  // the candidates by path, once a root is set
  std::vector<const FileUnits*> units_;
  struct FileKeys {
    bool made = false;
    std::vector<Key> declared;
    std::vector<Key> references;
    // Each slot the file declares a unit in, with the first unit's index, sorted by slot.
    std::vector<std::pair<Slot, std::uint32_t>> first_in_slot;
  };
  std::vector<FileKeys> file_keys_;
  const FileKeys& file_keys(Id id);

  bool looked_ = false;
  std::vector<std::size_t> unreadable_;
  std::unordered_map<std::string, std::vector<std::size_t>> words_;

  std::vector<KeyInfo> keys_;
  std::unordered_map<std::string, Key> key_ids_;    // by unit key
  std::unordered_map<std::string, Slot> slot_ids_;  // by library key
  std::unordered_map<std::uint64_t, std::vector<Id>> declaring_;
  std::unordered_map<std::uint64_t, std::vector<Id>> unanalysable_;
  std::unordered_map<std::string, std::vector<Id>> architectures_;
  std::unordered_map<std::string, std::vector<Id>> unanalysable_architectures_;

  // What the other benches read (their files, and the candidates in their folders), once needed.
  void read_other_benches();
  bool read_others_ = false;
  std::vector<std::pair<std::filesystem::path, const FileUnits*>> other_units_;
  std::vector<std::string> named_architectures_;  // unit keys of architectures they name, sorted
};

/// "/" for an absolute path, then its names, without empty and non-leading "." components: the
/// components `same_path` compares.
std::vector<std::string_view> components(std::string_view path);

}  // namespace trov_core::internal
