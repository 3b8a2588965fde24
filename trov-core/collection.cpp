#include "trov-core/collection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <queue>
#include <unordered_set>

#include "platform/text/unicode.hpp"
#include "trov-core/names.hpp"
#include "trov-core/ordering.hpp"

namespace trov_core {
namespace {

namespace fs = std::filesystem;

bool is_ascii_word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The words of `text` that follow `entity`, `package`, `body`, `context`, `configuration` or
// `of` (comments between them skipped), in their compared form (`name_key`): every name under
// which the text can declare a design unit, or complete one (`architecture a of e`,
// `configuration c of e`, `package body p`), is among them, with many other words besides. Far
// cheaper than the tokens: nothing is kept but these words. Words end where the lexer ends an
// identifier (letters beyond ASCII belong to them, a no-break space does not); strings,
// character literals and comments are skipped as the lexer skips them, so that `--` in a string
// ends nothing. Runs keep these words (`KeptWords`) under the tag `kDeclaringWordsScanner`: a
// change of what is noted here must change the tag, or a run would believe words an older scan
// noted.
constexpr std::string_view kDeclaringWordsScanner = "declaring words 1";

void declaring_words(std::string_view text, std::vector<std::string>& out) {
  const std::size_t n = text.size();
  auto at = [&](std::size_t i) { return i < n ? static_cast<unsigned char>(text[i]) : 0u; };
  bool after_keyword = false;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = at(i);
    if (c == '-' && at(i + 1) == '-') {
      i = text.find('\n', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (c == '/' && at(i + 1) == '*') {
      i = text.find("*/", i + 2);
      if (i == std::string_view::npos) break;
      i += 2;
      continue;
    }
    if (c == '"' || c == '\\') {
      // A string or an extended identifier: to its closing mark (a doubled one is part of it),
      // never past the line. An extended identifier is a name as it stands.
      std::size_t close = i + 1;
      while (close < n && at(close) != '\n') {
        if (at(close) == c && at(close + 1) != c) break;
        close += at(close) == c ? 2 : 1;
      }
      if (c == '\\' && after_keyword && close < n && at(close) == c) {
        out.emplace_back(text.substr(i, close + 1 - i));
      }
      i = close + 1;
      after_keyword = false;
      continue;
    }
    if (c == '\'' && at(i + 2) == '\'') {  // a character literal, '"' and '-' among them
      i += 3;
      after_keyword = false;
      continue;
    }
    // The lexer's no-break space: U+00A0 in UTF-8, or a Latin-1 0xa0 after an ASCII character.
    const bool no_break_space =
        (c == 0xc2 && at(i + 1) == 0xa0) || (c == 0xa0 && i > 0 && at(i - 1) < 0x80);
    if (no_break_space || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
        c == '\f') {
      i += c == 0xc2 ? 2 : 1;
      continue;
    }
    if (!is_ascii_word_char(c) && c < 0x80) {
      after_keyword = false;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n) {
      const unsigned char w = at(end);
      if (w == 0xc2 && at(end + 1) == 0xa0) break;
      if (w == 0xa0 && end > i && at(end - 1) < 0x80) break;
      if (w < 0x80 && !is_ascii_word_char(w)) break;
      ++end;
    }
    const std::string_view word = text.substr(i, end - i);
    if (after_keyword) out.push_back(name_key(word));
    after_keyword =
        word.size() <= 13 &&
        (same_name(word, "entity") || same_name(word, "package") || same_name(word, "body") ||
         same_name(word, "context") || same_name(word, "configuration") || same_name(word, "of"));
    i = end;
  }
}

// The declaring words of a file's text, as runs keep them.
const KeptWords::Scanner& declaring_words_scanner() {
  static const KeptWords::Scanner scanner{
      kDeclaringWordsScanner, [](std::string_view text, std::vector<std::string>& out) {
        if (platform::text::is_valid_utf8(text)) {
          declaring_words(text, out);
        } else {
          declaring_words(platform::text::latin1_to_utf8(text), out);
        }
        return true;
      }};
  return scanner;
}

// Which candidates may declare a unit of a given name. A bench needs a handful of files of a
// workspace of any size, so the candidates are not all tokenized: one cheap look at each text notes
// the words that can name what it declares
// (`declaring_words`), and only the candidates noted under a name are scanned for their units.
// Candidates whose units the cache already holds are indexed by them.
class CandidateIndex {
 public:
  CandidateIndex(const std::vector<fs::path>& candidates, FileCache& cache, KeptWords& kept)
      : candidates_(candidates), cache_(cache), kept_(kept) {}

  enum class Unreadable : bool { PassOver, Consult };

  // In candidate order: the candidates that may declare or complete a unit called `name`, and
  // (to consult) those that could not be read.
  std::vector<std::size_t> maybe_declaring(std::string_view name, Unreadable unreadable) {
    look_ahead();
    std::vector<std::size_t> out;
    static const std::vector<std::size_t> none;
    auto it = words_.find(name_key(name));
    const std::vector<std::size_t>& named = it == words_.end() ? none : it->second;
    if (unreadable == Unreadable::PassOver) return named;
    std::merge(named.begin(), named.end(), unreadable_list_.begin(), unreadable_list_.end(),
               std::back_inserter(out));
    return out;
  }

 private:
  void note(std::string word, std::size_t index) {
    std::vector<std::size_t>& list = words_[std::move(word)];
    if (list.empty() || list.back() != index) list.push_back(index);
  }

  // One cheap look at every candidate, the first time one is needed.
  void look_ahead() {
    if (looked_) return;
    looked_ = true;
    const KeptWords::Scanner& scanner = declaring_words_scanner();
    // Each file declares about one name of its own: sized once, the table is never rebuilt.
    words_.reserve(candidates_.size() + 16);
    for (std::size_t index = 0; index < candidates_.size(); ++index) {
      const fs::path& path = candidates_[index];
      if (auto known = cache_.units.find(path); known != cache_.units.end()) {
        for (const UnitName& unit : known->second.declared) {
          note(name_key(unit.name), index);
          if (!unit.of.empty()) note(name_key(unit.of), index);
        }
        continue;
      }
      // A file that cannot be read here fails (or is passed over) where it is consulted: the
      // cache reads it again then and gives the error with its text.
      auto words = kept_.words_of(path, scanner);
      if (!words) {
        unreadable_list_.push_back(index);
        continue;
      }
      for (std::string& word : *words) note(std::move(word), index);
    }
  }

  const std::vector<fs::path>& candidates_;
  FileCache& cache_;
  KeptWords& kept_;
  bool looked_ = false;
  std::vector<std::size_t> unreadable_list_;
  std::unordered_map<std::string, std::vector<std::size_t>> words_;  // word -> candidates
};

// The components of a path that `same_path` counts: "/" for the root, then the names, without
// empty and non-leading "." components.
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

std::size_t common_prefix(const std::vector<std::string_view>& a,
                          const std::vector<std::string_view>& b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// How near the file at `file` lies to the directory `origin` (both as components): 1 in the
// origin's tree, 2 in its parent's, and so on; `kOutside` outside `workspace`.
constexpr std::uint32_t kOutside = std::numeric_limits<std::uint32_t>::max() - 1;
std::uint32_t nearness(const fs::path& file, const std::vector<std::string_view>& origin,
                       const std::vector<std::string_view>& workspace) {
  const std::string parent = file.parent_path().native();
  const std::vector<std::string_view> dir = components(parent);
  if (common_prefix(dir, workspace) != workspace.size()) return kOutside;
  return static_cast<std::uint32_t>(origin.size() - common_prefix(dir, origin) + 1);
}

// A file of the run: a candidate's index, or `root` (one past the last candidate).
using Id = std::uint32_t;

// Whether a reference is to the design library the run analyses: named from `work`, or a
// component (which names no library and is bound from `work`).
bool in_work(const UnitName& reference) {
  return reference.library == "work" ||
         (reference.need == Need::Component && reference.library.empty());
}

// Whether a unit making `reference` uses that unit of `work` as its own file means it: analysed
// against it, or bound to it at elaboration by an instance that names no architecture (a
// component instance binds the entity of its name exactly as `entity work.e` does). Such a unit
// cannot keep running where another copy replaces the one it uses.
bool uses_as_declared(const UnitName& reference) {
  if (reference.need == Need::Analysis) return reference.library == "work";
  return reference.bound_by_default && in_work(reference);
}

std::string key_of(const UnitName& unit) {
  return library_key(unit.kind, unit.name, unit.architecture);
}

// One collection: the walk of what the root needs, given a combination of copies, and the search
// for the combination that stands.
class Collector {
 public:
  // `index` is the index of `candidates`.
  Collector(const fs::path& root, std::string_view entity, const std::vector<fs::path>& candidates,
            const Ranking& ranking, FileCache& cache, CandidateIndex index)
      : root_(root),
        entity_(entity),
        candidates_(candidates),
        ranking_(ranking),
        cache_(cache),
        index_(std::move(index)),
        root_id_(static_cast<Id>(candidates.size())),
        origin_(components(ranking.origin.native())),
        workspace_(components(ranking.workspace.native())) {
    levels_.assign(candidates.size(), kUnknown);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (same_path(candidates[i], root)) excluded_root_.insert(static_cast<Id>(i));
    }
  }

  // The combination of copies that stands and keeps the units nearest, best first: every unit
  // from its nearest copy first; where that cannot stand, one conflict at a time is resolved in
  // each way it can be (its unit moved to another copy, or a unit the losing file is needed for
  // moved, so that the file may no longer be needed), the combinations that keep more units at
  // their nearest level tried first. Each combination is walked afresh, from the index and the
  // units read once for the whole collection.
  std::expected<Collection, TrovError> run() {
    std::priority_queue<Pending, std::vector<Pending>, Later> queue;
    std::unordered_set<std::string> seen;
    std::uint64_t sequence = 0;
    auto offer = [&](Combination combination) {
      if (!seen.insert(text_of(combination)).second) return;
      Cost estimate = cost_of(combination, nullptr);
      queue.push(Pending{std::move(estimate), sequence++, std::move(combination)});
    };
    offer({});
    std::unique_ptr<Walked> best;
    std::optional<TrovError> refusal_error;
    std::size_t fewest_conflicts = std::numeric_limits<std::size_t>::max();
    std::size_t walks = 0;
    while (!queue.empty() && walks < kMaxCombinations) {
      Pending next = queue.top();
      queue.pop();
      // Nothing left to try can keep the units nearer than the combination found.
      if (best && !better(next.estimate, best->cost)) break;
      ++walks;
      auto walked = std::make_unique<Walked>();
      overrides_ =
          std::unordered_map<std::string, Id>(next.combination.begin(), next.combination.end());
      state_ = &walked->state;
      if (auto done = walk(); !done) return std::unexpected(std::move(done).error());
      walked->lost = losses();
      const std::vector<Conflict> conflicts = find_conflicts(walked->lost);
      if (conflicts.empty()) {
        walked->cost = cost_of(next.combination, &walked->state);
        if (!best || better(walked->cost, best->cost)) best = std::move(walked);
        continue;
      }
      // Refused, the run names the conflict of the combination that came nearest to standing:
      // the fewest conflicts, the earliest tried.
      if (conflicts.size() < fewest_conflicts) {
        fewest_conflicts = conflicts.size();
        refusal_error = refusal(conflicts.front().loss);
      }
      for (Combination& child : resolutions(next.combination, conflicts.front())) {
        offer(std::move(child));
      }
    }
    if (!best) return std::unexpected(std::move(*refusal_error));
    state_ = &best->state;
    return result(best->lost);
  }

 private:
  static constexpr std::uint32_t kUnknown = std::numeric_limits<std::uint32_t>::max();

  struct Loss {
    Id file;   // analysed first
    Id taken;  // the file the unit comes from
    std::string key;
    const UnitName* unit;  // as `file` declares it
  };
  // A loss that cannot stand, and the files whose units the run might take elsewhere so that it
  // goes: the losing file, or every file of the cycle the loss closes.
  struct Conflict {
    Loss loss;
    std::vector<Id> involved;
  };
  struct State {
    std::unordered_map<std::string, Id> chosen;  // library key -> the file it comes from
    std::vector<std::string> chosen_order;
    std::unordered_map<std::string, const UnitName*> chosen_unit;  // as declared there
    std::vector<Id> files;                                         // in the order visited
    std::unordered_set<Id> taken;
    std::vector<Id> stack;
    // Entities some instance binds by default (by `name_key`), each with the keys of the
    // architectures the run takes for that.
    std::unordered_map<std::string, std::vector<std::string>> by_default;
  };

  // A combination of copies: for some units (by library key), the file to take each from instead
  // of the nearest; sorted by key.
  using Combination = std::vector<std::pair<std::string, Id>>;

  // How far a combination keeps the units from their nearest copies. `left` holds, for each unit
  // taken from a copy farther than its nearest one, the level of that nearest copy (ascending);
  // `moved` counts the units not taken from their nearest copy, farther or not; `ranks` adds up
  // how many copies were passed over for each.
  struct Cost {
    std::vector<std::uint32_t> left;
    std::uint32_t moved = 0;
    std::uint64_t ranks = 0;
  };

  // Whether `a` keeps the units nearer than `b`: fewer units leave the nearest level where the
  // two differ first (a unit gives up a nearer level only when nothing else can), then fewer units
  // leave their nearest copy at all, then fewer copies are passed over.
  static bool better(const Cost& a, const Cost& b) {
    for (std::size_t i = 0;; ++i) {
      const std::uint32_t la = i < a.left.size() ? a.left[i] : kUnknown;
      const std::uint32_t lb = i < b.left.size() ? b.left[i] : kUnknown;
      if (la != lb) return la > lb;
      if (la == kUnknown) break;
    }
    if (a.moved != b.moved) return a.moved < b.moved;
    return a.ranks < b.ranks;
  }

  // A combination waiting to be walked, with its cost as if every unit it moves were needed.
  struct Pending {
    Cost estimate;
    std::uint64_t sequence;
    Combination combination;
  };
  // The queue's order: the combination that keeps the units nearest first, ties in the order
  // offered.
  struct Later {
    bool operator()(const Pending& a, const Pending& b) const {
      if (better(a.estimate, b.estimate)) return false;
      if (better(b.estimate, a.estimate)) return true;
      return a.sequence > b.sequence;
    }
  };

  // A combination walked, and what it keeps.
  struct Walked {
    State state;
    std::vector<Loss> lost;
    Cost cost;
  };

  // Combinations tried at most. A search over a dozen conflicting units of two copies each tries
  // every combination within it; past that it stops and refuses with the nearest conflict seen.
  static constexpr std::size_t kMaxCombinations = 4096;

  static std::string text_of(const Combination& combination) {
    std::string out;
    for (const auto& [key, id] : combination) {
      out += key;
      out += '\0';
      out += std::to_string(id);
      out += '\0';
    }
    return out;
  }

  static Combination::const_iterator find_in(const Combination& combination,
                                             const std::string& key) {
    return std::lower_bound(combination.begin(), combination.end(), key,
                            [](const std::pair<std::string, Id>& entry, const std::string& k) {
                              return entry.first < k;
                            });
  }

  static Combination with(Combination base, std::string key, Id id) {
    const auto at = base.begin() + (find_in(base, key) - base.cbegin());
    base.emplace(at, std::move(key), id);
    return base;
  }

  // The unit whose copy decides that of `unit`: a body goes with its package and an architecture
  // with its entity.
  static UnitName deciding(const UnitName& unit) {
    UnitName out;
    out.name = unit.name;
    out.kind = unit.kind;
    if (unit.kind == UnitKind::PackageBody) out.kind = UnitKind::Package;
    if (unit.kind == UnitKind::Architecture) out.kind = UnitKind::Entity;
    return out;
  }

  // The copies of the unit of `key` the search has moved or may move, nearest first.
  const std::vector<Id>& copies_of(const std::string& key) {
    static const std::vector<Id> none;
    auto it = variables_.find(key);
    if (it == variables_.end()) return none;
    auto found = declaring(unit_key(it->second.kind, it->second.name, it->second.architecture),
                           it->second.name);
    return found ? found->get() : none;
  }

  // The cost of `combination`; with `state`, counting only the units that walk needed.
  Cost cost_of(const Combination& combination, const State* state) {
    Cost cost;
    for (const auto& [key, id] : combination) {
      if (state != nullptr && !state->chosen.contains(key)) continue;
      const std::vector<Id>& copies = copies_of(key);
      if (copies.empty() || copies.front() == id) continue;
      ++cost.moved;
      cost.ranks +=
          static_cast<std::uint64_t>(std::find(copies.begin(), copies.end(), id) - copies.begin());
      if (level(id) > level(copies.front())) cost.left.push_back(level(copies.front()));
    }
    std::sort(cost.left.begin(), cost.left.end());
    return cost;
  }

  // The combinations that resolve `conflict` of the combination walked, in each way it can be:
  // the conflict's unit, then each unit an involved file is kept for, takes another of its
  // copies, the units before it in that list keeping theirs, so that no two combinations offered
  // overlap.
  std::vector<Combination> resolutions(const Combination& combination, const Conflict& conflict) {
    std::vector<std::string> keys;
    auto consider = [&](const UnitName& unit) {
      UnitName variable = deciding(unit);
      std::string key = key_of(variable);
      const auto fixed = find_in(combination, key);
      if (fixed != combination.end() && fixed->first == key) return;
      if (!state_->chosen.contains(key) || std::find(keys.begin(), keys.end(), key) != keys.end()) {
        return;
      }
      variables_.try_emplace(key, std::move(variable));
      keys.push_back(std::move(key));
    };
    const Loss& loss = conflict.loss;
    const UnitName* taken = state_->chosen_unit.at(loss.key);
    consider(taken != nullptr ? *taken : *loss.unit);
    for (Id file : conflict.involved) {
      auto declared = units(file);
      if (!declared) continue;
      for (const UnitName& unit : declared->get().declared) {
        if (keeps(file, unit)) consider(unit);
      }
    }
    std::vector<Combination> out;
    Combination kept = combination;
    for (const std::string& key : keys) {
      const Id current = state_->chosen.at(key);
      for (Id copy : copies_of(key)) {
        if (copy != current) out.push_back(with(kept, key, copy));
      }
      kept = with(std::move(kept), key, current);
    }
    return out;
  }

  const fs::path& path(Id id) const { return id == root_id_ ? root_ : candidates_[id]; }

  fs::path resolved(Id id) const {
    const fs::path& file = path(id);
    return file.is_absolute() ? file : ranking_.workspace / file;
  }

  // How near the file lies to the origin (`nearness`); the root, 0, nearest of all.
  std::uint32_t level(Id id) {
    if (id == root_id_) return 0;
    if (levels_[id] == kUnknown) levels_[id] = nearness(resolved(id), origin_, workspace_);
    return levels_[id];
  }

  bool nearer(Id a, Id b) {
    const std::uint32_t la = level(a);
    const std::uint32_t lb = level(b);
    if (la != lb) return la < lb;
    // The root ranks before every candidate.
    return (a == root_id_ ? -1 : static_cast<std::int64_t>(a)) <
           (b == root_id_ ? -1 : static_cast<std::int64_t>(b));
  }

  std::expected<std::reference_wrapper<const FileUnits>, TrovError> units(Id id) {
    auto got = cache_.get_units(path(id));
    if (!got) return std::unexpected(std::move(got).error());
    return got->get();
  }

  // The files that declare a unit of `unit_key` (named `name`), nearest first. Looking for a unit
  // something names (`Consult`), a candidate that cannot be read and ranks before the first that
  // declares it fails the look-up; looking for what completes a unit, it is passed over.
  std::expected<std::reference_wrapper<const std::vector<Id>>, TrovError> declaring(
      const std::string& unit_key_text, std::string_view name,
      CandidateIndex::Unreadable unreadable = CandidateIndex::Unreadable::Consult) {
    // The two kinds of look-up differ only in the candidates they consult: kept apart.
    std::string cached = unit_key_text;
    cached += unreadable == CandidateIndex::Unreadable::Consult ? 'c' : 'p';
    if (auto it = declaring_.find(cached); it != declaring_.end()) return it->second;
    std::vector<Id> order;
    for (std::size_t index : index_.maybe_declaring(name, unreadable)) {
      if (!excluded_root_.contains(static_cast<Id>(index))) order.push_back(static_cast<Id>(index));
    }
    order.push_back(root_id_);
    std::stable_sort(order.begin(), order.end(), [&](Id a, Id b) { return nearer(a, b); });
    std::vector<Id> found;
    for (Id id : order) {
      auto declared = units(id);
      if (!declared) {
        if (found.empty()) return std::unexpected(std::move(declared).error());
        continue;
      }
      for (const UnitName& unit : declared->get().declared) {
        if (unit_key(unit.kind, unit.name, unit.architecture) == unit_key_text) {
          found.push_back(id);
          break;
        }
      }
    }
    return declaring_.emplace(std::move(cached), std::move(found)).first->second;
  }

  // The readable files that declare an architecture of entity `name`, nearest first.
  const std::vector<Id>& architectures_of(std::string_view name) {
    const std::string key = name_key(name);
    if (auto it = architectures_.find(key); it != architectures_.end()) return it->second;
    std::vector<Id> found;
    auto consider = [&](Id id) {
      auto declared = units(id);
      if (!declared) return;
      for (const UnitName& unit : declared->get().declared) {
        if (unit.kind == UnitKind::Architecture && same_name(unit.name, name)) {
          found.push_back(id);
          return;
        }
      }
    };
    for (std::size_t index : index_.maybe_declaring(name, CandidateIndex::Unreadable::PassOver)) {
      if (!excluded_root_.contains(static_cast<Id>(index))) consider(static_cast<Id>(index));
    }
    consider(root_id_);
    std::stable_sort(found.begin(), found.end(), [&](Id a, Id b) { return nearer(a, b); });
    return architectures_.emplace(key, std::move(found)).first->second;
  }

  // The unit of `key_text` as `id` declares it; null when it declares none.
  const UnitName* declared_in(Id id, const std::string& key_text) {
    auto declared = units(id);
    if (!declared) return nullptr;
    for (const UnitName& unit : declared->get().declared) {
      if (key_of(unit) == key_text) return &unit;
    }
    return nullptr;
  }

  // Takes a file: it is visited (its references followed) in the order of a stack, last taken
  // first, as a depth-first walk of what the root needs.
  void take(Id id) {
    if (state_->taken.insert(id).second) state_->stack.push_back(id);
  }

  void choose(const std::string& key, Id id) {
    auto [it, inserted] = state_->chosen.emplace(key, id);
    if (!inserted) return;
    state_->chosen_order.push_back(key);
    state_->chosen_unit.emplace(key, declared_in(id, key));
    take(id);
  }

  // The copy of `key` to take: the one the combination walked names, else `nearest`.
  Id pick(const std::string& key, Id nearest) const {
    auto it = overrides_.find(key);
    return it == overrides_.end() ? nearest : it->second;
  }

  std::expected<void, TrovError> walk() {
    state_->taken.insert(root_id_);
    auto root_units = units(root_id_);
    if (!root_units) return std::unexpected(std::move(root_units).error());
    for (const UnitName& unit : root_units->get().declared) {
      if (unit.kind != UnitKind::Entity || (!entity_.empty() && !same_name(unit.name, entity_))) {
        continue;
      }
      if (auto needed = need(unit); !needed) return needed;
      // The bench's entity is elaborated by its name: bound as an instance naming nothing.
      bring_architectures(unit.name);
    }
    if (auto visited = visit(root_id_); !visited) return visited;
    while (!state_->stack.empty()) {
      const Id next = state_->stack.back();
      state_->stack.pop_back();
      if (auto visited = visit(next); !visited) return visited;
    }
    return {};
  }

  std::expected<void, TrovError> visit(Id id) {
    state_->files.push_back(id);
    auto declared = units(id);
    if (!declared) return std::unexpected(std::move(declared).error());
    // The whole file is analysed: whatever any of its units names from `work` is needed.
    for (const UnitName& reference : declared->get().references) {
      if (!in_work(reference)) continue;
      if (auto needed = need(reference); !needed) return needed;
      // A component declared is as good as instantiated: declarations nearly always are, and an
      // instance in a form the scan does not know must still find an architecture.
      if (reference.kind == UnitKind::Entity &&
          (reference.bound_by_default || reference.need == Need::Component)) {
        bring_architectures(reference.name);
      }
    }
    return {};
  }

  // Takes the copy of the unit `unit` names (a reference, or the bench's entity) and what
  // completes it.
  std::expected<void, TrovError> need(const UnitName& unit) {
    const std::string key = key_of(unit);
    if (state_->chosen.contains(key)) return {};
    // A body goes with its package, an architecture with its entity: those come first.
    if (unit.kind == UnitKind::PackageBody || unit.kind == UnitKind::Architecture) {
      const UnitKind primary =
          unit.kind == UnitKind::PackageBody ? UnitKind::Package : UnitKind::Entity;
      if (auto needed = need(UnitName{primary, unit.name, {}, {}, "work", Need::Analysis, {}});
          !needed) {
        return needed;
      }
      // A body is never chosen on its own: its package's copy decided whether it has one.
      if (unit.kind == UnitKind::PackageBody || state_->chosen.contains(key)) return {};
    }
    auto found = declaring(unit_key(unit.kind, unit.name, unit.architecture), unit.name);
    if (!found) return std::unexpected(std::move(found).error());
    if (found->get().empty()) return {};  // another library's, or missing: analysis says so
    const Id id = pick(key, found->get().front());
    choose(key, id);
    if (unit.kind == UnitKind::Package) return complete_package(unit.name, id);
    return {};
  }

  // Whether a file is the user's own for this run: the bench's file, or one in the tree of the
  // bench's directory when that lies inside the workspace (ranked in candidate order, or with the
  // bench at the workspace's top, the whole workspace would count).
  bool users(Id id) {
    return id == root_id_ || (origin_.size() > workspace_.size() && level(id) <= 1);
  }

  // The files of `files` ordered by how near each lies to the directory of `file` (ties keep
  // their order).
  std::vector<Id> nearest_to(Id file, std::vector<Id> files) {
    const std::string directory = resolved(file).parent_path().native();
    const std::vector<std::string_view> origin = components(directory);
    std::vector<std::uint32_t> levels;
    levels.reserve(files.size());
    for (Id id : files) levels.push_back(nearness(resolved(id), origin, {}));
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return levels[a] < levels[b]; });
    std::vector<Id> out;
    out.reserve(files.size());
    for (std::size_t i : order) out.push_back(files[i]);
    return out;
  }

