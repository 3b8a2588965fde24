// File: trov-lib/testbenches.cpp
#include "trov-lib/testbenches.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/text/rust_debug.hpp"
#include "platform/text/unicode.hpp"
#include "platform/toml/record.hpp"
#include "trov-core/names.hpp"
#include "trov-core/vhdl_ls.hpp"
#include "trov-lib/internal/files.hpp"

namespace trov_lib {
namespace {

namespace fs = std::filesystem;
using trov_core::TrovError;

// The store of the words the collection read, beside `target/sim` rather than in it: any name in
// `target/sim` can be a bench's build directory (a mixed-signal bench takes its directory's name).
constexpr const char* kKeptWordsDir = "target";
constexpr const char* kKeptWordsName = "kept-words";
// Where earlier builds kept it, in the way of a bench named `kept-words`.
constexpr const char* kOldKeptWords = "kept-words";

bool is_vhdl_file(const fs::path& path) {
  fs::path extension = path.extension();
  return extension == ".vhd" || extension == ".vhdl";
}

// A directory's identity, for the directories on the walk's current path.
struct DirId {
  dev_t device;
  ino_t inode;
  bool operator==(const DirId&) const = default;
};

std::optional<DirId> dir_id(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

// The depth-first walk both searches share. `on_file(path)` is called for each VHDL file and
// `descend(entry)` decides whether a sub-directory is walked. Links are followed, but a directory
// already on the current path (a link loop) is not entered again.
template <class OnFile, class Descend>
std::expected<void, TrovError> walk(const fs::path& dir, bool recursive, std::vector<DirId>& path,
                                    OnFile& on_file, Descend& descend) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return std::unexpected(TrovError::FileSystem{"Failed to read bench directory: " +
                                                 platform::system_error_text(ec)});
  }
  std::optional<DirId> self = dir_id(dir);
  if (self) path.push_back(*self);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return std::unexpected(TrovError::FileSystem{"Failed to read directory entry: " +
                                                   platform::system_error_text(ec)});
    }
    const fs::directory_entry& entry = *it;
    std::error_code type_error;
    if (entry.is_regular_file(type_error)) {
      if (!is_vhdl_file(entry.path())) continue;
      if (auto done = on_file(entry.path()); !done) return done;
      continue;
    }
    if (!recursive) continue;
    const std::string& native = entry.path().native();
    if (!platform::text::is_valid_utf8(native)) {
      return std::unexpected(
          TrovError::FileSystem{"Failed to get dir path: Path is not valid UTF-8: " +
                                platform::text::to_utf8_lossy(native)});
    }
    if (!descend(entry.path())) continue;
    if (auto id = dir_id(entry.path());
        id && std::find(path.begin(), path.end(), *id) != path.end()) {
      continue;
    }
    if (auto done = walk(entry.path(), recursive, path, on_file, descend); !done) return done;
  }
  if (ec) {
    return std::unexpected(TrovError::FileSystem{"Failed to read directory entry: " +
                                                 platform::system_error_text(ec)});
  }
  if (self) path.pop_back();
  return {};
}

// The entities of `file` among those `wanted` takes, from its tokens. With a store of declaring
// words, a file whose words (`trov_core::declaring_words_of`) hold no name `wanted` takes is not
// tokenized: it declares none of them. A file whose words cannot be read is read as it always
// is, which reports why.
template <class Wanted>
std::expected<std::vector<std::string>, TrovError> wanted_entities(const fs::path& file,
                                                                   EntityTable& table,
                                                                   trov_core::KeptWords* kept,
                                                                   const Wanted& wanted) {
  if (kept != nullptr && !table.contains(file)) {
    auto words = trov_core::declaring_words_of(file, *kept);
    if (words && std::none_of(words->begin(), words->end(), wanted)) {
      return std::vector<std::string>{};
    }
  }
  auto names = get_cached_entities(file, table);
  if (!names) return names;
  std::erase_if(*names, [&](const std::string& name) { return !wanted(name); });
  return names;
}

}  // namespace

bool is_bench_name(std::string_view name) {
  return !trov_core::is_extended_identifier(name) && trov_core::name_key(name).ends_with("_tb");
}

std::expected<std::vector<TestbenchInfo>, TrovError> list_benches(const fs::path& dir,
                                                                  const std::set<std::string>& skip,
                                                                  trov_core::KeptWords& kept) {
  EntityTable table;
  std::vector<TestbenchInfo> found;
  auto on_file = [&](const fs::path& file) -> std::expected<void, TrovError> {
    auto names = wanted_entities(file, table, &kept, is_bench_name);
    if (!names) return std::unexpected(names.error());
    for (std::string& name : *names) found.push_back(TestbenchInfo{std::move(name), file});
    return {};
  };
  auto descend = [&](const fs::path& sub) { return !skip.contains(sub.filename().string()); };
  std::vector<DirId> path;
  if (auto done = walk(dir, true, path, on_file, descend); !done) {
    return std::unexpected(done.error());
  }
  return found;
}