  // Whether `file` declares a package `name` (a copy of the package).
  bool declares_package(Id file, const std::string& name) {
    const UnitName* unit = declared_in(file, library_key(UnitKind::Package, name));
    return unit != nullptr && unit->kind == UnitKind::Package;
  }

  // The body of package `name`, whose copy is taken from `id`. A declaration with no subprogram,
  // deferred constant or protected type (a package instance among them) is complete: it brings
  // only a body its own file holds, analysed with it anyway. Otherwise the user's body comes
  // first (one in the bench's own tree), else the one in the copy's own file, else the body file
  // nearest the declaration's file; a file declaring another copy of the package never gives the
  // body, which would have been written for that copy.
  std::expected<void, TrovError> complete_package(const std::string& name, Id id) {
    const std::string key = library_key(UnitKind::PackageBody, name);
    if (state_->chosen.contains(key)) return {};
    const bool own = declared_in(id, key) != nullptr;
    const UnitName* declaration = declared_in(id, library_key(UnitKind::Package, name));
    if (declaration == nullptr || !declaration->needs_body) {
      if (own) choose(key, id);
      return {};
    }
    auto found = declaring(unit_key(UnitKind::PackageBody, name), name,
                           CandidateIndex::Unreadable::PassOver);
    if (!found) return std::unexpected(std::move(found).error());
    std::vector<Id> bodies;
    for (Id file : found->get()) {
      if (file == id || !declares_package(file, name)) bodies.push_back(file);
    }
    // Nearest to the bench first: the first of the user's is the user's nearest.
    if (!bodies.empty() && users(bodies.front())) {
      choose(key, pick(key, bodies.front()));
    } else if (own) {
      choose(key, pick(key, id));
    } else if (!bodies.empty()) {
      choose(key, pick(key, nearest_to(id, std::move(bodies)).front()));
    }
    return {};
  }

  // The architectures of entity `name` that an instance binding it by default can run: the
  // user's (those of the bench's own file, else of the bench's own tree), else those in the
  // entity's file, else those of the directory nearest the entity's file that holds any (a
  // harness's test cases beside its controller). Never every architecture of the entity: a
  // board's architecture, or the other benches of one entity, break runs that never use them.
  // Each is a unit of its own, taken from its copy nearest the bench (a file of the set where
  // equally near).
  void bring_architectures(const std::string& name) {
    auto [defaults, first] = state_->by_default.try_emplace(name_key(name));
    if (!first) return;
    auto entity = state_->chosen.find(library_key(UnitKind::Entity, name));
    if (entity == state_->chosen.end()) return;
    const Id entity_file = entity->second;
    const std::vector<Id>& files = architectures_of(name);
    if (files.empty()) return;
    std::vector<Id> set;
    if (users(files.front())) {
      for (Id file : files) {
        if (level(file) == level(files.front())) set.push_back(file);
      }
    } else if (std::find(files.begin(), files.end(), entity_file) != files.end()) {
      set.push_back(entity_file);
    } else {
      const std::vector<Id> near = nearest_to(entity_file, files);
      const fs::path directory = resolved(near.front()).parent_path();
      for (Id file : near) {
        if (same_path(resolved(file).parent_path(), directory)) set.push_back(file);
      }
    }
    std::vector<std::string>& keys = defaults->second;
    for (Id file : set) {
      auto in_file = units(file);
      if (!in_file) continue;
      for (const UnitName& unit : in_file->get().declared) {
        if (unit.kind != UnitKind::Architecture || !same_name(unit.name, name)) continue;
        const std::string key = key_of(unit);
        keys.push_back(key);
        if (state_->chosen.contains(key)) continue;
        Id copy = file;
        auto found = declaring(unit_key(unit.kind, unit.name, unit.architecture), unit.name,
                               CandidateIndex::Unreadable::PassOver);
        if (found && !found->get().empty() && level(found->get().front()) < level(file)) {
          copy = found->get().front();
        }
        choose(key, pick(key, copy));
      }
    }
  }