std::expected<std::vector<fs::path>, TrovError> find_testbench_file_recurse(
    const std::string& entity, const fs::path& dir, bool recursive, EntityTable& table,
    trov_core::KeptWords* kept) {
  std::vector<fs::path> found;
  auto named = [&](std::string_view name) { return trov_core::same_name(name, entity); };
  auto on_file = [&](const fs::path& file) -> std::expected<void, TrovError> {
    auto names = wanted_entities(file, table, kept, named);
    if (!names) return std::unexpected(names.error());
    if (!names->empty()) found.push_back(file);
    return {};
  };
  auto descend = [](const fs::path&) { return true; };
  std::vector<DirId> path;
  if (auto done = walk(dir, recursive, path, on_file, descend); !done) {
    return std::unexpected(done.error());
  }
  return found;
}

std::expected<fs::path, TrovError> find_testbench_file(const std::string& entity,
                                                       const fs::path& dir, bool recursive,
                                                       EntityTable& table,
                                                       trov_core::KeptWords* kept) {
  auto found = find_testbench_file_recurse(entity, dir, recursive, table, kept);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) {
    return std::unexpected(TrovError::Testbench{
        fmt::format("Testbench entity '{}' not found in bench directory", entity)});
  }
  if (found->size() > 1) {
    std::vector<std::string> paths;
    for (const fs::path& p : *found) paths.push_back(p.string());
    return std::unexpected(TrovError::Testbench{fmt::format(
        "Multiple files contain entity '{}': {}", entity, platform::text::debug_list(paths))});
  }
  return found->front();
}

std::expected<std::vector<std::string>, TrovError> get_cached_entities(const fs::path& file,
                                                                       EntityTable& table) {
  if (auto it = table.find(file); it != table.end()) return it->second;
  // Read as the file cache reads sources: only a regular file, never waited on, and text that
  // is not UTF-8 as ISO 8859-1.
  auto text = trov_core::read_source(file);
  if (!text) {
    return std::unexpected(TrovError::FileSystem{
        fmt::format("Failed to read file {}: {}", platform::text::debug_quote(file.string()),
                    platform::system_error_text(text.error()))});
  }
  // Read from the tokens: an entity in a comment or a string is none.
  std::vector<std::string> names = trov_core::declared_entities(trov_core::scan_units(*text));
  table.insert_or_assign(file, names);
  return names;
}

std::expected<std::string, TrovError> simulator_name(const std::string& name,
                                                     const fs::path& file) {
  auto bytes = trov_core::name_as_read_in(name, file);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) {
    return std::unexpected(TrovError::Testbench{fmt::format(
        "Bench '{}' cannot be named to the simulator: {} is read as ISO 8859-1, which has no byte "
        "for a character of the name",
        name, platform::text::debug_quote(file.string()))});
  }
  return std::move(**bytes);
}

fs::path bench_output_dir(const fs::path& root, const std::string& name) {
  return root / "target" / "bench" / name;
}

namespace {

// Whether `path` lies under `dir`, compared component by component.
bool lies_under(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty() && std::next(d) == dir.end()) break;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

}  // namespace

BenchCandidates bench_candidates(std::vector<fs::path> design, const fs::path& root,
                                 const std::string& entity, trov_core::FileCache& cache,
                                 trov_core::KeptWords& kept) {
  auto another_bench = [&](std::string_view name) {
    return is_bench_name(name) && !trov_core::same_name(name, entity);
  };
  const fs::path bench_dir = root / "bench";
  BenchCandidates out;
  out.files.reserve(design.size());
  for (fs::path& file : design) {
    // Paths are moved on, not copied: a large workspace's list is thousands of them.
    const bool absolute = file.is_absolute();
    const fs::path joined = absolute ? fs::path() : root / file;
    const fs::path& resolved = absolute ? file : joined;
    if (!lies_under(resolved, bench_dir)) {
      out.files.push_back(std::move(file));
      continue;
    }
    // A file whose words hold no other bench's name declares none and is not tokenized here. A
    // file whose entities cannot be read stays a candidate; the analysis reports it if needed.
    auto words = trov_core::declaring_words_of(resolved, kept);
    if (words && std::none_of(words->begin(), words->end(), another_bench)) {
      out.files.push_back(std::move(file));
      continue;
    }
    auto entities = cache.get_entities(resolved);
    const bool other_bench =
        entities && std::any_of(entities->get().begin(), entities->get().end(), another_bench);
    if (other_bench) {
      out.other_benches.push_back(std::move(file));
    } else {
      out.files.push_back(std::move(file));
    }
  }
  return out;
}