  // Every unit a taken file declares that the run takes from another file.
  std::vector<Loss> losses() {
    std::vector<Loss> out;
    for (Id file : state_->files) {
      auto declared = units(file);
      if (!declared) continue;
      for (const UnitName& unit : declared->get().declared) {
        const std::string key = key_of(unit);
        auto it = state_->chosen.find(key);
        if (it == state_->chosen.end() || it->second == file) continue;
        out.push_back(Loss{file, it->second, key, &unit});
      }
    }
    return out;
  }

  // Whether `file` keeps (gives the run) the unit `unit`.
  bool keeps(Id file, const UnitName& unit) const {
    auto it = state_->chosen.find(key_of(unit));
    return it != state_->chosen.end() && it->second == file;
  }

  // The units a loss cannot stand with: a unit of the losing file that the run keeps from it and
  // that was analysed against the copy replaced.
  bool kept_unit_uses(const Loss& loss) {
    auto declared = units(loss.file);
    if (!declared) return false;
    const FileUnits& file_units = declared->get();
    for (const UnitName& unit : file_units.declared) {
      if (!keeps(loss.file, unit)) continue;
      for (std::uint32_t index : unit.uses) {
        const UnitName& reference = file_units.references[index];
        if (uses_as_declared(reference) && key_of(reference) == loss.key) {
          return true;
        }
      }
    }
    return false;
  }

  // The units whose taken copy cannot stand, each once: a losing file's kept units use it, or the
  // order it asks for closes a cycle with what the files need for analysis.
  std::vector<Conflict> find_conflicts(const std::vector<Loss>& all) {
    std::vector<Conflict> out;
    std::unordered_set<std::string> seen;
    for (const Loss& loss : all) {
      if (kept_unit_uses(loss) && seen.insert(loss.key).second) {
        out.push_back(Conflict{loss, {loss.file}});
      }
    }
    if (!out.empty()) return out;
    // The graph of the taken files: each to the files that must be analysed before it.
    std::unordered_map<Id, std::uint32_t> node;
    for (Id file : state_->files) node.emplace(file, static_cast<std::uint32_t>(node.size()));
    AnalysisGraph graph(node.size());
    for (Id file : state_->files) {
      auto declared = units(file);
      if (!declared) continue;
      for_each_ordering_reference(declared->get(), "work",
                                  [&](const std::string& key, const UnitName& reference) {
                                    if (reference.need != Need::Analysis) return;
                                    auto it = state_->chosen.find(key);
                                    if (it == state_->chosen.end() || it->second == file) return;
                                    graph[node.at(file)].push_back(node.at(it->second));
                                  });
    }
    for (const Loss& loss : all) graph[node.at(loss.taken)].push_back(node.at(loss.file));
    const Components components = strongly_connected(graph);
    if (!components.cyclic) return out;
    for (const Loss& loss : all) {
      const std::uint32_t cycle = components.of[node.at(loss.file)];
      if (components.of[node.at(loss.taken)] != cycle || !seen.insert(loss.key).second) continue;
      Conflict conflict{loss, {}};
      for (Id file : state_->files) {
        if (file != root_id_ && components.of[node.at(file)] == cycle) {
          conflict.involved.push_back(file);
        }
      }
      out.push_back(std::move(conflict));
    }
    return out;
  }