namespace {

// The names of the libraries in a directory the simulator searches: one directory each, its name
// the library's, maybe with the standard's suffix (`ieee.08`).
void add_libraries_in(const fs::path& directory, std::vector<std::string>& names) {
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind)) continue;
    std::string name = it->path().filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot + 1 < name.size() &&
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot) + 1, name.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      name.resize(dot);
    }
    names.push_back(std::move(name));
  }
}

// The simulator's own program as the run starts it: the first `nvc` on PATH that can be run.
std::optional<fs::path> simulator_program() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    const fs::path program = fs::path(dir.empty() ? "." : dir) / "nvc";
    if (::access(program.c_str(), X_OK) == 0) return program;
  }
  return std::nullopt;
}

}  // namespace

trov_core::Libraries simulator_libraries(const trov_core::VhdlLsConfig& config,
                                         const fs::path& build_dir) {
  const std::optional<fs::path> program = simulator_program();
  if (!program) return trov_core::Libraries::any();
  std::vector<std::string> names;
  for (const auto& [name, library] : config.libraries) {
    if (name != "defaultlib") names.push_back(name);
  }
  add_libraries_in(build_dir, names);
  if (const char* extra = std::getenv("NVC_LIBPATH")) {
    std::string_view rest(extra);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      if (colon != 0) add_libraries_in(fs::path(rest.substr(0, colon)), names);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  if (const char* home = std::getenv("HOME")) add_libraries_in(fs::path(home) / ".nvc/lib", names);
  std::error_code ec;
  const fs::path installed = fs::canonical(*program, ec);
  if (!ec) add_libraries_in(installed.parent_path().parent_path() / "lib/nvc", names);
  return trov_core::Libraries::only(std::move(names));
}

namespace {

// The simulator binds an entity that an instance names without an architecture to the one of its
// architectures analysed last. Where the order could not put another architecture that a file
// brings before the ones the run took, that one runs: said, naming both files. The bench's entity
// is not among these: the run names its architecture.
void warn_of_other_bindings(const trov_core::Collection& collection,
                            const std::vector<fs::path>& order, const std::string& top) {
  auto position = [&](const fs::path& file) {
    return std::find_if(order.begin(), order.end(),
                        [&](const fs::path& f) { return trov_core::same_path(f, file); }) -
           order.begin();
  };
  for (const trov_core::Collection::Binding& binding : collection.bindings) {
    if (trov_core::same_name(binding.entity, top) || binding.chosen.empty()) continue;
    const fs::path* last = &binding.chosen.front();
    for (const fs::path& chosen : binding.chosen) {
      if (position(chosen) > position(*last)) last = &chosen;
    }
    if (position(binding.file) < position(*last)) continue;
    std::fputs(
        fmt::format("warning: {}, analysed for what else it declares, comes after {}: "
                    "instances of {} that name no architecture run its architecture {} "
                    "instead of the one declared there\n",
                    binding.file.string(), last->string(), binding.entity, binding.architecture)
            .c_str(),
        stderr);
  }
}

// A file nested deeper than the parser reads is analysed whole by the simulator, but what the part
// too deep declares or instantiates was never looked at here, and a unit it binds may be missing
// from the run: said for each such file, with the line where that part begins.
void warn_of_unread_parts(const std::vector<fs::path>& files, trov_core::FileCache& cache) {
  for (const fs::path& file : files) {
    auto units = cache.get_units(file);
    if (!units || units->get().unread_line == 0) continue;
    std::fputs(fmt::format("warning: {} is not read whole: the part beginning at line {} nests "
                           "more than 100 levels deep, and what it declares or instantiates is "
                           "not followed\n",
                           file.string(), units->get().unread_line)
                   .c_str(),
               stderr);
  }
}

}  // namespace

trov_core::KeptWords load_kept_words(const fs::path& root) {
  return trov_core::KeptWords::load(root, kKeptWordsDir, kKeptWordsName);
}

namespace {

// The files and the top unit of a collection for the bench entity `entity`, ordered for analysis.
// `top` is the entity's name as `simulator_name` gives it.
std::expected<BenchFiles, TrovError> ordered_bench_files(trov_core::RecordProcessor& processor,
                                                         const std::string& entity, std::string top,
                                                         trov_core::Collection collection,
                                                         trov_core::FileCache& cache);

}  // namespace

std::expected<BenchFiles, TrovError> bench_files(
    const fs::path& root, trov_core::RecordProcessor& processor, const fs::path& bench_file,
    const std::string& entity, const fs::path& origin, const BenchCandidates& candidates,
    const trov_core::Libraries& libraries, trov_core::FileCache& cache,
    trov_core::KeptWords& kept) {
  // The simulator reads the entity's name in the bytes of its file; refused before any analysis
  // when they cannot hold it.
  auto top = simulator_name(entity, bench_file);
  if (!top) return std::unexpected(top.error());
  auto collection = trov_core::collect(
      bench_file, entity, candidates.files,
      trov_core::Ranking{origin, root, root / "bench", candidates.other_benches, libraries}, cache,
      kept);
  if (!collection) return std::unexpected(std::move(collection).error());
  kept.save();
  return ordered_bench_files(processor, entity, std::move(*top), std::move(*collection), cache);
}

std::expected<std::optional<BenchFiles>, TrovError> entity_bench_files(
    const fs::path& root, trov_core::RecordProcessor& processor, const std::string& entity,
    const fs::path& origin, const BenchCandidates& candidates,
    const trov_core::Libraries& libraries, trov_core::FileCache& cache,
    trov_core::KeptWords& kept) {
  auto collection = trov_core::collect_entity(
      entity, candidates.files,
      trov_core::Ranking{origin, root, root / "bench", candidates.other_benches, libraries}, cache,
      kept);
  if (!collection) return std::unexpected(std::move(collection).error());
  if (!*collection) return std::nullopt;
  kept.save();
  auto top = simulator_name(entity, (*collection)->root);
  if (!top) return std::unexpected(top.error());
  auto ordered =
      ordered_bench_files(processor, entity, std::move(*top), std::move(**collection), cache);
  if (!ordered) return std::unexpected(std::move(ordered).error());
  return std::move(*ordered);
}

namespace {

std::expected<BenchFiles, TrovError> ordered_bench_files(trov_core::RecordProcessor& processor,
                                                         const std::string& entity, std::string top,
                                                         trov_core::Collection collection,
                                                         trov_core::FileCache& cache) {
  // Said on standard error, which the batch session hands to the client with the bench's output.
  for (const std::string& line : collection.warnings) {
    std::fputs(fmt::format("warning: {}\n", line).c_str(), stderr);
  }
  auto sorted = trov_core::sort_files_by_dependencies(processor, collection, cache);
  if (!sorted) return std::unexpected(std::move(sorted).error());
  BenchFiles out{std::move(*sorted), std::move(top)};
  warn_of_unread_parts(out.files, cache);
  warn_of_other_bindings(collection, out.files, entity);
  if (!collection.top_architecture) return out;
  // The simulator binds the entity to the architecture analysed last: where another one of the
  // entity follows the bench's own, the bench's is named.
  bool seen_top = false;
  bool another_after = false;
  for (const fs::path& file : out.files) {
    auto units = cache.get_units(file);
    if (!units) continue;  // analysed anyway: the simulator reports it
    for (const trov_core::UnitName& unit : units->get().declared) {
      if (unit.kind != trov_core::UnitKind::Architecture ||
          !trov_core::same_name(unit.name, entity)) {
        continue;
      }
      another_after = another_after || seen_top;
      seen_top =
          seen_top || (trov_core::same_path(file, collection.top_file) &&
                       trov_core::same_name(unit.architecture, *collection.top_architecture));
    }
  }
  if (!another_after) return out;
  auto architecture = simulator_name(*collection.top_architecture, collection.top_file);
  if (!architecture) return std::unexpected(architecture.error());
  out.top += "-" + *architecture;
  return out;
}

}  // namespace

void remove_old_kept_words(const fs::path& root) {
  auto top = platform::fs::open_root(root.string());
  if (!top) return;
  auto sim = platform::fs::open_dir_beneath(top->get(), "target/sim");
  if (!sim) return;
  // Only a regular file (no link is followed) that begins as the old store did is the old store;
  // a directory of that name is a bench's build directory, and unlinkat without AT_REMOVEDIR
  // never removes one, whatever took the name meanwhile.
  struct stat status{};
  auto file = platform::fs::open_file_beneath(sim->get(), kOldKeptWords, status);
  if (!file) return;
  constexpr std::string_view kOldMagic = "trov kept words 1\n";
  std::string head(kOldMagic.size(), '\0');
  auto n = platform::fs::read_some(file->get(), std::as_writable_bytes(std::span(head)));
  if (!n || *n != kOldMagic.size() || head != kOldMagic) return;
  ::unlinkat(sim->get(), kOldKeptWords, 0);
}

bool dir_is_rust_crate(const fs::path& dir) {
  auto text = internal::read_utf8_file(dir / "Cargo.toml");
  if (!text) return false;
  auto document = platform::toml::Document::parse(std::move(*text));
  return document && document->root().contains("package");
}

}  // namespace trov_lib