  // What the run takes `file` for, for the refusal.
  std::string needs_text(Id file) {
    if (file == root_id_) return "the bench";
    std::string out;
    auto declared = units(file);
    if (!declared) return out;
    for (const UnitName& unit : declared->get().declared) {
      if (!keeps(file, unit)) continue;
      if (!out.empty()) out += ", ";
      out += unit_text(unit);
    }
    return out;
  }

  TrovError refusal(const Loss& loss) {
    return TrovError::Testbench{fmt::format(
        "{} is declared in both {} (needed for {}) and {} (needed for {}); analysed into one "
        "library, one replaces the other, and no order of analysis keeps the one taken",
        unit_text(*loss.unit), path(loss.taken).string(), needs_text(loss.taken),
        path(loss.file).string(), needs_text(loss.file))};
  }

  bool under_bench(Id id) const {
    if (ranking_.bench.empty()) return false;
    const std::vector<std::string_view> bench = components(ranking_.bench.native());
    const fs::path file = resolved(id);
    return common_prefix(components(file.native()), bench) == bench.size();
  }

  // The files of the copies of used units that the run does not take from them, as lines; each
  // file once (a package's copy and its body's in one file are one line).
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    std::unordered_set<Id> said;
    for (const std::string& key : state_->chosen_order) {
      const Id taken = state_->chosen.at(key);
      const UnitName* chosen = state_->chosen_unit.at(key);
      if (chosen == nullptr) continue;
      std::vector<std::pair<Id, const UnitName*>> left_out;
      for (std::size_t index :
           index_.maybe_declaring(chosen->name, CandidateIndex::Unreadable::PassOver)) {
        const Id id = static_cast<Id>(index);
        if (id == taken || excluded_root_.contains(id) || said.contains(id)) continue;
        const UnitName* copy = declared_in(id, key);
        if (copy == nullptr) continue;
        said.insert(id);
        if (state_->taken.contains(id)) {
          if (under_bench(id)) {
            out.push_back(fmt::format(
                "{} is analysed for what else it declares; its {} is replaced by the one declared "
                "in {}",
                path(id).string(), unit_text(*copy), path(taken).string()));
          }
          continue;
        }
        if (under_bench(id)) {
          out.push_back(left_out_line(id, *copy, taken));
          continue;
        }
        left_out.emplace_back(id, copy);
      }
      if (left_out.size() == 1) {
        out.push_back(left_out_line(left_out.front().first, *left_out.front().second, taken));
      } else if (left_out.size() > 1) {
        constexpr std::size_t kNamed = 3;
        std::string named;
        for (std::size_t i = 0; i < left_out.size() && i < kNamed; ++i) {
          if (i > 0) named += ", ";
          named += path(left_out[i].first).string();
        }
        if (left_out.size() > kNamed)
          named += fmt::format(" and {} more", left_out.size() - kNamed);
        out.push_back(fmt::format("not analysing {} other files declaring {}, taken from {}: {}",
                                  left_out.size(), unit_text(*chosen), path(taken).string(),
                                  named));
      }
    }
    return out;
  }

  std::string left_out_line(Id file, const UnitName& unit, Id taken) const {
    return fmt::format("not analysing {}: its {} would replace the one declared in {}",
                       path(file).string(), unit_text(unit), path(taken).string());
  }

  // The bench entity's architecture that runs: the root's own (the last it declares), else the one
  // of the nearest files the run takes one from that analysing them in the design's order would
  // bind (the last).
  void top(Collection& out) {
    auto root_units = units(root_id_);
    if (!root_units) return;
    std::string entity = entity_;
    if (entity.empty()) {
      for (const UnitName& unit : root_units->get().declared) {
        if (unit.kind == UnitKind::Entity) entity = unit.name;
      }
    }
    if (entity.empty()) return;
    std::optional<Id> best;
    for (const auto& [key, file] : state_->chosen) {
      const UnitName* unit = state_->chosen_unit.at(key);
      if (unit == nullptr || unit->kind != UnitKind::Architecture ||
          !same_name(unit->name, entity)) {
        continue;
      }
      if (!best || level(file) < level(*best) ||
          (level(file) == level(*best) && file != root_id_ && file > *best)) {
        best = file;
      }
    }
    if (!best) return;
    auto declared = units(*best);
    if (!declared) return;
    for (const UnitName& unit : declared->get().declared) {
      if (unit.kind == UnitKind::Architecture && same_name(unit.name, entity) &&
          keeps(*best, unit)) {
        out.top_architecture = unit.architecture;
      }
    }
    out.top_file = path(*best);
  }

  Collection result(const std::vector<Loss>& lost) {
    Collection out;
    out.root = root_;
    for (Id id : state_->files) out.files.push_back(path(id));
    for (const auto& [key, id] : state_->chosen) out.providers.emplace(key, path(id));
    std::unordered_set<std::uint64_t> pairs;
    for (const Loss& loss : lost) {
      if (pairs.insert((std::uint64_t{loss.file} << 32) | loss.taken).second) {
        out.before.emplace_back(path(loss.file), path(loss.taken));
      }
    }
    out.bindings = bindings();
    top(out);
    out.warnings = warnings();
    return out;
  }

  // For each entity bound by default, the other architectures of it that taken files declare
  // (a copy of a chosen one is no other: its file goes before the chosen one's as a loss).
  std::vector<Collection::Binding> bindings() {
    std::vector<Collection::Binding> out;
    for (Id file : state_->files) {
      auto declared = units(file);
      if (!declared) continue;
      for (const UnitName& unit : declared->get().declared) {
        if (unit.kind != UnitKind::Architecture) continue;
        auto defaults = state_->by_default.find(name_key(unit.name));
        if (defaults == state_->by_default.end() || defaults->second.empty()) continue;
        const std::vector<std::string>& keys = defaults->second;
        if (std::find(keys.begin(), keys.end(), key_of(unit)) != keys.end()) continue;
        Collection::Binding binding{unit.name, unit.architecture, path(file), {}};
        std::unordered_set<Id> seen;
        for (const std::string& key : keys) {
          const Id chosen = state_->chosen.at(key);
          if (seen.insert(chosen).second) binding.chosen.push_back(path(chosen));
        }
        out.push_back(std::move(binding));
      }
    }
    return out;
  }

  const fs::path& root_;
  std::string entity_;
  const std::vector<fs::path>& candidates_;
  const Ranking& ranking_;
  FileCache& cache_;
  CandidateIndex index_;
  const Id root_id_;
  const std::vector<std::string_view> origin_;
  const std::vector<std::string_view> workspace_;
  std::unordered_set<Id> excluded_root_;  // candidates that are the root itself
  std::vector<std::uint32_t> levels_;
  std::unordered_map<std::string, std::vector<Id>> declaring_;
  std::unordered_map<std::string, std::vector<Id>> architectures_;
  // The combination being walked: for some units, the copy to take instead of the nearest.
  std::unordered_map<std::string, Id> overrides_;
  // The units the search may move, by library key: as named for their copies.
  std::unordered_map<std::string, UnitName> variables_;
  State* state_ = nullptr;
};

}  // namespace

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
  return Collector(root, entity, candidates, ranking, cache,
                   CandidateIndex(candidates, cache, kept))
      .run();
}

namespace {

// The candidate (by index) that declares the entity `name` nearest `ranking.origin`, through
// `index`: only the candidates whose declaring words hold the name are read, and their tokens
// decide. Candidates that do not exist are passed over; another that cannot be read fails the
// look-up when it ranks before the file found.
std::expected<std::optional<std::size_t>, TrovError> nearest_declaring_entity(
    std::string_view name, const std::vector<fs::path>& candidates, const Ranking& ranking,
    FileCache& cache, CandidateIndex& index) {
  const std::vector<std::string_view> origin = components(ranking.origin.native());
  const std::vector<std::string_view> workspace = components(ranking.workspace.native());
  std::vector<std::pair<std::uint32_t, std::size_t>> ranked;
  for (std::size_t i : index.maybe_declaring(name, CandidateIndex::Unreadable::Consult)) {
    const fs::path& file = candidates[i];
    const std::uint32_t level =
        nearness(file.is_absolute() ? file : ranking.workspace / file, origin, workspace);
    ranked.emplace_back(level, i);
  }
  std::sort(ranked.begin(), ranked.end());
  for (const auto& [level, i] : ranked) {
    auto units = cache.get_units(candidates[i]);
    if (!units) {
      std::error_code ec;
      if (!fs::exists(candidates[i], ec) && !ec) continue;
      return std::unexpected(std::move(units).error());
    }
    for (const UnitName& unit : units->get().declared) {
      if (unit.kind == UnitKind::Entity && same_name(unit.name, name)) return i;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<Collection>, TrovError> collect_entity(
    std::string_view entity, const std::vector<fs::path>& candidates, const Ranking& ranking,
    FileCache& cache, KeptWords& kept) {
  CandidateIndex index(candidates, cache, kept);
  auto found = nearest_declaring_entity(entity, candidates, ranking, cache, index);
  if (!found) return std::unexpected(std::move(found).error());
  if (!*found) return std::nullopt;
  // The root is one of the candidates; the collection passes over the candidate it is.
  const fs::path root = candidates[**found];
  auto collected = Collector(root, entity, candidates, ranking, cache, std::move(index)).run();
  if (!collected) return std::unexpected(std::move(collected).error());
  return std::move(*collected);
}

std::expected<std::vector<fs::path>, TrovError> find_referenced_files(
    const fs::path& root, const std::vector<fs::path>& candidates, FileCache& cache) {
  // An empty store saved nowhere: every candidate is read.
  KeptWords none;
  return find_referenced_files(root, candidates, cache, none);
}

std::expected<std::vector<fs::path>, TrovError> find_referenced_files(
    const fs::path& root, const std::vector<fs::path>& candidates, FileCache& cache,
    KeptWords& kept) {
  auto collected = collect(root, {}, candidates, Ranking::in_candidate_order(), cache, kept);
  if (!collected) return std::unexpected(std::move(collected).error());
  std::vector<fs::path> out;
  for (fs::path& file : collected->files) {
    if (!same_path(file, root)) out.push_back(std::move(file));
  }
  return out;
}

std::expected<std::optional<fs::path>, TrovError> nearest_entity_file(
    std::string_view name, const std::vector<fs::path>& candidates, const Ranking& ranking,
    FileCache& cache) {
  // An empty store saved nowhere: every candidate is read.
  KeptWords none;
  return nearest_entity_file(name, candidates, ranking, cache, none);
}

std::expected<std::optional<fs::path>, TrovError> nearest_entity_file(
    std::string_view name, const std::vector<fs::path>& candidates, const Ranking& ranking,
    FileCache& cache, KeptWords& kept) {
  // Relative candidates are read from the workspace, and answered joined with it.
  std::vector<fs::path> resolved;
  resolved.reserve(candidates.size());
  for (const fs::path& file : candidates) {
    resolved.push_back(file.is_absolute() ? file : ranking.workspace / file);
  }
  CandidateIndex index(resolved, cache, kept);
  auto found = nearest_declaring_entity(name, resolved, ranking, cache, index);
  if (!found) return std::unexpected(std::move(found).error());
  if (!*found) return std::nullopt;
  return std::move(resolved[**found]);
}

std::optional<std::vector<std::string>> declaring_words_of(const fs::path& path, KeptWords& kept) {
  return kept.words_of(path, declaring_words_scanner());
}

}  // namespace trov_core
